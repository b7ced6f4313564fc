#!/bin/sh
# SPDX-License-Identifier: MIT
# `krt sim` under wine, as a Windows user meets it: krt.exe starts krt-sim.exe on a loopback
# TCP port with its control line and --pace, prints set KRT_PORT=tcp://..., and takes its keys
# (here one a line, from a pipe); an enrolment in a second krt.exe follows the keys it asks
# for, `l` lists the page, `q` ends both programs.
#
#   cli_sim_wine_test.sh KRT_WINE KRT_EXE KRT_SIM_EXE WORK_DIR
set -u
wine_run=$1
exe=$2
sim_exe=$3
work=$4
failures=0

rm -rf "$work"
mkdir -p "$work"
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# The name wine gives a path of this machine.
winpath() {
    printf 'Z:%s' "$1" | tr / '\\'
}
# await FILE TEXT [TENTHS]: waits until FILE holds TEXT (after its CRs are dropped).
await() {
    i=0
    while [ "$i" -lt "${3:-300}" ]; do
        tr -d '\r' <"$1" 2>/dev/null | grep -q -- "$2" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

mkfifo "$work/keys"
KRT_SIM_PROGRAM=$(winpath "$sim_exe") "$wine_run" "$exe" sim --pace \
    <"$work/keys" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
# The writing end stays open until q: krt sim reads its keys from it.
exec 3>"$work/keys"
cleanup() {
    exec 3>&-
    kill "$sim" 2>/dev/null || true
}
trap cleanup EXIT

if ! await "$work/sim.out" "set KRT_PORT=tcp://127.0.0.1:"; then
    echo "FAILED: krt sim printed no port: $(cat "$work/sim.out" "$work/sim.err")"
    exit 1
fi
port=$(tr -d '\r' <"$work/sim.out" | sed -n 's/^set KRT_PORT=//p' | head -n 1)
await "$work/sim.err" "keys: 1-9 place finger N" || fail "no keys: $(cat "$work/sim.err")"

# No finger at the start: krt enroll names the keys, and the enrolment follows them.
"$wine_run" "$exe" enroll 1 --port "$port" >"$work/enroll" 2>&1 </dev/null &
enroll=$!
step=0
i=0
while kill -0 "$enroll" 2>/dev/null && [ "$i" -lt 600 ]; do
    said=$(tr -d '\r' <"$work/enroll")
    placed=$(printf '%s\n' "$said" | grep -c "press 1..9")
    lifted=$(printf '%s\n' "$said" | grep -c "press 0")
    if [ "$step" -eq 0 ] && [ "$placed" -ge 1 ]; then
        echo 1 >&3
        step=1
    elif [ "$step" -eq 1 ] && [ "$lifted" -ge 1 ]; then
        echo 0 >&3
        step=2
    elif [ "$step" -eq 2 ] && [ "$placed" -ge 2 ]; then
        echo 1 >&3
        step=3
    fi
    sleep 0.1
    i=$((i + 1))
done
wait "$enroll"
status=$?
[ "$status" -eq 0 ] || fail "enroll: status $status: $(cat "$work/enroll")"
grep -q "enrolled page 1" "$work/enroll" || fail "enroll: $(cat "$work/enroll")"
await "$work/sim.err" "the finger is lifted" 10 || fail "key 0: $(cat "$work/sim.err")"

echo l >&3
await "$work/sim.err" "1 template on pages 1" || fail "key l: $(cat "$work/sim.err")"

# The settings, which Windows has no console for: set, then shown by info.
# krt_set ARGS...: krt.exe set ARGS against the simulator, its output in $work/set.
krt_set() {
    "$wine_run" "$exe" set "$@" --port "$port" >"$work/set" 2>&1 </dev/null
}
krt_set security 4 || fail "set security: $(cat "$work/set")"
krt_set packet-size 64 || fail "set packet-size: $(cat "$work/set")"
krt_set baud 115200
status=$?
[ "$status" -eq 1 ] || fail "set baud without an answer is declined: $status $(cat "$work/set")"
krt_set baud 115200 --yes || fail "set baud --yes: $(cat "$work/set")"
"$wine_run" "$exe" info --port "$port" --baud 115200 >"$work/info" 2>&1 </dev/null
tr -d '\r' <"$work/info" | tr '\n' ' ' |
    grep -q "baud: 115200 security level: 4 packet size: 64 bytes" || fail "info: $(cat "$work/info")"

# The help says how it is on Windows.
"$wine_run" "$exe" help sim >"$work/help" 2>&1
tr -d '\r' <"$work/help" | tr '\n' ' ' | grep -q "tcp://" || fail "help sim: $(cat "$work/help")"

echo q >&3
i=0
while kill -0 "$sim" 2>/dev/null && [ "$i" -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
if kill -0 "$sim" 2>/dev/null; then
    fail "krt sim still runs after q"
else
    wait "$sim"
    status=$?
    [ "$status" -eq 0 ] || fail "krt sim: status $status after q: $(cat "$work/sim.err")"
fi

if [ $failures -ne 0 ]; then
    echo "cli_sim_wine_test: $failures failed"
    exit 1
fi
echo "cli_sim_wine_test: all passed"

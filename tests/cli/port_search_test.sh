#!/bin/sh
# SPDX-License-Identifier: MIT
# The port search of the installed krt: in a private mount namespace /dev becomes a small
# tree of its own, with two simulators' pseudo-terminals bound at /dev/ttyUSB0 (a module at
# 9600 baud, silent at the usual rates, also named under /dev/serial/by-id) and /dev/ttyUSB1
# (a module at 115200 baud). Nothing outside the namespace is touched.
#
#   port_search_test.sh KRT KRT_SIM WORK_DIR
#
# Exits 77 (skipped) where a private mount namespace cannot be had (not root, no unshare).
set -u
krt=$1
sim=$2
work=$3

if [ "${KRT_PORT_SEARCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a private mount namespace"; exit 77; }
    unshare -m true 2>/dev/null || { echo "skipped: unshare -m is not allowed here"; exit 77; }
    KRT_PORT_SEARCH_INSIDE=1 exec unshare -m sh "$0" "$@"
fi

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work/dev"
# The real /dev stays reachable under $work/dev for the few nodes the programs need.
mount --rbind /dev "$work/dev" || exit 1
mount -t tmpfs -o mode=755 tmpfs /dev || exit 1
for node in null zero full random urandom tty; do
    touch "/dev/$node" && mount --bind "$work/dev/$node" "/dev/$node" || exit 1
done
# New pseudo-terminals come from the same devpts, through its own ptmx.
mkdir /dev/pts && mount --bind "$work/dev/pts" /dev/pts || exit 1
ln -s pts/ptmx /dev/ptmx

pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    wait
}
trap cleanup EXIT
# start NAME ARGS...: a simulator; its terminal's path in $slave.
start() {
    name=$1
    shift
    "$sim" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids="$pids $!"
    i=0
    while [ ! -s "$work/$name.out" ] && [ $i -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    slave=$(head -n 1 "$work/$name.out")
    [ -n "$slave" ] || { echo "simulator $name did not start: $(cat "$work/$name.err")"; exit 1; }
}
start slow --baud 1
touch /dev/ttyUSB0 && mount --bind "$slave" /dev/ttyUSB0 || exit 1
start fast --baud 12
touch /dev/ttyUSB1 && mount --bind "$slave" /dev/ttyUSB1 || exit 1
mkdir -p /dev/serial/by-id
ln -s ../../ttyUSB0 /dev/serial/by-id/usb-krt_simulator_slow-if00-port0

# run ARGS...: krt without a port, its output in out/err, its status in $status.
run() {
    env -u KRT_PORT -u KRT_BAUD "$krt" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
}
expect() {  # expect STATUS WHAT
    [ "$status" -eq "$1" ] || fail "$2: status $status, not $1: $(cat "$work/err")"
}
expect_in() {  # expect_in FILE TEXT WHAT
    grep -q -- "$2" "$work/$1" || fail "$3: no '$2' in: $(cat "$work/$1")"
}

# The module is found where it answers, and krt says where.
run list --json
expect 0 "list without a port"
expect_in err "found a module on /dev/ttyUSB1 at 115200 baud" "list without a port"
expect_in out '"pages":\[\]' "list without a port"

# A rate given is the only one tried: the slow module, by its stable name first.
run info --baud 9600
expect 0 "info at 9600 baud"
expect_in err "found a module on /dev/ttyUSB0 at 9600 baud" "info at 9600 baud"

# krt ports names each candidate once, with what answered.
run ports --json
expect 0 ports
expect_in out '{"port":"/dev/ttyUSB0","name":"/dev/serial/by-id/usb-krt_simulator_slow-if00-port0","answer":"none"}' ports
expect_in out '{"port":"/dev/ttyUSB1","answer":"module","baud":12,"bps":115200,"code_set":"base"}' ports
[ "$(grep -o '"port":' "$work/out" | wc -l)" -eq 2 ] || fail "ports: not two ports: $(cat "$work/out")"

# No module anywhere: each port tried is named.
umount /dev/ttyUSB1 && rm /dev/ttyUSB1
run list
expect 3 "no module"
expect_in err "no module answered on /dev/ttyUSB0" "no module"
umount /dev/ttyUSB0 && rm -r /dev/ttyUSB0 /dev/serial
run list
expect 3 "no port"
expect_in err "no serial port found" "no port"

if [ $failures -ne 0 ]; then
    echo "port_search_test: $failures failed"
    exit 1
fi
echo "port_search_test: all passed"

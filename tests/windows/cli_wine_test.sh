#!/bin/sh
# SPDX-License-Identifier: MIT
# krt.exe under wine against two Linux simulators on COM ports of the prefix: probe at a
# non-default rate and password, enrolment with scripted fingers, identify and verify, images,
# backup and restore, copy, JSON output and the exit status of each class of failure.
#
#   cli_wine_test.sh KRT_WINE KRT_EXE KRT_SIM SIM_SERVICE PORT_DIR WORK_DIR [PART]
#
# PART "downloads" runs only what writes templates to a module (restore, copy); "search" the
# port search of a command given no port and `krt ports`, in a wine prefix of its own whose
# only serial ports are COM3, COM10 and COM20; any other value, or none, everything else.
# The first simulator (COM11, 19200 baud, password 12345678) is steered over its control line
# (COM13's path); the second (COM12) is the target of the copy.
set -u
wine_run=$1
exe=$2
sim=$3
service=$4
ports=$5
work=$6
part=${7:-main}
failures=0

rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# ---- the port search, in a prefix of its own ----
# The search tries every serial port the system lists, so it runs where the only ports are
# its own: the prefix of the build lists those of every test that runs beside it. A module on
# each of COM3, COM10 and COM20 (the numbers that need the device namespace, one of them
# above the library's own 16); the search goes by number, so stopping them one by one shows
# each found in turn.
if [ "$part" = search ]; then
    WINEPREFIX=$work/prefix
    WINEARCH=$(sed -n "s/^WINEARCH='\(.*\)'$/\1/p" "$wine_run")
    WINEDEBUG=-all
    WINEDLLOVERRIDES='mscoree,mshtml='
    export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
    failures=0
    stop_search() {
        for n in 3 10 20; do sh "$service" stop "$work/sim-$n" >/dev/null 2>&1 || true; done
        wineserver -k 2>/dev/null || true
    }
    trap stop_search EXIT
    timeout 180 wineboot -i >"$work/wineboot.log" 2>&1 || {
        echo "wineboot failed: $(tail -5 "$work/wineboot.log")"
        exit 1
    }
    # COM1, COM2 and COM4 too, on paths that do not exist, so that wine gives no port of this
    # machine (/dev/ttyS0..3) their names.
    for n in 1 2 3 4 10 20; do
        timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$work/com$n" /f \
            >>"$work/wineboot.log" 2>&1
        ln -sfn "$work/com$n" "$WINEPREFIX/dosdevices/com$n"
    done
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    for n in 3 10 20; do
        sh "$service" start "$work/sim-$n" "$sim" --link "$work/com$n" || exit 1
    done
    # The server lists the ports whose devices exist when it starts: it starts after the
    # simulators, away from the test's output (see krt-wine).
    wineserver -p10 </dev/null >/dev/null 2>&1
    search() {
        wine "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
        status=$?
        tr -d '\r' <"$work/out" >"$work/out.txt"
        tr -d '\r' <"$work/err" >"$work/err.txt"
    }
    search_expect() {  # search_expect TEXT WHAT
        grep -q -- "$1" "$work/out.txt" || fail "$2: no '$1' in: $(cat "$work/out.txt") $(cat "$work/err.txt")"
    }
    search --json ports
    [ "$status" -eq 0 ] || fail "ports: status $status: $(cat "$work/err.txt")"
    for n in 3 10 20; do
        search_expect "{\"port\":\"COM$n\",\"answer\":\"module\"" "ports: COM$n"
    done
    search_expect '"modules":3' "ports: three modules"
    # At the simulators' rate only: a silent port of this machine (wine gives /dev/ttyS0 a
    # free number) then costs one try, not one for each usual rate.
    for n in 3 10 20; do
        search --json probe --baud 57600
        [ "$status" -eq 0 ] || fail "probe with COM$n first: status $status: $(cat "$work/err.txt")"
        search_expect "\"port\":\"COM$n\"" "probe finds COM$n"
        sh "$service" stop "$work/sim-$n"
    done
    search probe --baud 57600
    [ "$status" -eq 3 ] || fail "probe with no module: status $status, not 3"
    grep -q "COM10" "$work/err.txt" || fail "probe with no module: $(cat "$work/err.txt")"
    if [ $failures -ne 0 ]; then
        echo "cli_wine_test search: $failures failed"
        exit 1
    fi
    echo "cli_wine_test search: all passed"
    exit 0
fi

cleanup() {
    sh "$service" stop "$work/sim-a" >/dev/null 2>&1 || true
    sh "$service" stop "$work/sim-b" >/dev/null 2>&1 || true
}
trap cleanup EXIT
sh "$service" start "$work/sim-a" "$sim" --baud 2 --password 12345678 \
    --link "$ports/com11" --control "$ports/com13" || exit 1
sh "$service" start "$work/sim-b" "$sim" --link "$ports/com12" || exit 1
exec 3<>"$ports/com13"

control() {
    printf '%s\n' "$1" >&3
    IFS= read -r reply <&3
}


# krt ARGS...: runs krt.exe, its output in $work/out and $work/err, its status in $status.
krt() {
    "$wine_run" "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    # krt says something on every path; status 1 with nothing said at all is wine failing to
    # start the program on a loaded machine, which happens now and then: one more try.
    if [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; then
        "$wine_run" "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
        status=$?
    fi
    tr -d '\r' <"$work/out" >"$work/out.txt"
    tr -d '\r' <"$work/err" >"$work/err.txt"
}
a="--port COM11 --baud 2 --password 12345678"
# The name wine gives a path of this machine.
winpath() {
    printf 'Z:%s' "$1" | tr / '\\'
}

expect() {  # expect STATUS WHAT
    [ "$status" -eq "$1" ] || fail "$2: status $status, not $1: $(cat "$work/err.txt")"
}
expect_out() {  # expect_out TEXT WHAT
    grep -q -- "$1" "$work/out.txt" || fail "$2: no '$1' in: $(cat "$work/out.txt")"
}
expect_err() {
    grep -q -- "$1" "$work/err.txt" || fail "$2: no '$1' in: $(cat "$work/err.txt")"
}

if [ "$part" != downloads ]; then
# ---- probe: the rate and the password ----
krt --json probe --port COM11 --password 00000000,12345678
expect 0 probe
expect_out '"baud":2,' probe
expect_out '"password":"12345678"' probe

fi

# ---- enroll with scripted fingers: lift when asked, place again ----
control "finger 3"
"$wine_run" "$exe" enroll 5 $a >"$work/enroll" 2>&1 </dev/null &
enroll=$!
i=0
lifted=0
while kill -0 $enroll 2>/dev/null && [ $i -lt 300 ]; do
    if [ $lifted -eq 0 ] && grep -q Lift "$work/enroll"; then
        control "finger 0"
        lifted=1
    fi
    if [ $lifted -eq 1 ] && grep -q again "$work/enroll"; then
        control "finger 3"
        lifted=2
    fi
    sleep 0.1
    i=$((i + 1))
done
wait $enroll
[ $? -eq 0 ] || fail "enroll: $(cat "$work/enroll")"

if [ "$part" != downloads ]; then
krt --json identify $a
expect 0 identify
expect_out '"page":5' identify
krt verify 5 $a
expect 0 verify
control "finger 4"
krt identify $a
expect 1 "identify another finger"

# ---- images: PNG through GDI+, read back by ImageMagick; BMP through the library ----
krt capture "$(winpath "$work/f.png")" $a
expect 0 "capture png"
[ "$(identify -format '%w %h' "$work/f.png" 2>/dev/null)" = "256 288" ] ||
    fail "png: $(identify "$work/f.png" 2>&1)"
[ "$(convert "$work/f.png" -colorspace gray -depth 8 gray:- 2>/dev/null | wc -c)" -eq 73728 ] ||
    fail "png pixels"
krt capture "$(winpath "$work/f.bmp")" $a
expect 0 "capture bmp"
[ "$(stat -c %s "$work/f.bmp")" -eq 74806 ] || fail "bmp size"

fi

# ---- backup; empty and restore ----
backup=$(winpath "$work/backup")
krt backup "$backup" $a
expect 0 backup
grep -q '^complete 1$' "$work/backup/manifest.txt" || fail "manifest: $(cat "$work/backup/manifest.txt")"
grep -q '^page 5 ' "$work/backup/manifest.txt" || fail "manifest page"
if [ "$part" = downloads ]; then
krt delete --all --yes $a
expect 0 "delete all"
krt --json list $a
expect_out '"pages":\[\]' "list empty"
krt restore "$backup" $a
expect 0 restore
krt --json list $a
expect_out '"pages":\[5\]' "list restored"

# ---- copy to the second module ----
krt copy $a --to COM12
expect 0 copy
krt --json list --port COM12
expect_out '"pages":\[5\]' "list copied"
fi

# ---- port names, paths, version, JSON ----
if [ "$part" != downloads ]; then
# COM20 is the first simulator's terminal too: 20, COM20, com20 and \\.\COM20 name it.
ln -sfn "$(readlink "$ports/com11")" "$ports/com20"
for name in 20 COM20 com20 '\\.\COM20'; do
    krt list --port "$name" --baud 19200 --password 12345678
    expect 0 "port name $name"
done
rm -f "$ports/com20"
# A path that begins with a slash is an argument, not an option.
control "finger 3"
krt capture "$work/slash.bmp" $a
expect 0 "capture to /path"
[ -f "$work/slash.bmp" ] || fail "capture to /path: no file"
krt --version
expect 0 version
expect_out "MIT" version
# JSON is UTF-8 through a pipe, whatever the language.
LANG=zh_CN.UTF-8 krt --json list --port COM11 --baud 9600 --password 12345678
expect 3 "json in Chinese"
expect_out '没有模块应答' "json in Chinese"
fi

# ---- exit statuses ----
if [ "$part" != downloads ]; then
krt list --port COM11 --baud 2 --password 01020304
expect 4 "wrong password"
krt list --port COM11 --baud 1 --password 12345678
expect 3 "silence at another rate"
krt list --port COM15
expect 3 "missing port"
expect_err "COM15" "missing port"
krt enroll $a
expect 2 usage
control "finger 0"
krt identify $a --timeout 1
expect 6 "no finger"
fi

if [ $failures -ne 0 ]; then
    echo "cli_wine_test: $failures failed"
    exit 1
fi
echo "cli_wine_test: all passed"

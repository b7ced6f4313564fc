#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every example, built as a user builds them, against the simulator: each in turn meets
# a fresh krt-sim that keeps its template library in one file, so that a later example finds
# what an earlier one stored. The same script serves Linux and the Windows builds under wine.
#
#   run_examples.sh SIM LINK PORT DIR WORK [RUNNER...]
#
# SIM    a krt-sim (a Linux program)
# LINK   where krt-sim links its terminal
# PORT   the examples' first argument for that module: "5=LINK" on Linux, "10" under wine
#        (whose COM10 points at LINK)
# DIR    the built examples; WORK a scratch directory (emptied first)
# RUNNER what runs a program of DIR (build/windows-i686/krt-wine), nothing on Linux
#
# Every run is bounded; fails when an example fails or its output lacks what it must say.
set -eu
sim=$1 link=$2 port=$3 dir=$4 work=$5
shift 5
rm -rf "$work"
mkdir -p "$work"
store=$work/library.dat
pid=""
status=0

stop_sim() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=""
    fi
}
trap stop_sim EXIT

# run NAME EXPECTED ARG...: NAME with ARGs in WORK, through RUNNER; the output must hold
# EXPECTED.
run() {
    name=$1 expected=$2
    shift 2
    rm -f "$link"
    "$sim" --link "$link" --store "$store" >"$work/sim.log" 2>&1 &
    pid=$!
    i=0
    while [ ! -e "$link" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    program=$dir/$name
    [ -f "$program.exe" ] && program=$program.exe
    result=0
    (cd "$work" && timeout 120 $runner "$program" "$@") >"$work/$name.out" 2>&1 </dev/null ||
        result=$?
    stop_sim
    if [ $result -ne 0 ]; then
        echo "example $name $*: exit status $result"
        cat "$work/$name.out"
        status=1
    elif ! grep -q -- "$expected" "$work/$name.out"; then
        echo "example $name $*: no '$expected' in its output:"
        cat "$work/$name.out"
        status=1
    else
        echo "example $name $*: ok"
    fi
}
runner="$*"

run first_capture "capture: 0" "$port"
run enrol_identify "identified: page 3" "$port" 3
run capture_bmp "saved in finger.bmp" "$port" finger.bmp
# 1078 header bytes and 256 x 288 grey pixels.
size=$(wc -c <"$work/finger.bmp" 2>/dev/null || echo 0)
[ "$size" -eq 74806 ] || { echo "capture_bmp: finger.bmp has $size bytes"; status=1; }
# The backup makes its directory.
rm -rf "$work/backup"
run template_backup "1 templates saved" "$port" backup backup
size=$(wc -c <"$work/backup/page-3.dat" 2>/dev/null || echo 0)
[ "$size" -eq 512 ] || { echo "template_backup: page-3.dat has $size bytes"; status=1; }
run template_backup "page-3.dat -> page 3" "$port" restore backup 3
run module_session "templates stored" "$port"
exit $status

#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command with private X servers (Xvfb) for the window display tests, and stops them
# afterwards, however the command ends:
#
#   scripts/with-xvfb.sh COMMAND [ARG]...
#
# DISPLAY names a 24-bit TrueColor server, KRT_TEST_DISPLAY8 an 8-bit PseudoColor one, and
# KRT_TEST_DISPLAY16 and KRT_TEST_DISPLAY30 TrueColor servers of 16 bits (5-6-5) and 30 bits
# (10-10-10), so that the window tests meet every pixel format a desktop has.
# Each server picks a free display number itself (-displayfd). KRT_REQUIRE_DISPLAY=1 tells
# the tests that a display is promised, so that they fail instead of skipping without one.
set -eu

state=$(mktemp -d "${TMPDIR:-/tmp}/krt-xvfb.XXXXXX")
pids=""
stop() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$state"
}
trap stop EXIT
trap 'exit 130' INT TERM

# start NAME DEPTH: starts a server and sets $display to its number once it accepts clients.
# -noreset: a server resets when its last client leaves and refuses connections meanwhile,
# which the next test would meet.
# (Not in a subshell: the process id must reach stop.)
start() {
    Xvfb -displayfd 3 -screen 0 "1280x1024x$2" -nolisten tcp -noreset \
        3>"$state/$1" >"$state/$1.log" 2>&1 &
    pids="$pids $!"
    tries=0
    until [ -s "$state/$1" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 200 ] || ! kill -0 "$!" 2>/dev/null; then
            echo "with-xvfb: Xvfb ($1) did not start:" >&2
            cat "$state/$1.log" >&2
            exit 1
        fi
        sleep 0.05
    done
    display=$(head -n 1 "$state/$1")
}

command -v Xvfb >/dev/null || { echo "with-xvfb: Xvfb is missing (Debian: xvfb)" >&2; exit 1; }
start truecolor 24
display24=$display
start pseudocolor 8
display8=$display
start truecolor16 16
display16=$display
start truecolor30 30
display30=$display
echo "with-xvfb: DISPLAY=:$display24, KRT_TEST_DISPLAY8=:$display8," \
    "KRT_TEST_DISPLAY16=:$display16, KRT_TEST_DISPLAY30=:$display30"
status=0
DISPLAY=":$display24" KRT_TEST_DISPLAY8=":$display8" KRT_TEST_DISPLAY16=":$display16" \
    KRT_TEST_DISPLAY30=":$display30" KRT_REQUIRE_DISPLAY=1 "$@" || status=$?
exit $status

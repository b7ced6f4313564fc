#!/bin/sh
# Builds the Windows DLL for i686 and x86_64 with mingw-w64 and runs both test suites under
# wine. Installs what it needs on a Debian machine where it is missing. Prints the time of each
# stage; exits non-zero when anything failed.
#
#   scripts/test-windows.sh
#
# Environment: KRT_SIM_PROGRAM, a Linux krt-sim to serve the tests (default: built here);
# KRT_JOBS, parallel jobs (default: the number of processors).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
presets="windows-i686 windows-x86_64"
jobs=${KRT_JOBS:-$(nproc)}
stages=""
failed=0

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# stage NAME COMMAND...: runs COMMAND, records its time and whether it failed.
stage() {
    name=$1
    shift
    echo "==== $name"
    start=$(now)
    if "$@"; then
        result=ok
    else
        result=FAILED
        failed=1
    fi
    seconds=$(elapsed "$start")
    echo "==== $name: $result in ${seconds} s"
    stages="$stages$(printf '%-34s %8s s  %s' "$name" "$seconds" "$result")
"
}

# ---- packages ----
# wine64 by name too: wine itself is content with either loader, and the 64-bit suite needs
# both. googletest gives the sources the cross builds compile; g++ builds the simulator; xvfb
# gives wine an X server for the windows of the display tests.
packages="wine wine64 wine32:i386 g++-mingw-w64-i686 g++-mingw-w64-x86-64 cmake ninja-build g++
          googletest xvfb"
missing_packages() {
    for p in $packages; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        [ "$status" = installed ] || echo "$p"
    done
}
install_packages() {
    missing=$(missing_packages)
    if [ -z "$missing" ]; then
        echo "all packages present"
        return 0
    fi
    echo "installing:" $missing
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root or sudo to install packages" >&2; return 1; }
        sudo=sudo
    fi
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
}

# ---- build and test ----
configure() {
    for preset in $presets; do
        cmake --preset "$preset" -DKRT_SIM_PROGRAM="${KRT_SIM_PROGRAM:-}" >/dev/null || return 1
    done
}

# The prefixes, both at once: a new one takes a few seconds of wineboot.
prefixes() {
    pids=""
    for preset in $presets; do
        "build/$preset/krt-wine" --init &
        pids="$pids $!"
    done
    status=0
    for pid in $pids; do wait "$pid" || status=1; done
    return $status
}

build() { cmake --build --preset "$1" --parallel "$jobs"; }

# Under private X servers, stopped when ctest ends: wine paints the display tests' windows
# through them. A wineserver of the prefix still running from before (wineboot) would keep
# its desktop on no display, so it is stopped first and the tests start their own.
run_tests() {
    "build/$1/krt-wine" --wineserver -k 2>/dev/null || true
    timeout 30 "build/$1/krt-wine" --wineserver -w 2>/dev/null || true
    "$root/scripts/with-xvfb.sh" ctest --preset "$1" --parallel "$jobs" --timeout 600 \
        --no-tests=error
}

# Whatever the tests leave behind when they are interrupted: the simulators their fixtures
# started (by the process ids recorded in the build tree) and the wineservers of the prefixes.
cleanup() {
    for preset in $presets; do
        for state in "build/$preset"/wine-sim/*; do
            [ -d "$state" ] && sh tests/windows/sim_service.sh stop "$state" || true
        done
        if [ -x "build/$preset/krt-wine" ] && [ -e "build/$preset/wineprefix/.krt-ready" ]; then
            "build/$preset/krt-wine" --wineserver -k 2>/dev/null || true
            timeout 30 "build/$preset/krt-wine" --wineserver -w 2>/dev/null || true
        fi
    done
}
trap cleanup EXIT

total=$(now)
stage "packages" install_packages
[ $failed -eq 0 ] || { printf '\n%s' "$stages"; exit 1; }
stage "configure (both)" configure
[ $failed -eq 0 ] || { printf '\n%s' "$stages"; exit 1; }
stage "wine prefixes (both)" prefixes
built=""
for preset in $presets; do
    before=$failed
    failed=0
    stage "build $preset" build "$preset"
    [ $failed -eq 0 ] && built="$built $preset"
    [ $before -eq 0 ] || failed=1
done
for preset in $built; do
    stage "test $preset" run_tests "$preset"
done
stage "stop wine and simulators" cleanup
trap - EXIT

printf '\n%s%-34s %8s s\n' "$stages" "total" "$(elapsed "$total")"
if [ $failed -ne 0 ]; then
    echo "test-windows: FAILED"
    exit 1
fi
echo "test-windows: all passed"

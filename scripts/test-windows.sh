#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Windows DLL for i686 and x86_64 with mingw-w64 and runs both test suites under
# wine. Installs what it needs on a Debian machine where it is missing. Prints the time of each
# stage; exits non-zero when anything failed.
#
#   scripts/test-windows.sh
#   scripts/test-windows.sh packages           only install what it needs
#   scripts/test-windows.sh build [PRESET]     only configure and build (both, or PRESET)
#   scripts/test-windows.sh test [PRESET]      only test builds made before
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
# gives wine an X server for the windows of the display tests; llvm gives llvm-dlltool, which
# makes krt.lib in the Microsoft linker's own format; libcli11-dev the headers krt.exe is
# parsed with, imagemagick reads back its PNG files; clang-tools (clang-cl) and lld (lld-link)
# build the consumer of the package as Microsoft's tools would; doxygen makes the zip's HTML;
# Boost and nlohmann-json (header-only) build krt.exe's web console, which Chromium, its
# driver, Selenium and pytest test under wine.
packages="wine wine64 wine32:i386 g++-mingw-w64-i686 g++-mingw-w64-x86-64 cmake ninja-build g++
          googletest xvfb llvm libcli11-dev imagemagick clang-tools-14 lld doxygen
          libboost1.81-dev nlohmann-json3-dev chromium chromium-driver python3-selenium
          python3-pytest python3-pil"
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
    foreign=$(dpkg --print-foreign-architectures)
    if ! printf '%s\n' "$foreign" | grep -qx i386; then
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

# The .zip of an install tree as a user gets it: its contents checked, unpacked, its binaries
# stripped with their debug information in the -debug.zip; a C program linked against it
# every way (plain -lkrt, krt.lib, find_package in a CMake cross build and in a clang-cl
# project), then run under wine beside the packaged krt.dll; the examples built against it
# and run against the simulator. Nothing of the build tree is used but the wine prefix.
package_check() {
    preset=$1
    build="build/$preset"
    case $preset in
        windows-i686) triplet=i686-w64-mingw32 arch=win32 ;;
        *) triplet=x86_64-w64-mingw32 arch=win64 ;;
    esac
    work="$root/build/$preset-package"
    rm -rf "$build/packages" "$work"
    mkdir -p "$work"
    (cd "$build" && cpack >/dev/null) || return 1
    zip="$build/packages/krt-$(sed -n 's/^#define KRT_VERSION_STRING "\(.*\)"/\1/p' \
        "$build/include/krt_version.h")-$arch.zip"
    [ -f "$zip" ] || { echo "no $zip"; return 1; }
    (cd "$work" && cmake -E tar xf "$root/$zip") || return 1
    tree=$(ls -d "$work"/krt-*)
    for f in bin/krt.dll bin/krt.exe bin/krt-show.exe lib/libkrt.dll.a lib/krt.lib lib/krt.def \
             include/krt.h include/krt.hpp include/krt_version.h lib/cmake/krt/krtConfig.cmake \
             lib/pkgconfig/krt.pc README.txt LICENSE.txt doc/html/index.html \
             examples/CMakeLists.txt examples/common.h examples/first_capture.c \
             examples/enrol_identify.c examples/capture_bmp.c examples/template_backup.c \
             examples/module_session.cpp; do
        [ -f "$tree/$f" ] || { echo "$zip lacks $f"; return 1; }
    done
    # Text for Notepad: CRLF line ends, no placeholder left.
    cr=$(printf '\r')
    for f in README.txt LICENSE.txt; do
        if grep -qv "$cr\$" "$tree/$f" || grep -q '@[A-Z_]*@' "$tree/$f"; then
            echo "$zip: $f has lines without CRLF or an unfilled placeholder"
            return 1
        fi
    done
    debug_check "$zip" "$tree" "$triplet" || return 1
    # Plain linking, with the GNU import library and with the one for Microsoft's linker.
    "$triplet-gcc-posix" -Wall -Wextra -pedantic -Werror -I"$tree/include" \
        tests/install/consumer.c -L"$tree/lib" -lkrt -o "$work/consumer-plain.exe" || return 1
    "$triplet-gcc-posix" -Wall -Wextra -pedantic -Werror -I"$tree/include" \
        tests/install/consumer.c "$tree/lib/krt.lib" -o "$work/consumer-lib.exe" || return 1
    # And as a CMake project with its own use of the toolchain.
    cmake -S tests/install -B "$work/cmake" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-${preset#windows-}.cmake" \
        -Dkrt_DIR="$tree/lib/cmake/krt" >/dev/null || return 1
    cmake --build "$work/cmake" || return 1
    cmake -S examples -B "$work/examples" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-${preset#windows-}.cmake" \
        -Dkrt_DIR="$tree/lib/cmake/krt" >/dev/null || return 1
    cmake --build "$work/examples" || return 1
    # And as a project of Microsoft's tools would: clang-cl and lld-link, through find_package.
    cmake -S tests/install/msvc -B "$work/msvc" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/tests/install/msvc/toolchain-clang-cl.cmake" \
        -DKRT_MSVC_TARGET="${preset#windows-}-pc-windows-msvc" \
        -Dkrt_DIR="$tree/lib/cmake/krt" >/dev/null || return 1
    cmake --build "$work/msvc" || return 1
    for dir in "$work" "$work/cmake" "$work/msvc" "$work/examples"; do
        cp "$tree/bin/krt.dll" "$dir/" || return 1
    done
    for exe in "$work/consumer-plain.exe" "$work/consumer-lib.exe" "$work/cmake/consumer.exe" \
               "$work/msvc/consumer.exe"; do
        (cd "$(dirname "$exe")" && timeout 120 "$root/$build/krt-wine" "$exe") || {
            echo "$exe failed"
            return 1
        }
    done
    # Every example, as built above, against the simulator on COM10 of the prefix.
    sh tests/install/run_examples.sh "${KRT_SIM_PROGRAM:-$root/$build/native-sim/sim/krt-sim}" \
        "$root/$build/wine-ports/com10" 10 "$work/examples" "$work/examples-run" \
        "$root/$build/krt-wine"
}

# debug_check ZIP TREE TRIPLET (its variables are global, as in all of this sh script: none
# may be called name, start or result, which stage uses): the binaries of the unpacked TREE are stripped, and the
# -debug.zip beside ZIP, unpacked over TREE, puts beside each the debug file its
# .gnu_debuglink names, with the CRC-32 the link holds, for the same sections.
debug_check() {
    debug_zip=${1%.zip}-debug.zip
    [ -f "$debug_zip" ] || { echo "no $debug_zip"; return 1; }
    (cd "$(dirname "$2")" && cmake -E tar xf "$root/$debug_zip") || return 1
    for binary in "$2"/bin/*.dll "$2"/bin/*.exe; do
        symbols=$("$3-nm" "$binary" 2>&1 || true)
        case $symbols in
            *"no symbols"*) ;;
            *) echo "$binary is not stripped"; return 1 ;;
        esac
        "$3-objcopy" --dump-section .gnu_debuglink="$work/link.bin" "$binary" "$work/link.exe" ||
            { echo "$binary has no .gnu_debuglink"; return 1; }
        link_name=$(head -c "$(($(wc -c <"$work/link.bin") - 4))" "$work/link.bin" | tr -d '\000')
        [ "$link_name" = "$(basename "$binary").debug" ] || { echo "$binary links to '$link_name'"; return 1; }
        debug=$(dirname "$binary")/$link_name
        [ -f "$debug" ] || { echo "$debug_zip lacks $link_name"; return 1; }
        # The link's CRC-32 is gzip's (the last 4 bytes of the section, little-endian, as the
        # first 4 of gzip's trailer).
        linked=$(tail -c 4 "$work/link.bin" | od -An -tx4 | tr -d ' ')
        actual=$(gzip -c "$debug" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' ')
        [ "$linked" = "$actual" ] || { echo "$link_name: CRC $actual, $binary expects $linked"; return 1; }
        "$3-objdump" -h "$debug" | grep -q ' \.debug_info ' || { echo "$link_name: no .debug_info"; return 1; }
        # Name, size and address of the code and data sections.
        binary_sections=$("$3-objdump" -h "$binary" | awk '$2 == ".text" || $2 == ".data" {print $2, $3, $4}')
        debug_sections=$("$3-objdump" -h "$debug" | awk '$2 == ".text" || $2 == ".data" {print $2, $3, $4}')
        if [ -z "$binary_sections" ] || [ "$binary_sections" != "$debug_sections" ]; then
            echo "$link_name: its sections are not those of $binary"
            return 1
        fi
    done
}

# The build must not have run any program of the cross build: test discovery happens when
# CTest runs, so the generated build rules neither discover tests nor call the emulator.
no_build_time_runs() {
    for preset in $presets; do
        if grep -Eq 'GoogleTestAddTests|/krt-wine( |$)' "build/$preset/build.ninja"; then
            echo "build/$preset/build.ninja runs a program of the cross build"
            return 1
        fi
    done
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
# What to do: everything (no argument), only the packages, or one half of a run: "build"
# configures and builds, "test" makes the prefixes and runs the tests and the package checks of
# builds made before. A preset after the mode limits it to that build.
mode=${1:-all}
case $mode in
    packages)
        install_packages
        exit
        ;;
    all | build | test) ;;
    *)
        echo "usage: scripts/test-windows.sh [packages | build [PRESET] | test [PRESET]]" >&2
        exit 2
        ;;
esac
if [ $# -ge 2 ]; then
    case " $presets " in
        *" $2 "*) presets=$2 ;;
        *) echo "test-windows: no preset $2 (one of: $presets)" >&2; exit 2 ;;
    esac
fi

total=$(now)
built=$presets
if [ "$mode" != test ]; then
    if [ "$mode" = all ]; then
        stage "packages" install_packages
        [ $failed -eq 0 ] || { printf '\n%s' "$stages"; exit 1; }
    fi
    stage "configure" configure
    [ $failed -eq 0 ] || { printf '\n%s' "$stages"; exit 1; }
    built=""
    for preset in $presets; do
        before=$failed
        failed=0
        stage "build $preset" build "$preset"
        [ $failed -eq 0 ] && built="$built $preset"
        [ $before -eq 0 ] || failed=1
    done
    stage "nothing run at build time" no_build_time_runs
    # A new prefix takes a few seconds of wineboot: made here, the tests find it ready.
    stage "wine prefixes" prefixes
fi
if [ "$mode" != build ]; then
    trap cleanup EXIT
    [ "$mode" = all ] || stage "wine prefixes" prefixes
    for preset in $built; do
        stage "test $preset" run_tests "$preset"
        stage "package $preset: zip, consumers, examples" package_check "$preset"
    done
    stage "stop wine and simulators" cleanup
    trap - EXIT
fi

printf '\n%s%-34s %8s s\n' "$stages" "total" "$(elapsed "$total")"
if [ $failed -ne 0 ]; then
    echo "test-windows: FAILED"
    exit 1
fi
echo "test-windows: all passed"

#!/usr/bin/env bash
# The whole test suite, from a fresh Debian machine: installs what it needs, builds every
# configuration and runs every suite. Ends non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
total_start=$(date +%s)

stage() {  # stage NAME COMMAND...
  local name=$1 start
  shift
  start=$(date +%s)
  echo "=== $name"
  "$@"
  echo "=== $name: $(( $(date +%s) - start )) s"
}

build_and_test() {  # build_and_test DIR CMAKE-CONFIGURE-ARGS...
  local dir=$1
  shift
  cmake "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Private X servers for the window display tests, stopped when ctest ends.
  scripts/with-xvfb.sh ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 120
}

install_check() {
  local stage_dir=$PWD/build/stage
  rm -rf "$stage_dir" build/install-consumer
  cmake --install build/linux-release --prefix "$stage_dir" >/dev/null
  test -f "$stage_dir/include/krt.h"
  ls "$stage_dir"/lib/libkrt.so.1 >/dev/null
  # The shared library exports the KRT functions and nothing else of ours.
  local foreign
  foreign=$(nm -D --defined-only "$stage_dir"/lib/libkrt.so | awk 'NF == 3 {print $3}' \
            | grep -v '^KRT' || true)
  if [ -n "$foreign" ]; then echo "unexpected exports: $foreign"; return 1; fi
  cmake -S tests/install -B build/install-consumer -G Ninja \
        -DCMAKE_PREFIX_PATH="$stage_dir" >/dev/null
  cmake --build build/install-consumer
  LD_LIBRARY_PATH="$stage_dir/lib" build/install-consumer/consumer
  # And through pkg-config.
  PKG_CONFIG_PATH="$stage_dir/lib/pkgconfig" sh -c \
    'cc -Wall -Werror tests/install/consumer.c $(pkg-config --cflags --libs krt) \
        -o build/install-consumer/consumer-pc'
  LD_LIBRARY_PATH="$stage_dir/lib" build/install-consumer/consumer-pc
}

stage "set-up" scripts/setup-linux.sh
stage "linux release (gcc)" build_and_test build/linux-release --preset linux-release
stage "linux debug (gcc, ASan+UBSan)" build_and_test build/linux-debug --preset linux-debug
stage "linux release (clang)" build_and_test build/linux-clang -S . -B build/linux-clang -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
stage "install and consume" install_check

stage "fuzz every target (10 s each)" scripts/fuzz.sh 10
if [ -x scripts/test-windows.sh ]; then
  # The Linux simulator built above serves the Windows suites.
  stage "windows (i686 and x86_64 under wine)" \
    env KRT_SIM_PROGRAM="$PWD/build/linux-release/sim/krt-sim" scripts/test-windows.sh
fi
echo "all suites passed in $(( $(date +%s) - total_start )) s"

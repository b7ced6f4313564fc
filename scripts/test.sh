#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite, from a fresh Debian machine: installs what it needs, builds every
# configuration and runs every suite. Ends non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KRT_JOBS:-$(nproc)}  # KRT_JOBS: parallel jobs (default: the number of processors)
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

# The Debian packages as a user gets them: their contents listed and checked, unpacked into a
# scratch root, the consumer and the examples built against that root (CMake and pkg-config)
# and run, the examples against the packaged simulator.
packages_check() {
  local build=build/linux-release root=$PWD/build/deb-root work=$PWD/build/deb-consumer
  rm -rf "$build/packages" "$root" "$work"
  (cd "$build" && cpack >/dev/null)
  local lib dev tools python
  lib=$(ls "$build"/packages/libkrt1_*.deb) dev=$(ls "$build"/packages/libkrt-dev_*.deb)
  tools=$(ls "$build"/packages/krt-tools_*.deb) python=$(ls "$build"/packages/python3-krt_*.deb)
  expect_files() {  # expect_files DEB PATH...: DEB holds each PATH
    local deb=$1 listing
    shift
    listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in "$@"; do
      grep -qx "./$f" <<<"$listing" || { echo "$deb lacks $f"; echo "$listing"; return 1; }
    done
  }
  expect_files "$lib" usr/lib/libkrt.so.1 usr/lib/libkrt.so.1.0.0
  expect_files "$dev" usr/include/krt.h usr/include/krt.hpp usr/include/krt_version.h \
    usr/lib/libkrt.so usr/lib/cmake/krt/krtConfig.cmake usr/lib/pkgconfig/krt.pc
  expect_files "$tools" usr/bin/krt-sim
  expect_files "$python" usr/lib/python3/dist-packages/krt/__init__.py \
    usr/lib/python3/dist-packages/krt/_native.py usr/lib/python3/dist-packages/krt/py.typed
  expect_files "$dev" usr/share/krt/bindings/dotnet/Krt.cs usr/share/krt/bindings/pascal/krt.pas
  # Each listing is captured before it is matched: a producer piped into grep -q dies of SIGPIPE
  # when grep stops at the first match, and pipefail then fails the check at random.
  local info contents dynamic
  info=$(dpkg-deb -I "$dev")
  grep -q "Depends: libkrt1 (= " <<<"$info" || { echo "libkrt-dev: no libkrt1 dependency"; return 1; }
  contents=$(dpkg-deb -c "$lib")
  if grep -q 'include/' <<<"$contents"; then echo "libkrt1 carries headers"; return 1; fi
  for deb in "$lib" "$dev" "$tools" "$python"; do dpkg-deb -x "$deb" "$root"; done
  # The programs find the library beside them by their own relative RPATH.
  dynamic=$(readelf -d "$root/usr/bin/krt-sim")
  grep -q 'RUNPATH.*\$ORIGIN/../lib' <<<"$dynamic" || { echo "krt-sim has no relative RPATH"; return 1; }

  cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  cmake --build "$work/consumer"
  LD_LIBRARY_PATH="$root/usr/lib" "$work/consumer/consumer"
  PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" sh -c \
    'cc -Wall -Werror tests/install/consumer.c $(pkg-config --cflags --libs krt) -o "$1"' \
    sh "$work/consumer-pc"
  LD_LIBRARY_PATH="$root/usr/lib" "$work/consumer-pc"

  cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  cmake --build "$work/examples"
  run_examples "$root/usr/bin/krt-sim" "$work/examples" "$root/usr/lib"
  # The packaged Python binding loads the packaged library.
  LD_LIBRARY_PATH="$root/usr/lib" PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    /usr/bin/python3 -c 'import krt; assert krt.error_text(0) == "Execute success"'
}

# run_examples SIM DIR LIBDIR: the examples that need only the module's own commands, each
# against a fresh simulator (a finger always on the sensor).
run_examples() {
  local sim=$1 dir=$2 libdir=$3 link pid status=0
  link=$(mktemp -u /tmp/krt-example-XXXXXX)
  for example in "enrol_identify 5=$link 3" "module_session 5=$link"; do
    "$sim" --link "$link" >/dev/null &
    pid=$!
    for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH="$libdir" timeout 60 "$dir"/$example || status=1
    kill "$pid"
    wait "$pid" || true
  done
  return $status
}

stage "set-up" scripts/setup-linux.sh
stage "linux release (gcc)" build_and_test build/linux-release --preset linux-release
stage "linux debug (gcc, ASan+UBSan)" build_and_test build/linux-debug --preset linux-debug
stage "linux release (clang)" build_and_test build/linux-clang -S . -B build/linux-clang -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
stage "install and consume" install_check
stage "debian packages: contents, unpacked, consumers and examples" packages_check

# Two threads opening two modules at once, under ThreadSanitizer; only that test is built.
thread_sanitizer() {
  local flags=-fsanitize=thread
  cmake -S . -B build/linux-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS=$flags -DCMAKE_CXX_FLAGS=$flags \
        -DCMAKE_EXE_LINKER_FLAGS=$flags -DCMAKE_SHARED_LINKER_FLAGS=$flags \
        -DKRT_BUILD_BENCH=OFF >/dev/null
  cmake --build build/linux-tsan -j "$jobs" --target krt_integration_parallel
  TSAN_OPTIONS=halt_on_error=1 build/linux-tsan/tests/integration/krt_integration_parallel
}
stage "parallel opens (clang, ThreadSanitizer)" thread_sanitizer

stage "fuzz every target (10 s each)" scripts/fuzz.sh 10
# The documentation, last: Doxygen fails on any undocumented public function, parameter or
# result of krt.h and krt.hpp (the list is in build/linux-release/docs/warnings.txt).
docs() {
  if ! cmake --build build/linux-release --target docs; then
    sed "s|$PWD/||" build/linux-release/docs/warnings.txt
    return 1
  fi
}
if [ -x scripts/test-windows.sh ]; then
  # The Linux simulator built above serves the Windows suites.
  stage "windows (i686 and x86_64 under wine)" \
    env KRT_SIM_PROGRAM="$PWD/build/linux-release/sim/krt-sim" scripts/test-windows.sh
fi
stage "documentation (Doxygen, every warning an error)" docs
echo "all suites passed in $(( $(date +%s) - total_start )) s"

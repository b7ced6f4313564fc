#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite, from a fresh Debian machine: installs what it needs, builds every
# configuration and runs every suite. Ends non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KRT_JOBS:-$(nproc)}  # KRT_JOBS: parallel jobs (default: the number of processors)
total_start=$(date +%s)

stages=()
stage() {  # stage NAME COMMAND...
  local name=$1 start
  shift
  start=$(date +%s)
  echo "=== $name"
  "$@"
  echo "=== $name: $(( $(date +%s) - start )) s"
  stages+=("$(printf '%5d s  %s' $(( $(date +%s) - start )) "$name")")
}

# The suites that spend their time waiting on a paced serial line, a simulator or another
# program (integration, the tool, the bindings, the bridge) run three to a processor; the
# others, which keep a processor busy (the console's browser tests among them), one each. The wire-bound tests that
# measure time compare it with bounds of whole seconds or with the line's own pace, which the
# waiting suites beside them do not disturb.
wire_bound='^krt_(integration|cli\.|binding|bridge)'  # not krt_cli_install, a fixture of both
run_suites() {  # run_suites DIR: every test of the build DIR
  # Private X servers for the window display tests, stopped when ctest ends.
  scripts/with-xvfb.sh ctest --test-dir "$1" -E "$wire_bound" -j "$jobs" --output-on-failure \
    --timeout 120 &&
    scripts/with-xvfb.sh ctest --test-dir "$1" -R "$wire_bound" -j $((3 * jobs)) \
      --output-on-failure --timeout 120
}

build() {  # build DIR CMAKE-CONFIGURE-ARGS...
  local dir=$1
  shift
  cmake "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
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
  expect_files "$lib" usr/lib/libkrt.so.1 usr/lib/libkrt.so.1.0.0 usr/share/doc/libkrt1/copyright
  expect_files "$dev" usr/include/krt.h usr/include/krt.hpp usr/include/krt_version.h \
    usr/lib/libkrt.so usr/lib/cmake/krt/krtConfig.cmake usr/lib/pkgconfig/krt.pc \
    usr/share/doc/libkrt-dev/copyright
  expect_files "$tools" usr/bin/krt-sim usr/bin/krt-show usr/share/doc/krt-tools/copyright
  expect_files "$python" usr/lib/python3/dist-packages/krt/__init__.py \
    usr/lib/python3/dist-packages/krt/_native.py usr/lib/python3/dist-packages/krt/_calls.py \
    usr/lib/python3/dist-packages/krt/py.typed usr/lib/python3/dist-packages/krt/library_dir.txt \
    usr/share/doc/python3-krt/copyright
  expect_files "$dev" usr/share/krt/bindings/dotnet/KrtNet.cs usr/share/krt/bindings/pascal/krt.pas
  # Each listing is captured before it is matched: a producer piped into grep -q dies of SIGPIPE
  # when grep stops at the first match, and pipefail then fails the check at random.
  local info contents dynamic
  info=$(dpkg-deb -I "$dev")
  grep -q "Depends: libkrt1 (= " <<<"$info" || { echo "libkrt-dev: no libkrt1 dependency"; return 1; }
  contents=$(dpkg-deb -c "$lib")
  if grep -q 'include/' <<<"$contents"; then echo "libkrt1 carries headers"; return 1; fi
  for deb in "$lib" "$dev" "$tools" "$python"; do dpkg-deb -x "$deb" "$root"; done
  # Each package's licence, in Debian's machine-readable form, with the whole MIT text.
  for package in libkrt1 libkrt-dev krt-tools python3-krt; do
    copyright_ok "$root/usr/share/doc/$package/copyright" || return 1
  done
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

  readme_example_is_first_capture
  cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  cmake --build "$work/examples"
  # The packaged Python binding loads the packaged library, found beside its own installation.
  PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, krt
assert krt.error_text(0) == "Execute success"
assert any(sys.argv[1] + "/usr/lib/libkrt.so.1" in l for l in open("/proc/self/maps"))' "$root"
  # Every example against the packaged simulator, as under wine in test-windows.sh.
  local link
  link=$(mktemp -u /tmp/krt-example-XXXXXX)
  LD_LIBRARY_PATH="$root/usr/lib" tests/install/run_examples.sh "$root/usr/bin/krt-sim" "$link" \
    "5=$link" "$work/examples" "$work/examples-run"
  readme_pascal_check "$root" "$work/pascal"
}

# The README's Free Pascal commands, run as printed with /usr/ standing for the unpacked
# root: they build the packaged example and the README's own program, and the example runs
# against the packaged simulator.
readme_pascal_check() {  # readme_pascal_check ROOT WORK
  local root=$1 work=$2 commands snippet
  commands=$(awk '/^### Pascal/ {f=1} f && /^```sh$/ {p=1; next} p && /^```$/ {exit}
                  p && /^(cp|fpc) /' README.md)
  snippet=$(awk '/^### Pascal/ {f=1} f && /^```pascal$/ {p=1; next} p && /^```$/ {exit} p' \
              README.md)
  [ -n "$commands" ] && [ -n "$snippet" ] || { echo "README.md: no Pascal commands"; return 1; }
  mkdir -p "$work"
  printf '%s\n' "$snippet" >"$work/first_search.pas"
  commands=${commands//\/usr\//$root/usr/}
  (cd "$work" && eval "$commands" >build.log &&
     eval "$(grep '^fpc ' <<<"$commands" | sed 's/enrol_identify/first_search/')" >>build.log) ||
    { cat "$work/build.log"; return 1; }
  LD_LIBRARY_PATH="$root/usr/lib" bindings/tests/with_sim.sh "$root/usr/bin/krt-sim" \
    "$work/enrol_identify" >/dev/null
}

# copyright_ok FILE: a copyright file in Debian's machine-readable format, the MIT licence in
# full (each line of LICENSE after its copyright line, indented; blank lines as " .").
copyright_ok() {
  local file=$1 text expected
  text=$(cat "$file")
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    <<<"$text" || { echo "$file: no Format line"; return 1; }
  grep -qx 'Files: \*' <<<"$text" && grep -qx 'License: MIT' <<<"$text" &&
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" <<<"$text" ||
    { echo "$file: no Files, Copyright or License field"; cat "$file"; return 1; }
  expected=$(sed '1,/^Copyright/d' LICENSE | sed '/./,$!d' | sed 's/^$/./; s/^/ /')
  # The text is what follows the second "License: MIT", the stand-alone licence paragraph, up
  # to the blank line that ends it (krt-tools' file goes on with what krt compiles in).
  [ "$(awk 'f && /^$/ {exit} f; /^License: MIT$/ && seen++ {f=1}' "$file")" = "$expected" ] ||
    { echo "$file: the licence text differs from LICENSE"; cat "$file"; return 1; }
}

# The README's first C example is examples/first_capture.c (without its licence line), so
# that the one run below is the one the README shows.
readme_example_is_first_capture() {
  local shown
  shown=$(awk '/^The same capture from C/ {f=1; next} f && /^```c$/ {p=1; next}
               p && /^```$/ {exit} p' README.md)
  if [ "$shown" != "$(tail -n +2 examples/first_capture.c)" ]; then
    echo "README.md's C example is not examples/first_capture.c"
    diff <(echo "$shown") <(tail -n +2 examples/first_capture.c) || true
    return 1
  fi
}

# The Windows stage's packages too: the header checks of the release build use the mingw-w64
# compilers when they are there.
set_up() {
  scripts/setup-linux.sh
  if [ -x scripts/test-windows.sh ]; then scripts/test-windows.sh packages; fi
}
stage "set-up" set_up

# ---- the builds: one after another in the background, at idle priority ----
# Much of a test run waits on paced serial lines, simulators and other programs, and leaves the
# processors idle: the builds use that time. They run one after another in a process of their
# own under SCHED_IDLE (nice 19 where that is refused), which takes a processor only when no
# test wants it, so that the tests' measured waits meet no competition; with no tests running
# a build has every processor. Each build's log goes to build/pipeline/NAME.log and its exit
# status to NAME.status; the stages below wait for the build they test.
#
# Two Linux configurations: GCC's release build, the only one with the benchmarks and the
# header checks (of every compiler here, the mingw-w64 ones included), where stale handles meet
# glibc's reuse of freed memory; and Clang's ASan+UBSan build, whose fuzz targets replay their
# corpora and serve scripts/fuzz.sh below. Then the ThreadSanitizer build of the tests that run
# threads against each other, and the two Windows builds.
tsan_flags=-fsanitize=thread
tsan_tests=(krt_integration_parallel krt_integration_network_threads krt_integration_in_step)
build_tsan() {
  cmake -S . -B build/linux-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS=$tsan_flags -DCMAKE_CXX_FLAGS=$tsan_flags \
        -DCMAKE_EXE_LINKER_FLAGS=$tsan_flags -DCMAKE_SHARED_LINKER_FLAGS=$tsan_flags \
        -DKRT_BUILD_BENCH=OFF -DKRT_HEADER_CHECKS=OFF >/dev/null
  cmake --build build/linux-tsan -j "$jobs" --target "${tsan_tests[@]}"
}
windows=false
if [ -x scripts/test-windows.sh ]; then windows=true; fi
build_windows() {  # build_windows PRESET: the Linux simulator built first serves its suites
  env KRT_SIM_PROGRAM="$PWD/build/linux-release/sim/krt-sim" scripts/test-windows.sh build "$1"
}
pipeline=build/pipeline
rm -rf "$pipeline"
mkdir -p "$pipeline"
run_build() {  # run_build NAME COMMAND...
  local name=$1 start=$SECONDS status=0
  shift
  "$@" >"$pipeline/$name.log" 2>&1 || status=$?
  echo "$(( SECONDS - start ))" >"$pipeline/$name.seconds"
  echo "$status" >"$pipeline/$name.status"
  return $status
}
builds() {
  run_build release build build/linux-release --preset linux-release &&
    run_build sanitize build build/linux-sanitize --preset linux-sanitize &&
    run_build tsan build_tsan &&
    if $windows; then
      run_build windows-i686 build_windows windows-i686 &&
        run_build windows-x86_64 build_windows windows-x86_64
    fi
}
# The builder is a process group of its own (job control on for its start), stopped with the
# script whatever ends it. It lowers its own priority before it starts anything, so that every
# compiler inherits it.
set -m
(
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null
  builds
) &
builder=$!
set +m
trap 'kill -- "-$builder" 2>/dev/null || true' EXIT

built() {  # built NAME: waits for the build NAME, shows its log, fails as it did
  local waited=$SECONDS
  while [ ! -f "$pipeline/$1.status" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -f "$pipeline/$1.status" ]; then
      echo "build $1 never ran (an earlier build failed)"
      return 1
    fi
    sleep 1
  done
  cat "$pipeline/$1.log"
  echo "(build $1: $(cat "$pipeline/$1.seconds") s at idle priority, waited for $(( SECONDS - waited )) s)"
  return "$(cat "$pipeline/$1.status")"
}
built_then() {  # built_then NAME COMMAND...: the build NAME, then COMMAND
  local name=$1
  shift
  built "$name" && "$@"
}

stage "linux release (gcc): tests" built_then release run_suites build/linux-release
stage "install and consume" install_check
stage "debian packages: contents, unpacked, consumers and examples" packages_check
# The README's two recipes for the Python binding, as printed (install into /usr/local in a
# private mount namespace; a virtual environment without network).
stage "python binding: the README's install recipes" bindings/tests/python_recipes.sh \
  build/linux-release
stage "linux sanitize (clang, ASan+UBSan, fuzz replays): tests" built_then sanitize \
  run_suites build/linux-sanitize

# The fuzz runs (10 s a target, in the sanitizer build): half the processors, a target each,
# beside the builds that follow and no tests.
stage "fuzz every target (10 s each)" \
  env KRT_JOBS="$jobs" FUZZ_PARALLEL=$(( jobs / 2 > 1 ? jobs / 2 : 1 )) scripts/fuzz.sh 10

# Two threads opening two modules at once, per-handle progress beside another transfer,
# modules over TCP on threads of their own, and cancels from another thread, under
# ThreadSanitizer; only those tests are built.
thread_sanitizer() {
  TSAN_OPTIONS=halt_on_error=1 build/linux-tsan/tests/integration/krt_integration_parallel
  TSAN_OPTIONS=halt_on_error=1 build/linux-tsan/tests/integration/krt_integration_network_threads
  # Cancels from another thread while the module still answers the call they end.
  TSAN_OPTIONS=halt_on_error=1 build/linux-tsan/tests/integration/krt_integration_in_step \
    --gtest_filter='*Cancel*'
}
stage "parallel opens (clang, ThreadSanitizer)" built_then tsan thread_sanitizer

# Each Windows build's tests, the 64-bit one building meanwhile.
windows_tests() {  # windows_tests PRESET
  env KRT_SIM_PROGRAM="$PWD/build/linux-release/sim/krt-sim" scripts/test-windows.sh test "$1"
}
if $windows; then
  stage "windows i686 under wine" built_then windows-i686 windows_tests windows-i686
  stage "windows x86_64 under wine" built_then windows-x86_64 windows_tests windows-x86_64
fi

# The documentation, last: Doxygen fails on any undocumented public function, parameter or
# result of krt.h and krt.hpp (the list is in build/linux-release/docs/warnings.txt).
docs() {
  if ! cmake --build build/linux-release --target docs; then
    sed "s|$PWD/||" build/linux-release/docs/warnings.txt
    return 1
  fi
}
stage "documentation (Doxygen, every warning an error)" docs
echo
echo "builds, one after another at idle priority beside the stages below:"
for name in release sanitize tsan windows-i686 windows-x86_64; do
  [ -f "$pipeline/$name.seconds" ] && printf '%5d s  build %s\n' "$(cat "$pipeline/$name.seconds")" "$name"
done
printf '%s\n' "${stages[@]}"
echo "all suites passed in $(( $(date +%s) - total_start )) s"

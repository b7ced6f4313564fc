#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz configuration (clang, ASan, UBSan, libFuzzer, the library instrumented) and
# runs every fuzz target, or the ones named, for SECONDS each from its corpus in the tree:
#
#   scripts/fuzz.sh SECONDS [TARGET...]        e.g. scripts/fuzz.sh 600 serial commands
#
# New inputs that raise coverage go to build/linux-sanitize/corpus/TARGET (the tree's corpus is
# only read); findings (crash-*, leak-*, timeout-*, oom-*) go to
# build/linux-sanitize/findings/TARGET/.
# Prints executions, cov and ft per target; fails when any target has a finding.
#
# KRT_JOBS (default 4) caps the build's parallel jobs and the fuzz workers. FUZZ_JOBS (default
# 1) runs that many workers per target, at most KRT_JOBS. FUZZ_RUNS, when set, ends each
# worker after that many executions (or SECONDS, whichever comes first): FUZZ_JOBS=4
# FUZZ_RUNS=2500000 scripts/fuzz.sh 600 gives every target 10 M executions or 10 minutes of
# four workers. FUZZ_PARALLEL (default 1) fuzzes that many targets at once, at most KRT_JOBS
# workers in all. KRT_FUZZ_BUILD (default build/linux-sanitize) is the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
max_jobs=${KRT_JOBS:-4}
jobs=${FUZZ_JOBS:-1}
if ! [[ $max_jobs =~ ^[1-9][0-9]*$ ]] || ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: KRT_JOBS and FUZZ_JOBS are counts of 1 or more" >&2
  exit 2
fi
if [ "$jobs" -gt "$max_jobs" ]; then jobs=$max_jobs; fi
parallel=${FUZZ_PARALLEL:-1}
if ! [[ $parallel =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: FUZZ_PARALLEL is a count of 1 or more" >&2
  exit 2
fi
if [ $((parallel * jobs)) -gt "$max_jobs" ]; then parallel=$((max_jobs / jobs)); fi
if [ "$parallel" -lt 1 ]; then parallel=1; fi
runs=()
if [ -n "${FUZZ_RUNS:-}" ]; then
  if ! [[ $FUZZ_RUNS =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz.sh: FUZZ_RUNS is a count of 1 or more" >&2
    exit 2
  fi
  runs=(-runs="$FUZZ_RUNS")
fi
# The host target writes and reads files at every run: in memory they cost far less.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# The sanitizer build of the test suite is the fuzz build: Clang, ASan and UBSan, the library
# compiled with -fsanitize=fuzzer-no-link (the preset linux-sanitize), unless another is named.
build=${KRT_FUZZ_BUILD:-build/linux-sanitize}
corpus_root=tests/fuzz/corpus

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$corpus_root"/*/; do targets+=("$(basename "$dir")"); done
fi

if [ "$build" = build/linux-sanitize ]; then
  cmake --preset linux-sanitize >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DKRT_SANITIZE=ON -DKRT_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j"$max_jobs" --target "${targets[@]/#/krt-fuzz-}"

# fuzz_one TARGET: fuzzes TARGET and writes its row of the table to findings/TARGET.row;
# fails when it had a finding.
fuzz_one() {
  local target=$1 work findings log rundir status=0 execs cov ft found result
  work=$build/corpus/$target
  findings=$build/findings/$target
  log=$build/findings/$target.log
  mkdir -p "$work" "$findings"
  # Workers of -jobs write fuzz-N.log into the working directory: each target gets its own,
  # so that runs of this script side by side never mix or remove each other's logs.
  rundir=$build/findings/$target.run
  rm -rf "$rundir" && mkdir -p "$rundir"
  (cd "$rundir" && "$top/$build/tests/fuzz/krt-fuzz-$target" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${runs[@]}" -jobs="$jobs" \
      -workers="$jobs" -artifact_prefix="$top/$findings/" "$top/$work" "$top/$corpus_root/$target") \
      >"$log" 2>&1 || status=$?
  # With several workers libFuzzer copies each worker's log into its own output as the
  # worker ends: the figures come from that output alone, each worker counted once. cov and
  # ft only grow within a worker: the largest is the best worker's last.
  rm -rf "$rundir"
  # -a: the log may hold bytes of the inputs.
  execs=$( (grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" || true) |
    awk '{s += $2} END {print s + 0}')
  cov=$( (grep -aoE 'cov: [0-9]+' "$log" || true) | awk '$2 > m {m = $2} END {if (m) print m}')
  ft=$( (grep -aoE 'ft: [0-9]+' "$log" || true) | awk '$2 > m {m = $2} END {if (m) print m}')
  found=$(find "$findings" -type f | wc -l)
  result=ok
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    result="FAILED (exit $status, $found findings in $findings, log $log)"
  fi
  printf '%-12s %14s %8s %8s  %s\n' "$target" "$execs" "${cov:-?}" "${ft:-?}" "$result" \
    >"$build/findings/$target.row"
  [ "$result" = ok ]
}

# The targets, FUZZ_PARALLEL at a time; the table in the order they were named.
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
printf '%-12s %14s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do cat "$build/findings/$target.row"; done
exit $failed

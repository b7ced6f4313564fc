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
# FUZZ_JOBS (default 1, at most 2 on a shared machine) runs that many workers per target;
# KRT_JOBS (default 4) is the parallel jobs of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
jobs=${FUZZ_JOBS:-1}
# The host target writes and reads files at every run: in memory they cost far less.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# The sanitizer build of the test suite is the fuzz build: Clang, ASan and UBSan, the library
# compiled with -fsanitize=fuzzer-no-link (the preset linux-sanitize).
build=build/linux-sanitize
corpus_root=tests/fuzz/corpus

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$corpus_root"/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset linux-sanitize >/dev/null
cmake --build "$build" -j "${KRT_JOBS:-4}" --target "${targets[@]/#/krt-fuzz-}"

failed=0
printf '%-10s %14s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
  work=$build/corpus/$target
  findings=$build/findings/$target
  log=$build/findings/$target.log
  mkdir -p "$work" "$findings"
  status=0
  # Workers of -jobs write fuzz-N.log into the working directory: each target gets its own,
  # so that runs of this script side by side never mix or remove each other's logs.
  rundir=$build/findings/$target.run
  rm -rf "$rundir" && mkdir -p "$rundir"
  (cd "$rundir" && "$top/$build/tests/fuzz/krt-fuzz-$target" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -jobs="$jobs" \
      -workers="$jobs" -artifact_prefix="$top/$findings/" "$top/$work" "$top/$corpus_root/$target") \
      >"$log" 2>&1 || status=$?
  if [ "$jobs" -gt 1 ]; then cat "$rundir"/fuzz-*.log >>"$log" 2>/dev/null || true; fi
  rm -rf "$rundir"
  # -a: the log may hold bytes of the inputs.
  execs=$( (grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" || true) |
    awk '{s += $2} END {print s + 0}')
  cov=$( (grep -aoE 'cov: [0-9]+' "$log" || true) | tail -n 1 | awk '{print $2}')
  ft=$( (grep -aoE 'ft: [0-9]+' "$log" || true) | tail -n 1 | awk '{print $2}')
  found=$(find "$findings" -type f | wc -l)
  result=ok
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    result="FAILED (exit $status, $found findings in $findings, log $log)"
    failed=1
  fi
  printf '%-10s %14s %8s %8s  %s\n' "$target" "$execs" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed

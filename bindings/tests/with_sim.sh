#!/bin/sh
# SPDX-License-Identifier: MIT
# with_sim.sh SIM PROGRAM [ARG...]: runs PROGRAM ARG... LINK, LINK being the port of a fresh
# krt-sim (SIM); the simulator is stopped afterwards and PROGRAM's status returned.
set -eu
sim=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/krt-binding-XXXXXX")
link=$dir/module
"$sim" --link "$link" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
i=0
while [ ! -e "$link" ] && [ $i -lt 100 ]; do
  sleep 0.05
  i=$((i + 1))
done
[ -e "$link" ] || { echo "krt-sim did not start" >&2; exit 1; }
"$@" "$link"

#!/usr/bin/env bash
# Builds the library and runs the demo against the built-in simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-linux.sh
cmake -S . -B build/linux-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRT_BUILD_TESTS=OFF >/dev/null
cmake --build build/linux-release --target krt-demo
build/linux-release/tools/krt-demo

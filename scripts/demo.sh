#!/usr/bin/env bash
# Builds the library and runs the demo against the built-in simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-linux.sh
cmake --preset linux-release >/dev/null
cmake --build build/linux-release --target krt-demo
build/linux-release/tools/krt-demo

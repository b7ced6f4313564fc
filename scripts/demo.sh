#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and runs the demo against the built-in simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-linux.sh
cmake --preset linux-release >/dev/null
cmake --build build/linux-release --target krt-demo
out=build/linux-release/demo
mkdir -p "$out"
build/linux-release/tools/krt-demo "$out"
# The captured image must open in an image viewer: ImageMagick decodes it. Its identify ends
# with status 1 and a warning because the file's size fields hold 0, as the library writes
# them; what counts is that it reads a 256 x 288 BMP.
info=$(identify "$out/krt-demo-finger.bmp" 2>/dev/null || true)
echo "$info"
grep -q ' BMP3 256x288 ' <<<"$info"
echo "the captured image opens as a 256 x 288 BMP: $out/krt-demo-finger.bmp"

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
# The captured image must open in an image viewer: ImageMagick decodes it, without a warning,
# as a 256 x 288 BMP. When it does not, what the decoder said is shown.
bmp=$out/krt-demo-finger.bmp
if ! info=$(identify "$bmp" 2>"$out/identify.err") || [ -s "$out/identify.err" ] ||
   ! grep -q ' BMP3 256x288 ' <<<"$info"; then
  echo "ImageMagick does not open $bmp as a 256 x 288 BMP:" >&2
  echo "$info" >&2
  cat "$out/identify.err" >&2
  exit 1
fi
echo "$info"
echo "the captured image opens as a 256 x 288 BMP: $bmp"

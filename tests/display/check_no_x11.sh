#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that a shared library loads on a machine without X: it needs no X library (readelf
# -d) and leaves no Xlib or XCB function for the loader to find (nm -D), since it loads libxcb
# itself.
#
#   check_no_x11.sh libkrt.so
set -eu
lib=$1
needed=$(readelf -d "$lib" | awk '/\(NEEDED\)/ {print $NF}')
echo "needed: $needed"
if echo "$needed" | grep -qi 'libX'; then
    echo "FAIL: $lib needs an X library at load time" >&2
    exit 1
fi
undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -E '^(X[A-Z]|xcb_)' || true)
if [ -n "$undefined" ]; then
    echo "FAIL: $lib leaves X functions to the loader: $undefined" >&2
    exit 1
fi
echo "ok: $lib loads without X"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command that needs a display; without DISPLAY it is skipped (exit 77) unless
# KRT_REQUIRE_DISPLAY says a display is promised, in which case it fails.
if [ -z "${DISPLAY:-}" ]; then
    if [ -n "${KRT_REQUIRE_DISPLAY:-}" ]; then
        echo "DISPLAY is unset although KRT_REQUIRE_DISPLAY promises a display" >&2
        exit 1
    fi
    echo "skipped: DISPLAY is unset (scripts/with-xvfb.sh runs a command with a display)"
    exit 77
fi
exec "$@"

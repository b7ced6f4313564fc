#!/bin/sh
# SPDX-License-Identifier: MIT
# The 32-bit krt.dll keeps frame pointers: every exported function that calls another sets up
# its frame (push %ebp; mov %esp,%ebp) first, so that a stack walk through it in a crash dump
# needs no debug information. Functions that call nothing never sit inside a stack.
#
#   check_frame_pointers.sh OBJDUMP DLL
set -eu
"$1" -d "$2" | awk '
    function finish() {
        if (name != "" && calls && !framed) { print name ": no frame pointer"; bad++ }
    }
    /^[0-9a-f]+ <[^>]*>:$/ {
        finish()
        name = ""
        if ($2 ~ /^<_KRT[A-Za-z0-9]*@[0-9]+>:$/) { name = $2; exports++ }
        line = 0; calls = 0; framed = 0
        next
    }
    name != "" {
        line++
        if (line == 1 && $0 ~ /push +%ebp$/) framed = 1
        else if (line == 2 && framed == 1 && $0 !~ /mov +%esp,%ebp$/) framed = 0
        if ($0 ~ /\tcall /) calls = 1
    }
    END {
        finish()
        if (exports < 51) { print "only " exports " exports found"; bad++ }
        exit bad > 0
    }'

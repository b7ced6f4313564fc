#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes krt_dynamic.inc, the declarations of krt.pas for loading the library at run time
(compiled with -dKRT_DYNAMIC), from the unit's own external declarations.

    make_dynamic.py [--check]

--check: exit 1, writing nothing, when krt_dynamic.inc differs from what would be made."""
import re
import sys
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
UNIT = HERE / "krt.pas"
OUTPUT = HERE / "krt_dynamic.inc"


def declarations(text: str):
    begin = text.index("{ -- the functions of krt.h")
    end = text.index("{ -- end of the functions of krt.h -- }")
    region = text[begin:end]
    pattern = re.compile(r"(function|procedure)\s+(KRT\w*)\s*(\([^)]*\))?\s*(:\s*\w+)?\s*;"
                         r"\s*stdcall\s*;\s*external\s+KrtLibrary\s*;", re.S)
    found = []
    for kind, name, parameters, result in pattern.findall(region):
        parameters = " ".join((parameters or "").split())
        result = " ".join((result or "").split())
        found.append((kind, name, parameters, result))
    return found


def make(text: str) -> str:
    lines = ["// SPDX-License-Identifier: MIT",
             "{ Made by make_dynamic.py from the declarations of krt.pas: edit those, then run it.",
             "  With KRT_DYNAMIC every function of krt.h is a variable that KrtLoadLibrary sets. }",
             "",
             "{$IFNDEF KRT_BIND_IMPLEMENTATION}",
             "{ Loads the library (Name, or libkrt.so.1 / krt.dll) and every function of it:",
             "  False, with the reason in KrtLibraryError, when it is missing or lacks a",
             "  function. Call it before any other function of the unit; calling it again does",
             "  nothing. }",
             "function KrtLoadLibrary(const Name: string = ''): Boolean;",
             "{ Why the last KrtLoadLibrary failed. }",
             "function KrtLibraryError: string;",
             "",
             "var"]
    found = declarations(text)
    for kind, name, parameters, result in found:
        lines += textwrap.wrap(f"{name}: {kind}{parameters}{result}; stdcall;", width=98,
                               initial_indent="  ", subsequent_indent="    ",
                               break_long_words=False, break_on_hyphens=False)
    bind = ["{$ELSE}", "", "{ Binds every function of the library. }",
            "function KrtBindAll: Boolean;", "begin", "  Result :="]
    bind += [f"    Bind(PPointer(@@{name})^, '{name}') and" for _, name, _, _ in found]
    bind[-1] = bind[-1][:-4] + ";"
    bind += ["end;", "{$ENDIF}"]
    return "\n".join(lines + bind) + "\n"


def main() -> int:
    made = make(UNIT.read_text())
    if sys.argv[1:] == ["--check"]:
        if OUTPUT.read_text() != made:
            print(f"{OUTPUT} is not what make_dynamic.py makes from {UNIT}: run it")
            return 1
        return 0
    OUTPUT.write_text(made)
    return 0


if __name__ == "__main__":
    sys.exit(main())

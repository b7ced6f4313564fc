# SPDX-License-Identifier: MIT
"""Every export of krt.h has a declaration, with as many parameters, in the Python binding, in
the Pascal unit and in the Node.js binding (the C# test checks its own by reflection)."""
from __future__ import annotations

import re
from typing import Dict

import pytest

from conftest import HEADER, REPO

PASCAL_UNIT = REPO / "bindings" / "pascal" / "krt.pas"
NODE_BINDING = REPO / "bindings" / "node"


def header_exports() -> Dict[str, int]:
    """name -> parameter count of every `KRT_API KRTName(` declaration, as the build reads the
    export list from the header."""
    text = HEADER.read_text()
    exports: Dict[str, int] = {}
    for match in re.finditer(r"KRT_API\s+(KRT\w*)\s*\(([^)]*)\)", text):
        parameters = " ".join(match.group(2).split())
        exports[match.group(1)] = 0 if parameters in ("", "void") else parameters.count(",") + 1
    assert len(exports) > 50, f"too few exports found in {HEADER}"
    return exports


def pascal_declarations(text: str) -> Dict[str, int]:
    text = re.sub(r"\{[^}]*\}|\(\*.*?\*\)|//[^\n]*", " ", text, flags=re.S)  # comments
    declarations: Dict[str, int] = {}
    pattern = (r"\b(?:function|procedure)\s+(KRT\w*)\s*(?:\(([^)]*)\))?\s*(?::\s*\w+)?\s*;"
               r"\s*stdcall\s*;\s*external\b")
    for match in re.finditer(pattern, text, flags=re.I):
        count = 0
        for group in filter(None, (g.strip() for g in (match.group(2) or "").split(";"))):
            names = re.sub(r"^(const|var|out)\s+", "", group.split(":")[0].strip(), flags=re.I)
            count += len([n for n in names.split(",") if n.strip()])
        declarations[match.group(1)] = count
    return declarations


def node_declarations(text: str) -> Dict[str, int]:
    """name -> parameter count of each row ['KRTName', 'result', [parameters]] of native.js."""
    declarations: Dict[str, int] = {}
    for match in re.finditer(r"\[\s*'(KRT\w*)'\s*,\s*'[^']*'\s*,\s*\[([^\]]*)\]\s*\]", text):
        declarations[match.group(1)] = len(re.findall(r"'[^']*'", match.group(2)))
    return declarations


def compare(declared: Dict[str, int]) -> None:
    exports = header_exports()
    missing = sorted(set(exports) - set(declared))
    extra = sorted(set(declared) - set(exports))
    wrong = sorted(f"{n}: {declared[n]} parameters, krt.h has {exports[n]}"
                   for n in set(exports) & set(declared) if declared[n] != exports[n])
    assert not (missing or extra or wrong), \
        f"not declared: {missing}; not in krt.h: {extra}; parameters: {wrong}"


def test_python_declares_every_export() -> None:
    from krt import _native
    compare({name: len(parameters) for name, (_, parameters) in _native.PROTOTYPES.items()})


def test_pascal_declares_every_export() -> None:
    if not PASCAL_UNIT.exists():
        pytest.fail(f"{PASCAL_UNIT} is missing")
    compare(pascal_declarations(PASCAL_UNIT.read_text()))


def wrapped(name: str, sources: str, quote: str) -> bool:
    """Whether sources call the function: by its quoted name, or as lib.NAME."""
    return f"{quote}{name}{quote}" in sources or re.search(rf"\.{name}\b", sources) is not None


def test_every_export_has_a_python_wrapper() -> None:
    package = REPO / "bindings" / "python" / "krt"
    sources = "".join(p.read_text() for p in package.glob("*.py") if p.name != "_native.py")
    assert not [n for n in header_exports() if not wrapped(n, sources, '"')]


def test_node_declares_every_export() -> None:
    native = NODE_BINDING / "native.js"
    if not native.exists():
        pytest.fail(f"{native} is missing")
    compare(node_declarations(native.read_text()))
    # Each has a wrapper in the binding's own module.
    sources = (NODE_BINDING / "index.js").read_text()
    assert not [n for n in header_exports() if not wrapped(n, sources, "'")]


def test_the_node_reader_counts_parameters() -> None:
    text = """
      ['KRTA', 'int', ['DeviceHandle *', 'uint32_t', 'int *']],
      ['KRTB', 'int',
       ['_Out_ DeviceHandle **', 'int']],
      ['KRTC', 'void', []],
    """
    assert node_declarations(text) == {"KRTA": 3, "KRTB": 2, "KRTC": 0}


def test_the_pascal_reader_counts_grouped_parameters() -> None:
    text = """
      function KRTA(const A, B: Integer; var C: PByte): Integer; stdcall; external Lib;
      { function KRTHidden(A: Integer): Integer; stdcall; external Lib; }
      procedure KRTB(A: Integer;
        Text: PAnsiChar); stdcall; external Lib;
      function KRTC: Integer; stdcall; external Lib;
    """
    assert pascal_declarations(text) == {"KRTA": 3, "KRTB": 2, "KRTC": 0}

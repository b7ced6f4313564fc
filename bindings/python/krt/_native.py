# SPDX-License-Identifier: MIT
"""The shared library and the prototype of every function of krt.h.

Nothing here is Pythonic: the functions take and return what the C interface does. The
public module (krt/__init__.py) builds on them.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

# krt.h: __stdcall on 32-bit Windows, the platform's one convention everywhere else.
STDCALL = sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4
if STDCALL:
    _Library: Callable[..., ctypes.CDLL] = ctypes.WinDLL  # type: ignore[attr-defined]
    FUNCTYPE = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
else:
    _Library = ctypes.CDLL
    FUNCTYPE = ctypes.CFUNCTYPE

c_int = ctypes.c_int
c_uint32 = ctypes.c_uint32
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p
c_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)
c_int_p = ctypes.POINTER(ctypes.c_int)
c_handle_p = ctypes.POINTER(ctypes.c_void_p)

# void (KRT_API *)(int bytesDone, int bytesExpected, void *context)
ProgressCallback = FUNCTYPE(None, c_int, c_int, c_void_p)
# void (KRT_API *)(DeviceHandle *handle, int bytesDone, int bytesExpected, void *context)
HandleProgressCallback = FUNCTYPE(None, c_void_p, c_int, c_int, c_void_p)
# void (KRT_API *)(DeviceHandle *, int direction, const unsigned char *, int length, void *)
TraceCallback = FUNCTYPE(None, c_void_p, c_int, c_ubyte_p, c_int, c_void_p)

_H = c_void_p  # DeviceHandle *
_A = c_uint32  # the module address

# Every export of krt.h: name -> (result type, parameter types), in the header's order.
PROTOTYPES: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "KRTOpenDeviceEx": (c_int, (c_handle_p, c_int, c_int, c_int, c_int, c_int)),
    "KRTCloseDeviceEx": (c_int, (_H,)),
    "KRTVfyPwd": (c_int, (_H, _A, c_ubyte_p)),
    "KRTGetUDiskNum": (c_int, (c_int_p,)),
    "KRTGetImage": (c_int, (_H, _A)),
    "KRTGenChar": (c_int, (_H, _A, c_int)),
    "KRTMatch": (c_int, (_H, _A, c_int_p)),
    "KRTSearch": (c_int, (_H, _A, c_int, c_int, c_int, c_int_p, c_int_p)),
    "KRTHighSpeedSearch": (c_int, (_H, _A, c_int, c_int, c_int, c_int_p, c_int_p)),
    "KRTRegModule": (c_int, (_H, _A)),
    "KRTStoreChar": (c_int, (_H, _A, c_int, c_int)),
    "KRTLoadChar": (c_int, (_H, _A, c_int, c_int)),
    "KRTDelChar": (c_int, (_H, _A, c_int, c_int)),
    "KRTEmpty": (c_int, (_H, _A)),
    "KRTTemplateNum": (c_int, (_H, _A, c_int_p)),
    "KRTReadIndexTable": (c_int, (_H, _A, c_int, c_ubyte_p)),
    "KRTSetBaud": (c_int, (_H, _A, c_int)),
    "KRTSetSecurLevel": (c_int, (_H, _A, c_int)),
    "KRTSetPacketSize": (c_int, (_H, _A, c_int)),
    "KRTSetBLS": (c_int, (_H, _A, c_int, c_int, c_int)),
    "KRTSetPwd": (c_int, (_H, _A, c_ubyte_p)),
    "KRTReadInfo": (c_int, (_H, _A, c_int, c_ubyte_p)),
    "KRTWriteInfo": (c_int, (_H, _A, c_int, c_ubyte_p)),
    "KRTGetRandomData": (c_int, (_H, _A, c_ubyte_p)),
    "KRTDoUserDefine": (c_int, (_H, _A, c_int, c_int)),
    "KRTSetledsound": (c_int, (_H, _A, c_int, c_int, c_int, c_int, c_int)),
    "KRTBurnCode": (c_int, (_H, _A, c_int, c_int, c_int)),
    "KRTClearT7nFLAG": (c_int, (_H, _A)),
    "KRTSleep": (c_int, (_H, _A)),
    "KRTSetCharLen": (c_int, (c_int,)),
    "KRTGetCharLen": (c_int, (c_int_p,)),
    "KRTUpChar": (c_int, (_H, _A, c_int, c_ubyte_p, c_int_p)),
    "KRTDownChar": (c_int, (_H, _A, c_int, c_ubyte_p, c_int)),
    "KRTUpChar2File": (c_int, (_H, _A, c_int, c_char_p)),
    "KRTDownCharFromFile": (c_int, (_H, _A, c_int, c_char_p)),
    "KRTReadInfPage": (c_int, (_H, _A, c_ubyte_p)),
    "KRTUpImage": (c_int, (_H, _A, c_ubyte_p, c_int_p)),
    "KRTDownImage": (c_int, (_H, _A, c_ubyte_p, c_int)),
    "KRTSetIMGLen": (c_int, (c_int, c_int)),
    "KRTGetIMGLen": (c_int, (c_int_p, c_int_p)),
    "KRTImgData2BMP": (c_int, (c_ubyte_p, c_char_p)),
    "KRTGetImgDataFromBMP": (c_int, (c_int, c_char_p, c_ubyte_p, c_int_p)),
    "KRTColorBMP": (c_int, (c_char_p, c_char_p, c_int)),
    "KRTByteTOBase64": (c_int, (c_ubyte_p, c_int, c_char_p)),
    "KRTBase64TOByte": (c_int, (c_char_p, c_int_p, c_ubyte_p)),
    "KRTByteToHexstr": (c_int, (c_ubyte_p, c_int, c_char_p)),
    "KRTHexstrToByte": (c_int, (c_char_p, c_int_p, c_ubyte_p)),
    "KRTWriteFile": (c_int, (c_ubyte_p, c_int, c_char_p)),
    "KRTReadFile": (c_int, (c_ubyte_p, c_int, c_char_p)),
    "KRTErr2Str": (None, (c_int, c_char_p)),
    "KRTShowFingerData": (c_int, (c_void_p, c_ubyte_p)),
    "KRTSetOpenPassword": (c_int, (c_ubyte_p,)),
    "KRTSetComPortName": (c_int, (c_int, c_char_p)),
    "KRTSetProgressCallback": (c_int, (ProgressCallback, c_void_p)),
    "KRTCancel": (c_int, (_H,)),
    "KRTSetHandleProgressCallback": (c_int, (_H, HandleProgressCallback, c_void_p)),
    "KRTSetTraceCallback": (c_int, (_H, TraceCallback, c_void_p)),
    "KRTGetVersion": (c_int, ()),
    "KRTGetLastOsError": (c_int, (c_char_p, c_int)),
    # The window display's X display name (a null name: DISPLAY):
    "KRTSetDisplayName": (c_int, (c_char_p,)),
}


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["krt.dll"]
    if sys.platform == "darwin":
        return ["libkrt.1.dylib", "libkrt.dylib"]
    return ["libkrt.so.1"]


# Written by the build's install step: the library directory of the same installation,
# relative to this package (PREFIX/lib from PREFIX/lib/python3.X/dist-packages/krt).
_LIBRARY_DIR_FILE = "library_dir.txt"


def _installed_directory(here: str) -> Optional[str]:
    try:
        with open(os.path.join(here, _LIBRARY_DIR_FILE), encoding="utf-8") as file:
            relative = file.readline().strip()
    except OSError:
        return None
    return os.path.normpath(os.path.join(here, relative)) if relative else None


def candidates() -> List[str]:
    """Where the library is looked for, in order: KRT_LIBRARY alone when it is set; else the
    library directory of the installation this package belongs to, the package's directory
    and the one above it (the Windows install tree), then the system's loader."""
    explicit = os.environ.get("KRT_LIBRARY")
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    found: List[str] = []
    installed = _installed_directory(here)
    if installed:
        # Tried even when missing, so that the error names where the installation's is.
        found.append(os.path.join(installed, _library_names()[0]))
    for directory in (here, os.path.dirname(here)):
        for name in _library_names():
            path = os.path.join(directory, name)
            if os.path.isfile(path) and path not in found:
                found.append(path)
    if sys.platform == "win32":
        # A bare name is not searched along PATH by Python 3.8 and later: find it there.
        located = ctypes.util.find_library("krt")
        if located:
            found.append(located)
    found.extend(_library_names())
    return found


class LibraryNotFoundError(ImportError):
    """The krt library cannot be loaded; ``searched`` lists what was tried, each with the
    loader's reason."""

    def __init__(self, message: str, searched: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.searched = list(searched)

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.searched))


def load() -> ctypes.CDLL:
    """Loads the shared library and gives every function its prototype."""
    errors: List[str] = []
    library: Optional[ctypes.CDLL] = None
    for candidate in candidates():
        try:
            library = _Library(candidate)
            break
        except OSError as error:
            errors.append(f"{candidate}: {error}")
    if library is None:
        bits = 8 * ctypes.sizeof(ctypes.c_void_p)
        raise LibraryNotFoundError(
            "the krt library cannot be loaded; looked for "
            + "; ".join(errors)
            + f" (set KRT_LIBRARY to the library's path; a {bits}-bit Python needs the "
            f"{bits}-bit library)", errors)
    for name, (result, parameters) in PROTOTYPES.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            # An older library: the functions it has still work.
            MISSING.add(name)
            setattr(library, name, _missing(name))
            continue
        function.restype = result
        function.argtypes = list(parameters)
    return library


MISSING: Set[str] = set()  # the functions of PROTOTYPES the loaded library lacks


def _missing(name: str) -> Callable[..., Any]:
    def call(*_args: Any) -> Any:
        raise NotImplementedError(f"the loaded krt library has no {name}: it is older than "
                                  "this binding")
    return call


class _LazyLibrary:
    """The library, loaded at the first use of one of its functions, so that importing the
    package needs no library; a failed load is tried again at the next use."""

    def __init__(self) -> None:
        self._library: Optional[ctypes.CDLL] = None
        self._lock = threading.Lock()

    def loaded(self) -> ctypes.CDLL:
        library = self._library
        if library is None:
            with self._lock:
                if self._library is None:
                    self._library = load()
                library = self._library
        return library

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self.loaded(), name)


lib: Any = _LazyLibrary()

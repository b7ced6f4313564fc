# SPDX-License-Identifier: MIT
"""Python binding of krt, the host library of a fingerprint module.

    import krt

    with krt.open("/dev/ttyUSB0") as module:
        module.capture(timeout=10)       # waits for a finger
        module.gen_char(1)
        page, score = module.search(1, 0, 1000)

Every failure raises :class:`KrtError` (or one of its subclasses) with the library's result
code and its English text. Images are ``width * height`` grey bytes, row 0 on top, in the
geometry of :func:`image_size`.

The library is loaded at the first call, from the environment variable ``KRT_LIBRARY`` (a
path), else the library directory of the installation this package belongs to, beside this
package, or by the system's loader (``libkrt.so.1``, ``krt.dll``); when none loads,
:class:`LibraryNotFoundError` (an ImportError) names every place tried.

Ctrl-C ends a blocking call made on the main thread at once (KeyboardInterrupt) through the
library's cancel; timeouts (``capture(timeout=...)``, :attr:`Module.timeout`) are kept the
same way, from any thread.
"""
from __future__ import annotations

import ctypes
import errno
import os
import re
import sys
import threading
import time
from collections import Counter
from contextlib import contextmanager
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple, Optional,
                    Set, Tuple, Type, Union)

from . import _calls, _native
from ._native import lib as _lib

if TYPE_CHECKING:  # Pillow is optional
    from PIL import Image as _PILImage

__version__ = "1.0.0"

# Not "open": `from krt import *` would shadow the built-in open (krt.open is meant).
__all__ = [
    "ADDRESS", "TRACE_SENT", "TRACE_RECEIVED", "BackupError", "CancelledError",
    "ColorBmpError", "DeadlineError", "KrtError", "KrtOSError", "LibraryNotFoundError",
    "Module", "NoFingerError", "NoMatchError", "NoModuleError", "NotFoundError", "PortInfo",
    "PortOpenError", "Restored", "WrongPasswordError",
    "Cancelled", "NoFinger", "NoMatch", "NoModule", "NotFound", "WrongPassword",
    "color_bmp", "error_text", "find", "from_base64", "from_hex", "image_size",
    "last_os_error", "library_version", "list_ports", "open_udisk", "open_usb", "read_bmp",
    "read_file", "set_com_port_name", "set_display_name", "set_image_size", "set_progress",
    "set_template_length", "show_image", "template_length", "to_base64", "to_hex",
    "udisk_letters", "write_bmp", "write_file",
]

ADDRESS = 0xFFFFFFFF  # the address modules come with
TRACE_SENT = 0  # a traced block sent by the host
TRACE_RECEIVED = 1  # a traced block received from the module

_DEVICE_USB, _DEVICE_COM, _DEVICE_UDISK = 0, 1, 2
_COM_PORTS = 16
_ERR_SEND, _ERR_RECEIVE, _ERR_REPLY, _ERR_PARAMETER, _ERR_CANCELLED = -1, -2, -3, -4, -10
_ERROR_TEXT_SIZE = 80
_OS_ERROR_TEXT_SIZE = 256
_PACKET_SIZES = {32: 0, 64: 1, 128: 2, 256: 3}
_CODE_SETS = {"auto": None, "base": 0x00, "plus30": 0x30}
_MAX_BASE64_INPUT = 1610612733
_CAPTURE_GRACE = 0.05  # seconds
_DEFAULT_BAUD = 57600
_BEYOND_LIBRARY, _EMPTY_PAGE = 11, 12

Bytes = Union[bytes, bytearray, memoryview]
PathType = Union[str, "os.PathLike[str]"]
ProgressFunction = Callable[[int, int], None]
TraceFunction = Callable[[int, bytes], None]


# ---- Errors ---------------------------------------------------------------------------------

class KrtError(Exception):
    """A result of the library other than success.

    ``code`` is the library's result code, ``text`` its English message (the system's
    language where English cannot be had), ``function`` the C function that returned it.
    Errors pickle as themselves (a worker process's error reaches its parent whole).
    """

    def __init__(self, code: int, text: Optional[str] = None,
                 function: Optional[str] = None) -> None:
        self.code = code
        self.text = text if text is not None else _message_of(code)
        self.function = function
        where = f"{function}: " if function else ""
        super().__init__(f"{where}{self.text.strip()} ({code})")

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> Any:
        # The constructor's arguments, then everything set on the error since (the message
        # as raised, os_error, score, the attributes of OSError).
        state = dict(self.__dict__)
        state["args"] = self.args
        if isinstance(self, OSError):
            state.update(errno=self.errno, strerror=self.strerror, filename=self.filename)
        return (type(self), (self.code, self.text, self.function), state)

    def __setstate__(self, state: Optional[Dict[str, Any]]) -> None:
        if not state:
            return
        for name, value in state.items():
            setattr(self, name, value)


class KrtOSError(KrtError, OSError):
    """A KrtError with a system error beneath it: ``errno`` and ``strerror`` are what the
    system said (``os_error`` the same as a pair)."""

    os_error: Optional[Tuple[int, str]] = None

    def _set_os_error(self, os_error: Tuple[int, str]) -> None:
        self.os_error = os_error
        self.errno, self.strerror = os_error


class NoModuleError(KrtError):
    """An open found no module: the port did not open (-1; raised as
    :class:`PortOpenError`, with the system's reason) or nothing answered (-2), or the module
    answered in another code set than the one asked for."""

    os_error: Optional[Tuple[int, str]] = None


class PortOpenError(NoModuleError, KrtOSError):
    """The port of an open did not open (-1): ``errno``/``strerror`` say why."""


class NoFingerError(KrtError):
    """No finger on the sensor (2)."""


class NoMatchError(KrtError):
    """The two feature buffers do not match (8); ``score`` is the module's score."""

    score: int = 0


class NotFoundError(KrtError):
    """The search found no template (9)."""


class WrongPasswordError(KrtError):
    """The module refuses the password (19)."""


class CancelledError(KrtError):
    """The call was ended by :meth:`Module.cancel` (-10); the module stays usable."""


class DeadlineError(KrtError, TimeoutError):
    """A call did not end before its timeout and was cancelled there (the library's -10);
    the module stays usable. A :class:`TimeoutError`."""


class ColorBmpError(KrtError):
    """:func:`color_bmp` failed; its codes 1 to 5 are its own, not module codes."""

    TEXTS = {
        1: "the input file cannot be opened",
        2: "the input file is not a BMP file",
        3: "the input BMP is neither 8-bit nor 24-bit",
        4: "the input BMP is compressed",
        5: "the output file cannot be created or written",
    }


class BackupError(ValueError):
    """A backup directory that cannot be used: no manifest, a manifest or a template file that
    is not sound, a directory that holds something else."""


class Restored(NamedTuple):
    """What :meth:`Module.restore` did: the pages written and those skipped (occupied)."""

    pages: List[int]
    skipped: List[int]


# The names of earlier versions.
NoModule = NoModuleError
NoFinger = NoFingerError
NoMatch = NoMatchError
NotFound = NotFoundError
WrongPassword = WrongPasswordError
Cancelled = CancelledError
LibraryNotFoundError = _native.LibraryNotFoundError

_ERRORS: Dict[int, Type[KrtError]] = {
    2: NoFingerError, 8: NoMatchError, 9: NotFoundError, 19: WrongPasswordError,
    _ERR_CANCELLED: CancelledError,
}


def _error(code: int, function: str,
           os_error: Optional[Tuple[int, str]] = None) -> KrtError:
    """The error of a result; ``os_error`` is what the system said on the thread of the call
    (read here when None: the call ran on this thread)."""
    if code == _ERR_SEND:
        # The line failed to send: a system error lies beneath when the library saw one.
        if os_error is None:
            os_error = last_os_error()
        if os_error[0]:
            error = KrtOSError(code, function=function)
            error._set_os_error(os_error)
            error.args = (f"{error.args[0]}: {os_error[1]}",)
            return error
    return _ERRORS.get(code, KrtError)(code, function=function)


def _check(code: int, function: str, os_error: Optional[Tuple[int, str]] = None) -> None:
    if code != 0:
        raise _error(code, function, os_error)


# ---- Process-wide settings ------------------------------------------------------------------

class _SizesLock:
    """The image geometry and the template length are process-wide and size every image and
    template buffer. Calls that size a buffer by them hold this lock shared, so that a change
    (held exclusive) never lands between the sizing and the call that fills the buffer."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._readers = 0
        self._writer = False
        self._mine = threading.local()

    @contextmanager
    def shared(self) -> Iterator[None]:
        with self._cond:
            while self._writer:
                self._cond.wait()
            self._readers += 1
        self._mine.count = getattr(self._mine, "count", 0) + 1
        try:
            yield
        finally:
            self._mine.count -= 1
            with self._cond:
                self._readers -= 1
                if self._readers == 0:
                    self._cond.notify_all()

    @contextmanager
    def exclusive(self) -> Iterator[None]:
        if getattr(self._mine, "count", 0):
            raise RuntimeError("the image geometry or template length cannot change inside "
                               "a transfer's callback")
        with self._cond:
            while self._writer or self._readers:
                self._cond.wait()
            self._writer = True
        try:
            yield
        finally:
            with self._cond:
                self._writer = False
                self._cond.notify_all()


_sizes = _SizesLock()


class _OpenGate:
    """The open password and the COM port names are process-wide, read by every open while it
    runs. Opens that need the same password run side by side; a different password waits
    until they are done. A device path borrows a COM number that no open of this module uses
    at the time, from COM16 down, and gives it back when its open is done."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self._password: Optional[bytes] = None
        self._opening = 0
        self.ports: Counter[int] = Counter()  # COM numbers of the opens in progress
        self._lent: Set[int] = set()  # those of them lent to a device path
        self.user_named: Set[int] = set()  # numbers set_com_port_name mapped

    @contextmanager
    def opening(self, password: bytes, port: Union[int, bytes, None]) -> Iterator[int]:
        with self.cond:
            while True:
                number = self._number_for(port)
                if number is not None and (not self._opening or self._password == password):
                    break
                self.cond.wait()
            if self._password != password:
                buffer = (ctypes.c_ubyte * 4).from_buffer_copy(password)
                _check(_lib.KRTSetOpenPassword(buffer), "KRTSetOpenPassword")
                self._password = password
            if isinstance(port, bytes):
                if _lib.KRTSetComPortName(number, port) != 0:
                    raise ValueError(f"the port name {port!r} is too long")
                self._lent.add(number)
            self._opening += 1
            if number:
                self.ports[number] += 1
        try:
            yield number
        finally:
            with self.cond:
                if isinstance(port, bytes):
                    _lib.KRTSetComPortName(number, None)
                    self._lent.discard(number)
                self._opening -= 1
                if number:
                    self.ports[number] -= 1
                    if self.ports[number] == 0:
                        del self.ports[number]
                self.cond.notify_all()

    def _number_for(self, port: Union[int, bytes, None]) -> Optional[int]:
        """The COM number to open with, or None while it must wait."""
        if port is None:
            return 0
        if isinstance(port, int):
            return None if port in self._lent else port
        for number in range(_COM_PORTS, 0, -1):
            if number not in self.ports and number not in self.user_named:
                return number
        return None


_gate = _OpenGate()
_pending_opens: Dict[str, threading.Event] = {}  # port name -> the last open's end
_pending_lock = threading.Lock()
_texts_lock = threading.Lock()


def image_size() -> Tuple[int, int]:
    """The process-wide image geometry: (width, height), 256 x 288 unless changed."""
    width, height = ctypes.c_int(), ctypes.c_int()
    _lib.KRTGetIMGLen(ctypes.byref(width), ctypes.byref(height))
    return width.value, height.value


def set_image_size(width: int, height: int) -> None:
    """Sets the process-wide image geometry of every image transfer and BMP file. Waits for
    image and template calls of this module in progress."""
    if width < 1 or height < 1:
        raise ValueError("an image needs at least one row and one column")
    with _sizes.exclusive():
        _lib.KRTSetIMGLen(width, height)


def template_length() -> int:
    """The process-wide byte count of one template (512 unless changed)."""
    length = ctypes.c_int()
    _lib.KRTGetCharLen(ctypes.byref(length))
    return length.value


def set_template_length(length: int) -> None:
    """Sets the process-wide byte count of one template."""
    if length < 1:
        raise ValueError("a template has at least one byte")
    with _sizes.exclusive():
        _lib.KRTSetCharLen(length)


def set_com_port_name(port: int, path: Optional[PathType]) -> None:
    """Maps COM port number ``port`` (1..16) to a device path for the library's every open;
    None restores the default. :func:`open` then takes ``port`` as that path, and never
    borrows this number for a path of its own."""
    _check_com_number(port)
    name = None if path is None else _path_bytes(path)
    with _gate.cond:
        if port in _gate.ports:
            raise RuntimeError(f"COM{port} is being opened")
        code = _lib.KRTSetComPortName(port, name)
        if code != 0:
            raise ValueError(f"the port name {path!r} is too long")
        if path is None:
            _gate.user_named.discard(port)
        else:
            _gate.user_named.add(port)


_process_progress: Any = None  # the process-wide progress thunk, kept alive


def set_progress(callback: Optional[ProgressFunction]) -> None:
    """The process-wide progress callback, ``callback(bytes_done, bytes_expected)``, for the
    transfers of modules without their own (:meth:`Module.on_progress`); None turns it off.
    It runs on the thread of the transfer; what it raises is printed and dropped (no call of
    the binding can raise it)."""
    global _process_progress

    def relay(done: int, expected: int, _context: Any) -> None:
        try:
            callback(done, expected)  # type: ignore[misc]
        except Exception:  # no call to raise it from: say it, as threading does
            import traceback
            traceback.print_exc()

    thunk = _native.ProgressCallback(relay if callback else 0)
    _check(_lib.KRTSetProgressCallback(thunk, None), "KRTSetProgressCallback")
    _process_progress = thunk


def library_version() -> Tuple[int, int, int]:
    """The version of the loaded library as (major, minor, patch)."""
    version = _lib.KRTGetVersion()
    return version // 10000, version // 100 % 100, version % 100


def last_os_error() -> Tuple[int, str]:
    """What the system said at the last failed system call of the library on this thread:
    (code, text); (0, "") when none failed."""
    text = ctypes.create_string_buffer(_OS_ERROR_TEXT_SIZE)
    code = _lib.KRTGetLastOsError(text, len(text))
    return code, _decode_system(text.value)


# ---- Result texts ---------------------------------------------------------------------------

def _raw_text(code: int) -> bytes:
    text = ctypes.create_string_buffer(_ERROR_TEXT_SIZE)
    _lib.KRTErr2Str(code, text)
    return text.value


def _library_language() -> str:
    # The library chooses its language anew on every call; its text of 0 tells which.
    return "en" if _raw_text(0) == b"Execute success" else "zh"


def error_text(code: int, lang: Optional[str] = "en") -> str:
    """The library's message of a result code: ``lang`` "en" (English), "zh" (Simplified
    Chinese) or None (the language the library picks from the system).

    On Linux the library picks by LC_ALL, LC_MESSAGES and LANG; to give the other language,
    LC_ALL is set for the duration of the call. On Windows the system's default language
    decides alone, and asking for the other one raises ValueError.
    """
    if lang not in ("en", "zh", None):
        raise ValueError(f"lang is 'en', 'zh' or None, not {lang!r}")
    with _texts_lock:
        picked = _library_language()
        if lang is None or lang == picked:
            return _decode_text(_raw_text(code), picked)
        if sys.platform == "win32":
            raise ValueError(f"this system gives result texts in {picked!r} only")
        saved = os.environ.get("LC_ALL")
        os.environ["LC_ALL"] = "zh_CN.GBK" if lang == "zh" else "C"
        try:
            return _decode_text(_raw_text(code), lang)
        finally:
            if saved is None:
                del os.environ["LC_ALL"]
            else:
                os.environ["LC_ALL"] = saved


def _message_of(code: int) -> str:
    try:
        return error_text(code, "en")
    except ValueError:
        return error_text(code, None)


def _decode_text(raw: bytes, lang: str) -> str:
    return raw.decode("gbk" if lang == "zh" else "latin-1", errors="replace")


def _decode_system(raw: bytes) -> str:
    if sys.platform == "win32":
        return raw.decode("mbcs", errors="replace")
    return raw.decode(sys.getfilesystemencoding(), errors="replace")


# ---- Argument conversion --------------------------------------------------------------------

def _path_bytes(path: PathType) -> bytes:
    """A path as the library takes it: 8-bit, in the system's ANSI code page on Windows."""
    text = os.fspath(path)
    if isinstance(text, bytes):
        raw = text
    elif sys.platform == "win32":
        try:
            raw = text.encode("mbcs", errors="strict")
        except UnicodeEncodeError as error:
            raise ValueError(f"the path {text!r} has characters the ANSI code page lacks") \
                from error
    else:
        raw = os.fsencode(text)
    if b"\0" in raw:
        raise ValueError("a path holds no NUL character")
    return raw


def _ubytes(data: Bytes, size: Optional[int] = None) -> Any:
    """A copy of data as an unsigned char array (at least one element, so never null)."""
    raw = bytes(data)
    if size is not None and len(raw) != size:
        raise ValueError(f"{size} bytes are needed, not {len(raw)}")
    array = (ctypes.c_ubyte * max(len(raw), 1))()
    ctypes.memmove(array, raw, len(raw))
    return array


def _password_bytes(password: Union[None, int, Bytes]) -> bytes:
    if password is None:
        return b"\0\0\0\0"
    if isinstance(password, int):
        if not 0 <= password <= 0xFFFFFFFF:
            raise ValueError("a password is 32 bits")
        return password.to_bytes(4, "big")
    raw = bytes(password)
    if len(raw) != 4:
        raise ValueError("a password is 4 bytes")
    return raw


def _check_com_number(port: int) -> None:
    if not 1 <= port <= _COM_PORTS:
        raise ValueError(f"COM ports are numbered 1..{_COM_PORTS}, not {port}")


def _port_argument(port: Union[int, PathType]) -> Union[int, bytes]:
    """A COM number for COMn and n, else the device path to map a COM number to."""
    if isinstance(port, bool):
        raise TypeError("port is a COM number or a device path")
    if isinstance(port, int):
        _check_com_number(port)
        return port
    text = os.fspath(port)
    name = os.fsdecode(text)
    match = re.fullmatch(r"(?:\\\\\.\\)?COM([0-9]+)", name, re.IGNORECASE)
    if match:
        number = int(match.group(1))
        if 1 <= number <= _COM_PORTS:
            return number
        if sys.platform == "win32":
            return _path_bytes("\\\\.\\COM" + match.group(1))
        _check_com_number(number)
    return _path_bytes(port)


def _flip_rows(pixels: bytes, width: int, height: int) -> bytes:
    return b"".join(pixels[row * width:(row + 1) * width] for row in range(height - 1, -1, -1))


def _image_bytes(image: Any, width: int, height: int) -> bytes:
    if hasattr(image, "tobytes") and hasattr(image, "size") and hasattr(image, "convert"):
        if tuple(image.size) != (width, height):
            raise ValueError(f"the image is {image.size[0]} x {image.size[1]}, "
                             f"the geometry {width} x {height}")
        return bytes(image.convert("L").tobytes())
    raw = bytes(image)
    if len(raw) != width * height:
        raise ValueError(f"an image of {width} x {height} has {width * height} bytes, "
                         f"not {len(raw)}")
    return raw


def _to_pil(pixels: bytes, width: int, height: int) -> "_PILImage.Image":
    try:
        from PIL import Image
    except ImportError as error:
        raise ImportError("PIL images need Pillow (Debian: python3-pil)") from error
    return Image.frombytes("L", (width, height), pixels)


# ---- Opening --------------------------------------------------------------------------------

def open(port: Union[int, PathType, None] = None, baud: Optional[int] = None,
         password: Union[None, int, Bytes] = None, code_set: str = "auto",
         packet_size: int = 128, address: int = ADDRESS) -> "Module":
    """Opens a module on a serial port and verifies its password.

    ``port`` is a COM number (3), a COM name ("COM3") or a device path ("/dev/ttyUSB0");
    None takes the environment variable KRT_PORT, and without it searches the serial ports
    as :func:`find` does. ``baud`` is the line rate, a multiple of 9600 up to 115200 (None:
    57600, the rate modules leave the factory with; a search also tries 115200).
    ``password`` is 4 bytes or a 32-bit number (0x00000000 by default). ``code_set`` is
    "auto" (the library tries the base instruction codes, then those 0x30 higher), "base" or
    "plus30" (an open that settles on the other set is closed and raises NoModuleError).
    ``packet_size`` is the size of the data packets sent to the module: 32, 64, 128 or 256.

    Raises NoModuleError when nothing answers (PortOpenError, an OSError, when the port does
    not open), WrongPasswordError when the module refuses the password, KrtError for the
    module's other codes.
    """
    if port is None:
        port = os.environ.get("KRT_PORT") or None
        if port is None:
            return find(baud, password, code_set, packet_size, address)
    rate = _DEFAULT_BAUD if baud is None else baud
    if rate % 9600 != 0 or not 1 <= rate // 9600 <= 12:
        raise ValueError(f"baud is a multiple of 9600 from 9600 to 115200, not {rate}")
    module = _open(_DEVICE_COM, _port_argument(port), rate // 9600, 0, password, code_set,
                   packet_size, address, f"COM{port}" if isinstance(port, int)
                   else os.fsdecode(os.fspath(port)))
    module.baud = rate
    return module


class PortInfo(NamedTuple):
    """A serial port of :func:`list_ports`: its ``path`` and, where the system names the
    device behind it, that ``name`` (/dev/serial/by-id/..., else "")."""

    path: str
    name: str


def list_ports() -> List[PortInfo]:
    """The serial ports a module may be on, in the order :func:`find` tries them: on Linux
    those of /dev/serial/by-id, then ttyUSB, ttyACM and ttyS devices (by number) that open as
    terminals; on Windows the COM ports the system lists."""
    if sys.platform == "win32":
        return _windows_ports()
    found: List[PortInfo] = []
    seen: Set[str] = set()

    def add(path: str, name: str) -> None:
        real = os.path.realpath(path)
        if real in seen:
            return
        seen.add(real)
        if _opens_as_terminal(real):
            found.append(PortInfo(path, name))

    by_id = "/dev/serial/by-id"
    try:
        named = sorted(n for n in os.listdir(by_id) if not n.startswith("."))
    except OSError:
        named = []
    for name in named:
        add(os.path.realpath(os.path.join(by_id, name)), os.path.join(by_id, name))
    for prefix in ("ttyUSB", "ttyACM", "ttyS"):
        for path in _numbered("/dev", prefix):
            add(path, "")
    return found


def _numbered(directory: str, prefix: str) -> List[str]:
    """The names in ``directory`` of ``prefix`` and a number, in the order of their numbers
    (ttyUSB2 before ttyUSB10)."""
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    numbered = [(int(n[len(prefix):]), n) for n in names
                if n.startswith(prefix) and n[len(prefix):].isdigit()]
    return [os.path.join(directory, n) for _, n in sorted(numbered)]


def _opens_as_terminal(path: str) -> bool:
    """Whether a terminal device opens (a ttyS without a UART behind it does not); one busy
    or not ours to open counts, as it is there."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as error:
        return error.errno in (errno.EBUSY, errno.EACCES)
    try:
        return os.isatty(fd)
    finally:
        os.close(fd)


def _windows_ports() -> List[PortInfo]:
    """The COM ports the system lists (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM), by number."""
    ports: List[PortInfo] = []
    if sys.platform == "win32":
        import winreg
        try:
            key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"HARDWARE\DEVICEMAP\SERIALCOMM")
        except OSError:
            return []
        with key:
            index = 0
            while True:
                try:
                    device, value, _ = winreg.EnumValue(key, index)
                except OSError:
                    break
                ports.append(PortInfo(str(value), str(device)))
                index += 1
    return sorted(ports, key=lambda p: (len(p.path), p.path))


def find(baud: Optional[int] = None, password: Union[None, int, Bytes] = None,
         code_set: str = "auto", packet_size: int = 128, address: int = ADDRESS) -> "Module":
    """Opens the first module that answers on the ports of :func:`list_ports`, trying each at
    ``baud`` (None: 57600, then 115200), as the krt tool's search does. Raises
    NoModuleError naming the ports tried when none answers, and WrongPasswordError when a
    module refuses the password."""
    rates = [_DEFAULT_BAUD, 115200] if baud is None else [baud]
    ports = list_ports()
    for port in ports:
        for rate in rates:
            try:
                return open(port.path, rate, password, code_set, packet_size, address)
            except PortOpenError:
                break  # not a port this process can use: the next one
            except NoModuleError:
                continue
    tried = ", ".join(p.path for p in ports)
    raise NoModuleError(_ERR_RECEIVE, "no serial port found: plug the module in, or give a port "
                        "or KRT_PORT" if not ports else
                        f"no module answered on {tried}: give a port or KRT_PORT", "find")


def open_usb(index: int = 0, password: Union[None, int, Bytes] = None, code_set: str = "auto",
             packet_size: int = 128, address: int = ADDRESS) -> "Module":
    """Opens the ``index``-th module on the USB bulk link (its Windows driver; Linux has
    none)."""
    return _open(_DEVICE_USB, None, 0, index, password, code_set, packet_size, address,
                 f"USB module {index}")


def open_udisk(index: int = 0, password: Union[None, int, Bytes] = None,
               code_set: str = "auto", packet_size: int = 128,
               address: int = ADDRESS) -> "Module":
    """Opens the ``index``-th module that presents itself as a USB disk."""
    return _open(_DEVICE_UDISK, None, 0, index, password, code_set, packet_size, address,
                 f"USB disk module {index}")


def _open(device_type: int, port: Union[int, bytes, None], baud: int, index: int,
          password: Union[None, int, Bytes], code_set: str, packet_size: int, address: int,
          name: str) -> "Module":
    if code_set not in _CODE_SETS:
        raise ValueError(f"code_set is 'auto', 'base' or 'plus30', not {code_set!r}")
    if packet_size not in _PACKET_SIZES:
        raise ValueError(f"packet_size is 32, 64, 128 or 256, not {packet_size}")
    if not 0 <= address <= 0xFFFFFFFF:
        raise ValueError("a module address is 32 bits")
    secret = _password_bytes(password)

    def attempt() -> Tuple[int, Optional[int], Optional[Tuple[int, str]]]:
        handle = ctypes.c_void_p()
        with _gate.opening(secret, port) as number:
            code = _lib.KRTOpenDeviceEx(ctypes.byref(handle), device_type, number, baud,
                                        _PACKET_SIZES[packet_size], index)
            # What the system said is kept per thread: read it on the thread of the open.
            os_error = last_os_error() if code == _ERR_SEND else None
        if code != 0 and handle.value:  # a failed second attempt may leave an open handle
            _lib.KRTCloseDeviceEx(handle)
            handle = ctypes.c_void_p()
        return code, handle.value, os_error

    def close_unwanted(outcome: Tuple[int, Optional[int], Any]) -> None:
        if outcome[1]:
            _lib.KRTCloseDeviceEx(ctypes.c_void_p(outcome[1]))

    # An open that Ctrl-C cut short goes on alone until its own wait ends: another open of
    # the same port waits for it, as the port is still in its hands.
    with _pending_lock:
        earlier = _pending_opens.get(name)
        finished = threading.Event()
        _pending_opens[name] = finished
    try:
        while earlier is not None and not earlier.wait(0.05):
            pass
    except BaseException:
        finished.set()
        raise
    code, opened, os_error = _calls.run_unowned(attempt, close_unwanted, finished)
    if code != 0 or not opened:
        if code in (_ERR_SEND, _ERR_RECEIVE):
            error: NoModuleError
            if os_error and os_error[0]:
                port_error = PortOpenError(code, function="KRTOpenDeviceEx")
                port_error._set_os_error(os_error)
                port_error.args = (f"{port_error.args[0]} on {name}: {os_error[1]}",)
                error = port_error
            else:
                error = NoModuleError(code, function="KRTOpenDeviceEx")
                error.args = (f"{error.args[0]} on {name}",)
            raise error
        raise _error(code, "KRTOpenDeviceEx")
    module = Module(opened, address, secret)
    module.port = name
    wanted = _CODE_SETS[code_set]
    if wanted is not None:
        try:
            settled = module.code_set
        except BaseException:
            module.close()
            raise
        if _CODE_SETS[settled] != wanted:
            module.close()
            raise NoModule(_ERR_REPLY, f"the module on {name} answers in the {settled} code "
                           f"set, not {code_set}", "KRTOpenDeviceEx")
    return module


# ---- A module -------------------------------------------------------------------------------

class Module:
    """An open module; made by :func:`open`. A context manager: leaving the ``with`` block
    closes it.

    Calls from several threads take turns (the library serialises nothing itself), except
    :meth:`cancel`, which ends the call in progress from any thread. Ctrl-C ends a call made
    on the main thread at once (KeyboardInterrupt; the module stays usable), and
    :attr:`timeout` bounds every call from any thread. Callbacks run on the thread that makes
    the library call (the caller's, or the module's worker thread for a call made on the main
    thread or with a timeout); an exception a callback raises is raised by the call that ran
    it, once the library returns.
    """

    def __init__(self, handle: int, address: int = ADDRESS,
                 password: bytes = b"\0\0\0\0") -> None:
        if isinstance(handle, bool) or not isinstance(handle, int):
            raise TypeError(f"Module takes the handle of an open module, not {handle!r}: open "
                            "a port with krt.open(port)")
        self._handle: Optional[int] = handle
        self.address = address
        self.port = ""  # the port it was opened on, as given (the backup manifest's)
        self.baud = 0  # the line rate it was opened at (bits per second; 0: not serial)
        self._password = password
        self._code_set: Optional[str] = None
        self._state = threading.Lock()  # guards _handle against close() during cancel()
        self._calls = threading.Lock()  # one call into the library at a time
        self._callers: Set[int] = set()  # the threads of the call in progress
        self._worker = _calls.Worker()
        self._closing = False
        self._timeout: Optional[float] = None
        self._os_error: Tuple[int, str] = (0, "")  # what the system said at the last call
        self._cancels = 0  # cancel() calls so far, for the loop of capture()
        self._raised: List[BaseException] = []  # exceptions of callbacks, raised after a call
        self._progress: Any = None
        self._trace: Any = None

    # -- life time --

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def handle(self) -> int:
        """The DeviceHandle pointer, for calls into the C interface (krt._native.lib)."""
        handle = self._handle
        if handle is None:
            raise ValueError("the module is closed")
        return handle

    def close(self) -> None:
        """Closes the module; a call in progress on another thread is cancelled first and
        waited for. Closing a closed module does nothing."""
        if threading.get_ident() in self._callers:
            raise RuntimeError("a module cannot be closed from its own callback")
        with self._state:
            if self._handle is None or self._closing:
                return
            self._closing = True
        while not self._calls.acquire(timeout=0.05):
            self.cancel()
        try:
            with self._state:
                handle, self._handle = self._handle, None
            if handle is not None:
                _lib.KRTCloseDeviceEx(ctypes.c_void_p(handle))
            self._progress = self._trace = None
            self._worker.stop()
        finally:
            self._closing = False
            self._calls.release()

    def cancel(self) -> None:
        """Ends the call in progress on this module, from any thread: it raises CancelledError.
        With no call in progress nothing happens; nothing is kept for a later call."""
        with self._state:
            self._cancels += 1
            if self._handle is not None:
                _lib.KRTCancel(ctypes.c_void_p(self._handle))

    @contextmanager
    def _use(self) -> Iterator[ctypes.c_void_p]:
        if threading.get_ident() in self._callers:
            raise RuntimeError("a callback must not call its own module")
        with self._calls:
            if self._handle is None or self._closing:
                raise ValueError("the module is closed")
            self._callers.add(threading.get_ident())
            try:
                yield ctypes.c_void_p(self._handle)
            finally:
                self._callers.clear()
        if self._raised:
            error = self._raised[0]
            self._raised.clear()
            raise error

    def _call(self, name: str, *args: Any, deadline: Optional[float] = None) -> int:
        """Calls the library's function ``name`` for this module; Ctrl-C, cancel() and the
        deadline (else :attr:`timeout`) end it."""
        if deadline is None and self.timeout is not None:
            deadline = time.monotonic() + self.timeout
        function = getattr(_lib, name)

        def call(*arguments: Any) -> int:
            code = int(function(*arguments))
            # What the system said is kept per thread: read it on the thread of the call.
            self._os_error = last_os_error() if code == _ERR_SEND else (0, "")
            return code

        with self._use() as handle:
            try:
                return int(_calls.run(call, (handle, self.address, *args), self.cancel,
                                      self._worker, deadline, self._callers, _ERR_CANCELLED))
            except _calls.DeadlinePassed:
                raise DeadlineError(_ERR_CANCELLED, "the call did not end within its timeout",
                                    name) from None

    @property
    def timeout(self) -> Optional[float]:
        """The most seconds any call on this module may take: a call still running then is
        cancelled and raises DeadlineError (a TimeoutError). None (the default): the
        library's own waits."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        if seconds is not None and seconds < 0:
            raise ValueError("a timeout is 0 or more seconds, or None")
        self._timeout = seconds

    def _run(self, name: str, *args: Any, deadline: Optional[float] = None) -> None:
        code = self._call(name, *args, deadline=deadline)
        _check(code, name, self._os_error)

    # -- capture, enrolment and matching --

    def get_image(self) -> None:
        """Captures a finger image into the module's image buffer; NoFingerError when no finger is
        on the sensor."""
        self._run("KRTGetImage")

    def capture(self, timeout: Optional[float] = None, interval: float = 0.05) -> None:
        """get_image(), asked again every ``interval`` seconds while no finger is there, until
        ``timeout`` seconds have passed: None waits without end, 0 asks once (and waits for
        that answer). Raises NoFingerError when the time is up, DeadlineError (a
        TimeoutError) when the module had not answered by then (the capture in progress is
        cancelled), CancelledError when cancel() is called meanwhile, between two captures
        too."""
        if timeout is not None and timeout < 0:
            raise ValueError("a timeout is 0 or more seconds, or None")
        start = time.monotonic()
        deadline = None if timeout is None else start + timeout
        cancels = self._cancels
        while True:
            # A capture asked just before the deadline may still answer "no finger" (a short
            # exchange): it gets a moment past the deadline before it is cut.
            call_deadline = deadline + _CAPTURE_GRACE if deadline is not None and timeout \
                else None
            if self.timeout is not None:
                limit = time.monotonic() + self.timeout
                call_deadline = limit if call_deadline is None else min(limit, call_deadline)
            try:
                self._run("KRTGetImage", deadline=call_deadline)
                return
            except NoFingerError:
                if deadline is not None and time.monotonic() >= deadline:
                    raise
            pause = interval if deadline is None else min(interval, deadline - time.monotonic())
            if pause > 0:
                time.sleep(pause)
            if self._cancels != cancels:
                raise CancelledError(_ERR_CANCELLED, function="KRTGetImage")

    def enrol(self, page: int, timeout: Optional[float] = None,
              prompt: Optional[Callable[[str], None]] = None) -> None:
        """Enrols a finger into library page ``page`` as the krt tool does: a capture, the
        finger lifted, a second capture, one template of the two, stored. ``timeout`` bounds
        each wait for the finger (None: without end); ``prompt(what)`` is told what a person
        at the sensor is to do: "place", "lift", "again"."""
        tell = prompt or (lambda _what: None)
        tell("place")
        self.capture(timeout)
        self.gen_char(1)
        self._wait_for_lift(timeout, tell)
        tell("again")
        self.capture(timeout)
        self.gen_char(2)
        self.reg_model()
        self.store(1, page)

    def identify(self, timeout: Optional[float] = None) -> Optional[Tuple[int, int]]:
        """Captures a finger and searches the whole library: (page, score), or None when no
        template matches."""
        size = self.library_size()
        self.capture(timeout)
        self.gen_char(1)
        try:
            return self.search(1, 0, min(size, 65535))
        except NotFoundError:
            return None

    def verify(self, page: int, timeout: Optional[float] = None) -> Tuple[bool, int]:
        """Captures a finger and matches it against library page ``page``: (matched, score)."""
        self.load(2, page)
        self.capture(timeout)
        self.gen_char(1)
        try:
            return True, self.match()
        except NoMatchError as error:
            return False, error.score

    def _wait_for_lift(self, timeout: Optional[float], tell: Callable[[str], None]) -> None:
        deadline = None if timeout is None else time.monotonic() + timeout
        asked = False
        while True:
            code = self._call("KRTGetImage")
            if code == 2:
                return
            _check(code, "KRTGetImage", self._os_error)
            if not asked:
                tell("lift")
                asked = True
            if deadline is not None and time.monotonic() >= deadline:
                raise NoFingerError(2, "the finger stayed on the sensor", "KRTGetImage")
            time.sleep(0.05)

    def gen_char(self, buffer: int = 1) -> None:
        """Turns the captured image into features in feature buffer ``buffer``."""
        self._run("KRTGenChar", buffer)

    def reg_model(self) -> None:
        """Combines feature buffers 1 and 2 into one template (in both)."""
        self._run("KRTRegModule")

    def match(self) -> int:
        """Matches feature buffers 1 and 2; returns the module's raw score. NoMatchError (with its
        ``score``) when they do not match."""
        score = ctypes.c_int(0)
        code = self._call("KRTMatch", ctypes.byref(score))
        if code != 0:
            error = _error(code, "KRTMatch", self._os_error)
            if isinstance(error, NoMatch):
                error.score = score.value
            raise error
        return score.value

    def search(self, buffer: int, start: int, count: int) -> Tuple[int, int]:
        """Searches pages start .. start + count - 1 for feature buffer ``buffer``; returns
        (page, score), the score adjusted into 20..100. NotFoundError when no page matches."""
        return self._search("KRTSearch", buffer, start, count)

    def high_speed_search(self, buffer: int, start: int, count: int) -> Tuple[int, int]:
        """search() with the module's fast search instruction."""
        return self._search("KRTHighSpeedSearch", buffer, start, count)

    def _search(self, name: str, buffer: int, start: int, count: int) -> Tuple[int, int]:
        page, score = ctypes.c_int(0), ctypes.c_int(0)
        self._run(name, buffer, start, count, ctypes.byref(page), ctypes.byref(score))
        return page.value, score.value

    # -- template library --

    def store(self, buffer: int, page: int) -> None:
        """Stores the template of feature buffer ``buffer`` into library page ``page``."""
        self._run("KRTStoreChar", buffer, page)

    def load(self, buffer: int, page: int) -> None:
        """Loads the template of library page ``page`` into feature buffer ``buffer``."""
        self._run("KRTLoadChar", buffer, page)

    def delete(self, page: int, count: int = 1) -> None:
        """Deletes the templates of pages page .. page + count - 1."""
        self._run("KRTDelChar", page, count)

    def empty(self) -> None:
        """Deletes every template of the library."""
        self._run("KRTEmpty")

    def template_count(self) -> int:
        """The number of templates the library holds."""
        count = ctypes.c_int(0)
        self._run("KRTTemplateNum", ctypes.byref(count))
        return count.value

    def index_table(self) -> Set[int]:
        """The pages that hold a template, read block by block until the module refuses a
        block past the end of its library."""
        pages: Set[int] = set()
        table = (ctypes.c_ubyte * 32)()
        for block in range(256):  # only the block number's low byte is sent
            code = self._call("KRTReadIndexTable", block, table)
            if code > 0 and block > 0:
                break
            _check(code, "KRTReadIndexTable", self._os_error)
            for bit in range(256):
                if table[bit // 8] >> (bit % 8) & 1:
                    pages.add(block * 256 + bit)
        return pages

    def templates(self) -> List[int]:
        """The pages that hold a template, in ascending order."""
        return sorted(self.index_table())

    def library_size(self) -> int:
        """The number of pages of the module's template library, found as the krt tool finds
        it: the blocks of the index table bound it, and loads of a page into feature buffer 2
        tell which pages exist (11: beyond the library)."""
        return self._library_size(self._index_capacity())

    def _index_capacity(self) -> int:
        table = (ctypes.c_ubyte * 32)()
        capacity = 0
        for block in range(256):
            code = self._call("KRTReadIndexTable", block, table)
            if code > 0 and block > 0:
                break
            _check(code, "KRTReadIndexTable", self._os_error)
            capacity += 256
        return capacity

    def _library_size(self, capacity: int) -> int:
        low, high = 0, capacity  # pages below low exist; high and above do not
        if high <= 0:
            return 0

        def beyond(page: int) -> bool:
            code = self._call("KRTLoadChar", 2, page)
            if code == _BEYOND_LIBRARY:
                return True
            if code not in (0, _EMPTY_PAGE):
                raise _error(code, "KRTLoadChar", self._os_error)
            return False

        while high - low > 1:
            middle = low + (high - low) // 2
            if beyond(middle):
                high = middle
            else:
                low = middle
        if low == 0 and beyond(0):
            return 0
        return high

    def backup(self, directory: PathType, force: bool = False,
               progress: Optional[ProgressFunction] = None) -> List[int]:
        """Saves the template of every used page into ``directory`` in the krt tool's backup
        layout (``manifest.txt`` and one ``page-NNNNN.tpl`` a page; ``krt restore`` takes it),
        and returns the pages saved. The directory is new or empty, or with ``force`` a backup
        that this one replaces whole (nothing else may be in it). The backup is made beside
        it and put in its place when complete; interrupted, an earlier backup stays as it
        was, and without one the pages saved so far stay, marked incomplete.
        ``progress(pages_done, pages_total)`` is called after each page."""
        from . import _backup
        return _backup.backup(self, os.fspath(directory), force, progress)

    def restore(self, directory: PathType, force: bool = False,
                progress: Optional[ProgressFunction] = None) -> "Restored":
        """Writes the templates of a backup in the krt tool's layout (made by
        :meth:`backup` or ``krt backup``) to their pages, each read back and compared; pages
        that hold a template already are skipped unless ``force``. Returns the pages restored
        and skipped. Raises BackupError for a manifest or a file that is not sound (nothing is
        written then) or a page beyond this module's library, KrtError for the module's
        refusals. ``progress(steps_done, steps_total)`` counts a write and a read-back per
        page."""
        from . import _backup
        return _backup.restore(self, os.fspath(directory), force, progress)

    # -- configuration and system --

    @property
    def code_set(self) -> str:
        """The instruction-code set the open settled on: "base" or "plus30" (asks the module
        once, with a password check)."""
        if self._code_set is None:
            password = _ubytes(self._password, 4)
            self._run("KRTVfyPwd", password)
            self._code_set = "plus30" if password[0] == 0x30 else "base"
        return self._code_set

    def verify_password(self, password: Union[int, Bytes]) -> bool:
        """True when the module takes ``password``, False when it refuses it (19)."""
        buffer = _ubytes(_password_bytes(password), 4)
        code = self._call("KRTVfyPwd", buffer)
        if code == 19:
            return False
        _check(code, "KRTVfyPwd", self._os_error)
        return True

    def set_password(self, password: Union[int, Bytes]) -> None:
        """Gives the module a new password, which every later open must be given."""
        secret = _password_bytes(password)
        self._run("KRTSetPwd", _ubytes(secret, 4))
        self._password = secret  # what code_set verifies from now on

    def set_baud(self, baud: int) -> None:
        """Sets the module's line rate (a multiple of 9600); reopen the module at it."""
        if baud % 9600 != 0 or not 1 <= baud // 9600 <= 255:
            raise ValueError(f"baud is a multiple of 9600, not {baud}")
        self._run("KRTSetBaud", baud // 9600)

    def set_security_level(self, level: int) -> None:
        """Sets the module's security level (1..5 on common modules)."""
        self._run("KRTSetSecurLevel", level)

    def set_packet_size(self, packet_size: int) -> None:
        """Sets the module's data packet size (32, 64, 128 or 256); downloads follow it."""
        if packet_size not in _PACKET_SIZES:
            raise ValueError(f"packet_size is 32, 64, 128 or 256, not {packet_size}")
        self._run("KRTSetPacketSize", _PACKET_SIZES[packet_size])

    def set_bls(self, baud: int, security_level: int, packet_size: int) -> None:
        """set_baud(), set_security_level() and set_packet_size() in one call (KRTSetBLS),
        stopping at the first refusal (what was written stays)."""
        if baud % 9600 != 0 or not 1 <= baud // 9600 <= 255:
            raise ValueError(f"baud is a multiple of 9600, not {baud}")
        if packet_size not in _PACKET_SIZES:
            raise ValueError(f"packet_size is 32, 64, 128 or 256, not {packet_size}")
        self._run("KRTSetBLS", baud // 9600, security_level, _PACKET_SIZES[packet_size])

    def led_sound(self, pattern4: int, pattern3: int, pattern5: int, start_mask: int,
                  steps: int) -> None:
        """Plays a pattern on the module's user outputs (KRTSetledsound): per step, sub-codes
        4, 3 and 5 from one bit of each pattern, then 50 ms; see krt.h."""
        self._run("KRTSetledsound", pattern4, pattern3, pattern5, start_mask, steps)

    def burn_code(self, value: int, flag: int = 1) -> None:
        """Has the module burn its code (KRTBurnCode) with the low byte of ``value``; a
        ``flag`` of 0 is refused by the library (-2) with nothing sent."""
        self._run("KRTBurnCode", value, flag, 0)

    def read_notepad(self, page: int) -> bytes:
        """The 32 bytes of notepad page ``page``."""
        data = (ctypes.c_ubyte * 32)()
        self._run("KRTReadInfo", page, data)
        return bytes(data)

    def write_notepad(self, page: int, data: Bytes) -> None:
        """Writes 32 bytes to notepad page ``page``."""
        self._run("KRTWriteInfo", page, _ubytes(data, 32))

    def random(self) -> bytes:
        """Four random bytes from the module."""
        data = (ctypes.c_ubyte * 52)()  # KRT_RANDOM_DATA_MAX: safe with any module
        self._run("KRTGetRandomData", data)
        return bytes(data[:4])

    def user_define(self, sub_code: int, value: int) -> None:
        """Runs a user-defined module command."""
        self._run("KRTDoUserDefine", sub_code, value)

    def clear_flag(self) -> None:
        """Clears the module's flag (KRTClearT7nFLAG)."""
        self._run("KRTClearT7nFLAG")

    def sleep(self) -> None:
        """Puts the module to sleep."""
        self._run("KRTSleep")

    # -- transfers --

    def up_char(self, buffer: int) -> bytes:
        """The template held in feature buffer ``buffer``."""
        with _sizes.shared():
            data = (ctypes.c_ubyte * max(template_length(), 1))()
            length = ctypes.c_int(0)
            self._run("KRTUpChar", buffer, data, ctypes.byref(length))
            return bytes(data[:max(0, min(length.value, len(data)))])

    def down_char(self, buffer: int, data: Bytes) -> None:
        """Downloads a template into feature buffer ``buffer``."""
        raw = bytes(data)
        if not raw:
            raise ValueError("a template has at least one byte")
        with _sizes.shared():
            self._run("KRTDownChar", buffer, _ubytes(raw), len(raw))

    def up_char_to_file(self, buffer: int, path: PathType) -> None:
        """Writes the template of feature buffer ``buffer`` to a file (raw bytes)."""
        with _sizes.shared():
            self._run("KRTUpChar2File", buffer, _path_bytes(path))

    def down_char_from_file(self, buffer: int, path: PathType) -> None:
        """Downloads the template a file holds into feature buffer ``buffer``."""
        with _sizes.shared():
            self._run("KRTDownCharFromFile", buffer, _path_bytes(path))

    def read_info_page(self) -> bytes:
        """The module's 512-byte information page."""
        data = (ctypes.c_ubyte * 512)()
        self._run("KRTReadInfPage", data)
        return bytes(data)

    def up_image(self) -> bytes:
        """The image in the module's image buffer: width x height grey bytes, row 0 on top.
        Over the serial link each pixel keeps its top four bits."""
        with _sizes.shared():
            width, height = image_size()
            if width < 1 or height < 1:
                raise ValueError(f"the image geometry {width} x {height} has no pixels")
            image = (ctypes.c_ubyte * (width * height))()
            size = ctypes.c_int(0)
            self._run("KRTUpImage", image, ctypes.byref(size))
            return bytes(image)

    def up_image_pil(self) -> "_PILImage.Image":
        """up_image() as a PIL image (mode "L"); needs Pillow."""
        with _sizes.shared():
            width, height = image_size()
            return _to_pil(self.up_image(), width, height)

    def capture_pil(self, timeout: Optional[float] = None) -> "_PILImage.Image":
        """capture(timeout), then the image as a PIL image (mode "L"); needs Pillow."""
        self.capture(timeout)
        return self.up_image_pil()

    def down_image(self, image: Union[Bytes, "_PILImage.Image"]) -> None:
        """Downloads an image (width x height grey bytes, row 0 on top, as up_image() gives,
        or a PIL image of that size) into the module's image buffer."""
        with _sizes.shared():
            width, height = image_size()
            raw = _image_bytes(image, width, height)
            # The library sends the rows last first, as a BMP file holds them.
            self._run("KRTDownImage", _ubytes(_flip_rows(raw, width, height)), width * height)

    # -- observing --

    def on_progress(self, callback: Optional[ProgressFunction]) -> None:
        """Calls ``callback(bytes_done, bytes_expected)`` as this module's transfers move
        their data; None turns it off. The units are the bytes on the link, as the library
        counts them: the template length for a template, 512 for the information page, and
        for an image half its pixels over the serial link (two 4-bit pixels a byte), all of
        them over the USB and mass-storage links; bytes_done never exceeds bytes_expected.
        (:meth:`backup` and :meth:`restore` report pages instead.)"""
        raised = self._raised

        def relay(_handle: Any, done: int, expected: int, _context: Any) -> None:
            try:
                callback(done, expected)  # type: ignore[misc]
            except BaseException as error:  # raised by the transfer when it returns
                if not raised:
                    raised.append(error)

        # A null function pointer turns it off (ctypes takes no None for a callback type).
        thunk = _native.HandleProgressCallback(relay if callback else 0)
        self._run_handle("KRTSetHandleProgressCallback", thunk)
        self._progress = thunk

    def on_trace(self, callback: Optional[TraceFunction]) -> None:
        """Calls ``callback(direction, data)`` with every frame sent (TRACE_SENT) and received
        (TRACE_RECEIVED) and every raw data block; None turns it off."""
        raised = self._raised

        def relay(_handle: Any, direction: int, data: Any, length: int, _context: Any) -> None:
            try:
                block = ctypes.string_at(data, length) if length > 0 else b""
                callback(direction, block)  # type: ignore[misc]
            except BaseException as error:
                if not raised:
                    raised.append(error)

        thunk = _native.TraceCallback(relay if callback else 0)
        self._run_handle("KRTSetTraceCallback", thunk)
        self._trace = thunk

    def _run_handle(self, name: str, thunk: Any) -> None:
        with self._use() as handle:
            code = getattr(_lib, name)(handle, thunk, None)
        _check(code, name)


# ---- Host utilities -------------------------------------------------------------------------

def to_base64(data: Bytes) -> str:
    """Base64 text of data (RFC 4648, padded, no line breaks)."""
    raw = bytes(data)
    if len(raw) > _MAX_BASE64_INPUT:
        raise ValueError("too many bytes for one Base64 text")
    text = ctypes.create_string_buffer(4 * ((len(raw) + 2) // 3) + 1)
    count = _lib.KRTByteTOBase64(_ubytes(raw), len(raw), text)
    return text.raw[:count].decode("ascii")


def from_base64(text: Union[str, Bytes]) -> bytes:
    """The bytes of a Base64 text; the library rejects nothing (see krt.h)."""
    raw = _text_bytes(text)
    data = (ctypes.c_ubyte * max(3 * (len(raw) // 4) + (len(raw) % 4 + 1) // 2, 1))()
    length = ctypes.c_int(0)
    count = _lib.KRTBase64TOByte(raw, ctypes.byref(length), data)
    return bytes(data[:count])


def to_hex(data: Bytes) -> str:
    """Upper-case hexadecimal text of data, two digits a byte."""
    raw = bytes(data)
    text = ctypes.create_string_buffer(2 * len(raw) + 1)
    _lib.KRTByteToHexstr(_ubytes(raw), len(raw), text)
    return text.value.decode("ascii")


def from_hex(text: Union[str, Bytes]) -> bytes:
    """The bytes of a hexadecimal text, two characters a byte, not validated (see krt.h)."""
    raw = _text_bytes(text)
    data = (ctypes.c_ubyte * max((len(raw) + 1) // 2, 1))()
    length = ctypes.c_int(0)
    _lib.KRTHexstrToByte(raw, ctypes.byref(length), data)
    return bytes(data[:max(0, min(length.value, len(data)))])


def _text_bytes(text: Union[str, Bytes]) -> bytes:
    raw = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return raw.split(b"\0", 1)[0]  # the library reads up to the NUL, and so is it sized


def write_file(path: PathType, data: Bytes) -> None:
    """Creates or truncates a file holding data."""
    raw = bytes(data)
    _check(_lib.KRTWriteFile(_ubytes(raw), len(raw), _path_bytes(path)), "KRTWriteFile")


def read_file(path: PathType, length: int) -> bytes:
    """The first ``length`` bytes of a file; KrtError -8 when it is shorter."""
    if length < 0:
        raise ValueError("length is 0 or more")
    data = (ctypes.c_ubyte * max(length, 1))()
    _check(_lib.KRTReadFile(data, length, _path_bytes(path)), "KRTReadFile")
    return bytes(data[:length])


def write_bmp(path: PathType, pixels: Union[Bytes, "_PILImage.Image"],
              width: Optional[int] = None, height: Optional[int] = None) -> None:
    """Saves width x height grey pixels (row 0 on top) as an 8-bit grey BMP file. The
    geometry defaults to image_size(); another one is set for the call and restored."""
    if (width is None) != (height is None):
        raise ValueError("give both width and height, or neither")
    if width is None or height is None:
        with _sizes.shared():
            size = image_size()
            _check(_lib.KRTImgData2BMP(_ubytes(_image_bytes(pixels, *size)), _path_bytes(path)),
                   "KRTImgData2BMP")
        return
    if width < 1 or height < 1:
        raise ValueError("an image needs at least one row and one column")
    raw = _image_bytes(pixels, width, height)
    with _sizes.exclusive():
        saved = image_size()
        _lib.KRTSetIMGLen(width, height)
        try:
            _check(_lib.KRTImgData2BMP(_ubytes(raw), _path_bytes(path)), "KRTImgData2BMP")
        finally:
            _lib.KRTSetIMGLen(*saved)


def read_bmp(path: PathType) -> bytes:
    """The pixels of an 8-bit BMP file in the image geometry (row 0 on top, as write_bmp
    takes them). The header is not examined: the pixels are read from offset 1078."""
    with _sizes.shared():
        width, height = image_size()
        image = (ctypes.c_ubyte * max(width * height, 1))()
        size = ctypes.c_int(0)
        _check(_lib.KRTGetImgDataFromBMP(0, _path_bytes(path), image, ctypes.byref(size)),
               "KRTGetImgDataFromBMP")
        return _flip_rows(bytes(image[:width * height]), width, height)


def color_bmp(output: PathType, input: PathType, color_map: int = 0) -> None:
    """Converts an 8-bit grey BMP file into a 24-bit pseudo-colour one (colour maps 0, 1,
    2)."""
    code = _lib.KRTColorBMP(_path_bytes(output), _path_bytes(input), color_map)
    if code != 0:
        raise ColorBmpError(code, ColorBmpError.TEXTS.get(code, "conversion failed"),
                            "KRTColorBMP")


def show_image(window: int, pixels: Bytes) -> None:
    """Paints an image (image geometry, row 0 on top) into a window: an HWND on Windows, an
    X11 window id on Linux."""
    with _sizes.shared():
        width, height = image_size()
        raw = _image_bytes(pixels, width, height)
        _check(_lib.KRTShowFingerData(ctypes.c_void_p(window), _ubytes(raw)),
               "KRTShowFingerData")


def set_display_name(name: Optional[str]) -> None:
    """The X display the window display paints on (None: the DISPLAY variable); Linux."""
    if "KRTSetDisplayName" not in _native.PROTOTYPES:
        raise NotImplementedError("this version of the binding has no KRTSetDisplayName")
    # A library without it raises NotImplementedError too.
    raw = None if name is None else name.encode()
    _check(_lib.KRTSetDisplayName(raw), "KRTSetDisplayName")


def udisk_letters() -> List[str]:
    """The drive letters behind which a mass-storage module answers ("E", ...)."""
    letters = (ctypes.c_int * 24)()
    count = _lib.KRTGetUDiskNum(letters)
    return [chr(letters[i]) for i in range(max(0, min(count, 24)))]

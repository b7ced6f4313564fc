# SPDX-License-Identifier: MIT
"""Backups in the krt tool's layout: a directory with ``manifest.txt`` and one file a page.

The manifest, one record a line, rewritten in one step after every page so that an
interrupted backup lists exactly the files it finished::

    krt-backup 1
    created 2026-12-24T14:00:00Z
    port /dev/ttyUSB0
    baud 6                          (the line rate in units of 9600)
    code-set base
    template-length 512
    capacity 1000
    page 7 512 1A2B3C4D 2026-12-24T14:00:01Z page-00007.tpl   (page, size, CRC-32, date, file)
    complete 1                      (only when every page was written)
"""
from __future__ import annotations

import os
import shutil
import tempfile
import time
import zlib
from typing import TYPE_CHECKING, Dict, List, NamedTuple, Optional, Set, Tuple

if TYPE_CHECKING:
    from . import Module, ProgressFunction, Restored

MANIFEST = "manifest.txt"
MAX_TEMPLATE_BYTES = 65536  # larger than any template: a manifest that claims more is refused


class Entry(NamedTuple):
    page: int
    size: int
    crc: int
    date: str
    file: str


class Manifest:
    def __init__(self) -> None:
        self.created = ""
        self.port = ""
        self.baud = 0
        self.code_set = ""
        self.template_length = 0
        self.capacity = 0
        self.entries: List[Entry] = []
        self.complete = False

    def text(self) -> str:
        lines = ["krt-backup 1", f"created {self.created}", f"port {self.port}",
                 f"baud {self.baud}", f"code-set {self.code_set}",
                 f"template-length {self.template_length}", f"capacity {self.capacity}"]
        lines += [f"page {e.page} {e.size} {e.crc:08X} {e.date} {e.file}" for e in self.entries]
        if self.complete:
            lines.append(f"complete {len(self.entries)}")
        return "\n".join(lines) + "\n"


def page_file(page: int) -> str:
    return f"page-{page:05d}.tpl"


def _timestamp() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _plain_name(name: str) -> bool:
    return name not in ("", ".", "..") and not any(c in name for c in "/\\:\0")


def load_manifest(directory: str) -> Manifest:
    from . import BackupError
    path = os.path.join(directory, MANIFEST)
    try:
        with open(path, "rb") as file:
            raw = file.read()
    except OSError as error:
        raise BackupError(f"{path}: cannot be opened ({error.strerror})") from error
    manifest = Manifest()
    pages: Set[int] = set()
    complete = -1
    lines = raw.decode("utf-8", errors="replace").split("\n")
    if not raw.strip():
        raise BackupError(f"{path}: empty")
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r")
        if not line:
            continue
        words = line.split()
        key, rest = words[0], words[1:]

        def bad(why: str) -> BackupError:
            return BackupError(f"{path} line {number}: {why}")

        try:
            if number == 1:
                if key != "krt-backup" or rest[:1] != ["1"]:
                    raise bad("not a krt backup manifest")
            elif key == "created":
                manifest.created = rest[0] if rest else ""
            elif key == "port":
                manifest.port = line.split(None, 1)[1] if rest else ""
            elif key == "baud":
                manifest.baud = int(rest[0])
            elif key == "code-set":
                manifest.code_set = rest[0] if rest else ""
            elif key == "template-length":
                manifest.template_length = int(rest[0])
                if not 1 <= manifest.template_length <= MAX_TEMPLATE_BYTES:
                    raise bad("bad template length")
            elif key == "capacity":
                manifest.capacity = int(rest[0])
            elif key == "page":
                if len(rest) < 5:
                    raise bad("short record")
                page, size = int(rest[0]), int(rest[1])
                if not 0 <= page <= 65535:
                    raise bad("page out of range")
                if not 1 <= size <= MAX_TEMPLATE_BYTES:
                    raise bad("bad size")
                if not _plain_name(rest[4]):
                    raise bad("file name outside the directory")
                if len(rest[2]) != 8 or any(c not in "0123456789abcdefABCDEF" for c in rest[2]):
                    raise bad("bad checksum")
                if page in pages:
                    raise bad("page listed twice")
                pages.add(page)
                manifest.entries.append(Entry(page, size, int(rest[2], 16), rest[3], rest[4]))
            elif key == "complete":
                complete = int(rest[0])
            else:
                raise bad("unknown record")
        except (IndexError, ValueError) as error:
            if isinstance(error, BackupError):
                raise
            raise bad("malformed record") from None
    manifest.complete = complete == len(manifest.entries)
    return manifest


def _write_atomically(path: str, data: bytes) -> None:
    """Writes a file through a temporary one renamed over it, flushed to disk first."""
    directory, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _backup_file(name: str, old: Optional[Manifest]) -> bool:
    """A name a backup directory holds: the manifest, template files and what an interrupted
    write of the tool leaves."""
    if name in (MANIFEST, MANIFEST + ".tmp"):
        return True
    if old is not None and any(name in (e.file, e.file + ".tmp") for e in old.entries):
        return True
    return name.startswith("page-") and (name.endswith(".tpl") or name.endswith(".tpl.tmp"))


def _place(directory: str, force: bool) -> Tuple[str, bool]:
    """The backup's directory (a link followed) and whether it holds a backup to replace."""
    from . import BackupError
    target = os.path.normpath(directory)
    if os.path.islink(target):
        target = os.path.realpath(target)
    if not os.path.exists(target):
        return target, False
    if not os.path.isdir(target):
        raise BackupError(f"{target} exists and is not a directory")
    if not os.path.exists(os.path.join(target, MANIFEST)):
        if not os.listdir(target):
            return target, False
        raise BackupError(f"{target} holds files but no backup: give a new or empty directory")
    if not force:
        raise BackupError(f"{target} holds a backup already (force=True replaces it)")
    try:
        old: Optional[Manifest] = load_manifest(target)
    except BackupError:
        old = None
    foreign = sorted(n for n in os.listdir(target)
                     if not _backup_file(n, old) or not os.path.isfile(os.path.join(target, n)))
    if foreign:
        raise BackupError(f"{target} holds files that are not part of its backup "
                          f"({', '.join(foreign)}): move them away or give another directory")
    return target, True


def backup(module: "Module", directory: str, force: bool,
           progress: Optional["ProgressFunction"]) -> List[int]:
    from . import template_length
    target, replaces = _place(directory, force)
    parent = os.path.dirname(os.path.abspath(target))
    staging = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.krt-new-", dir=parent)
    try:
        capacity = module._index_capacity()
        used = module.templates()
        manifest = Manifest()
        manifest.created = _timestamp()
        manifest.port = module.port
        manifest.baud = module.baud // 9600
        manifest.code_set = module.code_set
        manifest.template_length = template_length()
        manifest.capacity = capacity
        manifest.complete = not used
        _write_atomically(os.path.join(staging, MANIFEST), manifest.text().encode())
        done: List[int] = []
        try:
            for index, page in enumerate(used):
                data = _upload(module, page)
                if index == 0:
                    # What the module gave is what the backup holds and restores.
                    manifest.template_length = len(data)
                entry = Entry(page, len(data), zlib.crc32(data), _timestamp(), page_file(page))
                _write_atomically(os.path.join(staging, entry.file), data)
                manifest.entries.append(entry)
                manifest.complete = index + 1 == len(used)
                _write_atomically(os.path.join(staging, MANIFEST), manifest.text().encode())
                done.append(page)
                if progress is not None:
                    progress(len(done), len(used))
        except BaseException:
            if not replaces and done:
                # No backup was there: what was saved stays, marked incomplete.
                os.rename(staging, target)
                staging = ""
            raise
        if replaces:
            old = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.krt-old-", dir=parent)
            os.rmdir(old)
            os.rename(target, old)
            os.rename(staging, target)
            staging = old
        else:
            if os.path.isdir(target):
                os.rmdir(target)  # empty, as _place found it
            os.rename(staging, target)
            staging = ""
        return done
    finally:
        if staging:
            shutil.rmtree(staging, ignore_errors=True)


def _upload(module: "Module", page: int) -> bytes:
    module.load(1, page)
    return module.up_char(1)


def restore(module: "Module", directory: str, force: bool,
            progress: Optional["ProgressFunction"]) -> "Restored":
    from . import BackupError, Restored, set_template_length
    manifest = load_manifest(directory)
    # Every file is checked before anything is written.
    templates: Dict[int, bytes] = {}
    for entry in manifest.entries:
        path = os.path.join(directory, entry.file)
        if entry.size != manifest.template_length:
            raise BackupError(f"{path} holds {entry.size} bytes, but the backup's templates are "
                              f"{manifest.template_length} bytes")
        try:
            with open(path, "rb") as file:
                data = file.read(MAX_TEMPLATE_BYTES + 1)
        except OSError as error:
            raise BackupError(f"{path}: {error.strerror}") from error
        if len(data) != entry.size or zlib.crc32(data) != entry.crc:
            raise BackupError(f"{path}: its size or checksum differs from the manifest")
        templates[entry.page] = data
    capacity = module.library_size()
    beyond = [e.page for e in manifest.entries if e.page >= capacity]
    if beyond:
        raise BackupError(f"page {beyond[0]} is beyond the library of this module "
                          f"({capacity} pages)")
    used = set(module.templates())
    skipped = [e.page for e in manifest.entries if e.page in used and not force]
    writes = [e.page for e in manifest.entries if e.page not in skipped]
    set_template_length(manifest.template_length)
    done: List[int] = []
    for page in writes:
        data = templates[page]
        module.down_char(1, data)
        module.store(1, page)
        if progress is not None:
            progress(2 * len(done) + 1, 2 * len(writes))
        module.load(2, page)
        if module.up_char(2) != data:
            raise BackupError(f"page {page} reads back different from what was written")
        done.append(page)
        if progress is not None:
            progress(2 * len(done), 2 * len(writes))
    return Restored(done, skipped)

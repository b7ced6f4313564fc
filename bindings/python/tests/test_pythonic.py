# SPDX-License-Identifier: MIT
"""What Python programmers expect of the package: errors that pickle and sit in the standard
hierarchy, names that do not shadow builtins, a clear error for a misused class, the type
checker's approval, and the krt tool's operations (library size, used pages, backups, the
port search)."""
from __future__ import annotations

import errno
import os
import pickle
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Callable, List

import pytest

import krt
from conftest import Sim

TOOL = os.environ.get("KRT_TOOL")
PACKAGE = Path(krt.__file__).resolve().parent


def made(cls: type, code: int, **attributes: object) -> krt.KrtError:
    error = cls(code, function="KRTSomething")
    for name, value in attributes.items():
        setattr(error, name, value)
    return error


def port_error() -> krt.KrtError:
    error = krt.PortOpenError(-1, function="KRTOpenDeviceEx")
    error._set_os_error((errno.ENOENT, "No such file or directory"))
    error.args = ("KRTOpenDeviceEx: Send package error (-1) on /dev/x: No such file",)
    return error


ERRORS: List[Callable[[], krt.KrtError]] = [
    lambda: made(krt.KrtError, 12),
    lambda: made(krt.NoFingerError, 2),
    lambda: made(krt.NoMatchError, 8, score=33),
    lambda: made(krt.NoModuleError, -2, os_error=None),
    port_error,
    lambda: made(krt.DeadlineError, -10),
    lambda: krt.ColorBmpError(2, krt.ColorBmpError.TEXTS[2], "KRTColorBMP"),
]


def raise_in_worker(index: int) -> None:
    raise ERRORS[index]()


class TestErrors:
    @pytest.mark.parametrize("index", range(len(ERRORS)))
    def test_an_error_pickles_as_itself(self, index: int) -> None:
        error = ERRORS[index]()
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error) and str(copy) == str(error)
        assert vars(copy) == vars(error) and copy.args == error.args
        if isinstance(error, OSError):
            assert (copy.errno, copy.strerror) == (error.errno, error.strerror)

    def test_an_error_in_a_process_pool_worker_reaches_the_parent(self) -> None:
        with ProcessPoolExecutor(1) as pool:
            with pytest.raises(krt.NoMatchError) as raised:
                pool.submit(raise_in_worker, 2).result(30)
        assert raised.value.code == 8 and raised.value.score == 33

    def test_the_standard_bases(self, tmp_path: Path) -> None:
        with pytest.raises(OSError) as raised:
            krt.open(tmp_path / "no-such-port")
        assert isinstance(raised.value, krt.PortOpenError)
        assert isinstance(raised.value, krt.NoModuleError)
        assert raised.value.errno == errno.ENOENT and raised.value.code == -1
        assert issubclass(krt.DeadlineError, TimeoutError)
        assert not issubclass(krt.NoFingerError, OSError)

    def test_a_line_that_is_gone_is_an_os_error_with_the_systems_errno(
            self, sim: Sim, module: krt.Module) -> None:
        sim.control("fault vanish")
        with pytest.raises(krt.KrtError):
            module.template_count()  # the reply never comes: the line hangs up
        with pytest.raises(OSError) as raised:  # the next command cannot be sent
            module.template_count()
        assert isinstance(raised.value, krt.KrtOSError) and raised.value.code == -1
        assert raised.value.errno == errno.EIO and raised.value.os_error[0] == errno.EIO

    @pytest.mark.parametrize("old, new", [
        ("NoFinger", "NoFingerError"), ("NoMatch", "NoMatchError"),
        ("NoModule", "NoModuleError"), ("NotFound", "NotFoundError"),
        ("WrongPassword", "WrongPasswordError"), ("Cancelled", "CancelledError"),
    ])
    def test_the_earlier_names_remain(self, old: str, new: str) -> None:
        assert getattr(krt, old) is getattr(krt, new)
        assert old in krt.__all__ and new in krt.__all__


class TestNames:
    def test_a_star_import_leaves_the_builtin_open(self) -> None:
        names: dict = {}
        exec("from krt import *", names)
        assert "open" not in krt.__all__ and "open" not in names
        assert all(hasattr(krt, name) for name in krt.__all__)

    @pytest.mark.parametrize("argument", ["/dev/ttyUSB0", b"/dev/ttyUSB0", Path("/dev/x"),
                                          True, None])
    def test_module_of_a_port_name_is_a_type_error(self, argument: object) -> None:
        with pytest.raises(TypeError, match=r"krt\.open"):
            krt.Module(argument)  # type: ignore[arg-type]

    def test_mypy_strict_passes_on_the_package(self) -> None:
        mypy = shutil.which("mypy")
        if mypy is None:
            pytest.skip("mypy is not installed")
        result = subprocess.run([mypy, "--strict", "--no-incremental", "--cache-dir",
                                 os.devnull, str(PACKAGE)], capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr


def enrol(module: krt.Module, page: int) -> None:
    for buffer in (1, 2):
        module.get_image()
        module.gen_char(buffer)
    module.reg_model()
    module.store(1, page)


def run_tool(*arguments: str) -> subprocess.CompletedProcess[str]:
    if not TOOL:
        pytest.skip("KRT_TOOL (the krt program) is not set")
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=60)


class TestLibrary:
    @pytest.mark.parametrize("pages", ["1000", "300", "1"])
    def test_library_size_and_used_pages(self, make_sim: Callable[..., Sim], pages: str) -> None:
        sim = make_sim("--pages", pages)
        with krt.open(sim.link, baud=115200) as module:
            assert module.library_size() == int(pages)
            used = [0] if pages == "1" else [int(pages) - 1, 0, 5]
            for page in used:
                enrol(module, page)
            assert module.templates() == sorted(used)

    def test_a_backup_of_the_binding_restores_with_the_tool_and_back(
            self, make_sim: Callable[..., Sim], tmp_path: Path) -> None:
        source, target = make_sim(), make_sim()
        with krt.open(source.link, baud=115200) as module:
            for page in (3, 7, 260):
                enrol(module, page)
            steps: List[tuple] = []
            saved = module.backup(tmp_path / "binding", progress=lambda *a: steps.append(a))
            assert saved == [3, 7, 260] and steps[-1] == (3, 3)
            originals = {page: (module.load(1, page), module.up_char(1))[1] for page in saved}
        manifest = (tmp_path / "binding" / "manifest.txt").read_text().splitlines()
        assert manifest[0] == "krt-backup 1" and manifest[-1] == "complete 3"
        assert f"port {source.link}" in manifest and "baud 12" in manifest
        restored = run_tool("restore", str(tmp_path / "binding"), "--port", target.link)
        assert restored.returncode == 0, restored.stderr
        assert target.control("pages") == "3,7,260"

        # The tool's backup of that module restores with the binding on a third.
        made_by_tool = run_tool("backup", str(tmp_path / "tool"), "--port", target.link)
        assert made_by_tool.returncode == 0, made_by_tool.stderr
        third = make_sim()
        with krt.open(third.link, baud=115200) as module:
            enrol(module, 7)  # occupied: skipped unless forced
            result = module.restore(tmp_path / "tool")
            assert result == krt.Restored([3, 260], [7])
            result = module.restore(tmp_path / "tool", force=True)
            assert result.pages == [3, 7, 260] and result.skipped == []
            for page, template in originals.items():
                module.load(1, page)
                assert module.up_char(1) == template

    def test_a_backup_goes_only_where_nothing_else_is(self, module: krt.Module,
                                                      tmp_path: Path) -> None:
        tmp_path = tmp_path / "backups"
        tmp_path.mkdir()
        enrol(module, 1)
        module.backup(tmp_path / "b")
        with pytest.raises(krt.BackupError, match="force"):
            module.backup(tmp_path / "b")
        assert module.backup(tmp_path / "b", force=True) == [1]
        (tmp_path / "b" / "notes.txt").write_text("mine")
        with pytest.raises(krt.BackupError, match="notes.txt"):
            module.backup(tmp_path / "b", force=True)
        (tmp_path / "other").mkdir()
        (tmp_path / "other" / "x").write_text("")
        with pytest.raises(krt.BackupError, match="no backup"):
            module.backup(tmp_path / "other")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["b", "other"]  # no staging left

    def test_an_interrupted_backup_keeps_what_it_saved(self, module: krt.Module,
                                                       tmp_path: Path) -> None:
        for page in (1, 2):
            enrol(module, page)

        def stop(done: int, total: int) -> None:
            raise KeyboardInterrupt  # as Ctrl-C after the first page

        with pytest.raises(KeyboardInterrupt):
            module.backup(tmp_path / "new", progress=stop)
        manifest = (tmp_path / "new" / "manifest.txt").read_text()
        assert "page 1 " in manifest and "page 2 " not in manifest and "complete" not in manifest
        # An earlier backup stays as it was.
        with pytest.raises(KeyboardInterrupt):
            module.backup(tmp_path / "new", force=True, progress=stop)
        assert (tmp_path / "new" / "manifest.txt").read_text() == manifest
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []

    @pytest.mark.parametrize("spoil, message", [
        (lambda d: (d / "page-00001.tpl").write_bytes(b"\0" * 512), "checksum"),
        (lambda d: (d / "page-00001.tpl").unlink(), "page-00001.tpl"),
        (lambda d: (d / "manifest.txt").write_text("krt-backup 1\npage 1 512 00000000 x "
                                                   "../etc/passwd\n"), "outside"),
        (lambda d: (d / "manifest.txt").write_text("not a manifest\n"), "not a krt backup"),
    ])
    def test_a_spoilt_backup_writes_nothing(self, make_sim: Callable[..., Sim], tmp_path: Path,
                                            spoil: Callable[[Path], None], message: str) -> None:
        with krt.open(make_sim().link, baud=115200) as module:
            enrol(module, 1)
            module.backup(tmp_path / "b")
            module.empty()
            spoil(tmp_path / "b")
            with pytest.raises(krt.BackupError, match=message):
                module.restore(tmp_path / "b")
            assert module.templates() == []


class TestFingerOperations:
    def test_enrol_identify_and_verify_as_the_tool_does(self, sim: Sim,
                                                        module: krt.Module) -> None:
        prompts: List[str] = []

        def at_the_sensor(what: str) -> None:
            prompts.append(what)
            sim.control("finger 0" if what == "lift" else "finger 1")

        module.enrol(4, timeout=5, prompt=at_the_sensor)
        assert prompts == ["place", "lift", "again"] and module.templates() == [4]
        found = module.identify(timeout=5)
        assert found is not None and found[0] == 4
        assert module.verify(4, timeout=5)[0] is True
        sim.control("finger 2")
        assert module.identify(timeout=5) is None
        matched, score = module.verify(4, timeout=5)
        assert matched is False and score >= 0

    def test_enrol_gives_up_when_the_finger_stays(self, module: krt.Module) -> None:
        with pytest.raises(krt.NoFingerError, match="stayed"):
            module.enrol(4, timeout=0.3)


class TestPorts:
    def test_krt_port_is_the_port_when_none_is_given(self, sim: Sim,
                                                     monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setenv("KRT_PORT", sim.link)
        with krt.open(baud=115200) as module:
            assert module.port == sim.link and module.template_count() == 0

    def test_find_opens_the_first_port_that_answers(self, sim: Sim, tmp_path: Path,
                                                    monkeypatch: pytest.MonkeyPatch) -> None:
        ports = [krt.PortInfo(str(tmp_path / "gone"), ""), krt.PortInfo(sim.link, "sim")]
        monkeypatch.setattr(krt, "list_ports", lambda: ports)
        monkeypatch.delenv("KRT_PORT", raising=False)
        with krt.open() as module:  # no port, no KRT_PORT: the search
            assert module.port == sim.link and module.baud == 57600

    def test_find_names_the_ports_it_tried(self, tmp_path: Path,
                                           monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setattr(krt, "list_ports", lambda: [krt.PortInfo(str(tmp_path / "a"), "")])
        with pytest.raises(krt.NoModuleError, match="a: give a port or KRT_PORT"):
            krt.find()
        monkeypatch.setattr(krt, "list_ports", lambda: [])
        with pytest.raises(krt.NoModuleError, match="no serial port found"):
            krt.find()

    def test_the_search_skips_a_silent_port_for_the_next(self, tmp_path: Path) -> None:
        # In a private mount namespace /dev is a small tree of its own with two simulators'
        # terminals: /dev/ttyUSB0 (a module at 9600 baud, silent at the rates a search tries,
        # also under /dev/serial/by-id) and /dev/ttyUSB1 (a module at 115200 baud).
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            pytest.skip("a private mount namespace needs root and unshare")
        sim = os.environ.get("KRT_SIM", "krt-sim")
        child = ("import krt; print([tuple(p) for p in krt.list_ports()]); "
                 "m = krt.find(); print(m.port, m.baud)")
        result = subprocess.run(["unshare", "-m", "sh", "-euc", PORT_SEARCH, "sh", str(tmp_path),
                                 sim, sys.executable, child], capture_output=True, text=True,
                                env=dict(os.environ, PYTHONPATH=str(PACKAGE.parent)), timeout=60)
        assert result.returncode == 0, result.stderr
        ports, found = result.stdout.splitlines()[-2:]
        assert ports == str([("/dev/ttyUSB0", "/dev/serial/by-id/usb-krt_sim-if00-port0"),
                             ("/dev/ttyUSB1", "")])
        assert found == "/dev/ttyUSB1 115200"

    def test_list_ports_gives_terminals_in_the_order_of_their_numbers(self,
                                                                      tmp_path: Path) -> None:
        for name in ("ttyUSB10", "ttyUSB2", "ttyUSBx", "ttyACM0"):
            (tmp_path / name).write_text("")
        assert krt._numbered(str(tmp_path), "ttyUSB") == [
            str(tmp_path / "ttyUSB2"), str(tmp_path / "ttyUSB10")]
        for port in krt.list_ports():
            assert os.path.exists(port.path) and isinstance(port.name, str)


# sh -euc PORT_SEARCH sh WORK SIM PYTHON CODE: PYTHON -c CODE under a /dev of its own.
PORT_SEARCH = r"""
work=$1 sim=$2 python=$3 code=$4
mkdir -p "$work/dev"
mount --rbind /dev "$work/dev"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do
  touch "/dev/$node" && mount --bind "$work/dev/$node" "/dev/$node"
done
mkdir /dev/pts && mount --bind "$work/dev/pts" /dev/pts
ln -s pts/ptmx /dev/ptmx
pids=""
trap 'for pid in $pids; do kill "$pid"; done; wait' EXIT
start() {  # start NAME ARGS...: a simulator, its terminal bound at /dev/NAME
  name=$1; shift
  "$sim" "$@" >"$work/$name.out" &
  pids="$pids $!"
  i=0
  while [ ! -s "$work/$name.out" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  touch "/dev/$name" && mount --bind "$(head -n 1 "$work/$name.out")" "/dev/$name"
}
start ttyUSB0 --baud 1
start ttyUSB1 --baud 12
mkdir -p /dev/serial/by-id
ln -s ../../ttyUSB0 /dev/serial/by-id/usb-krt_sim-if00-port0
env -u KRT_PORT "$python" -c "$code"
"""


def test_progress_counts_the_bytes_on_the_line(module: krt.Module) -> None:
    calls: List[tuple] = []
    module.on_progress(lambda done, expected: calls.append((done, expected)))
    module.get_image()
    module.up_image()
    width, height = krt.image_size()
    # The serial link carries two pixels a byte.
    assert calls and all(expected == width * height // 2 for _, expected in calls)
    assert calls[-1][0] == width * height // 2


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))

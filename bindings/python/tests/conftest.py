# SPDX-License-Identifier: MIT
"""Fixtures: the simulated module (krt-sim) on a pseudo-terminal, steered over its control
line.

The build's test runner sets KRT_LIBRARY (the library under test) and KRT_SIM (the
simulator program); KRT_HEADER names include/krt.h for the declaration check.
"""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import termios
import time
import tty
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

SIM_PROGRAM = os.environ.get("KRT_SIM", "krt-sim")
REPO = Path(__file__).resolve().parents[3]
HEADER = Path(os.environ.get("KRT_HEADER", REPO / "include" / "krt.h"))


class Sim:
    """One krt-sim process: ``link`` is the port to open, ``control()`` sends a command of
    its control line and returns the answer's value."""

    def __init__(self, directory: Path, args: List[str]) -> None:
        self.link = str(directory / "module")
        self._control_path = str(directory / "control")
        self._process: Optional[subprocess.Popen[bytes]] = subprocess.Popen(
            [SIM_PROGRAM, "--link", self.link, "--control", self._control_path, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._control: Optional[int] = None
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.link) and os.path.exists(self._control_path)):
            if self._process.poll() is not None or time.monotonic() > deadline:
                error = self._process.stderr.read().decode() if self._process.stderr else ""
                raise RuntimeError(f"krt-sim did not start: {error}")
            time.sleep(0.02)

    def control(self, command: str) -> str:
        if self._control is None:
            self._control = os.open(self._control_path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self._control, termios.TCSANOW)
            attributes = termios.tcgetattr(self._control)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(self._control, termios.TCSANOW, attributes)
        os.write(self._control, command.encode() + b"\n")
        answer = b""
        deadline = time.monotonic() + 5
        while not answer.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"no answer from the simulator to {command!r}")
            answer += os.read(self._control, 256)
        line = answer.decode().strip()
        if not line.startswith("ok"):
            raise RuntimeError(f"simulator: {command!r}: {line}")
        return line[2:].strip()

    def stop(self) -> None:
        if self._control is not None:
            os.close(self._control)
            self._control = None
        if self._process is not None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            if self._process.stderr:
                self._process.stderr.close()
            self._process = None


@pytest.fixture
def make_sim(tmp_path: Path) -> Iterator[Callable[..., Sim]]:
    """Starts simulators with the given krt-sim options; all are stopped afterwards."""
    started: List[Sim] = []

    def start(*args: str) -> Sim:
        directory = tmp_path / f"sim{len(started)}"
        directory.mkdir()
        sim = Sim(directory, list(args))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(make_sim: Callable[..., Sim]) -> Sim:
    return make_sim()


@pytest.fixture
def module(sim: Sim) -> Iterator["object"]:
    import krt
    # The fastest line: images move at the line's rate.
    with krt.open(sim.link, baud=115200) as opened:
        yield opened

# SPDX-License-Identifier: MIT
"""Ctrl-C and timeouts against a module that holds its reply (the simulator's fault late:MS):
each ends the call within 200 ms, and the next call on the module works."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, List, Optional

import pytest

import krt
from conftest import Sim

HELD = 1500  # ms: how long the module holds the reply, well beyond every bound checked
BOUND = 0.2  # s: how late past the interrupt or the deadline a call may end

# A child process: opens the module, says "ready" and makes the call when told to; prints
# what ended it and when (monotonic seconds), then, when told to, the result of the next call.
CHILD = r"""
import signal, sys, time, krt
link, call, handler = sys.argv[1], sys.argv[2], sys.argv[3]
handled = []
class Custom(Exception):
    pass
if handler == "flag":
    signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
elif handler == "raise":
    def fail(*_):
        raise Custom()
    signal.signal(signal.SIGINT, fail)
module = krt.open(link, baud=115200)
calls = {
    "template_count": lambda: module.template_count(),
    "capture": lambda: module.capture(timeout=None),
    "up_image": lambda: module.up_image(),
    "open": lambda: (module.close(), krt.open(link)),
}
print("ready", flush=True)
sys.stdin.readline()  # the test sets up the simulator first
try:
    calls[call]()
    print("returned", time.monotonic(), handled and handled[0], flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
except Custom:
    print("Custom", time.monotonic(), flush=True)
sys.stdin.readline()  # the test clears the simulator's faults first
try:
    if module.closed:
        module = krt.open(link, baud=115200)
    # Another command than the one cut short, so that a stale reply cannot pass for its own.
    print("next", module.read_notepad(1).hex(), flush=True)
except krt.KrtError as error:
    print("next failed", error, flush=True)
module.close()
"""


class Child:
    def __init__(self, link: str, call: str, handler: str = "default") -> None:
        environment = dict(os.environ)
        environment["PYTHONPATH"] = str(Path(krt.__file__).resolve().parents[1])
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, link, call, handler], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)

    def line(self) -> str:
        assert self.process.stdout is not None
        text = self.process.stdout.readline()
        if not text:
            assert self.process.stderr is not None
            pytest.fail("the child ended: " + self.process.stderr.read())
        return text.strip()

    def go_on(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def end(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)


def wait_for_command(sim: Sim, before: str, timeout: float = 5) -> None:
    """Until the simulator has received bytes beyond ``before`` (the call is on the line)."""
    deadline = time.monotonic() + timeout
    while sim.control("raw") == before:
        assert time.monotonic() < deadline, "the call sent nothing"
        time.sleep(0.01)


@pytest.mark.parametrize("call, finger, setup", [
    ("template_count", "1", "fault late:%d" % HELD),  # a reply held by the module
    ("capture", "0", "ping"),                         # a capture waiting without end
    ("up_image", "1", "fault late:%d" % HELD),        # an upload whose start is held
    ("open", "1", "fault-all silence"),               # an open, which has no handle to cancel
])
def test_ctrl_c_ends_a_blocking_call_at_once(make_sim: Callable[..., Sim], call: str,
                                             finger: str, setup: str) -> None:
    sim = make_sim("--finger", finger)
    child = Child(sim.link, call)
    try:
        assert child.line() == "ready"
        before = sim.control("raw")
        sim.control(setup)
        child.go_on()
        wait_for_command(sim, before)
        time.sleep(0.2)  # well into the call
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        words = child.line().split()
        assert words[0] == "KeyboardInterrupt"
        assert float(words[1]) - sent < BOUND
        sim.control("clear-faults")
        sim.control("finger 1")
        child.go_on()
        assert child.line() == "next " + "00" * 32
    finally:
        child.end()


def test_a_programs_own_sigint_handler_runs_and_the_call_goes_on(
        make_sim: Callable[..., Sim]) -> None:
    sim = make_sim()
    child = Child(sim.link, "template_count", "flag")
    try:
        assert child.line() == "ready"
        sim.control("fault late:800")
        child.go_on()
        time.sleep(0.3)
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        words = child.line().split()
        # The handler ran during the call, not after it, and the call returned its result.
        assert words[0] == "returned" and float(words[2]) - sent < BOUND
        child.go_on()
        assert child.line() == "next " + "00" * 32
    finally:
        child.end()


def test_an_exception_from_a_programs_handler_ends_the_call(make_sim: Callable[..., Sim]) -> None:
    sim = make_sim()
    child = Child(sim.link, "template_count", "raise")
    try:
        assert child.line() == "ready"
        before = sim.control("raw")
        sim.control("fault late:%d" % HELD)
        child.go_on()
        wait_for_command(sim, before)
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        words = child.line().split()
        assert words[0] == "Custom" and float(words[1]) - sent < BOUND
        sim.control("clear-faults")
        child.go_on()
        assert child.line() == "next " + "00" * 32
    finally:
        child.end()


def on_thread(function: Callable[[], Any]) -> Any:
    """function() on a thread other than the main one; its result or its exception."""
    outcome: List[Any] = []

    def work() -> None:
        try:
            outcome.append(function())
        except BaseException as error:  # handed to the test
            outcome.append(error)

    thread = threading.Thread(target=work)
    thread.start()
    thread.join(30)
    assert outcome, "the call on the thread did not end"
    return outcome[0]


class TestTimeouts:
    @pytest.mark.parametrize("thread", ["main", "other"])
    def test_capture_keeps_its_timeout_against_a_held_reply(
            self, sim: Sim, module: krt.Module, thread: str) -> None:
        sim.control("fault-all late:%d" % HELD)

        def capture() -> Optional[BaseException]:
            start = time.monotonic()
            try:
                module.capture(timeout=1)
            except krt.DeadlineError as error:
                return error if 1 <= time.monotonic() - start < 1 + BOUND else None
            return None

        error = capture() if thread == "main" else on_thread(capture)
        assert isinstance(error, krt.DeadlineError), error
        assert isinstance(error, TimeoutError) and error.function == "KRTGetImage"
        sim.control("clear-faults")
        assert module.template_count() == 0

    def test_capture_without_a_finger_ends_at_its_timeout(self, sim: Sim,
                                                          module: krt.Module) -> None:
        sim.control("finger 0")
        for timeout in (0, 0.5):
            start = time.monotonic()
            with pytest.raises(krt.NoFingerError):
                module.capture(timeout=timeout)
            assert timeout <= time.monotonic() - start < timeout + BOUND

    def test_capture_with_no_timeout_waits_until_a_finger_comes(self, sim: Sim,
                                                                module: krt.Module) -> None:
        sim.control("finger 0")
        placed = threading.Timer(1.0, lambda: sim.control("finger 1"))
        placed.start()
        start = time.monotonic()
        try:
            module.capture(timeout=None)
        finally:
            placed.cancel()
        assert time.monotonic() - start >= 1.0

    @pytest.mark.parametrize("thread", ["main", "other"])
    def test_the_module_timeout_bounds_every_call(self, sim: Sim, module: krt.Module,
                                                  thread: str) -> None:
        module.timeout = 0.5
        sim.control("fault late:%d" % HELD)

        def count() -> Any:
            start = time.monotonic()
            try:
                return module.template_count()
            except krt.DeadlineError as error:
                return (error, time.monotonic() - start)

        outcome = count() if thread == "main" else on_thread(count)
        assert isinstance(outcome, tuple) and isinstance(outcome[0], krt.DeadlineError)
        assert 0.5 <= outcome[1] < 0.5 + BOUND
        sim.control("clear-faults")
        module.timeout = None
        # Another command than the one cut short: a stale reply cannot pass for its own.
        assert module.read_notepad(1) == bytes(32)

    def test_a_negative_timeout_is_refused(self, module: krt.Module) -> None:
        with pytest.raises(ValueError):
            module.capture(timeout=-1)
        with pytest.raises(ValueError):
            module.timeout = -0.1

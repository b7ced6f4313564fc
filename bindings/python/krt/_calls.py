# SPDX-License-Identifier: MIT
"""Blocking library calls that Ctrl-C and deadlines can end.

The interpreter runs signal handlers only on the main thread and only between bytecodes, so
a library call made on the main thread would hold a KeyboardInterrupt until the library
returns by itself. A call that must stay interruptible (any call on the main thread, and any
call with a deadline) runs instead on the module's worker thread while the caller waits in
short slices; an exception raised meanwhile in the caller (KeyboardInterrupt, or whatever a
program's own SIGINT handler raises) and a passed deadline cancel the call through
KRTCancel, and the caller goes on only once the library has returned. A handler that does
not raise leaves the call running, as it would without the binding.
"""
from __future__ import annotations

import queue
import threading
import time
from typing import Any, Callable, Optional, Set, Tuple

# How often a waiting caller looks at its deadline and lets the interpreter run signal
# handlers (Windows does not interrupt a wait on a lock).
_SLICE = 0.05


class _Job:
    def __init__(self, function: Callable[..., Any], args: Tuple[Any, ...]) -> None:
        self.function = function
        self.args = args
        self.done = threading.Event()
        self.result: Any = None
        self.error: Optional[BaseException] = None
        self.abandoned = False  # cancelled before the worker took it up: not run at all

    def run(self, cancelled_result: Any) -> None:
        if self.abandoned:
            self.result = cancelled_result
            self.done.set()
            return
        try:
            self.result = self.function(*self.args)
        except BaseException as error:  # handed to the caller
            self.error = error
        finally:
            self.done.set()


class Worker:
    """A daemon thread that runs a module's calls one at a time; started at the first."""

    def __init__(self) -> None:
        self._jobs: "queue.SimpleQueue[Optional[Tuple[_Job, Any]]]" = queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()

    def start(self) -> int:
        """Starts the thread unless it runs; returns its identity."""
        with self._lock:
            # Not alive: never started, or started before a fork (its thread stayed behind).
            if self._thread is None or not self._thread.is_alive():
                self._jobs = queue.SimpleQueue()
                self._thread = threading.Thread(target=self._serve, args=(self._jobs,),
                                                name="krt-call", daemon=True)
                self._thread.start()
            ident = self._thread.ident
        assert ident is not None
        return ident

    def submit(self, job: _Job, cancelled_result: Any) -> None:
        self._jobs.put((job, cancelled_result))

    def stop(self) -> None:
        with self._lock:
            if self._thread is not None:
                self._jobs.put(None)
                self._thread = None

    @staticmethod
    def _serve(jobs: "queue.SimpleQueue[Optional[Tuple[_Job, Any]]]") -> None:
        while True:
            item = jobs.get()
            if item is None:
                return
            item[0].run(item[1])


class DeadlinePassed(Exception):
    """Raised by run() when the deadline cancelled the call (the library returned -10)."""


def run(function: Callable[..., Any], args: Tuple[Any, ...], cancel: Callable[[], None],
        worker: Worker, deadline: Optional[float], callers: Set[int],
        cancelled_code: int) -> Any:
    """Calls function(*args) so that Ctrl-C and ``deadline`` (a time.monotonic() value, or
    None) end it through ``cancel``. ``callers`` gets the worker's thread while it runs the
    call (callbacks run there)."""
    if deadline is None and threading.current_thread() is not threading.main_thread():
        return function(*args)  # nothing can interrupt this thread but a cancel
    job = _Job(function, args)
    callers.add(worker.start())
    worker.submit(job, cancelled_code)
    expired = False
    try:
        while not job.done.wait(_wait_slice(deadline)):
            if deadline is not None and time.monotonic() >= deadline:
                expired = True
                break
    except BaseException as interruption:
        _finish(job, cancel)
        raise interruption
    if expired:
        _finish(job, cancel)
    if job.error is not None:
        raise job.error
    if expired and job.result == cancelled_code:
        raise DeadlinePassed()
    return job.result


def _wait_slice(deadline: Optional[float]) -> float:
    if deadline is None:
        return _SLICE
    return max(0.0, min(_SLICE, deadline - time.monotonic()))


def _finish(job: _Job, cancel: Callable[[], None]) -> None:
    """Ends the call and waits until the library has returned (a cancel ends a call within
    100 ms), so that the module never serves two calls at once. The cancel is repeated while
    the call goes on: one that lands before the library has started the call is not kept for
    it. A second Ctrl-C meanwhile is raised afterwards."""
    job.abandoned = True
    pending: Optional[BaseException] = None
    while not job.done.is_set():
        cancel()
        try:
            job.done.wait(_SLICE / 5)
        except BaseException as interruption:
            pending = pending or interruption
    if pending is not None:
        raise pending


def run_unowned(function: Callable[[], Any], cleanup: Callable[[Any], None],
                finished: threading.Event) -> Any:
    """Calls function() for a call that nothing can cancel (an open, before there is a
    handle): on the main thread it runs on a thread of its own, so that Ctrl-C returns at
    once; the call then finishes alone and ``cleanup`` gets its result (closes what it
    opened). ``finished`` is set when the call is over, cleanup included."""
    if threading.current_thread() is not threading.main_thread():
        try:
            return function()
        finally:
            finished.set()
    job = _Job(function, ())
    lock = threading.Lock()

    def work() -> None:
        try:
            job.run(None)
            with lock:
                if job.abandoned and job.error is None and job.result is not None:
                    cleanup(job.result)
        finally:
            finished.set()

    threading.Thread(target=work, name="krt-open", daemon=True).start()
    try:
        while not job.done.wait(_SLICE):
            pass
    except BaseException:
        with lock:
            job.abandoned = True
            over = job.done.is_set()
        if over and job.error is None and job.result is not None:
            cleanup(job.result)
        raise
    if job.error is not None:
        raise job.error
    return job.result

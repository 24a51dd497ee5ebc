"""Waiting for something that another thread or process makes true."""
import gc
import os
import threading
import time
from typing import Callable


def wait_until(ok: Callable[[], bool], timeout: float = 5.0, step: float = 0.005) -> bool:
    """Polls `ok()` until it is true or `timeout` seconds pass; returns
    whether it became true.  A test asserts the result, so a condition that
    never comes fails the test after `timeout` instead of hanging it."""
    deadline = time.monotonic() + timeout
    while not ok():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def thread_count(native_only: bool = False) -> int:
    """Threads of this process as the system counts them; with
    `native_only`, less the interpreter's own threading.Thread objects."""
    n = len(os.listdir("/proc/self/task"))
    return n - threading.active_count() if native_only else n


def settled_thread_count(native_only: bool = False, still: float = 0.1, timeout: float = 5.0) -> int:
    """thread_count() once garbage is collected and the count has held still
    for `still` seconds.  Objects that earlier tests dropped without close()
    stop their threads when they are reclaimed; the collection makes that
    happen now rather than in the middle of a test that counts threads, and
    the wait lets those threads, and any thread of an earlier test that is
    still ending, leave the count first."""
    gc.collect()
    count, since = thread_count(native_only), time.monotonic()
    deadline = since + timeout
    while time.monotonic() - since < still and time.monotonic() < deadline:
        time.sleep(0.005)
        now = thread_count(native_only)
        if now != count:
            count, since = now, time.monotonic()
    return count


def daemon_threads_ended(timeout: float = 5.0) -> bool:
    """Waits until no daemon thread of the interpreter's own runs any more
    (the kit's servers answer on such threads).  A script whose exit is
    checked for nanobind's leak report calls it last: the report is made only
    at an exit that leaves no daemon thread running."""
    return wait_until(lambda: not [t for t in threading.enumerate()
                                   if t.daemon and not isinstance(t, threading._DummyThread)], timeout)

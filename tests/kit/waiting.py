"""Waiting for something that another thread or process makes true."""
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

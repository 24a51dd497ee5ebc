import faulthandler
import os
import sys

import pytest

from kit import modstate

# Seconds after which a stuck test ends the whole run (beyond the per-test
# time-out of the ini options).
HARD_STOP = 300
_stderr = []


def pytest_configure(config):
    # the run's own standard error, before tests capture it
    _stderr.append(os.dup(sys.stderr.fileno()))


@pytest.fixture(autouse=True)
def _workdir(tmp_path, monkeypatch):
    """Every test runs in its own working directory, so logs/ stays there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(autouse=True)
def _module_state():
    """Catalogs and other module state a test touches are put back after it."""
    saved = modstate.snapshot()
    yield
    modstate.restore(saved)


@pytest.fixture(autouse=True)
def _hard_stop():
    """A test stuck in native code (a join or a lock with the GIL released)
    never sees the per-test time-out's SIGALRM; past that time-out and more,
    every thread's stack is dumped and the run ends rather than hang CI."""
    faulthandler.dump_traceback_later(HARD_STOP, exit=True, file=_stderr[0])
    yield
    faulthandler.cancel_dump_traceback_later()

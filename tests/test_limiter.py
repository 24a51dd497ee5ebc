import threading
import types

import pytest

from kestrel.core import limiter
from kestrel.core.limiter import Limiter


@pytest.fixture
def clock(monkeypatch):
    """A settable monotonic clock in seconds; the wall clock is made useless."""
    now = types.SimpleNamespace(t=0.0)
    fake = types.SimpleNamespace(monotonic=lambda: now.t, time=lambda: -1e9)
    monkeypatch.setattr(limiter, "time", fake)
    return now


def run(lim, clock, times):
    out = []
    for t in times:
        clock.t = t
        out.append(lim.check_count_by_minute())
    return out


def traces(capsys):
    return capsys.readouterr().out.splitlines()


def test_constructor():
    lim = Limiter(5)
    assert vars(lim) == {"_Countm_MAX": 5, "_minute_MAX": 60000, "_Countm": 0, "_start_time": None}
    assert Limiter(countm_max="x")._Countm_MAX == "x"
    with pytest.raises(TypeError):
        Limiter()


def test_maximum_zero_is_unlimited_and_silent(clock, capsys):
    lim = Limiter(0)
    assert run(lim, clock, [0.0] * 100) == [True] * 100
    assert capsys.readouterr().out == ""
    assert (lim._Countm, lim._start_time) == (0, None)


def test_refusal_at_maximum(clock, capsys):
    lim = Limiter(3)
    assert run(lim, clock, [0.0, 0.0125, 1.52325, 2.0]) == [True, True, True, False]
    assert traces(capsys) == ["ms : 0 count = 1", "ms : 12.5 count = 2", "ms : 1523.25 count = 3", "ms : 2000.0 count = 3"]
    assert (lim._Countm, lim._start_time) == (3, 0.0)


@pytest.mark.parametrize(
    "times, allowed, lines",
    [
        # a refused call inside the window neither counts nor moves it
        ([0.0, 30.0, 59.999], [True, False, False], ["ms : 0 count = 1", "ms : 30000.0 count = 1", "ms : 59999.0 count = 1"]),
        # more than 59,999 ms after the start opens a new window
        ([0.0, 59.9995, 60.0], [True, True, False], ["ms : 0 count = 1", "ms : 0 count = 1", "ms : 0.5 count = 1"]),
        ([10.0, 3600.0], [True, True], ["ms : 0 count = 1", "ms : 0 count = 1"]),
    ],
)
def test_window_of_one_minute(clock, capsys, times, allowed, lines):
    lim = Limiter(1)
    assert run(lim, clock, times) == allowed
    assert traces(capsys) == lines


def test_window_follows_monotonic_clock_not_wall_clock(clock):
    # the fake wall clock reads far in the past throughout; only the
    # monotonic clock decides, so the window reopens a minute later
    lim = Limiter(2)
    assert run(lim, clock, [100.0, 100.0, 100.0, 160.5]) == [True, True, False, True]
    assert lim._start_time == 160500.0


def test_negative_maximum_refuses_everything(clock, capsys):
    lim = Limiter(-1)
    assert run(lim, clock, [0.0, 5.0, 100.0]) == [False] * 3
    assert traces(capsys) == ["ms : 0 count = 0"] * 3


def test_text_maximum_is_not_unlimited(clock):
    lim = Limiter("0")
    with pytest.raises(TypeError):
        lim.check_count_by_minute()
    assert lim._start_time == 0.0


def test_trace_goes_through_ontracem_looked_up_each_call(clock, capsys):
    seen = []

    class Quiet(Limiter):
        def onTracem(self, message):
            seen.append(("class", message))

    lim = Quiet(1)
    assert run(lim, clock, [0.0, 1.0]) == [True, False]
    lim.onTracem = lambda message: seen.append(("object", message))
    assert run(lim, clock, [2.0]) == [False]
    assert seen == [("class", "ms : 0 count = 1"), ("class", "ms : 1000.0 count = 1"), ("object", "ms : 2000.0 count = 1")]
    assert capsys.readouterr().out == ""

    assert Limiter(1).onTracem("hello") is None
    assert capsys.readouterr().out == "hello\n"


def test_trace_error_propagates_after_counting(clock):
    lim = Limiter(2)

    def boom(message):
        raise OSError("stdout closed")

    lim.onTracem = boom
    with pytest.raises(OSError):
        lim.check_count_by_minute()
    assert lim._Countm == 1


def test_calls_from_many_threads_are_counted_one_at_a_time(capsys):
    lim = Limiter(100)
    results = []
    barrier = threading.Barrier(8)

    def worker():
        barrier.wait(timeout=10)
        results.extend(lim.check_count_by_minute() for _ in range(50))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert not any(t.is_alive() for t in threads)
    assert results.count(True) == 100 and len(results) == 400
    assert lim._Countm == 100
    assert len(traces(capsys)) == 400

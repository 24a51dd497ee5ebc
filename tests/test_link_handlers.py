"""The connection handlers that the quote and trading clients share: the
report throttle of lost links and link errors, `_callback`, and handlers
that run after close().

The link is real (a kit frame server on loopback); only the clock is set by
the test, through `time.time`, which the handlers read at each use."""
import importlib
import socket
import threading
import time

import pytest

from kestrel.kestrel import UserSettings
from kit.frameserver import FrameServer
from kit.login import CHANNELS, MODULES, TCP_CLIENTS, login_reply
from kit.waiting import wait_until

CLIENTS = {name: MODULES[name] for name in TCP_CLIENTS}
ERROR_PREFIX = {
    "homefeed": "tcpclient_on_connected -Exception ",
    "equityfeed": "tcpclient_on_message -Exception ",
    "overseasfeed": "tcpclient_on_message -Exception ",
    "homedesk": "_tcpclient_on_error -Exception ",
    "overseasdesk": "_tcpclient_on_error -Exception ",
}
INTERVAL = 5


class Log:
    """A logger stand-in that keeps what it is handed."""

    def __init__(self, directory, log_file_name):
        self.lines = []

    def log(self, text):
        self.lines.append(text)

    def close(self):
        pass


class Clock:
    """time.time() as the test sets it, counting the readings."""

    def __init__(self):
        self.value, self.reads = 0.0, 0

    def __call__(self):
        if threading.current_thread() is threading.main_thread():
            return self.value
        self.reads += 1
        return self.value


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


def bare(name, monkeypatch):
    """A new client `name` whose module logs into a Log."""
    module = importlib.import_module(CLIENTS[name][0])
    monkeypatch.setattr(module, "BackgroundLogger", Log)
    return getattr(module, CLIENTS[name][1])()


class Rig:
    """A started client connected to a frame server, whose link dials again
    only when the test says so; records reports and callbacks."""

    def __init__(self, name, server, monkeypatch):
        self.server, self.name = server, name
        self.client = c = bare(name, monkeypatch)
        self.reports, self.ups, self.downs = [], 0, 0
        c.on_error = self.reports.append
        c.on_connected = self._up
        c.on_disonnected = self._down
        c._usersettings = UserSettings(login_reply(tcp={name: server}, intervalSeconds=INTERVAL))
        c.start()
        c._tcpclient.retry_interval = c._tcpclient.retry_max = 600  # no redial of its own
        assert wait_until(lambda: self.ups == 1)
        self.link_up = True
        # a port bound but not listening refuses every dial, and stays ours
        self._refuser = socket.socket()
        self._refuser.bind(("127.0.0.1", 0))
        self.refused = self._refuser.getsockname()[1]

    def _up(self):
        self.ups += 1

    def _down(self):
        self.downs += 1

    def dial(self, port):
        link = self.client._tcpclient
        link.port = port
        link.connect()

    def step(self, event):
        """One link event with the clock at `clock`; returns once handled."""
        kind, at = event
        if kind == "on_error":  # the application assigns on_error (None: unassigns)
            self.client.on_error = self.reports.append if at else None
            return
        self.clock.value = at
        downs, ups, reads = self.downs, self.ups, self.clock.reads
        if kind == "drop":  # the server cuts the link, once it has accepted it
            assert self.server.wait_connected()  # (the client sees it up first)
            self.server.drop()
        elif kind == "down":  # another notice while the link is down: a refused dial
            self.dial(self.refused)
        elif kind == "up":
            self.dial(self.server.port)
        elif kind == "err":  # the link refuses a port that it cannot dial
            self.dial(0)
        if kind == "up":  # (a dial while up also drops the live link first)
            assert wait_until(lambda: self.ups == ups + 1)
        elif kind == "err" and not self.link_up:
            assert wait_until(lambda: self.clock.reads > reads)
        else:  # every disconnect notice reaches on_disonnected, reported or not
            assert wait_until(lambda: self.downs == downs + 1)
        self.link_up = kind == "up"


@pytest.fixture
def rig(request, clock, monkeypatch):
    name = request.param
    with FrameServer(CHANNELS[name]) as server:
        r = Rig(name, server, monkeypatch)
        r.clock = clock
        yield r
        r.client.close()
        r._refuser.close()


# (events, reports, throttle state at the end): each event is (kind, clock);
# "E" stands for a link error report, "D" for "disconnected".
THROTTLE = {
    "the first notice starts the clock; one report per outage": (
        [("drop", 100), ("down", 105), ("down", 105.5), ("down", 200)], "D", (105.5, True)),
    "a connection re-arms, timed from the last report": (
        [("drop", 100), ("down", 106), ("up", 107), ("drop", 108), ("down", 111.5), ("up", 112), ("drop", 200)],
        "DDD", (200, True)),
    "errors: reported at clock 0, silent while an outage stands, never move the clock": (
        [("err", 50), ("err", 52), ("err", 56), ("down", 57), ("err", 90), ("up", 91), ("err", 95)], "EEDED", (95, True)),
    "without on_error a passing notice still stamps and sets the status": (
        [("on_error", None), ("drop", 100), ("down", 106), ("on_error", True), ("down", 120)], "", (106, True)),
}


@pytest.mark.parametrize("rig", list(CLIENTS), indirect=True)
@pytest.mark.parametrize("events, reports, state", THROTTLE.values(), ids=list(THROTTLE))
def test_report_throttle(rig, events, reports, state):
    for event in events:
        rig.step(event)
    prefix = ERROR_PREFIX[rig.name]
    want = ["disconnected" if r == "D" else "E" for r in reports]
    got = lambda: ["E" if r.startswith(prefix) and len(r) > len(prefix) else r for r in rig.reports]
    assert wait_until(lambda: got() == want), (got(), want)
    assert (rig.client.last_disconnect_seconds, rig.client.last_disconnect_status) == state


@pytest.mark.parametrize("rig", ["homefeed", "homedesk"], indirect=True)
def test_callbacks_that_raise_are_reported_and_the_link_carries_on(rig):
    boom = ValueError("boom")

    def raises():
        rig.ups += 1
        raise boom

    rig.client.on_connected = raises
    rig.step(("drop", 100))
    rig.step(("up", 101))
    # the domestic quote client hands on the exception itself, the others its text
    assert rig.reports == ([boom] if rig.name == "homefeed" else ["boom"])
    assert rig.client.last_disconnect_status is False


@pytest.mark.parametrize("name", list(CLIENTS))
def test_handlers_after_close_stay_quiet(name, clock, monkeypatch):
    c = bare(name, monkeypatch)
    seen = []
    c.on_error = c.on_connected = c.on_disonnected = lambda *a: seen.append(a)
    c._usersettings = UserSettings(login_reply(**{"auth_" + name: False}))
    c.start()
    c.close()
    clock.value = 1000.0
    for handler in ("_tcpclient_on_connected", "_tcpclient_on_disconnected", "_tcpclient_on_error",
                    "_tcpclient_on_alive"):
        assert getattr(c, handler)("late notice") is None
    assert seen == [] and (c.last_disconnect_seconds, c.last_disconnect_status) == (0, False)


@pytest.mark.parametrize("name", ["homefeed", "overseasdesk"])
def test_failing_reports_do_not_escape_the_handler(name, clock, monkeypatch):
    c = bare(name, monkeypatch)
    c._usersettings = UserSettings(login_reply(**{"auth_" + name: False}))
    c.start()

    def on_error(text):
        raise RuntimeError("relay broke")

    c.on_error = on_error
    clock.value = 1000.0
    c._tcpclient_on_error("link error")  # reported at clock 0: on_error raises
    assert c._tcpclient_on_disconnected("down") is None
    c.on_connected = lambda: 1 / 0  # _callback reports to on_error, which raises
    assert c._tcpclient_on_connected("up") is None
    lines = c.logger.lines
    assert "tcpclient_on_error -Exception relay broke" in lines
    assert "tcpclient_on_connected -Exception relay broke" in lines
    assert c.last_disconnect_seconds == 1000.0 and c.last_disconnect_status is False
    c.close()


class ClosingLink:
    """A link whose send closes its client first, as a logout from another
    thread does while the channel login is going out."""

    connected, host, port = True, "127.0.0.1", 1

    def __init__(self, client):
        self.client, self.socket = client, self

    def sendall(self, data):
        self.client.close()
        raise OSError("not connected")

    def close(self):
        pass


@pytest.mark.parametrize("name", list(CLIENTS))
def test_a_close_during_the_channel_login_is_not_reported(name, clock, monkeypatch):
    c = bare(name, monkeypatch)
    seen = []
    c.on_error = c.on_connected = lambda *a: seen.append(a)
    c._usersettings = UserSettings(login_reply(**{"auth_" + name: False}))
    c.start()
    c._tcpclient = ClosingLink(c)
    assert c._tcpclient_on_connected("up") is None
    assert seen == [] and c._usersettings is None
    assert "tcpclient_on_connected -Exception not connected" in c.logger.lines


class Recorder:
    """A callable that records its calls; its truth value is `truth()`."""

    def __init__(self, truth):
        self.calls, self.truth = [], truth

    def __call__(self, *args):
        self.calls.append(args)

    def __bool__(self):
        return self.truth()


class EmptyRecorder(list):
    """A callable whose length is 0 while it has not been called."""

    def __call__(self, *args):
        self.append(args)

    @property
    def calls(self):
        return list(self)


def no_truth():
    raise ValueError("no truth value")


# Whether `_callback` skips a callback whose truth value is false: the
# domestic quote client and the two desks do; the stock and foreign quote
# clients skip None alone.
SKIPS_FALSE = {"homefeed": True, "equityfeed": False, "overseasfeed": False, "homedesk": True, "overseasdesk": True}
FALSE_CALLBACKS = {"__bool__ False": lambda: Recorder(lambda: False), "__len__ 0": EmptyRecorder}


@pytest.mark.parametrize("name", list(CLIENTS))
@pytest.mark.parametrize("make", FALSE_CALLBACKS.values(), ids=list(FALSE_CALLBACKS))
def test_which_callbacks_are_skipped(name, make, monkeypatch):
    c = bare(name, monkeypatch)
    c.on_error = pytest.fail
    c._callback(None, 1)
    c._callback(falsy := make(), 1, "x")
    c._callback(truthy := Recorder(lambda: True), 2)
    assert falsy.calls == ([] if SKIPS_FALSE[name] else [(1, "x")]) and truthy.calls == [(2,)]


@pytest.mark.parametrize("name", list(CLIENTS))
def test_a_truth_value_that_raises_is_reported_as_the_callback_would_be(name, monkeypatch):
    c = bare(name, monkeypatch)
    c.on_error = (reports := []).append
    c._callback(cb := Recorder(no_truth), 1)
    if not SKIPS_FALSE[name]:  # never asked
        assert cb.calls == [(1,)] and reports == []
        return
    # the domestic quote client hands on the exception itself, the desks its text
    assert cb.calls == [] and [str(r) for r in reports] == ["no truth value"]
    assert isinstance(reports[0], ValueError) == (name == "homefeed")


class TickingClock:
    """time.time() that moves on at every reading, as a real clock does."""

    def __init__(self):
        self.value = 1000.0

    def __call__(self):
        self.value += 0.001
        return self.value


@pytest.mark.parametrize("name", list(CLIENTS))
def test_a_throttle_of_zero_seconds_still_starts_the_clock_first(name, monkeypatch):
    monkeypatch.setattr(time, "time", TickingClock())
    c = bare(name, monkeypatch)
    c.logger, reports = Log(None, None), []
    c.on_error = reports.append
    c._usersettings = UserSettings(login_reply(api_intervalseconds=0))
    c._tcpclient_on_disconnected("down")  # stamps the clock; nothing has passed yet
    assert reports == [] and c.last_disconnect_status is False
    c._tcpclient_on_disconnected("still down")
    assert reports == ["disconnected"]

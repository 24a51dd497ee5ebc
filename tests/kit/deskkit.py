"""What the trading-client tests share: the fake peers as fixtures, a desk
built from a login reply and pointed at them, its log, and the faults a
test puts on a desk.

    from kit.deskkit import DeskKit, api, pfx, server  # fixtures by name
    kit = DeskKit(HomeDesk, "homedesk")
    d = kit.started(server, api)
"""
import os
import re
import sys
import types

import pytest

from kestrel.kestrel import UserSettings
from kit import certs
from kit.frameserver import wait_until
from kit.login import SIGNID, login_reply
from kit.tradepeer import TradingServer
from kit.webapi import FakeWebAPI

CA_PASSWORD = "ca-s3cret"


@pytest.fixture
def server():
    with TradingServer() as s:
        yield s


@pytest.fixture
def api():
    with FakeWebAPI() as a:
        yield a


@pytest.fixture
def pfx(tmp_path):
    return str(certs.make_pfx(tmp_path, userid=SIGNID, password=CA_PASSWORD))


class DeskKit:
    """Desks of class `cls`, whose server key and log name are `name`."""

    def __init__(self, cls, name):
        self.cls, self.name = cls, name

    def make(self, server=None, api=None, **reply):
        """A desk with settings from a login reply, pointing at `server` and
        `api`, recording what reaches its callbacks (not started)."""
        d = self.cls()
        d.errors, d.replies, d.matches, d.events = [], [], [], []
        d.on_error = d.errors.append
        d.on_reply = lambda r: (d.replies.append(r), d.events.append(("reply", r)))
        d.on_match = lambda m: (d.matches.append(m), d.events.append(("match", m)))
        tcp = {self.name: server} if server is not None else {}
        settings = UserSettings(login_reply(tcp=tcp, **reply))
        settings.url = (api.url if api is not None else "http://127.0.0.1:1") + "/QMFX_webapi"
        settings.ca_path, settings.ca_password = "missing.pfx", CA_PASSWORD
        d._usersettings = settings
        return d

    def started(self, server, api=None, subscriptions=2, **reply):
        """A desk started and logged in, its report subscriptions made."""
        d = self.make(server, api, **reply)
        d.start()
        assert server.wait_subscriptions(subscriptions)
        assert wait_until(lambda: d._tcpclient.connected)
        return d

    def log_lines(self, desk):
        """The client's log lines without their time stamps (closes the client)."""
        desk.close()
        with open(os.path.join("logs", self.name + ".txt"), encoding="utf-8") as f:
            return [re.sub(r"^\S+ \S+ ", "", line.rstrip("\n")) for line in f]


def known_order(desk, server, order, acknowledge, orderno):
    """Places `order`, which the server acknowledges with `acknowledge`
    under `orderno`; returns the codec's record of it."""
    server.on_order = acknowledge
    r = desk.order(order)
    assert r.issend, r
    assert wait_until(lambda: orderno in desk._replylogic._ordernoData)
    server.on_order = None
    return desk._replylogic._ordernoData[orderno]


def _raise(exc):
    def f(*a, **k):
        raise exc
    return f


def spend_limit(d):
    """The desk's order limit, spent: a limiter of one, used once."""
    d._limmiter = sys.modules[type(d).__module__].Limiter(1)
    d._limmiter.check_count_by_minute()


def unplug(d):
    d._tcpclient.close()


def send_fails(d):
    """The link stays up but every send raises, as when the peer is gone."""
    real = d._tcpclient
    d._tcpclient = types.SimpleNamespace(connected=True, close=real.close,
                                         socket=types.SimpleNamespace(sendall=_raise(ConnectionError("peer gone"))))

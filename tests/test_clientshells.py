"""Start and close of the seven service clients, as the session drives them."""
import importlib
import os
import subprocess
import sys

import pytest

from kestrel.kestrel import UserSettings
from kit.login import login_reply
from kit.webapi import FakeWebAPI, refused_url
from kit.frameserver import FrameServer
from kit.login import CHANNELS, MODULES, TCP_CLIENTS, LEDGERS as KIT_LEDGERS
from kit.waiting import wait_until

FEEDS_AND_DESKS = {name: MODULES[name] for name in TCP_CLIENTS}
LEDGERS = {name: MODULES[name] for name in KIT_LEDGERS}


class Recorder:
    """A logger stand-in that writes into a shared list of events."""

    def __init__(self, events, directory, log_file_name):
        self.events, self.file = events, log_file_name
        events.append(("open", directory, log_file_name))

    def log(self, text):
        self.events.append(("log", text))

    def close(self):
        self.events.append(("close", self.file))


@pytest.fixture
def events(monkeypatch):
    """Every client module's logger replaced by a Recorder; the shared event list."""
    got = []
    for module, _ in (*FEEDS_AND_DESKS.values(), *LEDGERS.values()):
        monkeypatch.setattr(importlib.import_module(module), "BackgroundLogger",
                            lambda d, log_file_name: Recorder(got, d, log_file_name))
    return got


def make(table, name, **reply):
    module, cls = table[name]
    client = getattr(importlib.import_module(module), cls)()
    client.errors = []
    client.on_error = client.errors.append
    client._usersettings = settings = UserSettings(login_reply(**reply))
    settings.url = "http://127.0.0.1:1/QMFX_webapi"
    return client


@pytest.fixture
def server(name):
    with FrameServer(CHANNELS[name]) as s:
        yield s


@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_new_client_holds_nothing(name):
    module, cls = FEEDS_AND_DESKS[name]
    c = getattr(importlib.import_module(module), cls)()
    assert (c._usersettings, c._tcpclient, c.logger, c._enabled, c.on_error) == (None, None, None, False, None)
    c.close()
    assert c._enabled is False


# The stock and foreign quote clients keep the flag's truth value.
TRUTH_KEEPERS = {"equityfeed", "overseasfeed"}
FLAGS = [False, None, 0, "", True, 1, "1", "Y"]


def kept_flag(name, flag):
    """What start() keeps in `_enabled`: the settings' flag itself (None
    denies, as False), or, for the truth keepers, True or False."""
    if name in TRUTH_KEEPERS:
        return bool(flag)
    return False if flag is None else flag


def permits(name, flag):
    """Whether `flag` lets start() go on: a true one for the truth keepers;
    for the others any but None and what equals False (0 does)."""
    return bool(flag) if name in TRUTH_KEEPERS else flag is not None and flag != False  # noqa: E712


def flag_cases(table, permitted):
    return [pytest.param(n, f, id=f"{n}-{f!r}") for n in table for f in FLAGS if permits(n, f) == permitted]


@pytest.mark.parametrize("name, flag", flag_cases(FEEDS_AND_DESKS, False))
def test_not_permitted_builds_but_stays_silent(events, server, name, flag):
    c = make(FEEDS_AND_DESKS, name, tcp={name: (server.host, server.port)}, **{"auth_" + name: flag})
    c.start()
    assert events == [("open", os.getcwd() + "/logs", name + ".txt")]
    assert c._enabled is kept_flag(name, flag) and c.errors == []
    assert (c._tcpclient.host, c._tcpclient.port) == (server.host, server.port) and not c._tcpclient.connected
    if name.endswith("desk"):
        assert c._limmiter._Countm_MAX == 60 and c.webcaller.url == "http://127.0.0.1:1/QMFX_webapi"
    c.close()
    assert events[1:] == [("close", name + ".txt")] and c._usersettings is None


@pytest.mark.parametrize("name, flag", flag_cases(FEEDS_AND_DESKS, True))
def test_permitted_without_server_reports(events, name, flag):
    c = make(FEEDS_AND_DESKS, name, **{"auth_" + name: flag})
    c.start()
    assert c.errors == ["不允許連線"] and events[1:] == [("log", "不允許連線")]
    assert c._enabled is kept_flag(name, flag) and c._tcpclient.host is None
    c.on_error = None
    c.start()
    assert events[-1] == ("log", "不允許連線")
    c.close()


@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_permitted_connects_and_restart_drops_earlier_link(events, server, name):
    c = make(FEEDS_AND_DESKS, name, tcp={name: (server.host, server.port)})
    c.start()
    first = c._tcpclient
    assert events[1] == ("log", f"connecting to server {server.host} {server.port}")
    assert wait_until(lambda: first.connected and server.open_connections() == 1)
    c.start()  # again, without close(): the earlier link and log are closed first
    assert not first.connected and c._tcpclient is not first
    assert ("close", name + ".txt") in events
    assert wait_until(lambda: c._tcpclient.connected)
    second = c._tcpclient
    c.close()
    c.close()
    assert not second.connected and c._enabled is False
    c._connect()  # disabled: nothing
    assert events[-1] == ("close", name + ".txt")


@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_start_without_settings_raises_after_opening_log(events, name):
    module, cls = FEEDS_AND_DESKS[name]
    c = getattr(importlib.import_module(module), cls)()
    with pytest.raises(AttributeError):
        c.start()
    assert c.logger is not None and c._tcpclient is None and c._enabled is False


def test_feed_close_resets_subscriptions_and_slots(events):
    c = make(FEEDS_AND_DESKS, "homefeed")
    c.i020_subscribes.append("TXF")
    c.i020_temp = object()
    kept = c.i020_queue
    c.close()
    assert c.i020_subscribes == [] and c.i020_temp is None and c.i020_queue is kept


# ---------------------------------------------------------------------------
# Account clients


@pytest.fixture
def web():
    with FakeWebAPI() as api:
        api.route("/", text="")
        yield api


def ledger(name, address, **reply):
    c = make(LEDGERS, name, **{name + "_default_serverip": address}, **reply)
    c.seen = []
    c.on_connected = lambda: c.seen.append("connected")
    c.on_disconnected = lambda: c.seen.append("disconnected")
    return c


@pytest.mark.parametrize("name", LEDGERS)
def test_ledger_connection_test(events, web, name):
    c = ledger(name, web.url, **{"auth_" + name: "Y"})
    c.start()
    assert c.seen == ["connected"] and c.errors == [] and c._enabled == "Y"
    assert c.webcaller.url == web.url and c.webcaller.path == "/WS_GetJson" and c._limmiter._Countm_MAX == 30
    assert events[-1][1].startswith(f"connect server -{web.url} HttpResponse(ok=True")
    c.close()
    assert c._enabled is False and c._usersettings is not None and events[-1] == ("close", name + ".txt")


@pytest.mark.parametrize("name", LEDGERS)
@pytest.mark.parametrize("address", ["refused", ""])
def test_ledger_connection_test_fails(events, name, address):
    url = refused_url() if address == "refused" else ""
    c = ledger(name, url)
    c.start()
    assert c.errors == ["連線失敗"] and c.seen == ["disconnected"] and c._enabled is True
    assert events[-1][1].startswith(f"connect server -{url} HttpResponse(ok=False")


@pytest.mark.parametrize("name, first", [("homeledger", "report"), ("overseasledger", "log")])
def test_ledger_without_address(events, name, first):
    c = ledger(name, None)
    c.on_error = lambda text: events.append(("report", text))
    c.start()
    order = [e[0] for e in events[1:]]
    assert order == ([first, "log" if first == "report" else "report"]) and c.seen == []
    assert c.webcaller.url is None


@pytest.mark.parametrize("name", LEDGERS)
@pytest.mark.parametrize("flag", [False, None, 0])
def test_ledger_not_permitted(events, web, name, flag):
    c = ledger(name, web.url, **{"auth_" + name: flag})
    c.start()
    assert c.errors == ["不允許連線"] and c.seen == [] and events[1:] == []
    assert c._enabled is kept_flag(name, flag)
    assert web.requests == []
    c.start()  # the earlier log is closed first
    assert ("close", name + ".txt") in events


# ---------------------------------------------------------------------------
# Class surface and the link each client builds

ANY = "Optional[Callable[[Any, Any], None]]"
CLASS_CALLBACKS = {  # annotated callbacks after the three connection ones; which exist at class level
    "homefeed": (["on_tick_data_trade", "on_tick_data_high_low", "on_index_data", "on_tick_data_bid_offer",
                  "on_tick_data_before_trade", "on_tick_data_before_bid_offer", "on_tick_data_open"], "all"),
    "equityfeed": (["on_base_data", "on_tick_data", "on_tick_data_open_close", "on_index_data",
                    "on_otc_base_data", "on_otc_tick_data", "on_otc_tick_data_open_close",
                    "on_otc_index_data"], "data"),
    "overseasfeed": (["on_tick_data_trade", "on_tick_data_bid", "on_tick_data_offer", "on_tick_data_implied",
                      "on_tick_data_high_low", "on_tick_data_open_close", "on_tick_data_settle"], "none"),
    "homedesk": (["on_reply", "on_match"], "none"),
    "overseasdesk": (["on_reply", "on_match"], "none"),
}


@pytest.mark.parametrize("name", CLASS_CALLBACKS)
def test_callbacks_annotated_and_unset(name):
    module, cls_name = FEEDS_AND_DESKS[name]
    cls = getattr(importlib.import_module(module), cls_name)
    data, at_class = CLASS_CALLBACKS[name]
    names = ["on_error", "on_connected", "on_disonnected", *data]
    assert list(cls.__annotations__) == names
    assert [cls.__annotations__[n] for n in names[:3]] == [ANY] * 3 and cls.__annotations__[names[3]] != ANY
    expected = {"all": names, "data": data, "none": []}[at_class]
    assert [n for n in names if n in vars(cls)] == expected
    c = cls()
    assert all(getattr(c, n) is None for n in names)


@pytest.mark.parametrize("name", LEDGERS)
def test_ledger_callbacks_annotated(name):
    module, cls_name = LEDGERS[name]
    cls = getattr(importlib.import_module(module), cls_name)
    assert cls.__annotations__ == dict.fromkeys(["on_error", "on_connected", "on_disconnected"], ANY)


SERVERS = ["get_current_server", "get_server_list", "set_sever_by_name"]
HANDLERS = ["_tcpclient_on_message", "_tcpclient_on_connected", "_tcpclient_on_disconnected",
            "_tcpclient_on_alive", "_tcpclient_on_error", "_callback"]
METHODS = {  # every client's methods, in the order its class defines them
    "homefeed": ["__init__", "start", "_connect", *SERVERS, "get_subscribe_trade_bid_offer",
                 "get_subscribe_highlow", "get_subscribe_index_data", "get_subscribe_open",
                 "query_tick_data_trade", "query_tick_data_high_low", "query_tick_data_before_trade",
                 "query_tick_data_open", "query_index_data", "query_tick_data_bid_offer",
                 "query_tick_data_before_bid_offer", "subscribe_trade_bid_offer", "unsubscribe_trade_bid_offer",
                 "subscribe_high_low", "unsubscribe_high_low", "subscribe_open", "unsubscribe_open",
                 "subscribe_index_data", "unsubscribe_index_data", *HANDLERS, "close"],
    "equityfeed": ["__init__", "start", "_connect", *SERVERS, "get_subscribe", "query_base_data", "query_tick_data",
                   "query_tick_open_close", "query_otc_base_data", "query_otc_tick_data",
                   "query_otc_tick_open_close", "query_index_data", "query_otc_index_data", "sub_stock",
                   "unsub_stock", "sub_otc", "unsub_otc", "sub_index", "unsub_index", "sub_otc_index",
                   "unsub_otc_index", *HANDLERS, "close"],
    "overseasfeed": ["__init__", "start", "_connect", *SERVERS, "get_subscribe", "query_tick_data_trade",
                     "query_tick_data_bid", "query_tick_data_offer", "query_tick_data_implied",
                     "query_tick_data_open_close", "query_tick_data_high_low", "query_tick_data_settle",
                     "subscribe", "unsubscribe", *HANDLERS, "close"],
    "homedesk": ["__init__", "start", "_connect", *SERVERS, *HANDLERS, "order", "replace_order", "query_reply",
                 "query_match", "close"],
    "overseasdesk": ["__init__", "start", "close", *reversed(SERVERS), "order", "replace_order", "query_reply",
                     "query_match", "_connect", "_callback", *HANDLERS[1:5], "_tcpclient_on_message"],
    "homeledger": ["__init__", "start", *SERVERS, "get_margin", "get_position", "get_unliquidation", "close"],
    "overseasledger": ["__init__", "start", *SERVERS, "get_margin", "get_position", "get_unliquidation", "close"],
}


@pytest.mark.parametrize("name", METHODS)
def test_methods_in_class_order(name):
    module, cls_name = MODULES[name]
    cls = getattr(importlib.import_module(module), cls_name)
    methods = [n for n, v in vars(cls).items() if callable(v) and (n == "__init__" or not n.startswith("__"))]
    assert methods == METHODS[name]


CALLBACK_DOC = "引發註冊事件\n        Arg:\n            callback 引發function\n            *args 參數"


@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_callback_documented(name):
    module, cls_name = FEEDS_AND_DESKS[name]
    doc = getattr(importlib.import_module(module), cls_name)._callback.__doc__
    signature, _, text = doc.partition("\n\n")
    assert signature == '_callback(self, callback, *args) -> "None"' and text == CALLBACK_DOC


STANDARD_NAMES = {  # standard modules and typing names that a module reaches through its imports
    "kestrel.quote.homefeed": ["os", "queue", "time", "struct", "Tuple"],
    "kestrel.quote.overseasfeed": ["os", "queue", "time", "struct", "Tuple"],
    "kestrel.trade.homedesk": ["os", "time", "struct", "json"],
    "kestrel.account.homeledger": ["Any", "Callable", "Optional"],
    "kestrel.account.overseasledger": ["Any", "Callable", "Optional"],
    "kestrel.kestrel": ["json", "os"],
}


@pytest.mark.parametrize("module", STANDARD_NAMES)
def test_standard_names_in_module_namespace(module):
    namespace = vars(importlib.import_module(module))
    missing = [n for n in STANDARD_NAMES[module] if n not in namespace]
    assert missing == []
    for n in STANDARD_NAMES[module]:
        home = importlib.import_module("typing") if n[0].isupper() else importlib.import_module(n)
        assert namespace[n] is (getattr(home, n) if n[0].isupper() else home)


LINKS = {  # the spec class giving the keep-alive frame, its argument, and the accepted heads
    "homefeed": ("QuoteSpec", ("API",), {b"#", b"$"}),
    "overseasfeed": ("QuoteSpec", ("API",), {b"R", b"S"}),
    "equityfeed": ("EquityFeedSpec", ("API",), {b"\xa8", b"\xa7"}),
    "homedesk": ("ServiceSpec", (), {b"\x02", b"0"}),
    "overseasdesk": ("ServiceSpec", (), {b"\x02", b"0"}),
}


@pytest.mark.parametrize("name", LINKS)
def test_link_built_with_keepalive_and_heads(events, monkeypatch, name):
    mod = importlib.import_module(FEEDS_AND_DESKS[name][0])
    spec, args, heads = LINKS[name]
    built, asked = [], []

    class Spec:  # the channel class, its keep-alive frame recorded
        def __getattr__(self, attr):
            return getattr(real, attr)

        def alive(self, *a):
            asked.append(a)
            return b"ALIVE"

    real = getattr(mod, spec)
    monkeypatch.setattr(mod, spec, Spec())
    monkeypatch.setattr(mod, "TCPClient", lambda *a, **k: built.append((a, list(k))) or None)
    c = make(FEEDS_AND_DESKS, name, **{"auth_" + name: False})
    c.start()
    (_, _, alive, got_heads), keywords = built[0]
    assert asked == [args] and alive == b"ALIVE" and got_heads == heads
    assert keywords == ["on_connected", "on_disonnected", "on_alive", "on_message", "on_error"]


@pytest.mark.parametrize("name", LINKS)
def test_log_opens_before_the_keepalive_frame(events, monkeypatch, name):
    mod = importlib.import_module(FEEDS_AND_DESKS[name][0])

    class Broken:
        def __getattr__(self, attr):
            raise RuntimeError("no channel")

    monkeypatch.setattr(mod, LINKS[name][0], Broken())
    c = make(FEEDS_AND_DESKS, name)
    with pytest.raises(RuntimeError):
        c.start()
    assert events == [("open", os.getcwd() + "/logs", name + ".txt")] and c._tcpclient is None


# An empty host, and one without a UTF-8 form (a lone surrogate, as
# os.fsdecode or a JSON "\ud800" escape gives), are addresses the link
# cannot dial; the log shows the latter escaped, as the logger writes it.
@pytest.mark.parametrize("host, shown", [("", ""), ("x\ud800", "x\\ud800")])
@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_an_empty_host_is_an_address(events, name, host, shown):
    c = make(FEEDS_AND_DESKS, name, tcp={name: (host, 7001)})
    c.start()
    assert events[1] == ("log", f"connecting to server {shown} 7001") and c.errors == [] and c._enabled is True
    # the link refuses to dial it and says so; the notice reaches the client's log
    assert wait_until(lambda: len(events) > 2)
    c.close()
    assert not c._tcpclient.connected


@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_a_connect_notice_of_none_is_logged_and_still_logs_in(server, name):
    c = make(FEEDS_AND_DESKS, name, tcp={name: (server.host, server.port)})
    c.start()
    login = server.wait_frames(1)[0].head  # the channel login comes first
    c._tcpclient_on_connected(None)
    assert wait_until(lambda: sum(f.head == login for f in server.received) == 2)
    c.close()
    assert c.errors == []
    with open(os.path.join("logs", name + ".txt"), encoding="utf-8") as f:
        assert any(line.endswith(" None\n") for line in f)


@pytest.mark.parametrize("name", [*FEEDS_AND_DESKS, *LEDGERS])
def test_a_server_name_without_utf8_form_is_not_listed(events, name):
    c = make({**FEEDS_AND_DESKS, **LEDGERS}, name)
    c.start()
    c.errors.clear()
    unlisted = c.set_sever_by_name("nowhere"), list(c.errors)
    c.errors.clear()
    assert (c.set_sever_by_name("x\ud800"), c.errors) == unlisted
    c.close()


@pytest.mark.parametrize("name", FEEDS_AND_DESKS)
def test_close_shuts_the_link_then_the_log_every_time(events, monkeypatch, name):
    class Link:
        def __init__(self, host, port, *rest, **callbacks):
            self.host, self.port = host, port

        def close(self):
            events.append(("link closed",))

    monkeypatch.setattr(importlib.import_module(FEEDS_AND_DESKS[name][0]), "TCPClient", Link)
    c = make(FEEDS_AND_DESKS, name)
    settings = c._usersettings
    c.close()  # never started: nothing to close
    assert events == [] and c._usersettings is None
    c._usersettings = settings
    c.start()
    del events[:]
    c.close()
    c.close()
    assert events == [("link closed",), ("close", name + ".txt")] * 2


# ---------------------------------------------------------------------------
# Wiring: an outside name that a module needs and no import provides fails
# the import itself, not a later start().

@pytest.mark.parametrize("module, provider, name", [
    ("kestrel.quote.homefeed", "kestrel.core.tcpclient", "TCPClient"),
    ("kestrel.quote.equityfeed", "kestrel.core.tcpclient", "EquityFeedSpec"),
    ("kestrel.trade.homedesk", "kestrel.trade.homecodec", "HomeCodec"),
    ("kestrel.account.overseasledger", "kestrel.core.limiter", "Limiter"),
    ("kestrel.kestrel", "kestrel.quote.equityfeed", "EquityFeed"),
])
def test_missing_outside_name_fails_at_import(module, provider, name):
    script = (f"import importlib, {provider} as p\n"
              f"delattr(p, {name!r})\n"
              f"try:\n    importlib.import_module({module!r})\n"
              f"except ImportError as e:\n    print('ImportError', e, e.__cause__ or e.__context__)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("ImportError") and repr(name) in out.stdout, out.stdout + out.stderr

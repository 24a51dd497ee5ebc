"""The account clients HomeLedger and OverseasLedger against the fake web API
as their account server, and the account record modules."""
import dataclasses
import os
import re
import stat

import pytest

import kestrel.account.homerecs as hr
import kestrel.account.overseasrecs as fr
from kestrel.account.homeledger import HomeLedger
from kestrel.account.overseasledger import OverseasLedger
from kestrel.core.error import Error
from kestrel.core.webcaller import SystemCodeMapping
from kestrel.kestrel import Kestrel, UserSettings
from kit.login import USERID, login_reply, server, web_routes
from kit.webapi import FakeWebAPI, envelope, refused_url

CLASSES = {"homeledger": HomeLedger, "overseasledger": OverseasLedger}
ROUTE = "/WS_GetJson"
ROWS = [{"actno": "1234567", "currency": "NTD", "equity": 1000.5, "z": None},
        {"actno": "1234567", "currency": "USD", "equity": 20, "z": [1, 2]}]


class Log:
    """The clients' logger, recorded: the lines it got and how often it was closed."""

    def __init__(self, directory, log_file_name):
        self.file, self.lines, self.closed = log_file_name, [], 0

    def log(self, text):
        self.lines.append(text)

    def close(self):
        self.closed += 1


@pytest.fixture(autouse=True)
def recorded_logs(monkeypatch):
    for cls in CLASSES.values():
        monkeypatch.setattr(__import__(cls.__module__, fromlist=["_"]), "BackgroundLogger", Log)


@pytest.fixture
def api():
    with FakeWebAPI() as api:
        api.route("/", text="")  # the connection test
        yield api


def make(name, address, **reply):
    """A client of `name` with the settings of a login reply whose account
    servers are at `address`, recording its reports; not started."""
    c = CLASSES[name]()
    c.errors = []
    c.on_error = lambda error: c.errors.append(error)  # takes the keyword `error` too, as the session's relay
    c._usersettings = UserSettings(login_reply(ledger=address, **reply))
    return c


def started(name, api, **reply):
    c = make(name, api.url, **reply)
    c.start()
    assert c.errors == [] and c.logger.lines[0].startswith("connect server -")
    c.logger.lines.clear()
    return c


def requests(api):
    return api.requests_to(ROUTE)


# ---------------------------------------------------------------------------
# Queries: what the server receives, and the records made from its rows

E = ""
HOME_MARGIN = {"TAG0": "1234567", "TAG1": "F0001", "TAG2": E, "TAG3": E, "TAG4": "NTD", "TAG5": E, "TAG6": E}
HOME_POSITION = {"TAG0": "1234567", "TAG1": "F0001", "TAG2": E, "TAG3": E, "TAG4": E, "TAG5": E}
HOME_UNLIQ = {"TAG0": "1234567", "TAG1": "F0001", "TAG2": E, "TAG3": E, "TAG4": E, "TAG5": "3", "TAG6": E, "TAG7": E,
              "TAG8": E}
FOREIGN = {"TAG0": "7654321", "TAG1": "F0002", "TAG2": "G02", "TAG3": E}

# client, method, arguments, function code, body as the server receives it, begin line
QUERIES = [
    ("homeledger", "get_margin", ("1234567", "NTD"), "107", HOME_MARGIN, "get_margin actno1234567 currencyNTD begin"),
    ("homeledger", "get_position", ("1234567",), "103", HOME_POSITION, "get_position actno1234567 groupid trader begin"),
    ("homeledger", "get_position", ("1234567", "G9", "T1"), "103", HOME_POSITION,
     "get_position actno1234567 groupidG9 traderT1 begin"),
    ("homeledger", "get_unliquidation", ("1234567",), "102", HOME_UNLIQ,
     "get_unliquidation actno1234567 currency action3 sort begin"),
    ("homeledger", "get_unliquidation", ("1234567", "USD", "1", "2"), "102",
     {**HOME_UNLIQ, "TAG4": "USD", "TAG5": "1", "TAG8": "2"},
     "get_unliquidation actno1234567 currencyUSD action1 sort2 begin"),
    ("overseasledger", "get_margin", ("7654321",), "009", FOREIGN, "get_margin actno7654321 begin"),
    ("overseasledger", "get_position", ("7654321", "G9", "T1"), "002", FOREIGN,
     "get_position actno7654321 groupidG9 traderT1 begin"),
    ("overseasledger", "get_unliquidation", ("7654321",), "021", FOREIGN, "get_unliquidation actno7654321  begin"),
]
RECORDS = {
    ("homeledger", "get_margin"): (hr.DMargin, hr.DMarginResponse),
    ("homeledger", "get_position"): (hr.DPosition, hr.DPositionResponse),
    ("homeledger", "get_unliquidation"): (hr.DUnliquidation, hr.DUnliquidationResponse),
    ("overseasledger", "get_margin"): (fr.FMargin, fr.FMarginResponse),
    ("overseasledger", "get_position"): (fr.FPosition, fr.FPositionResponse),
    ("overseasledger", "get_unliquidation"): (fr.FUnliquidation, fr.FUnliquidationResponse),
}


def word(method):
    return method.split("_", 1)[1]


@pytest.mark.parametrize("name, method, args, code, body, begin", QUERIES)
def test_query_sends_its_envelope_and_answers_records(api, name, method, args, code, body, begin):
    api.route(ROUTE, json=envelope("0", data=ROWS))
    c = started(name, api)
    got = getattr(c, method)(*args)

    [req] = requests(api)
    assert req.method == "POST" and req.header("Content-Type") == "application/x-www-form-urlencoded"
    root = req.envelope()["ROOT"]
    assert list(root) == ["HEAD", "BODY"] and list(root["HEAD"]) == ["TIME", "FUNCTION", "SYSTEMCODE", "RETURECODE"]
    assert re.fullmatch(r"\d{9}", root["HEAD"]["TIME"])
    assert (root["HEAD"]["FUNCTION"], root["HEAD"]["SYSTEMCODE"], root["HEAD"]["RETURECODE"]) == (code, "API", "")
    assert list(root["BODY"].items()) == list(body.items())  # keys in ascending order, values as given

    record, result = RECORDS[name, method]
    assert type(got) is result and (got.ok, got.error) == (True, "")
    if (name, method) == ("homeledger", "get_margin"):  # the first row only
        assert type(got.data) is record and vars(got.data) == ROWS[0]
    else:
        assert [type(r) for r in got.data] == [record] * 2 and [vars(r) for r in got.data] == ROWS
    assert c.errors == []
    assert c.logger.lines[:2] == [begin, f"{word(method)} -send {body}"]
    assert c.logger.lines[2].startswith(f"{word(method)} -response HttpResponse(ok=True, statuscode=200, errormessage=''")
    assert len(c.logger.lines) == 3


def test_keywords_and_argument_errors(api):
    api.route(ROUTE, json=envelope("0", data=[]))
    c = started("homeledger", api)
    assert c.get_unliquidation(actno="1234567", sort="9").ok
    assert requests(api)[-1].envelope()["ROOT"]["BODY"]["TAG8"] == "9"
    for call in (lambda: c.get_margin("1234567"), lambda: c.get_position("1", account="x"),
                 lambda: OverseasLedger().get_margin("1", "NTD")):
        with pytest.raises(TypeError):
            call()
    assert c.logger.lines[3:] == [] and c.errors == [] and len(requests(api)) == 1


@pytest.mark.parametrize("name, method, args", [q[:3] for q in QUERIES if len(q[2]) == 1 or q[0] == "homeledger"])
def test_no_rows(api, name, method, args):
    api.route(ROUTE, json=envelope("0", data=[]))
    c = started(name, api)
    got = getattr(c, method)(*args)
    if (name, method) == ("homeledger", "get_margin"):  # one record is promised: no row is a failure
        assert (got.ok, got.data, type(got.error)) == (False, None, IndexError)
        line = f"margin -Exception {got.error}"
        assert c.errors == [line] and c.logger.lines[-1] == line
    else:
        assert (got.ok, got.error, got.data) == (True, "", [])
        assert c.errors == []


# ---------------------------------------------------------------------------
# Failures: the server's return codes, the web and the reply

RETURN_CODES = [(row["SYSTEMCODE"], row["CONTENTS"]) for row in SystemCodeMapping if row["SYSTEMCODE"] != "0"]


def scripted(api, kind):
    """Scripts one failing answer; returns the text the query must answer with
    (None where only its kind is known)."""
    if kind == "body":
        api.route(ROUTE, json=envelope("2", body="帳號錯誤"))
        return "帳號錯誤"
    if kind == "unknown code":
        api.route(ROUTE, json=envelope("42"))
        return "錯誤代碼42"
    if kind == "status 500":
        api.route(ROUTE, status=500, text="oops")
        return "oops"
    if kind == "not json":
        api.route(ROUTE, raw=b"<html>")
        return None
    if kind == "no HEAD":
        api.route(ROUTE, json={"ROOT": {}})
        return "'HEAD'"
    if kind == "timeout":
        api.route(ROUTE, json=envelope("0", data=[]), delay=3)
        return "Timeout"
    code, text = kind
    api.route(ROUTE, json=envelope(code))
    return text


FAILURES = RETURN_CODES + ["body", "unknown code", "status 500", "not json", "no HEAD", "timeout"]


@pytest.mark.parametrize("name, method, args", [("homeledger", "get_position", ("1234567",)),
                                                ("overseasledger", "get_unliquidation", ("7654321",))])
@pytest.mark.parametrize("kind", FAILURES, ids=str)
def test_web_failure_answers_its_text(api, name, method, args, kind):
    text = scripted(api, kind)
    c = started(name, api)
    c.webcaller.timeout = 0.3
    got = getattr(c, method)(*args)
    assert (got.ok, got.data) == (False, None) and isinstance(got.error, str) and got.error
    if text is not None:
        assert got.error == text
    assert c.errors == [got.error]
    assert len(c.logger.lines) == 3 and c.logger.lines[2].startswith(f"{word(method)} -response HttpResponse(ok=False")


def test_web_failure_without_on_error_still_answers(api):
    api.route(ROUTE, json=envelope("1"))
    c = started("overseasledger", api)
    c.on_error = None
    assert c.get_margin("7654321") == fr.FMarginResponse(ok=False, error="查無資料", data=None)


def test_home_margin_reports_web_failure_by_keyword(api):
    api.route(ROUTE, json=envelope("991"))
    c = started("homeledger", api)
    seen = []
    c.on_error = lambda *, error: seen.append(error)
    assert c.get_margin("1234567", "NTD").error == "驗章失敗"
    assert seen == ["驗章失敗"]
    # A callback that only takes its text by position fails on that call:
    # the query ends on its exception path, which reports positionally.
    c.on_error = lambda text, /: seen.append(text)
    got = c.get_margin("1234567", "NTD")
    assert type(got.error) is TypeError and seen[-1] == f"margin -Exception {got.error}"


@pytest.mark.parametrize("name, method, args", [("homeledger", "get_margin", ("1234567", "NTD")),
                                                ("homeledger", "get_unliquidation", ("1234567",)),
                                                ("overseasledger", "get_position", ("7654321",))])
@pytest.mark.parametrize("data", [None, [[1, 2]], {"a": 1}, ["row"], 5], ids=repr)
def test_rows_of_the_wrong_shape_answer_the_exception(api, name, method, args, data):
    api.route(ROUTE, json=envelope("0", data=data))
    c = started(name, api)
    got = getattr(c, method)(*args)
    assert (got.ok, got.data) == (False, None) and isinstance(got.error, (TypeError, KeyError))
    line = f"{word(method)} -Exception {got.error}"
    assert c.errors == [line] and c.logger.lines[-1] == line and len(c.logger.lines) == 4


# ---------------------------------------------------------------------------
# Refusals: permission, the per-minute limit, accounts not held

NOT_STARTED, CLOSED, NOT_PERMITTED = "not started", "closed", "not permitted"


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("state", [NOT_STARTED, CLOSED, NOT_PERMITTED])
@pytest.mark.parametrize("reporting", [True, False])
def test_not_enabled_refuses_silently_in_the_log(api, name, state, reporting):
    c = make(name, api.url, **({"auth_" + name: False} if state == NOT_PERMITTED else {}))
    if state != NOT_STARTED:
        c.start()
    if state == CLOSED:
        c.close()
    c.errors.clear()
    lines = list(c.logger.lines) if c.logger else []
    if not reporting:
        c.on_error = None
    actno = "1234567"
    for method in ("get_margin", "get_position", "get_unliquidation"):
        got = getattr(c, method)(actno, *(("NTD",) if (name, method) == ("homeledger", "get_margin") else ()))
        assert (got.ok, got.error, got.data) == (False, Error.MSG011, None)
    assert c.errors == ([Error.MSG011] * 3 if reporting else [])
    assert (c.logger.lines if c.logger else []) == lines and requests(api) == []


@pytest.mark.parametrize("name, actno", [("homeledger", "1234567"), ("overseasledger", "7654321")])
def test_limit_and_unknown_account(api, name, actno):
    api.route(ROUTE, json=envelope("0", data=[{"a": 1}]))
    c = started(name, api, **{name + "_limit_counts": 2})
    position = c.get_position
    got = position("0000000")  # not the user's: refused after the limiter counted it
    assert (got.ok, got.error, got.data) == (False, Error.MSG005, None)
    assert c.logger.lines == ["get_position actno0000000 groupid trader begin"] and requests(api) == []
    assert position(actno).ok and len(requests(api)) == 1
    c.logger.lines.clear()
    got = position(actno)
    assert (got.ok, got.error, got.data) == (False, Error.MSG012, None)
    assert c.errors == [Error.MSG005, Error.MSG012] and len(c.logger.lines) == 1 and len(requests(api)) == 1


def test_queries_from_several_threads_keep_one_count(api, capsys):
    import threading
    api.route(ROUTE, json=envelope("0", data=[{"a": 1}]))
    c = started("overseasledger", api, overseasledger_limit_counts=20)
    results = []

    def ask():
        for _ in range(5):
            results.append(c.get_position("7654321"))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert [r.ok for r in results].count(True) == 20 and len(results) == 40
    assert {r.error for r in results if not r.ok} == {Error.MSG012} and len(requests(api)) == 20
    assert len(c.logger.lines) == 40 + 20 * 2


def test_on_error_that_raises(api):
    c = started("overseasledger", api)
    calls = []

    def once(error):
        calls.append(error)
        if len(calls) == 1:
            raise ValueError("boom")

    c.on_error = once
    got = c.get_margin("0000000")
    assert type(got.error) is ValueError and calls == [Error.MSG005, "margin -Exception boom"]
    assert c.logger.lines[-1] == "margin -Exception boom"

    def always(error):
        raise ValueError("again")

    c.on_error = always
    with pytest.raises(ValueError, match="again"):
        c.get_margin("0000000")


@pytest.mark.parametrize("actno, error", [(["not", "hashable"], TypeError), ("\ud800", None),
                                          (1234567, None)])
def test_odd_account_numbers(api, actno, error):
    c = started("homeledger", api)
    got = c.get_position(actno)
    assert got.ok is False and requests(api) == []
    if error:
        assert type(got.error) is error and c.errors == [f"position -Exception {got.error}"]
    else:
        assert got.error == Error.MSG005 and c.logger.lines == [f"get_position actno{actno} groupid trader begin"]


def test_started_without_an_address_queries_fail_in_the_web_caller():
    c = make("homeledger", None)
    c.start()
    assert c.errors == ["不允許連線"]
    got = c.get_position("1234567")
    assert got.ok is False and isinstance(got.error, str) and c.errors[-1] == got.error


# ---------------------------------------------------------------------------
# Server selection

@pytest.fixture
def spare():
    with FakeWebAPI() as other:
        other.route("/", text="")
        other.route(ROUTE, json=envelope("0", data=[{"from": "spare"}]))
        yield other


def listed(api, spare):
    return [server("main", api.url, 0), server("spare", spare.url, 0), server("down", refused_url(), 0)]


@pytest.mark.parametrize("name, unknown", [("homeledger", "查無主機"), ("overseasledger", "不允許連線")])
def test_set_sever_by_name(api, spare, name, unknown):
    c = started(name, api, **{name + "_server_list": listed(api, spare)})
    seen = []
    c.on_connected, c.on_disconnected = (lambda: seen.append("up")), (lambda: seen.append("down"))

    got = c.set_sever_by_name("spare")
    assert (got.ok, got.statuscode, got.errormessage, got.data) == (True, 200, "", None)
    assert seen == ["up"] and c.get_current_server() == spare.url
    assert [r.method for r in spare.requests] == ["HEAD", "HEAD"]
    assert c.logger.lines == ["set_severbyname spare begin", "set_severbyname OK"]
    assert c.get_position("7654321").data[0].__dict__ == {"from": "spare"}

    assert c.set_sever_by_name("nowhere") is False
    assert c.errors == [unknown] and c.get_current_server() == spare.url

    got = c.set_sever_by_name("down")  # moved even so
    assert got.ok is False and seen == ["up", "down"] and c.errors[-1] == "連線失敗"
    assert c.get_current_server().startswith("http://127.0.0.1:") and c.get_current_server() != spare.url

    c.close()
    c.errors.clear()
    assert c.set_sever_by_name("main") is None and c.errors == ["不允許連線"]
    assert c.logger.lines[-1] == "set_severbyname main begin"
    c.start()  # the next login's start: back on the settings' address
    assert c.get_current_server() == api.url


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("reporting", [True, False])
def test_getters_of_a_client_not_permitted(api, name, reporting):
    c = make(name, api.url, **{"auth_" + name: False})
    c.start()
    c.errors.clear()
    if not reporting:
        c.on_error = None
    refusal = (False, Error.MSG011)
    assert c.get_server_list() == (refusal if reporting else c._usersettings.__dict__[name + "_server_list"])
    assert c.get_current_server() == (refusal if reporting else api.url)
    assert c.errors == ([Error.MSG011] * 2 if reporting else [])


@pytest.mark.parametrize("name", CLASSES)
def test_getters_and_close(api, name):
    c = CLASSES[name]()
    c.close()  # before any start: nothing to close
    assert c._enabled is False
    c = started(name, api)
    servers = c.get_server_list()
    assert servers is getattr(c._usersettings, name + "_server_list") and servers["main"].ip == api.url
    assert c.get_current_server() == api.url
    c.close()
    c.close()
    assert c._enabled is False and c.logger.closed == 2 and c._usersettings is not None


def test_each_ledger_asks_its_own_server(api, spare):
    reply = dict(homeledger_default_serverip=api.url, overseasledger_default_serverip=spare.url)
    api.route(ROUTE, json=envelope("0", data=[{"from": "main"}]))
    home, foreign = make("homeledger", None, **reply), make("overseasledger", None, **reply)
    home.start(), foreign.start()
    assert home.get_position("1234567").data[0].__dict__ == {"from": "main"}
    assert foreign.get_position("7654321").data[0].__dict__ == {"from": "spare"}


# ---------------------------------------------------------------------------
# Through the session


def test_session_queries_and_relays(api, capsys, monkeypatch):
    import kestrel.core.logger
    for cls in CLASSES.values():  # the real log this time
        monkeypatch.setattr(__import__(cls.__module__, fromlist=["_"]), "BackgroundLogger",
                            kestrel.core.logger.BackgroundLogger)
    session = Kestrel()
    capsys.readouterr()
    session.errors = []
    session.on_error = session.errors.append
    try:
        web_routes(api, login_reply(ledger=api.url))  # quote and trading clients: no server, not started
        result = session.login(url=api.url, userid=USERID, password="pw", ca_path="c.pfx", ca_password="cpw")
        assert result.ok, result
        api.route(ROUTE, json=envelope("2", body="幣別錯誤"))
        got = session.homeledger.get_margin("1234567", "XXX")
        assert got.error == "幣別錯誤" and session.errors[-1] == "homeledger_on_error 幣別錯誤"
        api.route(ROUTE, json=envelope("0", data=ROWS))
        got = session.overseasledger.get_unliquidation("7654321")
        assert [vars(r) for r in got.data] == ROWS
    finally:
        session.logout()
    # What the server answered is in the owner-only log, not on standard output.
    assert stat.S_IMODE(os.stat("logs").st_mode) == 0o700
    with open("logs/homeledger.txt", encoding="utf-8") as f:
        assert "margin -response HttpResponse(ok=False, statuscode=200, errormessage='幣別錯誤'" in f.read()
    with open("logs/overseasledger.txt", encoding="utf-8") as f:
        assert "unliquidation -response HttpResponse(ok=True" in f.read()
    out = capsys.readouterr().out
    assert "幣別錯誤" not in out and "NTD" not in out


# ---------------------------------------------------------------------------
# Account records


@pytest.mark.parametrize("record, result", list(RECORDS.values()), ids=lambda c: c.__name__)
def test_records_keep_their_row(record, result):
    row = {"b": 1, "a": "x", "__class__": "hostile", "__dict__": 3, "close": None}
    r = record(row)
    assert vars(r) == row and list(vars(r)) == list(row) and type(r) is record
    assert r.a == "x" and r.__class__ is record  # a key is data, never the object's own machinery
    assert repr(record({"a": 1, "b": "t"})) == f"{record.__name__}(a=1, b='t')"
    assert record({"a": 1}) == record(data={"a": 1}) and record({"a": 1}) != record({"a": 2})
    for bad in ([1, 2], "row", None, {1: "x"}):
        with pytest.raises(TypeError):
            record(bad)
    with pytest.raises(TypeError):
        record()
    ok = result(ok=True, error="", data=[r])
    assert dataclasses.is_dataclass(ok) and [f.name for f in dataclasses.fields(result)] == ["ok", "error", "data"]
    assert ok == result(ok=True, error="", data=[record(dict(row))])
    assert result.__module__ == record.__module__ and result.__qualname__ == result.__name__

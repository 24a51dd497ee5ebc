import base64
import dataclasses
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

import pytest

import kestrel.kestrel as kk
from kestrel.core.error import Error
from kestrel.kestrel import Kestrel, LoginResponse, UserSettings, account, parse_version
from kestrel.product.exchange import EXCHANGES
from kestrel.product.homeinstrument import HomeInstruments
from kestrel.product.overseasinstrument import OverseasInstruments
from kit import certs
from kit.login import SIGNID, TCP_CLIENTS, USERID, frame_servers, login_reply, server, web_routes
from kit.waiting import settled_thread_count, thread_count, wait_until
from kit.webapi import FakeWebAPI

PASSWORD = "pw-s3cret"
CA_PASSWORD = "ca-s3cret"
BAD_URL = "無效的URL，必須以http://或https://開頭"
CERT_REFUSED = "登入簽驗檢查:憑證有誤!請檢查憑證! "
NO_QUOTE_OR_TRADE = dict(auth_homefeed=False, auth_overseasfeed=False, auth_homedesk=False, auth_overseasdesk=False)
CLIENTS = ("homedesk", "overseasdesk", "homefeed", "overseasfeed", "equityfeed", "homeledger", "overseasledger")

PRODUCT = {"kind_id": "TXF", "name": "臺指", "stock_id": "", "subtype": "F", "contract_size": 200,
           "strike_price_decimal_locator": 0}
FOREIGN = {"exchange": "CME", "symbol": "ES", "type": "F", "name": "E-mini", "shortname": "ES", "country": "US",
           "currency": "USD"}
HOME_SERIES = {"prod_id": "TXF", "month": "202701", "cp": "", "stikeprice": 0, "maxprice": 1, "minprice": 0,
               "premium": 0}
FOREIGN_SERIES = {"exchange": "CME", "symbol": "ES", "type": "F", "monthyear": "202703", "strikeprice": "",
                  "cp": "", "lasttradedate": "20270319"}


NO_SERVER = "_on_error 不允許連線"


def log_lines(name):
    """The lines of logs/<name> without their time stamps, and without the
    start-up notices of clients that the reply gives no default server."""
    with open(os.path.join("logs", name), encoding="utf-8") as f:
        lines = [re.sub(r"^\S+ \S+ ", "", line.rstrip("\n")) for line in f]
    return [line for line in lines if not line.endswith(NO_SERVER)]




@pytest.fixture
def servers():
    """One frame server per quote and trading client, by client name."""
    made = frame_servers()
    yield made
    for s in made.values():
        s.close()


@pytest.fixture
def api():
    with FakeWebAPI() as api:
        yield api


@pytest.fixture
def session(capsys):
    s = Kestrel()
    assert capsys.readouterr().out == "The package version is 1.0.0\n"
    s.errors = []
    s.on_error = s.errors.append
    yield s
    s.logout()


def reports(session):
    """The session's on_error lines, without the start-up notices of clients
    that the reply gives no default server."""
    return [e for e in session.errors if not e.endswith(NO_SERVER)]


def do_login(session, api, reply=None, url=None, **kw):
    if reply is not None:
        web_routes(api, reply, **kw)
    return session.login(url=url or api.url, userid=USERID, password=PASSWORD, ca_path="cert.pfx",
                         ca_password=CA_PASSWORD)


def os_fds():
    return len(os.listdir("/proc/self/fd"))


def test_sessions_dropped_without_logout_are_collected_and_their_links_closed(api, servers, capsys):
    import gc
    reply = login_reply(tcp=servers, ledger=api.url)
    web_routes(api, reply)
    before = settled_thread_count(), os_fds()
    with pytest.warns(ResourceWarning, match="unclosed TCPClient"):
        for _ in range(3):
            s = Kestrel()
            assert do_login(s, api).ok
            assert all(wait_until(lambda: srv.open_connections() == 1) for srv in servers.values())
            del s
            # A link's thread holds its client while it delivers (the channel
            # login may still be running): the collector reclaims the session
            # on a pass after that.
            assert wait_until(lambda: gc.collect() >= 0 and all(srv.open_connections() == 0
                                                                 for srv in servers.values()))
    assert wait_until(lambda: (thread_count(), os_fds()) == before)


# ---------------------------------------------------------------------------
# Login end to end


def test_login_starts_every_client_and_logout_closes_them(session, api, servers):
    threads = settled_thread_count()
    reply = login_reply(tcp=servers, ledger=api.url)
    result = do_login(session, api, reply, products=[PRODUCT], foreign=[FOREIGN], exchanges=[{"exchange": "CME"}])
    assert result == LoginResponse(ok=True, error="")
    assert session.login_status_flag is True and session.test_mode is False
    assert reports(session) == []

    sent = api.requests_to("/QMFX_webapi/login")[0].json()
    assert sent == {"LoginIP": api.url.split("//")[1], "Userid": USERID,
                    "Password": base64.b64encode(PASSWORD.encode()).decode(), "Version": "1.0.0",
                    "Platform": "Python"}
    assert list(sent) == ["LoginIP", "Userid", "Password", "Version", "Platform"]

    settings = session._usersettings
    assert settings.url == api.url + "/QMFX_webapi" and settings.ca_path == "cert.pfx"
    assert all(getattr(session, c)._usersettings is settings for c in CLIENTS)
    for c in CLIENTS:
        getattr(session, c).on_error("x")
    assert reports(session) == [c + "_on_error x" for c in CLIENTS]
    del session.errors[:]
    assert session.get_accounts() == ["1234567", "7654321"]
    assert list(session.get_domestic_products()) == ["TXF"]
    assert list(session.get_foreign_products()) == ["CME|ES"]
    assert list(session.get_exchanges()) == ["CME"]
    links = [getattr(session, c)._tcpclient for c in TCP_CLIENTS]
    assert wait_until(lambda: all(link.connected for link in links))
    assert all(wait_until(lambda: s.open_connections() == 1) for s in servers.values())
    assert [r.method for r in api.requests_to("/")] == ["HEAD", "HEAD"]

    session.logout()
    assert session.login_status_flag is False and session._usersettings is None and session.logger is None
    assert not any(link.connected for link in links)
    assert all(getattr(session, c)._enabled is False for c in CLIENTS)
    assert wait_until(lambda: thread_count() == threads)
    assert log_lines("kestrel.txt") == [f"login -url {api.url} userid {USERID} version 1.0.0", "login -OK",
                                        *(c + "_on_error x" for c in CLIENTS), "logout"]
    for c in TCP_CLIENTS:
        assert log_lines(c + ".txt")[0] == f"connecting to server 127.0.0.1 {servers[c].port}"
    assert log_lines("homeledger.txt")[0].startswith(f"connect server -{api.url} HttpResponse(ok=True")


def test_module_surface():
    from kestrel import Kestrel as K

    assert K is Kestrel
    for name in ("WebCaller", "Error", "Server", "Sign", "BackgroundLogger", "TCPClient", "HomeLedger", "HomeDesk",
                 "HomeFeed", "EquityFeed", "DTickDataTrade", "FTickDataTrade", "HomeSeries", "EXCHANGE", "List"):
        assert hasattr(kk, name), name
    assert kk.LoginResponse.__doc__ == "登入回覆物件"
    assert [f.name for f in dataclasses.fields(kk.OverseasSeriesResponse)] == ["ok", "error", "data"]
    assert kk.LoginData.__annotations__ == {"userid": "str", "password": "str"}
    assert list(Kestrel.__annotations__) == ["login_status_flag", "test_mode", "homedesk", "on_error"]
    assert Kestrel.login.__doc__.splitlines()[0] == (
        "login(self, url, userid, password, ca_path, ca_password) -> LoginResponse")


@pytest.mark.parametrize("url", ["HTTP://127.0.0.1", "ftp://127.0.0.1", "127.0.0.1", ""])
def test_url_without_scheme_refused_before_logging(session, url):
    assert session.login(url, USERID, PASSWORD, "cert.pfx", CA_PASSWORD) == LoginResponse(ok=False, error=BAD_URL)
    assert reports(session) == [] and session.logger is None and session.webcaller is None
    assert not os.path.exists("logs")


def test_url_not_a_text_fails_cleanly(session):
    result = session.login(None, USERID, PASSWORD, "cert.pfx", CA_PASSWORD)
    assert result.ok is False and "startswith" in result.error
    assert reports(session) == ["login -Exception " + result.error]


def test_web_api_base_and_login_request_taken_as_written(session, api):
    api.route("//QMFX_webapi/login", status=500, text="down")
    session.login(api.url + "/", 123, PASSWORD, "cert.pfx", CA_PASSWORD)
    assert session.webcaller.url == api.url + "//QMFX_webapi"
    sent = api.requests[-1].json()
    assert sent["LoginIP"] == api.url.split("//")[1] + "/" and sent["Userid"] == 123
    api.route("/x/QMFX_webapi/login", status=500, text="down")
    session.login(api.url + "/x//y", USERID, PASSWORD, "cert.pfx", CA_PASSWORD)
    assert api.requests[-1].json()["LoginIP"] == api.url.split("//")[1] + "/x"
    session.logout()
    assert log_lines("kestrel.txt")[0] == f"login -url {api.url}/ userid 123 version 1.0.0"


@pytest.mark.parametrize(
    "userid, password, reply, status, error",
    [
        ("", PASSWORD, {}, 200, Error.MSG001),
        (USERID, "", {}, 200, Error.MSG002),
        (USERID, PASSWORD, "伺服器忙碌", 503, "伺服器忙碌"),
        (USERID, PASSWORD, NO_QUOTE_OR_TRADE, 200, Error.MSG008),
        (USERID, PASSWORD, dict(auth_homefeed=None, auth_overseasfeed=0, auth_homedesk=None,
                                auth_overseasdesk=False), 200, Error.MSG008),
    ],
    ids=["no-userid", "no-password", "reply-not-ok", "no-permission", "null-permission"],
)
def test_refusals(session, api, userid, password, reply, status, error):
    if isinstance(reply, dict):
        web_routes(api, login_reply(**reply))
    else:
        api.route("/QMFX_webapi/login", status=status, text=reply)
    result = session.login(api.url, userid, password, "cert.pfx", CA_PASSWORD)
    assert result == LoginResponse(ok=False, error=error)
    assert reports(session) == ["login -" + error]
    session.logout()
    assert log_lines("kestrel.txt")[1:] == ["login -" + error]
    assert session.login_status_flag is False
    assert all(getattr(session, c).on_error is None for c in CLIENTS)
    assert session.homefeed.logger is None
    assert not api.requests_to("/QMFX_webapi/P09")


@pytest.mark.parametrize("flag, value", [("auth_homefeed", ""), ("auth_overseasdesk", 1), ("auth_homedesk", "N")])
def test_permission_granted_by_any_flag_other_than_false_or_null(session, api, flag, value):
    result = do_login(session, api, login_reply(**dict(NO_QUOTE_OR_TRADE, **{flag: value})))
    assert result == LoginResponse(ok=True, error="")


def test_refusal_texts_exact_whatever_the_password(session, api, pfx):
    # the password occurs in the session's own texts: they still go out whole
    web_routes(api, login_reply(**NO_QUOTE_OR_TRADE))
    assert session.login(api.url, USERID, Error.MSG008[-2:], pfx, CA_PASSWORD).error == Error.MSG008
    assert session.login(api.url, "", Error.MSG001[-4:-2], pfx, CA_PASSWORD).error == Error.MSG001
    web_routes(api, login_reply(checkmode="1"))
    api.route("/QMFX_webapi/VA", status=400, text="驗章失敗")
    assert session.login(api.url, USERID, "登入", pfx, CA_PASSWORD).error == CERT_REFUSED + "驗章失敗"
    api.route("/QMFX_webapi/VA", json={})
    assert session.login(api.url, USERID, "登入", pfx, CA_PASSWORD).ok
    assert session.login(api.url, USERID, "登入", pfx, CA_PASSWORD).error == "已經登入"
    assert reports(session) == ["login -" + e for e in (Error.MSG008, Error.MSG001, CERT_REFUSED + "驗章失敗", "已經登入")]


def test_texts_without_utf8_end_in_the_handler(session, api):
    web_routes(api, login_reply())
    result = session.login(api.url, USERID, "\ud800", "cert.pfx", CA_PASSWORD)
    assert result.ok is False and "surrogates not allowed" in result.error
    result = session.login(api.url, "\udc00", PASSWORD, "cert.pfx", CA_PASSWORD)
    assert result.ok is False and "surrogates not allowed" in result.error
    assert session.login(api.url, USERID, PASSWORD, "cert.pfx", "\udc00").ok


def test_bad_reply_ends_in_handler(session, api):
    reply = login_reply()
    del reply["test_mode"]
    web_routes(api, reply)
    result = do_login(session, api)
    assert result == LoginResponse(ok=False, error="'test_mode'")
    assert reports(session) == ["login -Exception 'test_mode'"]
    assert session._usersettings is None
    api.route("/QMFX_webapi/login", raw=b"[1, 2]")
    assert do_login(session, api).error.startswith("Argument 'data' has incorrect type")
    assert session.login(api.url, USERID, 1234, "cert.pfx", CA_PASSWORD).error == "'int' object has no attribute 'encode'"


def test_second_login_refused_before_anything_is_replaced(session, api, servers):
    do_login(session, api, login_reply(tcp=servers))
    kept = session.webcaller, session.logger, session._usersettings, session.homefeed._tcpclient
    with FakeWebAPI() as other:
        result = session.login(other.url, USERID, PASSWORD, "cert.pfx", CA_PASSWORD)
        assert other.requests == []
    assert result == LoginResponse(ok=False, error="已經登入")
    assert (session.webcaller, session.logger, session._usersettings, session.homefeed._tcpclient) == kept
    assert reports(session) == ["login -已經登入"]
    session.logout()
    assert log_lines("kestrel.txt")[-2:] == ["login -已經登入", "logout"]


def test_relogin_after_logout_builds_new_objects(session, api, servers):
    reply = login_reply(tcp=servers)
    do_login(session, api, reply, products=[PRODUCT])
    first_map, first_link = session.get_domestic_products(), session.homefeed._tcpclient
    session.logout()
    assert session.get_domestic_products() is None and session.get_accounts() is None
    assert first_map == HomeInstruments.HomeInstruments
    web_routes(api, reply, products=[dict(PRODUCT, kind_id="MXF")])
    assert do_login(session, api).ok
    assert list(first_map) == ["TXF"] and list(session.get_domestic_products()) == ["MXF"]
    assert session.homefeed._tcpclient is not first_link and not first_link.connected


def test_clients_without_permission_or_server(session, api):
    reply = login_reply(ledger=api.url, auth_equityfeed=None, auth_homeledger=None, auth_overseasdesk=False,
                        test_mode=True)
    web_routes(api, reply)
    assert session.login(api.url, USERID, PASSWORD, None, None).ok
    assert session.test_mode is True and session._usersettings.ca_password is None
    assert session.equityfeed._enabled is False and session.homeledger._enabled is False
    # permitted without a default server: each reports once, through its relay
    assert sorted(session.errors) == sorted(
        [f"{c}_on_error 不允許連線" for c in ("homedesk", "homefeed", "overseasfeed")]
        + ["homeledger_on_error 不允許連線"])
    assert not any(getattr(session, c)._tcpclient.connected for c in TCP_CLIENTS)


# ---------------------------------------------------------------------------
# Signing


@pytest.fixture
def pfx(tmp_path):
    return str(certs.make_pfx(tmp_path, userid=SIGNID, password=CA_PASSWORD))


@pytest.mark.parametrize("checkmode", ["1", "2"])
def test_signing_mode_signs_the_login_check(session, api, pfx, checkmode):
    web_routes(api, login_reply(checkmode=checkmode))
    assert session.login(api.url, USERID, PASSWORD, pfx, CA_PASSWORD).ok
    (va,) = api.requests_to("/QMFX_webapi/VA")
    body = va.json()
    assert list(body) == ["ori_data", "sign_data"]
    signed = urllib.parse.unquote(body["ori_data"])
    assert signed.startswith(SIGNID) and len(signed) == len(SIGNID) + 15 and signed[len(SIGNID):].isalpha()
    assert certs.verify_signature(urllib.parse.unquote(body["sign_data"])) == signed.encode()
    signature = urllib.parse.unquote(body["sign_data"])
    session.logout()
    text = open("logs/kestrel.txt", encoding="utf-8").read()
    assert signature not in text and body["sign_data"] not in text


@pytest.mark.parametrize("checkmode", ["0", "3", 1, None])
def test_other_modes_do_not_sign(session, api, checkmode):
    assert do_login(session, api, login_reply(checkmode=checkmode)).ok
    assert api.requests_to("/QMFX_webapi/VA") == []


def test_signing_refusals(session, api, pfx, tmp_path):
    web_routes(api, login_reply(checkmode="1"))
    result = session.login(api.url, USERID, PASSWORD, pfx, "wrong-password")
    assert result.ok is False and result.error.startswith(CERT_REFUSED + "簽章發生錯誤")
    assert reports(session) == ["login -" + result.error]
    other = str(certs.make_pfx(tmp_path, userid="B987654321", password=CA_PASSWORD))
    result = session.login(api.url, USERID, PASSWORD, other, CA_PASSWORD)
    assert result.error.startswith(CERT_REFUSED + "憑證資訊不正確" + SIGNID)
    api.route("/QMFX_webapi/VA", status=400, text="驗章失敗")
    result = session.login(api.url, USERID, PASSWORD, pfx, CA_PASSWORD)
    assert result == LoginResponse(ok=False, error=CERT_REFUSED + "驗章失敗")
    assert api.requests_to("/QMFX_webapi/P09") == []


# ---------------------------------------------------------------------------
# Versions


@pytest.mark.parametrize(
    "mine, newest, error",
    [("1.9.9", "1.10.0", "請更新使用目前版本"), ("2.0", "1.10.0", "請更新使用目前版本"), ("1.0.0", "1.0.0", ""),
     ("1.10.0", "1.9.9", "")],
)
def test_version_comparison(session, api, monkeypatch, mine, newest, error):
    monkeypatch.setattr(kk, "__version__", mine)
    assert do_login(session, api, login_reply(api_currenversion=newest)) == LoginResponse(ok=True, error=error)
    assert reports(session) == []
    session.logout()
    assert log_lines("kestrel.txt")[1:3] == ["login -OK", "login -請更新使用目前版本" if error else "logout"]


def test_unreadable_reply_version_still_logs_in(session, api):
    result = do_login(session, api, login_reply(api_currenversion="1.2.3a"))
    assert result == LoginResponse(ok=True, error="")
    assert session.login_status_flag is True and reports(session) == []
    session.logout()
    assert log_lines("kestrel.txt")[2].startswith("login -version -Exception invalid literal for int()")


@pytest.mark.parametrize("text, value", [("1.10.0", 1100), ("1.9.9", 199), ("2.0", 20), (" 1.2 ", 12), ("-1.0", -10)])
def test_parse_version(text, value):
    assert parse_version(text) == value
    assert parse_version(version_str=text) == value


def test_parse_version_rejects_non_digits():
    with pytest.raises(ValueError):
        parse_version("1.2.3a")


# ---------------------------------------------------------------------------
# Failures part-way and logout


@pytest.mark.parametrize("text, shown", [("ledger down", "ledger down"), ("\ud800", "\\ud800")])  # escaped
def test_login_failing_in_a_start_closes_what_it_started(session, api, servers, text, shown):
    web_routes(api, login_reply(tcp=servers, ledger=api.url))

    def boom():
        raise RuntimeError(text)

    session.homeledger.start = boom
    result = do_login(session, api)
    assert result == LoginResponse(ok=False, error=shown)
    assert reports(session) == ["login -Exception " + shown]
    assert session.login_status_flag is False
    for c in ("homedesk", "overseasdesk", "homefeed", "overseasfeed", "equityfeed"):
        client = getattr(session, c)
        assert client._enabled is False and not client._tcpclient.connected
    assert session.overseasledger.logger is None  # never started
    del session.homeledger.start
    assert do_login(session, api).ok


def test_logout_closes_every_client_even_when_one_fails(session, api, servers):
    do_login(session, api, login_reply(tcp=servers))
    links = [getattr(session, c)._tcpclient for c in TCP_CLIENTS]
    calls = []

    def failing(name):
        def close():
            calls.append(name)
            raise OSError(name + " stuck")
        return close

    session.homedesk.close = failing("homedesk")
    session.homeledger.close = failing("homeledger")
    with pytest.raises(OSError, match="homedesk stuck"):
        session.logout()
    assert calls == ["homedesk", "homeledger"]
    assert [link.connected for link in links] == [False, False, False, True, False]  # homedesk's close failed
    assert session.login_status_flag is False and session.logger is None and session._usersettings is None
    del session.homedesk.close, session.homeledger.close


def test_logout_closes_clients_in_order(session):
    order = []
    for name in CLIENTS:
        client = getattr(session, name)
        client.close = (lambda name, close: lambda: (order.append(name), close()))(name, client.close)
    session.logout()
    assert order == ["homedesk", "overseasdesk", "homeledger", "overseasledger", "homefeed", "overseasfeed",
                     "equityfeed"]


def test_logout_without_login(session, api):
    session.logout()
    session.logout()
    assert not os.path.exists("logs")
    api.route("/QMFX_webapi/login", status=500, text="x")
    do_login(session, api)
    session.logout()
    assert log_lines("kestrel.txt")[1:] == ["login -x"]


def run_script(script, cwd, *args):
    """Runs `script` in a fresh interpreter that finds the test kit; returns
    the finished process."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=60,
                          cwd=cwd, env=env)


def test_exit_without_logout_is_clean(tmp_path):
    """An application that ends while logged in, its links open and its
    objects held by globals and a reference cycle: the interpreter exits
    without an error and without nanobind reporting a leaked object."""
    script = (
        "from kestrel.kestrel import Kestrel\n"
        "from kestrel.quote import equityrecs, homerecs\n"
        "from kit.login import USERID, frame_servers, login_reply, web_routes\n"
        "from kit.waiting import wait_until\n"
        "from kit.webapi import FakeWebAPI\n"
        "servers = frame_servers()\n"
        "api = FakeWebAPI().__enter__()\n"
        "web_routes(api, login_reply(tcp=servers, ledger=api.url))\n"
        "session = Kestrel()\n"
        "ok = session.login(url=api.url, userid=USERID, password='pw', ca_path='c.pfx', ca_password='ca').ok\n"
        "assert ok and wait_until(lambda: all(s.open_connections() == 1 for s in servers.values()))\n"
        "held = [session, homerecs.DTickDataOpen(['X', 'T', '1', '2']), equityrecs.IndexData(['t', 'T', '1'])]\n"
        "held.append(held)\n"
        "print('up', flush=True)\n"
        "for s in servers.values():\n"
        "    s.close()\n"
        + PEERS_GONE
    )
    out = run_script(script, tmp_path)
    assert (out.returncode, out.stdout.splitlines()[-1:]) == (0, ["up"]), out.stderr
    assert "leaked" not in out.stderr, out.stderr


# The end of a script whose exit is checked for leak reports: the kit's
# peers are closed and their threads gone, so that the report is made.
PEERS_GONE = (
    "from kit.waiting import daemon_threads_ended\n"
    "api.close()\n"
    "assert daemon_threads_ended()\n"
)


# How a script's login ends: the server given in argv[1] refuses it, no
# server answers, or it succeeds.
LOGIN_OUTCOMES = {
    "refused": ("api.route('/QMFX_webapi/login', status=500, text='down')", False),
    "no server": ("api.close()", False),
    "ok": ("", True),
}


# How a script's exit is reached: with the kit's peers closed and their
# threads gone, so that nanobind's report is made; or with a thread of the
# script's own still running, which reaches the script's globals, so that
# CPython never clears them: the session held there is then no leak either.
ENDINGS = {
    "peers gone": ("", PEERS_GONE),
    "own daemon thread": (
        "import threading, time\n"
        "def heartbeat():\n"
        "    while True:\n"
        "        time.sleep(0.05)\n"
        "threading.Thread(target=heartbeat, daemon=True).start()\n", ""),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("logout", [False, True], ids=["exit", "logout then exit"])
@pytest.mark.parametrize("outcome", LOGIN_OUTCOMES)
def test_exit_after_any_login_outcome_is_clean(tmp_path, outcome, logout, ending):
    """The login is the script's last web call: whatever it gave, the
    interpreter exits cleanly and nanobind reports no leaked object."""
    setup, ok = LOGIN_OUTCOMES[outcome]
    first, last = ENDINGS[ending]
    script = (
        first
        + "from kestrel.kestrel import Kestrel\n"
        "from kit.login import USERID, login_reply, web_routes\n"
        "from kit.webapi import FakeWebAPI\n"
        "api = FakeWebAPI().__enter__()\n"
        "web_routes(api, login_reply(ledger=api.url))\n"
        f"{setup}\n"
        "session = Kestrel()\n"
        "r = session.login(url=api.url, userid=USERID, password='pw', ca_path='c.pfx', ca_password='ca')\n"
        f"assert r.ok is {ok}, r\n"
        f"{'session.logout()' if logout else ''}\n"
        + last
    )
    out = run_script(script, tmp_path)
    assert (out.returncode, out.stderr) == (0, "")


def test_a_session_left_alive_past_exit_is_still_reported(tmp_path):
    # The report stays on at an exit with no daemon thread: a reference
    # that nothing gives back is named.
    script = (
        "import ctypes\n"
        "from kestrel.kestrel import Kestrel\n"
        "session = Kestrel()\n"
        "ctypes.pythonapi.Py_IncRef(ctypes.py_object(session))\n"
    )
    out = run_script(script, tmp_path)
    assert out.returncode == 0
    assert 'leaked instance' in out.stderr and '"kestrel.kestrel.Kestrel"' in out.stderr, out.stderr


# An application (a tracer, a test tool) that wraps threading.enumerate().
ENUMERATE_WRAPPERS = {
    "lists other objects": "lambda: [object(), 'x'] + real()",
    "raises": "lambda: 1 / 0",
}


@pytest.mark.parametrize("leak", [False, True], ids=["nothing left", "a session left alive"])
@pytest.mark.parametrize("wrapper", ENUMERATE_WRAPPERS)
def test_the_exit_check_never_raises_and_then_leaves_the_report_on(tmp_path, wrapper, leak):
    script = (
        "import ctypes, threading\n"
        "from kestrel.kestrel import Kestrel\n"
        "real = threading.enumerate\n"
        f"threading.enumerate = {ENUMERATE_WRAPPERS[wrapper]}\n"
        "session = Kestrel()\n"
        + ("ctypes.pythonapi.Py_IncRef(ctypes.py_object(session))\n" if leak else "")
    )
    out = run_script(script, tmp_path)
    assert out.returncode == 0 and "Exception ignored" not in out.stderr, out.stderr
    assert ('"kestrel.kestrel.Kestrel"' in out.stderr) == leak, out.stderr


def test_a_record_modules_common_put_back_keeps_no_stand_in_alive(tmp_path):
    # The stand-in's function reaches the script's namespace, and through it
    # the session: whatever holds the stand-in past the interpreter's
    # teardown holds them too.
    script = (
        "from kestrel.kestrel import Kestrel\n"
        "from kestrel.quote import homerecs\n"
        "session = Kestrel()\n"
        "real = homerecs.Common\n"
        "class StandIn(real):\n"
        "    parse_float = staticmethod(lambda v: -1.0)\n"
        "homerecs.Common = StandIn\n"
        "assert homerecs.DTickDataOpen(['X', 'T', '1', '2']).openprice == -1.0\n"
        "homerecs.Common = real\n"
        "import gc, weakref\n"
        "gone = weakref.ref(StandIn)\n"
        "del StandIn\n"
        "gc.collect()\n"
        "assert gone() is None, 'the stand-in is still held'\n"
        "assert homerecs.DTickDataOpen(['X', 'T', '1', '2']).openprice == 1.0\n"
        "homerecs.Common = type('Again', (real,), {'parse_float': staticmethod(lambda v: -2.0)})\n"
        "assert homerecs.DTickDataOpen(['X', 'T', '1', '2']).openprice == -2.0\n"
        "homerecs.Common = real\n"
    )
    out = run_script(script, tmp_path)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr


def raising_on_error(session, exc):
    """Sets an on_error that records its text, then raises `exc`; returns the record."""
    calls = []

    def on_error(text):
        calls.append(text)
        raise exc

    session.on_error = on_error
    return calls


def test_on_error_raising_during_refusal(session, api):
    calls = raising_on_error(session, ValueError("app broke"))
    with pytest.raises(ValueError):
        session.login(api.url, "", PASSWORD, "cert.pfx", CA_PASSWORD)
    assert calls == ["login -" + Error.MSG001, "login -Exception app broke"]


# ---------------------------------------------------------------------------
# Secrets


def test_secrets_never_reach_log_or_on_error(session, api):
    clear = base64.b64encode(PASSWORD.encode()).decode()
    api.route("/QMFX_webapi/login", status=400, text=f"bad login {PASSWORD} {clear} {CA_PASSWORD}")
    url = api.url.replace("http://", "http://user:url-s3cret@")
    result = session.login(url, USERID, PASSWORD, "cert.pfx", CA_PASSWORD)
    assert result.ok is False and "bad login *** *** ***" == result.error
    session.logout()
    text = open("logs/kestrel.txt", encoding="utf-8").read()
    for secret in (PASSWORD, clear, CA_PASSWORD, "url-s3cret", "user:"):
        assert secret not in text and secret not in repr(session.errors)
    assert "login -url http://***@127.0.0.1" in text


ODD_PASSWORD = "pw?>ä s3cret/"  # its Base64 holds "/", its JSON form "\u00e4"
URL_PASSWORD = "ürl-s3cret"


def spellings(secret):
    """A secret as our requests and a server's echo of them may spell it."""
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret),
             urllib.parse.quote_plus(secret)}
    for form in list(forms):
        for ascii in (True, False):
            once = json.dumps(form, ensure_ascii=ascii)[1:-1]
            forms |= {once, once.replace("/", "\\/"), json.dumps(once)[1:-1]}
    return forms


ECHOES = {
    "as sent": lambda body: body,
    "slashes escaped": lambda body: body.replace(b"/", b"\\/"),
    "quoted in JSON": lambda body: json.dumps({"error": body.decode()}).encode(),
    "percent-decoded": urllib.parse.unquote_to_bytes,
}


@pytest.mark.parametrize("echo", ECHOES.values(), ids=ECHOES)
@pytest.mark.parametrize("route", ["/QMFX_webapi/login", "/QMFX_webapi/VA"])
def test_secrets_that_a_refusing_server_quotes_back_are_masked_in_every_spelling(session, api, pfx, route, echo):
    web_routes(api, login_reply(checkmode="1"))
    api.route(route, status=400, echo=lambda body: b"refused: " + echo(body))
    url = api.url.replace("http://", f"http://user:{URL_PASSWORD}@")
    result = session.login(url, USERID, ODD_PASSWORD, pfx, CA_PASSWORD)
    assert result.ok is False and "refused: " in result.error and "***" in result.error
    session.logout()
    secrets = [ODD_PASSWORD, base64.b64encode(ODD_PASSWORD.encode()).decode(), URL_PASSWORD, CA_PASSWORD]
    for va in api.requests_to("/QMFX_webapi/VA"):
        secrets.append(urllib.parse.unquote(va.json()["sign_data"]))
    shown = [result.error, repr(session.errors), open("logs/kestrel.txt", encoding="utf-8").read()]
    for secret in secrets:
        for spelling in spellings(secret):
            assert not any(spelling in text for text in shown), spelling


def test_masking_a_long_refusal_takes_one_pass():
    # A one-character secret in a 4 MB refusal: masked in place one match at
    # a time this took minutes; the time-out is a bound for a hang, not a
    # measurement.
    code = (
        "from kit.webapi import FakeWebAPI\n"
        "from kestrel.kestrel import Kestrel\n"
        "with FakeWebAPI() as api:\n"
        "    api.route('/QMFX_webapi/login', status=400, text='x' * 4_000_000 + '!')\n"
        "    s = Kestrel()\n"
        "    r = s.login(api.url, 'A123456789', 'x', '', '')\n"
        "    s.logout()\n"
        "print(r.error)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert (proc.returncode, proc.stdout.splitlines()[-1:]) == (0, ["***!"]), proc.stderr


@pytest.mark.parametrize("drip", [dict(drip=0.05), dict(drip_body=0.01)], ids=["whole reply", "body"])
def test_a_login_reply_that_drips_ends_with_the_time_out(session, api, monkeypatch, drip):
    # every byte comes well within the time-out; the whole reply never
    # does.  The body's drip comes after headers on a closing connection.
    from kestrel.core.webcaller import WebCaller
    monkeypatch.setattr(kk, "WebCaller", lambda url, path: WebCaller(url, path, timeout=0.5))
    web_routes(api, login_reply())
    api.route("/QMFX_webapi/login", json=login_reply(), **drip)
    start = time.monotonic()
    assert do_login(session, api) == LoginResponse(ok=False, error="Timeout")
    assert time.monotonic() - start < 0.5 + 1


def test_settings_keep_the_certificate_password_out_of_sight(session, api):
    do_login(session, api, login_reply())
    settings = session._usersettings
    assert settings.ca_password == CA_PASSWORD
    assert CA_PASSWORD not in repr(settings) and CA_PASSWORD not in repr(vars(settings))


# ---------------------------------------------------------------------------
# Settings and accounts


def test_user_settings_from_reply():
    reply = login_reply(
        tcp={"homefeed": ("h", 1)},
        ledger="http://l",
        accounts=[{"company": "F1", "actno": "1", "signid": "s", "alloworder": True, "groupno": "g", "x": 0},
                  {"company": "F2", "actno": "2", "signid": "s", "alloworder": False, "groupno": "g"},
                  {"company": "F3", "actno": "1", "signid": "s", "alloworder": False, "groupno": "g"}],
        dqoute_server_list=[server("a", "h1", 1), server("b", "h2", 2), server("a", "h3", 3)],
        equityfeed_server_list=[server("x", "h", 1)],
        checkmode=1,
        extra_key="ignored",
    )
    s = UserSettings(reply)
    assert (s.url, s.ca_path, s.ca_password) == ("", "", "")
    assert list(s.accounts) == ["1", "2"] and s.accounts["1"].company == "F3"
    assert list(vars(s.accounts["2"])) == ["company", "actno", "signid", "alloworder", "groupno"]
    assert [(k, v.ip) for k, v in s.homefeed_server_list.items()] == [("a", "h3"), ("b", "h2")]
    assert s.equityfeed_server_list == {} and s.overseasdesk_server_list["main"].ip == "127.0.0.1"
    assert s.homeledger_default_serverip == "http://l" and s.homedesk_default_serverip is None
    assert (s.intervalSeconds, s.api_currenvesion, s.test_mode, s.checkmode) == (5, "1.0.0", False, 1)
    names = list(vars(s))
    assert names[:3] == ["url", "ca_path", "userid"] and names[-3:] == ["intervalSeconds", "api_currenvesion",
                                                                        "test_mode"]
    assert len(names) == 43 and not hasattr(s, "extra_key")


@pytest.mark.parametrize(
    "data, exc, text",
    [
        ([], TypeError, "Argument 'data' has incorrect type (expected dict, got list)"),
        (None, TypeError, "got NoneType"),
        ({}, KeyError, "'userid'"),
        ({k: v for k, v in login_reply().items() if k != "fqoute_server_list"}, KeyError, "fqoute_server_list"),
        (dict(login_reply(), accounts=None), TypeError, "not iterable"),
        (dict(login_reply(), accounts=[{"company": "x"}]), KeyError, "'actno'"),
    ],
)
def test_user_settings_errors(data, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        UserSettings(data)


def test_account_record():
    a = account(data={"company": "F", "actno": "1", "signid": "s", "alloworder": True, "groupno": "g", "more": 1})
    assert vars(a) == {"company": "F", "actno": "1", "signid": "s", "alloworder": True, "groupno": "g"}
    with pytest.raises(TypeError):
        account(None)


# ---------------------------------------------------------------------------
# Relays


@pytest.mark.parametrize("relay", [c + "_on_error" for c in CLIENTS])
def test_relays_prefix_log_and_forward(session, api, relay):
    web_routes(api, login_reply())
    do_login(session, api)
    getattr(session, relay)("查無主機")
    getattr(session, relay)(error=ValueError("壞了"))
    getattr(session, relay)(5)
    assert session.errors[-3:] == [f"{relay} 查無主機", f"{relay} 壞了", f"{relay} 5"]
    session.logout()
    assert log_lines("kestrel.txt")[-4:-1] == session.errors[-3:]


def test_relay_without_log_or_on_error_and_raising_on_error(session):
    session.on_error = None
    assert session.homedesk_on_error("") is None
    seen = raising_on_error(session, KeyError("app"))
    with pytest.raises(KeyError):
        session.homeledger_on_error(error="查無主機")
    assert seen == ["homeledger_on_error 查無主機"]
    with pytest.raises(TypeError):
        session.homedesk_on_error()
    with pytest.raises(TypeError):
        session.homedesk_on_error(text="x")


def test_callback_swallows_and_logs(session, api):
    do_login(session, api, login_reply())
    got = []
    session._callback(got.append, 1)
    session._callback(None, 1)
    session._callback(lambda: 1 / 0)
    assert got == [1]
    session.logout()
    assert "_callback division by zero" in log_lines("kestrel.txt")


# ---------------------------------------------------------------------------
# Catalogs


def test_catalog_loading(session, api):
    HomeInstruments.HomeInstruments = before = {"OLD": 1}
    EXCHANGES.EXCHANGES = {}
    web_routes(api, login_reply(), products=[PRODUCT, dict(PRODUCT, name="later")],
               foreign=[FOREIGN, dict(FOREIGN, symbol="NQ"), {"exchange": "CME"}],
               exchanges=[{"exchange": "CME"}])
    api.route("/QMFX_webapi/P09", status=500, text="x")
    assert do_login(session, api).ok
    assert HomeInstruments.HomeInstruments is before
    foreign = session.get_foreign_products()
    assert list(foreign) == ["CME|ES", "CME|NQ"]
    assert reports(session) == ["_ini_products symboldata -Exception 'symbol'"]
    assert list(session.get_exchanges()) == ["CME"]
    (req,) = api.requests_to("/QMFX_webapi/symboldata")
    assert req.query == {"brokerid": ["F0001"], "actno": ["1234567"]} and req.body == b'""'
    session.logout()
    api.route("/QMFX_webapi/P09", json=[PRODUCT, dict(PRODUCT, name="later")])
    do_login(session, api)
    assert session.get_domestic_products()["TXF"].name == "later"


def test_catalogs_without_accounts_or_foreign_permission(session, api):
    OverseasInstruments.OverseasInstruments = before = {}
    web_routes(api, login_reply(accounts=[], auth_overseasdesk=False, auth_overseasfeed=None),
               exchanges=[{"exchange": "CME"}])
    assert do_login(session, api).ok
    assert reports(session)[0] == "_ini_products symboldata -Exception "
    assert OverseasInstruments.OverseasInstruments is before
    assert list(EXCHANGES.EXCHANGES) == ["CME"]
    assert session.get_foreign_products() is None and session.get_exchanges() is None
    assert session.get_accounts() == []


@pytest.mark.parametrize("body, kept", [(b"not json", True), (b"5", False)])
def test_unparsable_catalog(session, api, body, kept):
    # a body that does not parse keeps the old map; one that parses binds a
    # new map, which stays empty when its value cannot be iterated
    EXCHANGES.EXCHANGES = before = {"OLD": 1}
    web_routes(api, login_reply())
    api.route("/QMFX_webapi/exchange", raw=body)
    assert do_login(session, api).ok
    assert reports(session)[0].startswith("_ini_products exchange -Exception ")
    assert (session.get_exchanges() is before) is kept and before == {"OLD": 1}
    assert kept or session.get_exchanges() == {}


# ---------------------------------------------------------------------------
# Contract queries


@pytest.fixture
def logged_in(session, api):
    assert do_login(session, api, login_reply()).ok
    return session


@pytest.mark.parametrize(
    "symbol, type, error",
    [("TX", "F", "請輸入正確商品代碼"), ("TX", "x", "請輸入正確商品代碼"), ("TXF", "f", "請輸入正確類別"),
     ("TXF", None, "請輸入正確類別")],
)
def test_domestic_contract_refusals(logged_in, api, symbol, type, error):
    r = logged_in.get_domestic_contracts(symbol, type)
    assert (r.ok, r.error, r.data) == (False, error, None)
    assert reports(logged_in) == []
    logged_in.logout()
    assert log_lines("kestrel.txt")[-2] == f"get_domestic_contracts -symbol {symbol}"


@pytest.mark.parametrize("type, route", [("F", "/QMFX_webapi/P08MF"), ("O", "/QMFX_webapi/P08M")])
def test_domestic_contracts(logged_in, api, type, route):
    api.route(route, json=[HOME_SERIES, dict(HOME_SERIES, month="202702")])
    r = logged_in.get_domestic_contracts(symbol="TX F&1", type=type)
    assert r.ok is True and r.error == "" and [s.month for s in r.data] == ["202701", "202702"]
    assert api.requests[-1].target == route + "?kind_id=TX%20F%261"
    logged_in.logout()
    assert log_lines("kestrel.txt")[-3:-1] == ["get_domestic_contracts -symbol TX F&1",
                                              "get_domestic_contracts -HomeSeriesResponse 2"]


def test_domestic_contract_failures(logged_in, api):
    api.route("/QMFX_webapi/P08MF", status=500, text="查詢失敗")
    r = logged_in.get_domestic_contracts("TXF", "F")
    assert (r.ok, r.error, r.data) == (False, "查詢失敗", None) and reports(logged_in) == []
    api.route("/QMFX_webapi/P08MF", json=[{"prod_id": "x"}])
    r = logged_in.get_domestic_contracts("TXF", "F")
    assert (r.ok, r.error) == (False, "'month'")
    assert reports(logged_in) == ["get_domestic_contracts -Exception 'month'"]
    r = logged_in.get_domestic_contracts(12345, "F")
    assert r.ok is False and r.error.startswith("object of type 'int' has no len()")
    r = logged_in.get_domestic_contracts(["a", "b", "c"], "F")
    assert r.ok is False and "can only concatenate str" in r.error
    api.route("/QMFX_webapi/P08MF", json=[])
    r = logged_in.get_domestic_contracts("TXF", "F")
    assert (r.ok, r.data) == (True, [])


def test_foreign_contracts(logged_in, api):
    api.route("/QMFX_webapi/symbolcontract", json=[FOREIGN_SERIES])
    r = logged_in.get_foreign_contracts("CME", "E S", "F")
    assert r.ok and [s.monthyear for s in r.data] == ["202703"]
    assert api.requests[-1].target == (
        "/QMFX_webapi/symbolcontract?brokerid=F0001&actno=1234567&exchange=CME&symbol=E%20S&type=F")
    api.route("/QMFX_webapi/symbolcontract", status=404, text="none")
    r = logged_in.get_foreign_contracts("CME", "ES", "O")
    assert (r.ok, r.error, r.data) == (False, "none", None)
    logged_in.logout()
    assert log_lines("kestrel.txt")[-5:-1] == [
        "get_foreign_contracts -exchange CME symbol E S type F", "get_foreign_contracts -SymbolContractResponse 1",
        "get_foreign_contracts -exchange CME symbol ES type O", "get_foreign_contracts -Exception none"]


@pytest.mark.parametrize("flags, ok", [
    (dict(auth_overseasdesk=False, auth_overseasfeed=True), True),
    (dict(auth_overseasdesk=True, auth_overseasfeed=False), True),
    (dict(auth_overseasdesk=None, auth_overseasfeed=False), False),
])
def test_foreign_contract_permission(session, api, flags, ok):
    api.route("/QMFX_webapi/symbolcontract", json=[])
    assert session.get_foreign_contracts("CME", "ES", "F").error == "尚未登入或未有外期權限"
    assert session.get_domestic_contracts("TXF", "F").error == "尚未登入"
    do_login(session, api, login_reply(**flags))
    r = session.get_foreign_contracts("CME", "ES", "F")
    assert r.ok is ok and (ok or r.error == "尚未登入或未有外期權限")


def test_foreign_contracts_without_accounts(session, api):
    do_login(session, api, login_reply(accounts=[]))
    del session.errors[:]
    r = session.get_foreign_contracts("CME", "ES", "F")
    assert (r.ok, r.error, r.data) == (False, "", None)
    assert reports(session) == ["get_foreign_contracts -Exception "]

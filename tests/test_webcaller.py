import dataclasses
import datetime as dt
import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest
import requests

from kestrel.core import webcaller
from kestrel.core.webcaller import HttpResponse, SystemCodeMapping, WebCaller, map_return_code_to_contents
from kit.webapi import FakeWebAPI, envelope, refused_url

BASE = "/QMFX_webapi"


@pytest.fixture
def api():
    with FakeWebAPI() as a:
        yield a


def fail(status, text):
    return HttpResponse(False, status, text, None)


def test_module_names_and_result_class():
    assert webcaller.requests is requests and webcaller.json is json
    assert webcaller.datetime is dt.datetime and webcaller.dataclass is dataclasses.dataclass
    assert [f.name for f in dataclasses.fields(HttpResponse)] == ["ok", "statuscode", "errormessage", "data"]
    r = HttpResponse(True, 200, "", [1])
    assert repr(r) == "HttpResponse(ok=True, statuscode=200, errormessage='', data=[1])"
    assert r == HttpResponse(True, 200, "", [1]) and r != HttpResponse(True, 200, "", None)
    with pytest.raises(TypeError):
        hash(r)
    with pytest.raises(TypeError):
        HttpResponse(True, 200, "")

    c = WebCaller("http://h", "/p")
    assert vars(c) == {"url": "http://h", "path": "/p", "systemcode": "API", "timeout": 30}
    c = WebCaller(url=None, path="", systemcode="X", timeout=5)
    assert (c.url, c.systemcode, c.timeout) == (None, "X", 5)
    assert c.change_url("http://other") is None and c.url == "http://other" and c.path == ""


TABLE = [
    ("0", "成功"), ("1", "查無資料"), ("2", "輸入格式錯誤"), ("3", "日期超過區間範圍"),
    ("700", "訊息平台錯誤"), ("701", "智慧單錯誤"), ("881", "AS400 連線失敗"), ("991", "驗章失敗"),
    ("992", "後臺連線失敗"), ("993", "DB連線錯誤"), ("998", "系統錯誤"), ("999", "WEB系統錯誤"),
]


def test_return_code_table():
    assert SystemCodeMapping == [{"SYSTEMCODE": c, "CONTENTS": t} for c, t in TABLE]
    assert all(list(e) == ["SYSTEMCODE", "CONTENTS"] for e in SystemCodeMapping)


@pytest.mark.parametrize("code, text", TABLE + [("", "錯誤代碼"), ("123", "錯誤代碼123"), (" 0", "錯誤代碼 0")])
def test_map_return_code_to_contents(code, text):
    assert map_return_code_to_contents(code) == text


@pytest.mark.parametrize("code", [0, 991, None])
def test_map_return_code_non_text_never_matches(code):
    with pytest.raises(TypeError, match="can only concatenate str"):
        map_return_code_to_contents(code)


def test_map_return_code_reads_table_at_call(monkeypatch):
    monkeypatch.setattr(webcaller, "SystemCodeMapping", [{"SYSTEMCODE": "5", "CONTENTS": "five"}])
    assert map_return_code_to_contents("5") == "five"
    assert map_return_code_to_contents("0") == "錯誤代碼0"


# ---------------------------------------------------------------------------
# post


def test_post_empty_text_exactly_as_received(api):
    api.route(BASE + "/P09", json=[{"kind_id": "TXF"}], gzip=True)
    r = WebCaller(api.url + BASE, "").post("/P09", "")
    assert (r.ok, r.statuscode, r.errormessage) == (True, 200, "")
    assert isinstance(r.data, requests.Response) and json.loads(r.data.text) == [{"kind_id": "TXF"}]
    (req,) = api.requests
    assert (req.method, req.target, req.body) == ("POST", BASE + "/P09", b'""')
    assert req.header("Content-Type") == "application/json"
    assert req.header("Accept-Encoding") == "gzip"


def test_post_joins_url_path_route_and_writes_ascii_json(api):
    api.route("/api//x/login", json={})
    data = {"userid": "A123", "name": "王", "n": None, "emoji": "\U0001f600"}
    r = WebCaller(api.url + "/api/", "/x").post("/login", data)
    assert r.ok
    (req,) = api.requests
    assert req.target == "/api//x/login"  # nothing normalized
    assert req.body == b'{"userid": "A123", "name": "\\u738b", "n": null, "emoji": "\\ud83d\\ude00"}'


def test_post_route_query_values_arrive_as_sent(api):
    api.route("/DOrderReply", json=[])
    value = urllib.parse.quote("a&b=c?#/+ 王", safe="")
    route = f"/DOrderReply?actno={value}&num=5"
    assert WebCaller(api.url, "").post(route, "").ok
    (req,) = api.requests
    assert req.target == route
    assert req.query == {"actno": ["a&b=c?#/+ 王"], "num": ["5"]}


@pytest.mark.parametrize(
    "status, text",
    [(500, "oops"), (201, "created"), (204, ""), (404, "找不到")],
)
def test_post_non_200(api, status, text):
    api.route("/r", status=status, text=text)
    assert WebCaller(api.url, "").post("/r", {}) == fail(status, text)


def test_post_errors_are_values_and_show_no_body(api):
    secret = "cGFzc3dvcmQ="
    r = WebCaller(refused_url(), "").post("/login", {"password": secret})
    assert (r.ok, r.statuscode, r.data) == (False, "", None)
    assert "Connection refused" in r.errormessage or "Max retries" in r.errormessage
    assert secret not in r.errormessage

    r = WebCaller(api.url, "").post("/r", object())
    assert r == fail("", "Object of type object is not JSON serializable")
    assert WebCaller(None, "").post("/r", "") == fail("", "unsupported operand type(s) for +: 'NoneType' and 'str'")
    assert api.requests == []


def test_post_follows_redirect(api):
    api.route("/old", status=307, headers={"Location": "/new"})
    api.route("/new", text="moved")
    r = WebCaller(api.url, "").post("/old", {"a": 1})
    assert (r.ok, r.data.text) == (True, "moved")
    assert [q.path for q in api.requests] == ["/old", "/new"]


# ---------------------------------------------------------------------------
# query


class FixedClock(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return dt.datetime(2024, 1, 2, 9, 5, 3, 123999)


def test_query_envelope_exactly_as_received(api, monkeypatch):
    monkeypatch.setattr(webcaller, "datetime", FixedClock)
    api.route("/WS_GetJson", json=envelope("0", data=[{"TAG0": "1"}]))
    request = {"TAG0": "F0210000", "TAG1": "王 &=+"}
    snapshot = dict(request)
    r = WebCaller(api.url, "/WS_GetJson").query("107", request)
    assert r == HttpResponse(True, 200, "", [{"TAG0": "1"}])
    assert request == snapshot

    (req,) = api.requests
    text = (
        '{"ROOT": {"HEAD": {"TIME": "090503123", "FUNCTION": "107", "SYSTEMCODE": "API", "RETURECODE": ""}, '
        '"BODY": {"TAG0": "F0210000", "TAG1": "\\u738b &=+"}}}'
    )
    assert (req.method, req.target) == ("POST", "/WS_GetJson")
    assert req.body == b"data=" + urllib.parse.quote_plus(text, safe="").encode()
    assert req.form() == {"data": [text]}
    assert req.header("Content-Type") == "application/x-www-form-urlencoded"
    assert req.header("Accept-Encoding") == "gzip"


def test_query_time_is_local_time_of_day(api):
    api.route("/q", json=envelope("0", data=None))
    c = WebCaller(api.url, "/q", systemcode="SYS")
    before = dt.datetime.now()
    assert c.query(fucntion=1, request=None) == HttpResponse(True, 200, "", None)
    after = dt.datetime.now()
    head = json.loads(api.requests[0].form()["data"][0])["ROOT"]["HEAD"]
    assert head["FUNCTION"] == 1 and head["SYSTEMCODE"] == "SYS"
    assert len(head["TIME"]) == 9 and head["TIME"].isdigit()
    if before.date() == after.date():
        assert before.strftime("%H%M%S%f")[:9] <= head["TIME"] <= after.strftime("%H%M%S%f")[:9]


@pytest.mark.parametrize(
    "reply, expected",
    [
        (envelope("0", data=[{"a": 1}, {"a": 2}]), HttpResponse(True, 200, "", [{"a": 1}, {"a": 2}])),
        (envelope("991"), fail(200, "驗章失敗")),
        (envelope("123"), fail(200, "錯誤代碼123")),
        (envelope("991", body="簽章不符"), fail(200, "簽章不符")),
        (envelope("1", body={"DATA": []}), fail(200, {"DATA": []})),
        (envelope(0, body="x"), fail(200, "x")),
        (envelope(0), fail("", 'can only concatenate str (not "int") to str')),
        (envelope("0"), fail("", "'BODY'")),
        (envelope("0", body={}), fail("", "'DATA'")),
        ({"ROOT": {"HEAD": {}}}, fail("", "'RETURNCODE'")),
        ({"ROOT": {}}, fail("", "'HEAD'")),
        ({}, fail("", "'ROOT'")),
    ],
)
def test_query_reply_envelopes(api, reply, expected):
    api.route("/WS_GetJson", json=reply, gzip=True)
    assert WebCaller(api.url, "/WS_GetJson").query("107", {}) == expected


@pytest.mark.parametrize(
    "route, expected",
    [
        (dict(status=503, text="busy"), fail(503, "busy")),
        (dict(status=200, raw=b"<html>"), fail("", "Expecting value: line 1 column 1 (char 0)")),
    ],
)
def test_query_bad_replies(api, route, expected):
    api.route("/WS_GetJson", **route)
    assert WebCaller(api.url, "/WS_GetJson").query("107", {}) == expected


def test_query_and_connect_test_follow_change_url(api):
    c = WebCaller(refused_url(), "/WS_GetJson")
    r = c.query("107", {})
    assert (r.ok, r.statuscode, r.data) == (False, "", None) and r.errormessage
    assert not c.connect_test().ok
    api.route("/WS_GetJson", json=envelope("0", data=[]))
    api.route("/", status=200)
    c.change_url(api.url + "/other")
    assert c.query("107", {}) == fail(404, "no route")
    assert c.connect_test() == HttpResponse(True, 200, "", None)
    c.change_url(api.url)
    assert c.query("107", {}).ok
    assert [(q.method, q.target) for q in api.requests] == [
        ("POST", "/other/WS_GetJson"), ("HEAD", "/"), ("POST", "/WS_GetJson")]
    assert c.query("107", {1, 2}) == fail("", "Object of type set is not JSON serializable")
    c.change_url(None)
    assert c.query("107", {}) == fail("", "unsupported operand type(s) for +: 'NoneType' and 'str'")


# ---------------------------------------------------------------------------
# connect_test


@pytest.mark.parametrize("suffix", ["", "/", "/WS_GetJson", "/a/b?c=1"])
def test_connect_test_targets_root_of_base(api, suffix):
    api.route("/", status=200)
    c = WebCaller(api.url + suffix, "/ignored")
    assert c.connect_test() == HttpResponse(True, 200, "", None)
    (req,) = api.requests
    assert (req.method, req.target, req.body) == ("HEAD", "/", b"")


@pytest.mark.parametrize("status", [204, 301, 404, 500])
def test_connect_test_non_200_and_no_redirect(api, status):
    api.route("/", status=status, text="body", headers={"Location": "/"})
    assert WebCaller(api.url, "").connect_test() == fail(status, "")
    assert len(api.requests) == 1


@pytest.mark.parametrize(
    "url, text",
    [
        ("localhost", "list index out of range"),
        ("http:/x", "list index out of range"),
        (None, "'NoneType' object has no attribute 'split'"),
    ],
)
def test_connect_test_bad_url(url, text):
    assert WebCaller(url, "").connect_test() == fail("", text)


def test_connect_test_refused():
    r = WebCaller(refused_url() + "/WS_GetJson", "").connect_test()
    assert (r.ok, r.statuscode, r.data) == (False, "", None) and r.errormessage


# ---------------------------------------------------------------------------
# Time-outs, TLS, threads


@pytest.mark.parametrize(
    "call",
    [lambda c: c.post("", ""), lambda c: c.query("107", {}), lambda c: c.connect_test()],
    ids=["post", "query", "connect_test"],
)
def test_every_timeout_is_the_same_value(api, call):
    for path in ("/slow", "/"):
        api.route(path, json=envelope("0", data=[]), delay=3)
    c = WebCaller(api.url, "/slow")
    c.timeout = 0.2  # read at each call
    assert call(c) == fail("", "Timeout")


CALLS = [lambda c: c.post("", ""), lambda c: c.query("107", {}), lambda c: c.connect_test()]


@pytest.mark.parametrize("call", CALLS, ids=["post", "query", "connect_test"])
@pytest.mark.parametrize("timeout, drip, whole", [
    (0.5, 0.05, False),         # every byte within the time-out, the reply far beyond it
    ((0.25, 0.25), 0.05, False),  # a (connect, read) pair bounds the call by its sum
    (5, 0.0005, True),           # a slow reply within the time-out is received whole
])
def test_a_call_ends_within_its_timeout_as_a_whole(api, call, timeout, drip, whole):
    for path in ("/drip", "/"):
        api.route(path, json=envelope("0", data=[]), drip=drip)
    c = WebCaller(api.url, "/drip")
    c.timeout = timeout
    r = call(c)
    assert r.ok is whole and (whole or r == fail("", "Timeout"))


# Servers that send the status line and headers at once, then the body a
# byte at a time: however the body's end is told, whether the connection is
# kept or closes after the reply, compressed or not.
BODY_DRIPS = {
    "length, closing": dict(),
    "length, kept open": dict(keep_alive=True),
    "chunked, closing": dict(framing="chunked"),
    "chunked, kept open": dict(framing="chunked", keep_alive=True),
    "up to the close": dict(framing="close"),
    "gzip, closing": dict(gzip=True),
}


@pytest.mark.parametrize("call", CALLS[:2], ids=["post", "query"])  # a HEAD reply has no body
@pytest.mark.parametrize("shape", BODY_DRIPS)
def test_a_dripping_body_ends_the_call_at_its_timeout(api, call, shape):
    noise = random.Random(0).randbytes(150).hex()  # gzip keeps it long
    api.route("/drip", json=envelope("0", data=[noise]), drip_body=0.02, **BODY_DRIPS[shape])
    c = WebCaller(api.url, "/drip", timeout=0.5)
    start = time.monotonic()
    assert call(c) == fail("", "Timeout")
    assert time.monotonic() - start < 0.5 + 1


@pytest.mark.parametrize("last", ["refused post", "answered query", "timed-out connect_test"])
def test_a_script_whose_last_act_is_a_web_call_exits_cleanly(api, last):
    # The call's watchdog must be gone when the call returns: the
    # interpreter finalizes right after it.  The server runs in this
    # process, another one than the script's.
    api.route("/", text="", delay=3)
    api.route("/q", json=envelope("0", data=[]))
    url = refused_url() if last == "refused post" else api.url
    act = {"refused post": "c.post('/x', '')", "answered query": "c.query('1', {})",
           "timed-out connect_test": "c.connect_test()"}[last]
    code = f"from kestrel.core.webcaller import WebCaller\nc = WebCaller({url!r}, '/q', timeout=0.3)\n{act}\n"
    for _ in range(5):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONFAULTHANDLER="1"))
        assert (proc.returncode, proc.stderr) == (0, "")


# Daemon threads of an application, inside web calls to a server that
# accepts and never answers, while the main thread ends shortly before or
# after the calls' time-out (argv[1] seconds).
DAEMONS_IN_CALLS_AT_EXIT = """
import socket, sys, threading, time
from kestrel.core.webcaller import WebCaller
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
url = "http://127.0.0.1:%d" % srv.getsockname()[1]
for _ in range(4):
    threading.Thread(target=lambda: WebCaller(url, "", timeout=0.5).post("/x", {}), daemon=True).start()
time.sleep(float(sys.argv[1]))
"""


def test_an_exit_while_daemon_threads_are_inside_web_calls_is_clean():
    # The interpreter ends such threads as it finalizes: it must never end
    # one inside the web caller, nor may a watchdog wait for it then.
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    ends = [0.44 + 0.12 * i / 23 for i in range(24)]
    for batch in range(0, len(ends), 4):
        procs = [subprocess.Popen([sys.executable, "-c", DAEMONS_IN_CALLS_AT_EXIT, "%.3f" % end], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for end in ends[batch:batch + 4]]
        for end, proc in zip(ends[batch:batch + 4], procs):
            out, err = proc.communicate(timeout=60)
            assert (proc.returncode, err) == (0, ""), f"ended at {end:.3f} s"


def test_a_daemon_thread_whose_call_never_returns_lets_the_interpreter_exit(tmp_path):
    # A call that the exit cannot cut short (no socket to shut: here a
    # stand-in library that keeps waking for the GIL) is still inside the
    # web caller when the interpreter finalizes: its thread is left parked
    # and the process exits cleanly.
    code = textwrap.dedent("""
        import threading, time, types
        import kestrel.core.webcaller as wc

        class Session:
            adapters = {}
            def post(self, *args, **kwargs):
                while True:
                    time.sleep(0.001)
            def close(self):
                pass

        wc.requests = types.SimpleNamespace(Session=Session, exceptions=types.SimpleNamespace(Timeout=TimeoutError))
        for _ in range(4):
            threading.Thread(target=lambda: wc.WebCaller("http://x", "", timeout=None).post("/x", {}),
                             daemon=True).start()
        time.sleep(0.1)
        print("done")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")


def test_tls_certificate_is_verified(monkeypatch):
    with FakeWebAPI(tls=True) as api:
        api.route("/login", json={"ok": 1})
        api.route("/", status=200)
        c = WebCaller(api.url, "")
        for r in (c.post("/login", {}), c.connect_test()):
            assert (r.ok, r.statuscode) == (False, "")
            assert "CERTIFICATE_VERIFY_FAILED" in r.errormessage
        assert api.requests == []

        monkeypatch.setenv("REQUESTS_CA_BUNDLE", api.ca_file)
        assert c.post("/login", {}).ok and c.connect_test().ok


def test_request_leaves_other_threads_running(api):
    gate = threading.Event()
    api.route("/held", text="late", gate=gate)
    api.route("/quick", text="soon")
    c = WebCaller(api.url, "")
    results = []
    t = threading.Thread(target=lambda: results.append(c.post("/held", "")))
    t.start()
    try:
        # the held request waits on the network; this thread still runs requests
        assert c.post("/quick", "").data.text == "soon"
        assert results == []
    finally:
        gate.set()
        t.join(timeout=10)
    assert not t.is_alive() and results[0].data.text == "late"


def test_a_forked_childs_exit_leaves_the_parents_calls_alone(api):
    # The child has none of the parent's threads, so none of their calls:
    # its exit must not cut the sockets that it shares with the parent.
    api.route("/slow", text="late", delay=1)
    code = textwrap.dedent(f"""
        import atexit, os, threading, time
        from kestrel.core.webcaller import WebCaller
        got = []
        t = threading.Thread(target=lambda: got.append(WebCaller({api.url!r}, "", timeout=10).post("/slow", {{}})))
        t.start()
        time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            atexit._run_exitfuncs()  # the exit steps, without the leak report of the thread that it lacks
            os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        t.join()
        print(got[0].ok, got[0].data.text if got[0].ok else got[0].errormessage)
    """)
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code], capture_output=True,
                          text=True, timeout=60)  # the fork of a process with threads is warned about on 3.12
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True late\n", "")

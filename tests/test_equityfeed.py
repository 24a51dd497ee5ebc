"""The stock quote client EquityFeed against the kit's loopback stock server."""
import random
import socket
import threading

import pytest

import kestrel.quote.equityfeed as ef
from kestrel.core.error import Error
from kestrel.core.wireforms import Server
from kestrel.kestrel import UserSettings
from kestrel.quote.equityrecs import BaseData, IndexData, OTCBaseData, TickData, TickDataOpenClose
from kit import feedkit
from kit.frameserver import STOCK, build, wait_until
from kit.login import USERID, login_reply
from kit.stockpeer import (ALIVE, BAR_CHAR, BASE, CODES, INDEX, LOGIN, OPEN_CLOSE, OTC_BASE, QUERY, REAL, REG,
                           REPLY, SEP, TICK, UNREG, StockServer, columns, package, real, reply)
from kit.stockpeer import request as parse_request

MSG011, MSG014 = Error.MSG011, Error.MSG014
REFUSED_ITEM = "item holds a control character, '|' or the end byte 0xAA"


@pytest.fixture
def lines(monkeypatch):
    return feedkit.record_logs(monkeypatch, ef)


@pytest.fixture
def server():
    with StockServer() as s:
        yield s


def refused():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return ("127.0.0.1", s.getsockname()[1])


def make_feed(address=None, **reply_keys):
    return feedkit.new_feed(ef.EquityFeed, "equityfeed", address, **reply_keys)


def logged_in(server, count=1):
    """Waits for the channel login on the server's connection `count`;
    returns whether it came."""
    sent = lambda f: f.head == LOGIN and f.connection == count
    return any(sent(f) for f in server.wait_frames(sent))


@pytest.fixture
def feed(server, lines):
    """A started feed, logged in on the server's first connection."""
    f = make_feed(server)
    f.start()
    f._tcpclient.retry_interval, f._tcpclient.retry_max = 0.02, 0.1
    assert wait_until(lambda: f._tcpclient.connected)
    assert logged_in(server)
    lines.clear()
    yield f
    f.close()


@pytest.fixture
def down(lines):
    """A started, permitted feed whose link is not connected (no server)."""
    f = make_feed()
    f.start()
    assert f.errors == ["不允許連線"]
    f.errors.clear()
    lines.clear()
    yield f
    f.close()


# ---------------------------------------------------------------------------
# Module


def test_module_surface():
    assert ef.__doc__ == "現貨行情\n   註冊接收即時和查詢\n"
    spec = ef.EquityFeedSpec.TransCode
    for name, code in CODES.items():
        assert getattr(ef.Format, name) == str(code) == str(getattr(spec, name)[0]), name
    assert (ef.BaseData, ef.IndexDataResponse, ef.TCPClient, ef.Error) == (
        BaseData, ef.IndexDataResponse, ef.TCPClient, Error)
    assert list(ef.EquityFeed.__annotations__)[:4] == ["on_error", "on_connected", "on_disonnected", "on_base_data"]
    assert ef.EquityFeed.on_otc_index_data is None and not hasattr(ef.EquityFeed, "on_error")
    with pytest.raises(TypeError):
        ef.EquityFeed(1)


# ---------------------------------------------------------------------------
# Subscriptions

SUBS = [
    # method, head, codes sent, log prefix, adds to the list
    ("sub_stock", REG, ["Data01", "Data06", "Data12"], "sub_stock item", True),
    ("unsub_stock", UNREG, ["Data01", "Data06", "Data12"], "unsub_stock  item", False),
    ("sub_otc", REG, ["OTC_Data01", "OTC_Data06", "OTC_Data11"], "sub_otc item", True),
    ("unsub_otc", UNREG, ["OTC_Data01", "OTC_Data06", "OTC_Data11"], "unsub_otc  item", False),
    ("sub_index", REG, ["Data10"], "subscribe item", True),
    ("unsub_index", UNREG, ["Data10"], "unsub_index item", False),
    ("sub_otc_index", REG, ["OTC_Data12"], "subscribe item", True),
    ("unsub_otc_index", UNREG, ["OTC_Data12"], "unsub_otc_index item", False),
]
FAILURES = {  # method: (error prefix, failure text)
    "sub_stock": ("sub_stock -Exception ", "註冊發生失敗 "),
    "unsub_stock": ("unsub_stock -Exception ", "反註冊發生失敗 "),
    "sub_otc": ("sub_otc -Exception ", "註冊發生失敗 "),
    "unsub_otc": ("unsub_otc -Exception ", "反註冊發生失敗 "),
    "sub_index": ("subscribe -Exception ", "註冊商品發生失敗 "),
    "unsub_index": ("unsub_index -Exception ", "反註冊指數發生失敗 "),
    "sub_otc_index": ("subscribe -Exception ", "註冊商品發生失敗 "),
    "unsub_otc_index": ("unsub_otc_index -Exception ", "反註冊櫃買發生失敗 "),
}


@pytest.mark.parametrize("method, head, codes, prefix, adds", SUBS)
def test_subscription_frames_list_and_texts(feed, server, lines, method, head, codes, prefix, adds):
    item = "1234"
    if not adds:
        feed.subscribes.extend(["9999", item])
    assert getattr(feed, method)(item=item) == (True, "")
    assert getattr(feed, method)(item) == (True, "")  # again: frames again, the list unchanged
    assert wait_until(lambda: len(server.requests(heads=(head,))) == 2 * len(codes))
    frames = [f for f in server.received if f.head == head]
    assert [f.body[0] for f in frames] == [CODES[c] for c in codes] * 2
    assert frames[0].raw == build(head, bytes([CODES[codes[0]]]) + b"  " + b"1234".ljust(20), STOCK,
                                  messagetime=frames[0].header["messagetime"], userid=USERID.encode())
    assert feed.get_subscribe() == (["1234"] if adds else ["9999"])
    assert lines[:2] == [prefix + "1234 begin", prefix + "1234 finished"]
    assert feed.errors == []


@pytest.mark.parametrize("method", FAILURES)
def test_subscription_on_a_link_down(down, lines, method):
    error, failure = FAILURES[method]
    down.subscribes.append("1234")
    assert getattr(down, method)("1234") == (False, failure + "not connected")
    assert down.errors == [error + "not connected"] and lines[-1] == error + "not connected"
    assert down.subscribes == ["1234"]


@pytest.mark.parametrize("item", ["12\x0134", "12|34", "12\n", "\x7f", "\x85", "ª", "Ī" + "a", "\U0001002a"])
def test_items_the_channel_cannot_carry_are_refused(feed, server, lines, item):
    assert feed.sub_stock(item) == (False, "註冊發生失敗 " + REFUSED_ITEM)
    result = feed.query_tick_data(item)
    assert (result.ok, result.error, result.data) == (False, REFUSED_ITEM, None)
    assert feed.errors == ["sub_stock -Exception " + REFUSED_ITEM, "query_tick_data -Exception " + REFUSED_ITEM]
    assert feed.subscribes == [] and server.requests() == []


def test_one_list_for_every_kind_and_long_items(feed, server):
    feed.sub_stock("1234")
    feed.sub_otc("1234")
    feed.sub_index("IX0001")
    assert feed.get_subscribe() == ["1234", "IX0001"]
    assert feed.unsub_otc("1234") == (True, "") and feed.subscribes == ["IX0001"]
    assert feed.unsub_stock("5678") == (True, "")
    long_item = "A" * 25
    assert feed.sub_index(long_item) == (True, "")
    frames = server.wait_frames(lambda f: long_item.encode() in f.raw)
    assert frames[-1].body == bytes([0x0A]) + b"  " + long_item.encode() and feed.subscribes[-1] == long_item


def test_subscription_item_must_be_exact_text(feed, server):
    class Text(str):
        pass

    for bad in (None, 1234, b"1234", Text("1234")):
        with pytest.raises(TypeError):
            feed.sub_stock(bad)
    assert feed.errors == [] and server.requests() == []
    # A query takes an item of any kind; one the frame builder refuses ends
    # on the failure road.
    r = feed.query_base_data(1234)
    assert (r.ok, r.data) == (False, None) and r.error and feed.errors == ["query_base_data -Exception " + r.error]


def test_socket_failure_mid_way_sends_part_and_keeps_list(feed, server, lines, monkeypatch):
    sent = []

    class Socket:
        def sendall(self, frame):
            if len(sent) == 1:
                raise OSError("broken pipe")
            sent.append(frame)

    class Link:
        socket = Socket()

    real_link, feed._tcpclient = feed._tcpclient, Link()
    try:
        assert feed.sub_stock("1234") == (False, "註冊發生失敗 broken pipe")
    finally:
        feed._tcpclient = real_link
    assert len(sent) == 1 and sent[0][50] == 0x01 and feed.subscribes == []
    assert feed.errors == ["sub_stock -Exception broken pipe"] and lines[-1] == "sub_stock -Exception broken pipe"


# ---------------------------------------------------------------------------
# Disabled clients refuse everything


def every_request(feed):
    for method, *_ in SUBS:
        yield method, getattr(feed, method)("1234")
    for method, *_ in QUERIES:
        r = getattr(feed, method)("1234")
        yield method, (r.ok, r.error, r.data)


# state -> the settings' permission flag
DISABLED = {"never started": True, "not permitted": None, "permission an empty text": "", "closed": True}


@pytest.mark.parametrize("state", DISABLED)
def test_disabled_client_refuses(server, lines, state):
    feed = make_feed(server, auth_equityfeed=DISABLED[state])
    if state != "never started":
        feed.start()
        if state == "closed":
            feed.close()
    lines.clear()
    for method, result in every_request(feed):
        assert result in ((False, MSG011), (False, MSG011, None)), method
    assert feed.errors == [MSG011] * 16 and lines == []
    assert feed.get_subscribe() is None
    assert feed.get_server_list() == (False, MSG011) and feed.get_current_server() == (False, MSG011)
    assert feed.set_sever_by_name("main") is None
    assert feed.errors == [MSG011] * 19
    assert lines == ([] if state == "never started" else ["set_severbyname main begin"])
    assert server.requests() == []


def test_refusal_raised_by_on_error_takes_the_failure_road():
    feed = ef.EquityFeed()
    seen = []

    def on_error(text):
        seen.append(text)
        if text == MSG011:
            raise RuntimeError("relay down")

    feed.on_error = on_error
    feed.logger = feedkit.LogLines([])
    assert feed.sub_otc("1234") == (False, "註冊發生失敗 relay down")
    r = feed.query_otc_base_data("1234")
    assert (r.ok, r.error) == (False, "relay down")
    assert seen == [MSG011, "sub_otc -Exception relay down", MSG011, "query_otc_base_data -Exception relay down"]


# ---------------------------------------------------------------------------
# Snapshot queries

QUERIES = [
    # method, code sent, package code answered, sample, result class, texts' name
    ("query_base_data", "Data01", "1", BASE, "BaseDataResponse", "query_base_data"),
    ("query_tick_data", "Data06", "6", TICK, "TickDataResponse", "query_tick_data"),
    ("query_tick_open_close", "Data12", "12", OPEN_CLOSE, "TickDataOpenCloseResponse", "query_tick_open_close"),
    ("query_otc_base_data", "OTC_Data01", "22", OTC_BASE, "OTCBaseDataResponse", "query_otc_base_data"),
    ("query_otc_tick_data", "OTC_Data06", "27", TICK, "TickDataResponse", "query_otc_tick_data"),
    ("query_otc_tick_open_close", "OTC_Data11", "32", OPEN_CLOSE, "TickDataOpenCloseResponse",
     "query_otc_tick_open_close"),
    ("query_index_data", "Data10", "10", INDEX, "IndexDataResponse", "query_index_data"),
    ("query_otc_index_data", "OTC_Data12", "33", INDEX, "IndexDataResponse", "query_index_data"),
]


@pytest.mark.parametrize("road", ["answer", "timeout", "down", "error"])
@pytest.mark.parametrize("method, code, answer, sample, result, name", QUERIES)
def test_query_roads(request, lines, method, code, answer, sample, result, name, road):
    item = "IX0043" if "index" in method else "6488"
    if road == "down":
        feed = request.getfixturevalue("down")
    else:
        server, feed = request.getfixturevalue("server"), request.getfixturevalue("feed")
        server.answer(CODES[code], item, package(answer, *columns(item, sample)))
    if road == "timeout":
        feed.timeoutinterval = 0.05
        item = "0000"
    if road == "error":
        item = "12|3"
    r = getattr(feed, method)(item)
    assert type(r).__name__ == result
    prefix = name + " item" + item
    if road == "answer":
        assert (r.ok, r.error) == (True, "")
        assert r.data == {k[0]: k[2] for k in KINDS}[answer](columns(item, sample))
        assert lines == [prefix + " begin", prefix + "  response" + str(r.data)] and feed.errors == []
        assert server.requests(heads=(QUERY,)) == [(QUERY, CODES[code], item)]
    elif road == "timeout":
        assert (r.ok, r.error, r.data) == (False, "timeout", None)
        assert feed.errors == [name + " -timeout"] and lines == [prefix + " begin", name + " -timeout"]
    elif road == "down":
        assert (r.ok, r.error, r.data) == (False, MSG014, None)
        assert feed.errors == [MSG014] and lines == [prefix + " begin"]
    else:
        assert (r.ok, r.error, r.data) == (False, REFUSED_ITEM, None)
        assert feed.errors == [name + " -Exception " + REFUSED_ITEM] and lines[-1] == feed.errors[0]


def test_query_answer_only_by_its_own_item_and_fresh(feed, server):
    feed.timeoutinterval = 0.3
    server.push(reply(package("6", *columns("2330", TICK))))  # nobody asked
    assert wait_until(lambda: feed.tick_data_queue.qsize() == 1)
    server.answer(CODES["Data06"], "2330", package("6", *columns("2317", TICK)),
                  package("6", *columns("2330", TICK[:5] + ["601.5"] + TICK[6:])))
    r = feed.query_tick_data("2330")
    assert r.ok and r.data.trade_price == 601.5
    # The other stock's record and the earlier one never answer a query.
    assert sorted(feed.tick_data_queue.get_nowait().stock_code for _ in range(2)) == ["2317", "2330"]
    server.answer(CODES["Data06"], "2330", package("6", *columns("2317", TICK)))
    r = feed.query_tick_data("2330")
    assert (r.ok, r.error) == (False, "timeout")


def test_unanswered_replies_are_bounded(feed, server):
    server.push(reply(*[package("10", *INDEX)] * 300))
    server.push(reply(package("10", "LAST", "0", "1")))
    assert wait_until(lambda: feed.index_data_queue.queue and feed.index_data_queue.queue[-1].index_code == "LAST")
    assert feed.index_data_queue.qsize() == 256


def test_concurrent_queries_take_their_own_answers(feed, server):
    asked = [("query_tick_data", "2330"), ("query_tick_data", "2317"), ("query_index_data", "IX0103"),
             ("query_otc_index_data", "IX0103")]
    got, held = {}, []

    def answer_when_all_asked(frame):
        held.append(frame)
        if len(held) < len(asked):
            return None
        # One frame, answers in the reverse order of the questions.
        return reply(package("33", "IX0103", "1", "33.5"), package("10", "IX0103", "1", "10.5"),
                     package("6", *columns("2317", TICK)), package("6", *columns("2330", TICK)))

    server.reply(QUERY, answer_when_all_asked)
    threads = [threading.Thread(target=lambda m=m, i=i: got.__setitem__((m, i), getattr(feed, m)(i)))
               for m, i in asked]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert got[("query_tick_data", "2330")].data.stock_code == "2330"
    assert got[("query_tick_data", "2317")].data.stock_code == "2317"
    assert got[("query_index_data", "IX0103")].data.latest_index == 10.5
    assert got[("query_otc_index_data", "IX0103")].data.latest_index == 33.5
    assert feed.errors == []


@pytest.mark.parametrize("timeout, error", [(0, "timeout"), (-1, "'timeout' must be a non-negative number")])
def test_query_timeout_setting_is_read_at_each_call(feed, timeout, error):
    feed.timeoutinterval = timeout
    assert feed.query_base_data("2330").error == error


# ---------------------------------------------------------------------------
# Reception

KINDS = [  # code, callback, record class, sample
    ("1", "on_base_data", BaseData, BASE),
    ("22", "on_otc_base_data", OTCBaseData, OTC_BASE),
    ("6", "on_tick_data", TickData, TICK),
    ("27", "on_otc_tick_data", TickData, TICK),
    ("12", "on_tick_data_open_close", TickDataOpenClose, OPEN_CLOSE),
    ("32", "on_otc_tick_data_open_close", TickDataOpenClose, OPEN_CLOSE),
    ("10", "on_index_data", IndexData, INDEX),
    ("33", "on_otc_index_data", IndexData, INDEX),
]
IGNORED = ["3" + SEP + "x", "24" + SEP + "x", "", "06" + SEP + "x", " 6" + SEP + "x", "6", "99" + SEP + "x"]


@pytest.mark.parametrize("assigned", ["all", "on_tick_data"])
def test_real_time_packages_reach_their_callbacks(feed, server, assigned):
    got = []
    for code, callback, _, _ in KINDS:
        if assigned in ("all", callback):
            setattr(feed, callback, lambda record, cb=callback: got.append((cb, record)))
    packages = [package(code, *sample) for code, _, _, sample in KINDS]
    server.push(real(*IGNORED[:3], *packages, *IGNORED[3:]))
    server.push(real(package("6", *TICK)))  # the end marker
    assert wait_until(lambda: got and got[-1][1] is not None and len(got) == (9 if assigned == "all" else 2))
    want = [(cb, cls(sample)) for code, cb, cls, sample in KINDS if assigned in ("all", cb)]
    assert got[:-1] == want
    if assigned == "all":
        assert got[0][1].product_name == "台積電" + BAR_CHAR
    assert feed.errors == []


def test_reply_packages_fill_their_queues(feed, server):
    server.push(reply(*[package(code, *sample) for code, _, _, sample in KINDS], *[p for p in IGNORED if p != "6"]))
    assert wait_until(lambda: feed.index_data_queue.qsize() == 2)
    queues = {"base_data_queue": [BaseData(BASE)], "otc_base_data_queue": [OTCBaseData(OTC_BASE)],
              "tick_data_queue": [TickData(TICK)] * 2, "tick_data_open_close_queue": [TickDataOpenClose(OPEN_CLOSE)] * 2,
              "index_data_queue": [IndexData(INDEX)] * 2}
    for name, records in queues.items():
        assert list(getattr(feed, name).queue) == records, name
    assert feed.errors == []


def header(head):
    return build(head, b"", STOCK)[:50]


BAD_TICK = TICK[:4] + ["x"] + TICK[5:]
FRAMES = [
    # name, frame, ticks delivered, report (None: no report)
    ("header only", header(REAL), 0, None),
    ("header and end", header(REAL) + b"\xaa", 0, None),
    ("49 bytes", header(REAL)[:49], 0, "unpack requires a buffer of 50 bytes"),
    ("not big5", real(package("6", *TICK))[:-1] + b"\xf9\xd6\xaa", 0, "'big5' codec can't decode"),
    ("cp950 pair", real(package("6", *TICK))[:-1] + b"\xa3\xe1\xaa", 0, "'big5' codec can't decode"),
    ("reply without columns", reply("6"), 0, "list index out of range"),
    ("real-time without columns", real("6", package("6", *TICK)), 1, None),
    ("keep-alive head", build(ALIVE, b"6" + SEP.encode() + b"x", STOCK), 0, None),
    ("other head", build(b"\x01", "|".join([package("6", *TICK)]).encode(), STOCK), 0, None),
    ("end byte not checked", real(package("6", *TICK))[:-1] + b"\n", 1, None),
    ("bad number", real(package("6", *TICK), package("6", *BAD_TICK), package("6", *TICK)), 1,
     "invalid literal for int() with base 10: 'x'"),
    ("trailing bar", real(package("6", *TICK)) [:-1] + b"|\xaa", 1, None),
]


@pytest.mark.parametrize("name, frame, delivered, error", FRAMES, ids=[f[0] for f in FRAMES])
@pytest.mark.parametrize("with_on_error", [True, False])
def test_frames_handled_or_reported(feed, lines, name, frame, delivered, error, with_on_error):
    ticks = []
    feed.on_tick_data = ticks.append
    if not with_on_error:
        feed.on_error = None
    feed._tcpclient_on_message(frame)
    assert ticks == [TickData(TICK)] * delivered
    reports = [] if error is None else ["tcpclient_on_message -Exception "]
    assert [line[:len(r)] for line, r in zip(lines, reports)] == reports and len(lines) == len(reports)
    if error:
        assert error in lines[0]
    assert feed.errors == (lines if with_on_error else [])


def test_callback_raising_drops_the_rest_of_its_frame(feed, server):
    got = []
    feed.on_tick_data = got.append
    feed.on_index_data = lambda record: 1 / 0
    server.push(real(package("6", *TICK), package("10", *INDEX), package("6", *TICK)))
    server.push(real(package("6", *columns("END", TICK))))
    assert wait_until(lambda: len(got) == 2)
    assert [r.stock_code for r in got] == ["2330", "END"]
    assert feed.errors == ["tcpclient_on_message -Exception division by zero"]


def model(frame):
    """What the handler should do with `frame`: a list of ("call", code,
    fields) and ("put", code, fields), ending with ("report",) on failure."""
    out = []
    head = frame[:1]
    if head not in (REPLY, REAL):  # the link passes on no other head
        return out
    try:
        text = frame[50:-1].decode("big5")
        for pkg in text.split("|"):
            code, *data = pkg.split(SEP)
            kind = {k[0]: k for k in KINDS}.get(code)
            if kind is None or (head == REAL and not data):
                continue
            out.append(("put" if head == REPLY else "call", code, vars(kind[2](data))))
    except Exception:
        out.append(("report",))
    return out


def mutate(rng, frame):
    body = bytearray(frame[50:-1])
    for _ in range(rng.randint(1, 4)):
        roll = rng.random()
        at = rng.randrange(len(body) + 1)
        if roll < 0.3 and body:
            body[min(at, len(body) - 1)] = rng.randrange(256)
        elif roll < 0.5:
            body[at:at] = rng.choice([b"|", b"\x01", b"\xa4|", b"\xf9\xd6", b"\x80", b"-", b"."])
        elif roll < 0.7:
            del body[at:at + rng.randint(1, 8)]
        else:
            body[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 3)))
    head = rng.choice([REAL, REAL, REPLY, REPLY, ALIVE, b"\x00"])
    return build(head, bytes(body), STOCK)


def test_mutated_frames_through_the_live_link(feed, server):
    rng = random.Random(1234)
    seeds = [real(*[package(code, *sample) for code, _, _, sample in rng.sample(KINDS, 3)]) for _ in range(50)]
    frames = [mutate(rng, rng.choice(seeds)) for _ in range(3000)]
    events = []
    for code, callback, _, _ in KINDS:
        setattr(feed, callback, lambda record, code=code: events.append(("call", code, vars(record))))
    feed.on_error = lambda text: events.append(("report",))
    for at in range(0, len(frames), 500):
        server.push(b"".join(frames[at:at + 500]))
    server.push(real(package("10", "END", "0", "1")))
    assert wait_until(lambda: events and events[-1][:2] == ("call", "10") and events[-1][2]["index_code"] == "END",
                      timeout=30)
    want = [e for f in frames for e in model(f) if e[0] != "put"]
    assert events[:-1] == want
    assert sum(e == ("report",) for e in want) > 100 and sum(e[0] == "call" for e in want) > 300
    assert server.accepted == 1 and feed._tcpclient.connected
    assert all(getattr(feed, q).qsize() <= 256 for q in ("base_data_queue", "tick_data_queue", "index_data_queue"))


# ---------------------------------------------------------------------------
# Connection


def test_login_and_registration_again_after_reconnection(feed, server):
    connects = []
    feed.on_connected = lambda: connects.append(1)
    for method, item in [("sub_stock", "2330"), ("sub_otc", "6488"), ("sub_index", "IX0001"),
                         ("sub_otc_index", "IX0043"), ("sub_index", "2330"), ("sub_stock", "2317"),
                         ("unsub_stock", "2317")]:
        assert getattr(feed, method)(item) == (True, "")
    feed.subscribes.append("APP")  # put there by the application: its kind is unknown
    server.drop()
    assert server.wait_connected(2) and wait_until(lambda: connects and feed._tcpclient.connected)
    want = [(REG, CODES[c], "2330") for c in ("Data01", "Data06", "Data12", "Data10")] + \
           [(REG, CODES[c], "6488") for c in ("OTC_Data01", "OTC_Data06", "OTC_Data11")] + \
           [(REG, CODES["Data10"], "IX0001"), (REG, CODES["OTC_Data12"], "IX0043")]
    assert wait_until(lambda: len(server.requests(2)) == len(want))
    login = [f for f in server.received if f.connection == 2][0]
    assert login.head == LOGIN and login.header["userid"] == USERID.encode().ljust(18) and login.body == b""
    assert server.requests(2) == want
    assert feed.get_subscribe() == ["2330", "6488", "IX0001", "IX0043", "APP"] and feed.errors == []


def test_streams_survive_twenty_drops_in_a_row(feed, server):
    ticks = []
    feed.on_tick_data = ticks.append
    feed.sub_stock("2330")
    server.cut_at_once = True
    server.drop()
    assert wait_until(lambda: server.accepted >= 21, timeout=20)
    server.cut_at_once = False
    assert server.wait_connected(22, timeout=10)
    last = server.accepted
    assert wait_until(lambda: len(server.requests(last)) == 3)
    assert server.heads(last)[0] == LOGIN and server.requests(last) == [
        (REG, CODES[c], "2330") for c in ("Data01", "Data06", "Data12")]
    assert wait_until(lambda: feed._tcpclient.connected)
    server.push(real(package("6", *TICK)))
    assert wait_until(lambda: ticks == [TickData(TICK)])


def test_connect_handler_failure_and_raising_on_connected(feed, lines):
    feed.on_connected = lambda: 1 / 0
    feed._tcpclient_on_connected("connected to x")
    assert feed.errors == ["division by zero"] and lines[0] == "connected to x"
    feed._usersettings.userid = 123
    feed.last_disconnect_status = True
    feed._tcpclient_on_connected("again")
    text = feed.errors[-1]
    assert text.startswith("tcpclient_on_connected -Exception ") and lines[-1] == text and len(feed.errors) == 2
    assert feed.last_disconnect_status is False


def test_callback_runner():
    feed = ef.EquityFeed()
    seen = []
    feed.on_error = seen.append
    feed._callback(None, 1)
    feed._callback(lambda *a: seen.append(a), 1, "x")
    feed._callback(lambda: {}["k"])
    assert seen == [(1, "x"), "'k'"]


def test_handlers_after_close_return_quietly(feed, server, lines):
    feed.on_tick_data = lambda r: 1 / 0
    feed.close()
    lines.clear()
    for handler in ("_tcpclient_on_connected", "_tcpclient_on_disconnected", "_tcpclient_on_alive",
                    "_tcpclient_on_error"):
        getattr(feed, handler)("late notice")
    feed._tcpclient_on_message(real(package("6", *TICK)))
    feed._tcpclient_on_message(b"short")
    # The notices may reach the closed log (which drops them); nothing is reported.
    assert feed.errors == [] and set(lines) <= {"late notice"}


# ---------------------------------------------------------------------------
# Servers and the subscription list


def test_server_methods_on_an_enabled_client(feed, server, lines):
    assert feed.get_server_list() == {}
    assert feed.get_current_server() == (server.host, server.port)
    assert feed.set_sever_by_name("main") is False and feed.errors == ["查無主機"]
    feed.sub_stock("1")
    first = feed.get_subscribe()
    assert first is feed.get_subscribe() == ["1"] and lines[-2:] == ["get_subscribe begin", "get_subscribe 1"]
    with StockServer() as other:
        feed.get_server_list()["other"] = Server({"name": "other", "ip": other.host, "port": other.port})
        assert feed.set_sever_by_name(servername="other") is True
        assert [line for line in lines if line.startswith(("set_sever", "connecting"))][-3:] == [
            "set_severbyname other begin", f"connecting to server {other.host} {other.port}", "set_severbyname OK"]
        assert feed.get_current_server() == (other.host, other.port)
        assert other.wait_connected() and logged_in(other)
        assert wait_until(lambda: other.requests(1) == [(REG, CODES[c], "1") for c in ("Data01", "Data06", "Data12")])


def test_server_getters_without_on_error_read_anyway(lines):
    feed = make_feed(refused(), auth_equityfeed=False)
    feed.on_error = None
    feed.start()
    assert feed.get_server_list() == {} and feed.get_current_server() == ("127.0.0.1", feed._tcpclient.port)
    never = ef.EquityFeed()
    with pytest.raises(AttributeError):
        never.get_server_list()
    assert never.set_sever_by_name("x") is None


# ---------------------------------------------------------------------------
# Through the session


def test_application_keeps_its_streams_across_a_server_restart(server, capsys):
    from kestrel.kestrel import Kestrel
    from kit.login import web_routes
    from kit.webapi import FakeWebAPI

    with FakeWebAPI() as api:
        web_routes(api, login_reply(tcp={"equityfeed": server}))
        session = Kestrel()
        try:
            assert session.login(url=api.url, userid=USERID, password="pw", ca_path="c.pfx", ca_password="x").ok
            feed = session.equityfeed
            feed._tcpclient.retry_interval, feed._tcpclient.retry_max = 0.02, 0.1
            got = []
            for _, callback, _, _ in KINDS:
                setattr(feed, callback, lambda record, cb=callback: got.append(cb))
            assert wait_until(lambda: feed._tcpclient.connected)
            for method, item in [("sub_stock", "2330"), ("sub_otc", "6488"), ("sub_index", "IX0001"),
                                 ("sub_otc_index", "IX0043")]:
                assert getattr(feed, method)(item) == (True, "")
            server.answer(CODES["Data06"], "2330", package("6", *TICK))
            assert feed.query_tick_data("2330").data == TickData(TICK)

            server.cut_at_once = True  # the server restarts: it refuses a few connections
            server.drop()
            assert wait_until(lambda: server.accepted >= 4)
            server.cut_at_once = False
            assert server.wait_connected(5)
            last = server.accepted
            assert wait_until(lambda: len(server.requests(last)) == 8)
            assert wait_until(lambda: feed._tcpclient.connected)
            server.push(real(*[package(code, *sample) for code, _, _, sample in KINDS]))
            assert wait_until(lambda: len(got) == 8)
            assert got == [k[1] for k in KINDS]
            assert feed.query_tick_data("2330").ok
        finally:
            session.logout()


def test_callback_that_closes_the_client_ends_its_frame(feed, server):
    got = []

    def close_on_first(record):
        got.append(record)
        feed.close()

    feed.on_tick_data = close_on_first
    server.push(real(package("6", *TICK), package("6", *TICK)))
    assert wait_until(lambda: got and not feed._tcpclient.connected)
    assert len(got) == 1 and feed.errors == []


def test_link_dropped_mid_frame(feed, server):
    got = []
    feed.on_tick_data = got.append
    feed.sub_stock("2330")
    whole = real(package("6", *TICK))
    server.push(whole[:60])
    server.drop()
    assert server.wait_connected(2) and wait_until(lambda: len(server.requests(2)) == 3)
    assert wait_until(lambda: feed._tcpclient.connected)
    server.push(whole)
    assert wait_until(lambda: got == [TickData(TICK)])
    assert feed.errors == []  # the first outage is not reported


def test_kinds_start_afresh_after_close(feed, server, lines):
    feed.sub_stock("2330")
    feed.close()
    feed._usersettings = UserSettings(login_reply(tcp={"equityfeed": server}))
    feed.start()  # a new login
    feed._tcpclient.retry_interval, feed._tcpclient.retry_max = 0.02, 0.1
    assert wait_until(lambda: feed._tcpclient.connected) and logged_in(server, 2)  # the server's end too
    assert feed.get_subscribe() == [] and feed.sub_index("2330") == (True, "")
    server.drop()
    last = server.accepted + 1
    assert server.wait_connected(last) and wait_until(lambda: len(server.requests(last)) == 1)
    assert server.requests(last) == [(REG, CODES["Data10"], "2330")]

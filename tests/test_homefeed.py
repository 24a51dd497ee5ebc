"""HomeFeed against the loopback futures quote server: subscriptions,
snapshot queries, real-time dispatch and reconnection."""
import random
import threading

import pytest

import kestrel.quote.homefeed as hf
from kestrel.core.error import Error
from kestrel.quote.homerecs import (DIndexData, DTickDataBeforeBidOffer, DTickDataBeforeTrade, DTickDataBidOffer,
                                    DTickDataHighLow, DTickDataOpen, DTickDataTrade)
from kit import feedkit
from kit.frameserver import build
from kit.waiting import wait_until
from kit.login import USERID, login_reply
from kit.quotepeer import LOGIN, QUERY, REG, UNREG, FuturesPeer, Request, package, realtime, reply

TRADE = ["TXFC4", "084500123", "17650.5", "3", "12034", "5021", "4980", "084500120", "0", "2",
         "17650.5", "1", "17651", "2"]
HIGHLOW = ["TXFC4", "084500", "17700", "17600"]
OPEN = ["TXFC4", "084500", "17650", "12"]
INDEX = ["TXF", "084500", "17655.12"]
BOOK = ["TXFC4"] + [str(17650 - i) if i % 2 == 0 else str(i) for i in range(20)]

# method, request code, reply code, fields, record class
QUERIES = [
    ("query_tick_data_trade", "20", "21", TRADE, DTickDataTrade),
    ("query_tick_data_high_low", "21", "25", HIGHLOW, DTickDataHighLow),
    ("query_tick_data_before_trade", "22", "27", TRADE, DTickDataBeforeTrade),
    ("query_tick_data_open", "23", "26", OPEN, DTickDataOpen),
    ("query_index_data", "60", "15", INDEX, DIndexData),
    ("query_tick_data_bid_offer", "80", "22", BOOK, DTickDataBidOffer),
    ("query_tick_data_before_bid_offer", "82", "28", BOOK, DTickDataBeforeBidOffer),
]
QUERY_IDS = [q[0] for q in QUERIES]


def with_id(fields, pid):
    return [pid] + fields[1:]


@pytest.fixture
def lines(monkeypatch):
    return feedkit.record_logs(monkeypatch, hf)


@pytest.fixture
def peer():
    with FuturesPeer() as p:
        yield p


def new_feed(peer=None, **reply_overrides):
    return feedkit.new_feed(hf.HomeFeed, "homefeed", peer, **reply_overrides)


def started(peer, **reply_overrides):
    logins = lambda: [r for r in peer.requests() if r.head == LOGIN]
    before = len(logins())
    f = new_feed(peer, **reply_overrides)
    f.start()
    f._tcpclient.retry_interval = 0.01
    f._tcpclient.retry_max = 0.05
    assert wait_until(lambda: f._tcpclient.connected and len(logins()) > before)
    return f


@pytest.fixture
def feed(peer, lines):
    f = started(peer)
    yield f
    f.close()


def sent(peer, count, connection=None):
    """The requests of the peer once at least `count` arrived."""
    assert wait_until(lambda: len(peer.requests(connection)) >= count), peer.requests(connection)
    return peer.requests(connection)


# ---------------------------------------------------------------------------
# Snapshot queries


@pytest.mark.parametrize("method, code, reply_code, fields, cls", QUERIES, ids=QUERY_IDS)
@pytest.mark.parametrize("answer", ["record", "no record"])
def test_query_answers_from_its_stream(feed, peer, lines, method, code, reply_code, fields, cls, answer):
    pid = fields[0]
    peer.records[(code, pid)] = [fields] if answer == "record" else []
    got = getattr(feed, method)(pid)
    assert sent(peer, 2)[1] == Request(QUERY, code, "F", pid, False)
    tag = "query_" + method[len("query_"):].replace("_", "")  # query_tick_data_trade: query_tickdatatrade
    if answer == "record":
        assert got.ok is True and got.error == "" and type(got.data) is cls
        assert vars(got.data) == vars(cls(fields))
        word = " end response" if method == "query_tick_data_trade" else " response"
        assert lines[-1] == f"{tag} productid{pid}{word}{got.data}"
    else:  # every query, the book's too, says when the reply held no record
        assert (got.ok, got.error, got.data) == (False, "查無資料", None)
        assert lines[-1].endswith("response" + "None")  # the end line shows the empty reply
    assert lines[-2] == f"{tag} productid{pid} begin" and feed.errors == []
    assert type(got).__name__ == cls.__name__ + "Response"


@pytest.mark.parametrize("method, code, xcode", [
    ("query_tick_data_trade", "20", "X020"), ("query_tick_data_high_low", "21", "X021"),
    ("query_index_data", "60", "X060"), ("query_tick_data_bid_offer", "80", "X080"),
    ("query_tick_data_open", "23", None), ("query_tick_data_before_trade", "22", None),
    ("query_tick_data_before_bid_offer", "82", None)])
@pytest.mark.parametrize("pid", ["TXFCX4", "TXFcx4", "TXFCX"])
def test_query_of_x_product(feed, peer, method, code, xcode, pid):
    feed.timeoutinterval = 0.05
    getattr(feed, method)(pid)
    x = xcode is not None and len(pid) > 5
    assert sent(peer, 2)[1] == Request(QUERY, xcode if x else code, "F", pid, x)


def test_query_roads(peer, lines, monkeypatch):
    """Refusals, time-out and failure: the result, on_error and the log."""
    f = new_feed(peer)
    assert f.query_tick_data_trade("TXFC4") == hf.DTickDataTradeResponse(ok=False, error=Error.MSG011, data=None)
    assert f.errors == [Error.MSG011] and lines == []
    f.start()
    f._tcpclient.close()  # enabled, never connected
    r = f.query_index_data("TXF")
    assert (r.ok, r.error, r.data) == (False, Error.MSG014, None)
    assert f.errors[-1] == Error.MSG014 and lines[-1] == "query_indexdata productidTXF begin"
    f.close()

    f = started(peer)
    f.timeoutinterval = 0.1
    r = f.query_tick_data_open("TXFC4")
    assert (r.ok, r.error, r.data) == (False, "timeout", None)
    assert f.errors == ["query_tickdataopen -timeout"] and lines[-1] == "query_tickdataopen -timeout"

    def broken(pid):
        raise RuntimeError("no kind for " + pid)
    monkeypatch.setattr(hf.Common, "get_productkind", broken)
    r = f.query_tick_data_bid_offer("TXFC4")
    assert (r.ok, r.error, r.data) == (False, "no kind for TXFC4", None)
    assert f.errors[-1] == lines[-1] == "query_tickdatabidoffer -Exception no kind for TXFC4"
    f.close()


def test_query_waits_timeoutinterval_read_at_each_call(feed, peer):
    peer.hold_queries = True
    feed.timeoutinterval = 0.05
    assert feed.query_tick_data_trade("TXFC4").error == "timeout"
    feed.timeoutinterval = -1
    assert feed.query_tick_data_trade("TXFC4").error == "'timeout' must be a non-negative number"


def test_late_replies_never_answer_a_later_query(feed, peer, monkeypatch):
    """A reply that completes after its query gave up, with or without a
    record, is passed over by the next query of the stream."""
    feed.timeoutinterval = 0.2
    peer.hold_queries = True
    assert feed.query_tick_data_trade("TXFC4").error == "timeout"
    assert feed.query_tick_data_trade("MXFC4").error == "timeout"
    # The server now answers the two old requests, then the new one.
    late = reply("21", TRADE) + reply("21")
    peer.hold_queries = False
    peer.records[("20", "TXFD4")] = [with_id(TRADE, "TXFD4")]
    peer.reply(QUERY, lambda frame: late + reply("21", with_id(TRADE, "TXFD4")))
    feed.timeoutinterval = 5
    got = feed.query_tick_data_trade("TXFD4")
    assert got.ok and got.data.commodityid == "TXFD4"
    # Nothing is owed now: a reply without a record answers at once.
    peer.reply(QUERY, lambda frame: reply("21"))
    assert feed.query_tick_data_trade("TXFE4").error == "查無資料"


def test_records_left_in_a_queue_are_passed_over(feed, peer):
    """What waits in the queue (a surplus record, one left before a logout)
    answers no later query; a record of another product never does."""
    feed.i080_queue.put(DTickDataBidOffer(with_id(BOOK, "OLD")))
    feed.i080_queue.put(None)
    peer.reply(QUERY, lambda frame: reply("22", with_id(BOOK, "OTHER")) + reply("22", BOOK))
    got = feed.query_tick_data_bid_offer("TXFC4")
    assert got.ok and got.data.commodityid == "TXFC4" and feed.i080_queue.empty()


def test_two_threads_on_one_stream_get_their_own_answers(feed, peer):
    ids = [f"TXF{c}4" for c in "ABCDEFGH"]
    for pid in ids:
        peer.records[("21", pid)] = [with_id(HIGHLOW, pid)] if pid != "TXFC4" else []
    got = {}

    def ask(pid):
        got[pid] = feed.query_tick_data_high_low(pid)

    threads = [threading.Thread(target=ask, args=(pid,)) for pid in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    for pid in ids:
        if pid == "TXFC4":
            assert got[pid].error == "查無資料"
        else:
            assert got[pid].ok and got[pid].data.commodityid == pid


# ---------------------------------------------------------------------------
# Subscribing and unsubscribing

# method, arguments, requests of an ordinary id, the lists that hold it, log tag
SUBSCRIPTIONS = [
    ("trade_bid_offer", ("TXFC4",), [("20", "F"), ("80", "F"), ("22", "F"), ("82", "F")],
     ["i020", "i080", "i022", "i082"], "tradebidoffer productidTXFC4"),
    ("trade_bid_offer", ("TXFCX4",), [("X020", "F"), ("X080", "F")],
     ["i020", "i080", "i022", "i082"], "tradebidoffer productidTXFCX4"),
    ("high_low", ("TXO18000L4",), [("21", "O")], ["i021"], "highlow productidTXO18000L4"),
    ("high_low", ("TXFCx4",), [("X021", "F")], ["i021"], "highlow productidTXFCx4"),
    ("open", ("TXFCX4",), [("23", "F")], ["i023"], "open productidTXFCX4"),
    ("index_data", ("Z", "TXFX1"), [("60", "Z")], ["i060"], "indexdata kindZ indexTXFX1"),
    ("index_data", ("Z", "IDX0X1"), [("X060", "Z")], ["i060"], "indexdata kindZ indexIDX0X1"),
]
ALL_LISTS = ["i020", "i021", "i022", "i023", "i060", "i080", "i082"]


@pytest.mark.parametrize("family, args, requests, lists, tag", SUBSCRIPTIONS)
def test_subscribe_and_unsubscribe(feed, peer, lines, family, args, requests, lists, tag):
    pid = args[-1]
    assert getattr(feed, "subscribe_" + family)(*args) == (True, "")
    assert getattr(feed, "subscribe_" + family)(*args) == (True, "")  # again: sent again, held once
    for name in ALL_LISTS:
        assert getattr(feed, name + "_subscribes") == ([pid] if name in lists else [])
    end = " fineshed" if family == "index_data" else " finished"
    assert lines[-2:] == [f"subscribe_{tag} begin", f"subscribe_{tag}{end}"]
    assert getattr(feed, "unsubscribe_" + family)(*args) == (True, "")
    assert lines[-2:] == [f"unsubscribe_{tag} begin", f"unsubscribe_{tag}{end}"]
    assert all(getattr(feed, name + "_subscribes") == [] for name in ALL_LISTS)
    n = len(requests)
    got = sent(peer, 1 + 3 * n)[1:]
    want = [Request(REG, code, kind, pid, code.startswith("X")) for code, kind in requests]
    assert got == want + want + [Request(UNREG, r.code, r.kind, r.id, r.x) for r in want]
    assert feed.errors == []


@pytest.mark.parametrize("family, args", [(s[0], s[1]) for s in SUBSCRIPTIONS[::2]])
def test_subscription_refusals(peer, lines, family, args):
    f = new_feed(peer, dqoute_max_reg_counts=1)
    for op in ("subscribe_", "unsubscribe_"):
        assert getattr(f, op + family)(*args) == (False, Error.MSG011)
    assert f.errors == [Error.MSG011] * 2 and lines == []
    f.start()
    assert wait_until(lambda: f._tcpclient.connected)
    assert getattr(f, "subscribe_" + family)(*args) == (True, "")
    other = args[:-1] + ("MXFC4",)
    assert getattr(f, "subscribe_" + family)(*other) == (False, Error.MSG013)
    assert getattr(f, "subscribe_" + family)(*args) == (False, Error.MSG013)  # held, yet the list is full
    assert f.errors[-2:] == [Error.MSG013] * 2 and lines[-1].endswith(" begin")
    f.close()


@pytest.mark.parametrize("call", [
    lambda f: f.subscribe_trade_bid_offer("TXF@C4"),
    lambda f: f.subscribe_open("TXFC4\n20 FEVIL"),
    lambda f: f.unsubscribe_high_low("TXF|C4"),
    lambda f: f.subscribe_index_data("F\x01", "TXF"),
    lambda f: f.subscribe_index_data("F", "TX\x7fF"),
    lambda f: f.query_tick_data_trade("TXF\x00C4"),
])
def test_ids_that_would_change_the_request_are_never_sent(feed, peer, call):
    r = call(feed)
    ok = r[0] if isinstance(r, tuple) else r.ok
    assert ok is False and "control character or a field separator" in feed.errors[-1]
    assert all(getattr(feed, name + "_subscribes") == [] for name in ALL_LISTS)
    assert peer.requests() == [Request(LOGIN, "", "", USERID, False)]


@pytest.mark.parametrize("call", [
    lambda f: f.subscribe_open("TXF\ud800"),
    lambda f: f.query_tick_data_trade("TXF\ud800"),
])
def test_ids_without_utf8_form_are_logged_escaped_and_never_sent(feed, peer, lines, call):
    r = call(feed)
    ok = r[0] if isinstance(r, tuple) else r.ok
    assert ok is False and feed.errors[-1].endswith("surrogates not allowed")
    assert any(line.endswith(" productidTXF\\ud800 begin") for line in lines)
    assert peer.requests() == [Request(LOGIN, "", "", USERID, False)]


def test_failed_send_stores_nothing(feed, peer, lines):
    class Socket:
        def __init__(self):
            self.frames = []

        def sendall(self, frame):
            if len(self.frames) == 2:
                raise OSError("link down")
            self.frames.append(frame)
    real = feed._tcpclient.socket
    feed._tcpclient.socket = Socket()
    assert feed.subscribe_trade_bid_offer("TXFC4") == (False, "註冊發生失敗 link down")
    assert feed.errors == lines[-1:] == ["subscribe_tradebidoffer -Exception link down"]
    feed._tcpclient.socket.frames.clear()
    assert feed.unsubscribe_trade_bid_offer("TXFC4") == (False, "反註冊發生錯誤 link down")
    assert feed.i020_subscribes == []
    feed._tcpclient.socket = real


# ---------------------------------------------------------------------------
# Connection: login and re-registration


def subscribe_all(f):
    assert f.subscribe_trade_bid_offer("TXFC4") == (True, "")
    assert f.subscribe_trade_bid_offer("TXFCX4") == (True, "")
    assert f.subscribe_high_low("MXFC4") == (True, "")
    assert f.subscribe_open("TXFCX4") == (True, "")
    assert f.subscribe_index_data("Z", "TXF") == (True, "")
    assert f.subscribe_index_data("Q", "IDXXX1") == (True, "")


# What a new link sends, in order: the login, then list by list.
REREGISTERED = [
    Request(LOGIN, "", "", USERID, False),
    Request(REG, "20", "F", "TXFC4", False), Request(REG, "X020", "F", "TXFCX4", True),
    Request(REG, "21", "F", "MXFC4", False),
    Request(REG, "22", "F", "TXFC4", False),
    Request(REG, "23", "F", "TXFCX4", False),
    Request(REG, "60", "Z", "TXF", False), Request(REG, "X060", "Q", "IDXXX1", True),
    Request(REG, "80", "F", "TXFC4", False), Request(REG, "X080", "F", "TXFCX4", True),
    Request(REG, "82", "F", "TXFC4", False),
]


@pytest.mark.parametrize("drops", [1, 20])
def test_new_link_registers_every_subscription_again(feed, peer, drops):
    subscribe_all(feed)
    seen = []
    feed.on_connected = lambda: seen.append(True)
    before = peer.accepted
    if drops > 1:
        peer.cut_at_once = True
    peer.drop()
    if drops > 1:
        assert wait_until(lambda: peer.accepted >= before + drops)
        peer.cut_at_once = False
    assert wait_until(lambda: peer.open_connections() == 1 and feed._tcpclient.connected)
    last = peer.accepted
    assert sent(peer, len(REREGISTERED), last) == REREGISTERED
    assert wait_until(lambda: seen), feed.errors


def test_close_forgets_subscriptions_and_handlers_stay_quiet(peer, lines):
    f = started(peer)
    subscribe_all(f)
    f.close()
    assert all(getattr(f, name + "_subscribes") == [] for name in ALL_LISTS)
    errors = list(f.errors)
    f._tcpclient_on_connected("late")           # settings gone: nothing raises
    f._tcpclient_on_message(realtime(package("21", TRADE)))
    assert f.errors == errors
    f = started(peer)
    assert sent(peer, 1, peer.accepted) == [Request(LOGIN, "", "", USERID, False)]
    f.close()


def test_reregistration_walks_a_snapshot(feed, peer, monkeypatch):
    """Subscribing and unsubscribing while a new link registers again: every
    entry of the lists as they stood is sent once, nothing fails."""
    for pid in ("A1", "A2", "A3"):
        feed.subscribe_open(pid)
    real = hf.Common.get_productkind

    def busy(pid):
        feed.i023_subscribes.append(pid + "+")
        if "A2" in feed.i023_subscribes:
            feed.i023_subscribes.remove("A2")
        return real(pid)
    monkeypatch.setattr(hf.Common, "get_productkind", busy)
    peer.drop()
    assert wait_until(lambda: peer.accepted == 2 and feed._tcpclient.connected)
    got = [r.id for r in sent(peer, 4, 2) if r.code == "23"]
    assert got == ["A1", "A2", "A3"]


def test_connected_callback_that_raises_reaches_on_error(feed, peer):
    def bad():
        raise ValueError("app failed")
    feed.on_connected = bad
    peer.drop()
    assert wait_until(lambda: any(isinstance(e, ValueError) for e in feed.errors))


# ---------------------------------------------------------------------------
# Real-time frames

CALLBACKS = [
    ("on_tick_data_trade", "21", TRADE, DTickDataTrade),
    ("on_tick_data_trade", "X020", TRADE, DTickDataTrade),
    ("on_tick_data_high_low", "55", HIGHLOW, DTickDataHighLow),
    ("on_tick_data_before_trade", "57", TRADE, DTickDataBeforeTrade),
    ("on_tick_data_open", "26", OPEN, DTickDataOpen),
    ("on_index_data", "15", INDEX, DIndexData),
    ("on_tick_data_bid_offer", "52", BOOK, DTickDataBidOffer),
    ("on_tick_data_before_bid_offer", "28", BOOK, DTickDataBeforeBidOffer),
]


def test_real_time_packages_reach_every_callback(feed, peer):
    got = []
    for name, *_ in CALLBACKS:
        setattr(feed, name, lambda r, name=name: got.append((name, r)))
    packages = [package(code, fields) for _, code, fields, _ in CALLBACKS]
    peer.push(realtime(*packages[:4]) + realtime(*packages[4:], package("99", ["x"]), "X010a@b", "21"))
    assert wait_until(lambda: len(got) == len(CALLBACKS))
    for (name, record), (want_name, _, fields, cls) in zip(got, CALLBACKS):
        assert name == want_name and type(record) is cls and vars(record) == vars(cls(fields))
    assert got[5][1].index_value == 17655.12 and feed.errors == []


def test_last_text_field_has_no_end_byte(feed, peer):
    got = []
    feed.on_tick_data_trade = got.append
    peer.push(realtime(package("21", TRADE[:8])))
    assert wait_until(lambda: got) and got.pop().matchtime == TRADE[7]
    feed.on_tick_data_high_low = got.append
    feed.on_index_data = got.append
    peer.push(realtime(package("25", ["TXFC4", "0845", "1", "2"]), package("15", ["TXF", "0845", "3"])))
    peer.push(build(b"#", b"0|251@2@1@2|15TXF@0845@3|"))  # an empty last package closed by the end byte
    assert wait_until(lambda: len(got) == 4)
    assert got[0].daylowprice == 2.0 and got[1].index_value == 3.0 and feed.errors == []


def test_callback_failure_costs_the_rest_of_its_frame(feed, peer, lines):
    got = []

    def bad(record):
        raise KeyError("boom")
    feed.on_tick_data_trade = bad
    feed.on_tick_data_open = got.append
    peer.push(realtime(package("21", TRADE), package("26", OPEN)) + realtime(package("26", OPEN)))
    assert wait_until(lambda: len(got) == 1)
    assert feed.errors == ["tcpclient_on_message -Exception 'boom'"] and lines[-1] == feed.errors[0]


def frame(head, body):
    return build(head, body)


@pytest.mark.parametrize("message, error", [
    (b"#" + b" " * 39, "unpack requires a buffer of 50 bytes"),
    (frame(b"#", b"0|21\xff@x"), "'utf-8' codec can't decode byte 0xff"),
    (frame(b"\x13", b"\xfe"), "'utf-8' codec can't decode byte 0xfe"),
    (frame(b"#", b"0||21a"), "string index out of range"),
    (build(b"$", b"", end=b""), "string index out of range"),
    (frame(b"#", b"0|21TXF@x@1"), "list index out of range"),
    (frame(b"$", b"22TXF@notanumber@1"), "not a number"),
])
def test_malformed_frames_are_reported(feed, message, error):
    feed.on_tick_data_trade = lambda r: None
    feed._tcpclient_on_message(message)
    assert len(feed.errors) == 1 and feed.errors[0].startswith("tcpclient_on_message -Exception ")
    assert error in feed.errors[0]


@pytest.mark.parametrize("message", [
    frame(b"\x13", b"0|21" + "@".join(TRADE).encode()),  # another head
    frame(b"#", b"21" + "@".join(TRADE).encode()),        # no package
    frame(b"$", b"99a@b"), frame(b"$", b"X010a@b"), frame(b"$", b"X022"), frame(b"$", b""),
    frame(b"#", "0|\u6f22\u5b57@b".encode()),               # a code outside ASCII
])
def test_frames_of_no_stream_are_dropped_silently(feed, message):
    feed.on_tick_data_trade = lambda r: pytest.fail("delivered")
    feed._tcpclient_on_message(message)
    assert feed.errors == [] and all(getattr(feed, s + "_temp") is None for s in ALL_LISTS)


def test_query_reply_slots(feed):
    """Record frames park the last record; the end frame, with or without
    the end byte, hands it (or None) to the queue."""
    feed._tcpclient_on_message(frame(b"$", package("21", with_id(TRADE, "A")).encode()))
    feed._tcpclient_on_message(frame(b"$", package("51", with_id(TRADE, "B")).encode()))
    assert feed.i020_temp.commodityid == "B" and feed.i020_queue.empty()
    feed._tcpclient_on_message(build(b"$", b"X020", end=b""))
    assert feed.i020_queue.get_nowait().commodityid == "B" and feed.i020_temp is None
    feed._tcpclient_on_message(frame(b"$", b"X080"))
    assert feed.i080_queue.get_nowait() is None


def test_seeded_mutations_through_the_live_link(feed, peer):
    """A few thousand mutated frames: every one is handled or reported, the
    link stays up and a sound frame still arrives afterwards."""
    rnd = random.Random(1214)
    got = []
    for name, *_ in CALLBACKS:
        setattr(feed, name, got.append)
    seeds = [("0|" + package(code, fields)).encode() for _, code, fields, _ in CALLBACKS]
    alphabet = b"@|X0125\n\xff\xe6\x80 -."
    blob = []
    for _ in range(3000):
        body = bytearray(rnd.choice(seeds))
        for _ in range(rnd.randint(1, 4)):
            op, at = rnd.randrange(3), rnd.randrange(len(body) + 1)
            if op == 0 and body:
                del body[at % len(body)]
            elif op == 1:
                body.insert(at, rnd.choice(alphabet))
            elif body:
                body[at % len(body)] = rnd.choice(alphabet)
        blob.append(build(rnd.choice([b"#", b"$"]), bytes(body)))
    peer.push(b"".join(blob))
    feed.on_tick_data_open = lambda r: got.append("sound")
    peer.push(realtime(package("26", OPEN)))
    assert wait_until(lambda: got and got[-1] == "sound", timeout=20)
    assert feed._tcpclient.connected and peer.accepted == 1
    assert all(isinstance(e, str) and e.startswith("tcpclient_on_message -Exception ") for e in feed.errors)


# ---------------------------------------------------------------------------
# Subscription lists and servers


def test_list_getters(feed, lines):
    assert feed.subscribe_trade_bid_offer("TXFC4") == (True, "")
    held = feed.get_subscribe_trade_bid_offer()
    assert held == ["TXFC4"] and held is feed.i020_subscribes
    assert lines[-2:] == ["get_subscribe_tradebidoffer", "get_subscribe_tradebidoffer 1"]
    feed.subscribe_index_data("Z", "TXF")
    assert feed.get_subscribe_index_data() == ["TXF"]
    feed.unsubscribe_trade_bid_offer("TXFC4")
    assert held == []
    feed.close()
    assert feed.get_subscribe_open() == [] and feed.get_subscribe_highlow() is not feed.i021_subscribes


def test_server_operations(peer, lines):
    f = new_feed(peer)
    for call in (f.get_server_list, f.get_current_server, lambda: f.set_sever_by_name("main")):
        assert call() == (False, Error.MSG011)
    assert f.errors == [Error.MSG011] * 3 and lines == []
    f = started(peer, dqoute_server_list=[{"name": "main", "ip": peer.host, "port": peer.port},
                                          {"name": "b", "ip": "127.0.0.1", "port": peer.port}])
    assert list(f.get_server_list()) == ["main", "b"]
    assert f.get_current_server() == (peer.host, peer.port)
    assert f.set_sever_by_name("nope") == (False, "查無主機") and f.errors == ["查無主機"]
    assert f.set_sever_by_name("b") == (True, "")
    assert lines[-3:] == ["set_severbyname b begin", f"connecting to server 127.0.0.1 {peer.port}",
                          "set_severbyname OK"]
    assert wait_until(lambda: peer.accepted == 2 and f._tcpclient.connected)
    f.close()


# ---------------------------------------------------------------------------
# The whole road, through a logged-in session


def test_session_subscribes_streams_queries_and_survives_a_drop(peer, capsys):
    from kestrel.kestrel import Kestrel
    from kit.login import web_routes
    from kit.webapi import FakeWebAPI

    with FakeWebAPI() as api:
        web_routes(api, login_reply(tcp={"homefeed": peer}))
        session = Kestrel()
        try:
            assert session.login(api.url, USERID, "pw", "cert.pfx", "capw").ok
            feed = session.homefeed
            assert wait_until(lambda: feed._tcpclient.connected)
            got = []
            feed.on_tick_data_trade = got.append
            feed.on_index_data = got.append
            assert feed.subscribe_trade_bid_offer("TXFC4") == (True, "")
            assert feed.subscribe_index_data("Z", "TXF") == (True, "")
            peer.push(realtime(package("21", TRADE), package("15", INDEX)))
            assert wait_until(lambda: len(got) == 2)
            peer.records[("20", "TXFC4")] = [TRADE]
            assert feed.query_tick_data_trade("TXFC4").data.matchprice == 17650.5
            peer.drop()
            assert wait_until(lambda: peer.accepted == 2 and feed._tcpclient.connected)
            again = sent(peer, 6, 2)
            assert [(r.code, r.kind, r.id) for r in again[1:]] == [
                ("20", "F", "TXFC4"), ("22", "F", "TXFC4"), ("60", "Z", "TXF"), ("80", "F", "TXFC4"),
                ("82", "F", "TXFC4")]
        finally:
            session.logout()
    assert feed.get_subscribe_trade_bid_offer() == [] and feed._enabled is False


def test_query_inside_a_callback_fails_at_once(feed, peer):
    """The link's own thread would deliver the reply: a query there is
    refused rather than holding every frame up for the whole time-out."""
    got = []
    peer.records[("23", "TXFC4")] = [OPEN]
    feed.on_tick_data_trade = lambda r: got.append(feed.query_tick_data_open("TXFC4"))
    peer.push(realtime(package("21", TRADE)))
    assert wait_until(lambda: got, timeout=2)
    assert got[0].ok is False and "link's own thread" in got[0].error
    assert feed.query_tick_data_open("TXFC4").ok  # from the application's thread


def test_hostile_peer_and_a_callback_that_closes(feed, peer):
    """A frame cut by a drop is never delivered in part; a callback that
    closes the client ends its frame there and nothing follows."""
    got = []
    feed.on_tick_data_open = got.append
    whole = realtime(package("26", OPEN))
    peer.push(whole[:30])
    peer.drop()
    assert wait_until(lambda: peer.accepted >= 2 and feed._tcpclient.connected)
    peer.push(whole)
    assert wait_until(lambda: len(got) == 1) and feed.errors == []

    def close_now(record):
        got.append(record)
        feed.close()
    feed.on_tick_data_open = close_now
    peer.push(realtime(package("26", OPEN), package("56", OPEN)) + realtime(package("26", OPEN)))
    assert wait_until(lambda: feed._enabled is False and not feed._tcpclient.connected)
    assert len(got) == 2 and feed.errors == []


def test_unasked_replies_are_bounded(feed, peer):
    """A server sending replies nobody asked for fills a queue only so far;
    a query then still gets its own answer."""
    done = []
    feed.on_tick_data_open = done.append
    peer.push(frame(b"$", b"21") * 1500 + realtime(package("26", OPEN)))
    assert wait_until(lambda: done) and feed.i020_queue.qsize() == 1024
    peer.records[("20", "TXFC4")] = [TRADE]
    got = feed.query_tick_data_trade("TXFC4")
    assert got.ok and got.data.commodityid == "TXFC4" and feed.i020_queue.empty()

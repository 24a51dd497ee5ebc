"""OverseasFeed against the kit's loopback foreign quote server."""
import random
import threading
import time

import pytest

import kestrel.quote.overseasfeed as mod
from kestrel.core.common import Common
from kestrel.core.error import Error
from kestrel.product.overseasinstrument import OverseasInstruments
from kestrel.quote.overseasfeed import Format, OverseasFeed
from kestrel.quote.overseasrecs import (FContract, FTickDataBid, FTickDataHighLow, FTickDataImplied,
                                        FTickDataOffer, FTickDataOpenclose, FTickDataSettle, FTickDataTrade)
from kit import feedkit
from kit.frameserver import FUTURES, build, wait_until
from kit.login import USERID, login_reply
from kit.overseaspeer import (END_PACKAGE, LOGIN, QUERY, REG, SEP, UNREG, OverseasPeer, answer, book, contract,
                              package, real, row)

PRODUCTS = ("CME|ES", "CME|NQ", "SGX|CN")
ES = ("CME", "ES", "202503", "C", "5200")        # exchange, symbol, ym, cp, strike: the order of subscribe
ES_Q = ("CME", "ES", "202503", "5200", "C")      # the order of the queries: strike before cp
NQ = ("CME", "NQ", "202506", "", "")
CN = ("SGX", "CN", "202502", "", "")
ES_ROW = contract("CME", "ES", "202503", "5200", "C", "100", "1")

# kind code, record class, real-time callback, query method, one data row
KINDS = [
    ("P1", FTickDataTrade, "on_tick_data_trade", "query_tick_data_trade", row("P1", "120", "5201.25", "3", "093001")),
    ("P2", FTickDataBid, "on_tick_data_bid", "query_tick_data_bid", book("P2", 5201.0)),
    ("P3", FTickDataOffer, "on_tick_data_offer", "query_tick_data_offer", book("P3", 5201.25, 0.25)),
    ("P4", FTickDataImplied, "on_tick_data_implied", "query_tick_data_implied", row("P4", "5200.5", "7", "5201", "9")),
    ("P5", FTickDataHighLow, "on_tick_data_high_low", "query_tick_data_high_low", row("P5", "5230", "5180.5")),
    ("P6", FTickDataOpenclose, "on_tick_data_open_close", "query_tick_data_open_close", row("P6", "5190", "5199.75")),
    ("P7", FTickDataSettle, "on_tick_data_settle", "query_tick_data_settle", row("P7", "5195", "5196.5")),
]
KIND_IDS = [k[0] for k in KINDS]
QUERIES = [k[3] for k in KINDS]


class Log:
    """The client's log writer, kept in memory."""

    def __init__(self, directory, log_file_name):
        self.directory, self.file, self.lines, self.closed = directory, log_file_name, [], 0

    def log(self, text):
        self.lines.append(text)

    def close(self):
        self.closed += 1


@pytest.fixture(autouse=True)
def catalog(monkeypatch):
    """The foreign catalog of a login, listing three products."""
    monkeypatch.setattr(OverseasInstruments, "OverseasInstruments", {k: object() for k in PRODUCTS})


@pytest.fixture(autouse=True)
def logs(monkeypatch):
    monkeypatch.setattr(mod, "BackgroundLogger", Log)


@pytest.fixture
def peer():
    with OverseasPeer() as p:
        yield p


def new_feed(server=None, **reply):
    return feedkit.new_feed(OverseasFeed, "overseasfeed", server, **reply)


def started(server, **reply):
    """A feed started against `server`, connected, its link quick to dial again."""
    before = server.accepted
    f = new_feed(server, **reply)
    f.start()
    f._tcpclient.retry_interval, f._tcpclient.retry_max = 0.01, 0.05
    # the client sees its link up before the server has accepted it: a test
    # that drops or pushes at once needs both ends
    assert wait_until(lambda: f._tcpclient.connected) and server.wait_connected(before + 1)
    return f


@pytest.fixture
def feed(peer):
    f = started(peer)
    yield f
    f.close()


def keys(*contracts):
    return [FContract(e, s, y, k, c, 0, 0) for e, s, y, c, k in contracts]


# ---------------------------------------------------------------------------
# Symbol check


@pytest.mark.parametrize("exchange, symbol, listed", [
    ("CME", "ES", True), ("SGX", "CN", True), ("CME", "CN", False), ("cme", "ES", False),
    ("CME ", "ES", False), ("CME|ES", "", False), ("", "", False), ("CME", "ES\ud800", False),
])
def test_check_symbol_asks_the_foreign_catalog(exchange, symbol, listed):
    assert Common.check_symbol(exchange, symbol) is listed


def test_check_symbol_reads_the_catalog_of_the_moment(monkeypatch):
    monkeypatch.setattr(OverseasInstruments, "OverseasInstruments", {"EUREX|FDAX": object(), "X\udc80|Y": 1})
    assert Common.check_symbol("EUREX", "FDAX") and not Common.check_symbol("CME", "ES")
    assert Common.check_symbol("X\udc80", "Y")  # a catalog key from a JSON "\udc80" escape
    with pytest.raises(TypeError):
        Common.check_symbol(None, "ES")


# ---------------------------------------------------------------------------
# Object and lifecycle


def test_new_client_surface():
    f = OverseasFeed()
    rows = ["tickdatatrade", "tickdatabid", "tickdataoffer", "tickdataimplied", "tickdatahighlow",
            "tickdataopenclose", "tickdatasettle"]
    callbacks = ["on_error", "on_connected", "on_disonnected"] + [k[2] for k in KINDS]
    assert list(vars(f)) == (["_usersettings", "_tcpclient", "logger", "_enabled"] + callbacks
                             + [r + "_queue" for r in rows] + [r + "_temp" for r in rows]
                             + ["subscribes", "timeoutinterval", "last_disconnect_seconds", "last_disconnect_status"])
    assert all(getattr(f, r + "_queue").empty() for r in rows) and f.subscribes == []
    assert (f.timeoutinterval, f.last_disconnect_seconds, f.last_disconnect_status) == (30, 0, False)
    assert [n for n in vars(Format) if not n.startswith("_")] == [
        "TICKDATATRADE", "TICKDATABID", "TICKDATAOFFER", "TICKDATAIMPLIED", "TICKDATAHIGHLOW",
        "TICKDATAOPENCLOSE", "TICKDATASETTLE"]
    assert [getattr(Format, n) for n in vars(Format) if not n.startswith("_")] == KIND_IDS
    methods = [n for n in vars(OverseasFeed) if not n.startswith("__")]
    assert methods == ["start", "_connect", "get_current_server", "get_server_list", "set_sever_by_name",
                       "get_subscribe", "query_tick_data_trade", "query_tick_data_bid", "query_tick_data_offer",
                       "query_tick_data_implied", "query_tick_data_open_close", "query_tick_data_high_low",
                       "query_tick_data_settle", "subscribe", "unsubscribe", "_tcpclient_on_message",
                       "_tcpclient_on_connected", "_tcpclient_on_disconnected", "_tcpclient_on_alive",
                       "_tcpclient_on_error", "_callback", "close"]
    assert "FTickDataSettleResponse" in OverseasFeed.query_tick_data_settle.__doc__
    assert "|bool|是否成功|" in OverseasFeed.unsubscribe.__doc__


def test_close_forgets_subscriptions_but_not_a_list_handed_out(feed, peer):
    assert feed.subscribe(*ES) == (True, "")
    before = feed.get_subscribe()
    feed.tickdatatrade_temp = "parked"
    feed.close()
    assert before == keys(ES) and feed.subscribes == [] and feed.subscribes is not before
    assert (feed._enabled, feed._usersettings, feed.tickdatatrade_temp, feed.get_subscribe()) == (False, None, None, None)
    assert feed.logger.closed == 1 and not feed._tcpclient.connected
    feed.close()  # a second logout closes the same link and log again
    assert feed.logger.closed == 2


# ---------------------------------------------------------------------------
# Connection: login and registrations


def frames_on(peer, connection):
    return [f for f in peer.received if f.connection == connection]


def test_every_connection_logs_in_then_registers_each_subscription_once(feed, peer):
    connected = []
    feed.on_connected = lambda *a: connected.append(a)
    for c in (ES, NQ, CN):
        assert feed.subscribe(*c) == (True, "")
    assert feed.subscribe(*ES) == (True, "")  # twice: sent again, kept once
    assert feed.get_subscribe() == keys(ES, NQ, CN)
    first = peer.accepted
    peer.drop()
    assert peer.wait_frames(lambda f: f.connection > first and f.head == REG and CN[1] in f.body.decode())
    assert wait_until(lambda: connected == [()])
    now = frames_on(peer, peer.accepted)
    assert [f.head for f in now] == [LOGIN, REG, REG, REG]
    assert now[0].header["userid"].decode().rstrip() == USERID and now[0].body == b""
    assert peer.registrations(peer.accepted) == [ES, NQ, CN]
    assert {r.function for r in peer.requests(REG)} == {"PT"}


def test_subscriptions_survive_twenty_drops_in_a_row(feed, peer):
    for c in (ES, CN):
        feed.subscribe(*c)
    start = peer.accepted
    peer.cut_at_once = True
    peer.drop()
    assert wait_until(lambda: peer.accepted >= start + 20, timeout=20)
    peer.cut_at_once = False
    assert wait_until(lambda: peer.registrations(peer.accepted) == [ES, CN] and feed._tcpclient.connected, 20)
    assert [f.head for f in frames_on(peer, peer.accepted)] == [LOGIN, REG, REG]
    assert feed.errors == [] or all(e == "disconnected" or "tcpclient_on" in e for e in feed.errors)


def test_failing_registration_skips_the_rest_and_on_connected(peer, monkeypatch):
    f = new_feed()
    f.logger = Log("logs", "overseasfeed.txt")
    f.subscribes.extend(keys(ES, NQ, CN))
    sent, calls = [], []

    class Link:
        class socket:
            @staticmethod
            def sendall(frame):
                if frame[:1] == REG and len(sent) == 2:
                    raise OSError("link broke")
                sent.append(frame)

    f._tcpclient, f.on_connected = Link(), lambda: calls.append(1)
    f._tcpclient_on_connected("connected")
    assert [s[:1] for s in sent] == [LOGIN, REG] and calls == []
    assert f.errors == ["tcpclient_on_connected -Exception link broke"]
    assert f.logger.lines == ["connected", "tcpclient_on_connected -Exception link broke"]


def test_on_connected_that_raises_is_reported_alone(feed, peer):
    def boom():
        raise RuntimeError("app failed")
    feed.on_connected = boom
    peer.drop()
    assert wait_until(lambda: feed.errors == ["app failed"])
    assert wait_until(lambda: feed._tcpclient.connected)


def test_handlers_after_close_return_quietly():
    f = new_feed(auth_overseasfeed=False)
    f.start()
    f.close()
    f.on_tick_data_trade = lambda r: pytest.fail("delivered after close")
    f._tcpclient_on_connected("late")
    f._tcpclient_on_message(real(package(ES_ROW, KINDS[0][4])))
    f._tcpclient_on_message(b"short")
    f._tcpclient_on_disconnected("down")
    f._tcpclient_on_error("boom")
    assert f.errors == [] and f.logger.lines == ["late", "down", "boom"]


# ---------------------------------------------------------------------------
# Subscriptions


@pytest.mark.parametrize("method", ["subscribe", "unsubscribe"])
@pytest.mark.parametrize("at, bad", [(0, None), (1, 5), (2, b"202503"), (3, type("S", (str,), {})("C")), (4, 5200.0)])
def test_subscription_arguments_must_be_exactly_text(feed, peer, method, at, bad):
    args = list(ES)
    args[at] = bad
    name = ["exchange", "symbol", "ym", "cp", "strike"][at]
    lines = list(feed.logger.lines)
    with pytest.raises(TypeError, match=f"'{name}'.*expected str, got {type(bad).__name__}"):
        getattr(feed, method)(*args)
    assert feed.logger.lines == lines
    assert feed.errors == [] and peer.requests(REG) == [] and peer.requests(UNREG) == []


def test_subscribe_by_keyword_and_log_lines(feed, peer):
    assert feed.get_subscribe() is feed.get_subscribe() == []
    assert feed.logger.lines[-2:] == ["get_subscribe begin", "get_subscribe 0"]
    assert feed.subscribe(strike="5200", cp="C", ym="202503", symbol="ES", exchange="CME") == (True, "")
    assert feed.logger.lines[-2:] == ["subscribe exchangeCME symbolES ym202503 cpC strike5200begin",
                                      "subscribe exchangeCME symbolES ym202503 cpC strike5200 finished"]
    assert feed.unsubscribe(*ES) == (True, "")
    assert feed.logger.lines[-1] == "unsubscribe_ exchangeCME symbolES ym202503 cpC strike5200 finished"
    assert peer.wait_frames(lambda f: f.head == UNREG)
    reg, unreg = peer.requests(REG)[0], peer.requests(UNREG)[0]
    assert reg.key == unreg.key == ES and reg.function == "PT" and reg.userid == USERID
    assert feed.get_subscribe() == []


def test_limit_and_unknown_product(peer):
    f = started(peer, fqoute_max_reg_counts=2)
    try:
        assert f.subscribe(*ES) == f.subscribe(*NQ) == (True, "")
        # a full list refuses even a contract already in it, and sends nothing
        assert f.subscribe(*ES) == (False, Error.MSG013) == f.subscribe(*CN)
        assert f.errors == [Error.MSG013] * 2
        assert f.unsubscribe(*ES) == (True, "") and f.subscribe("CME", "XX", "202503", "", "") == (False, "商品不存在")
        assert f.errors == [Error.MSG013] * 2 and f.logger.lines[-1].endswith("strikebegin")
        assert peer.wait_frames(lambda fr: fr.head == UNREG) and len(peer.requests(REG)) == 2
    finally:
        f.close()


def test_limit_zero_refuses_everything(peer):
    f = started(peer, fqoute_max_reg_counts=0)
    assert f.subscribe(*ES) == (False, Error.MSG013)
    f.close()


def test_keys_differ_in_every_text_and_unsubscribe_of_unknown_still_sends(feed, peer):
    variants = [ES, ("CME", "ES", "202503", "P", "5200"), ("CME", "ES", "202503", "C", "5200.0")]
    for v in variants:
        feed.subscribe(*v)
    assert feed.get_subscribe() == keys(*variants)
    assert feed.unsubscribe(*NQ) == (True, "") and len(feed.subscribes) == 3
    assert peer.wait_frames(lambda f: f.head == UNREG)


@pytest.mark.parametrize("field", range(5))
@pytest.mark.parametrize("bad", ["\x01", "\n", "\x7f", "\x85", "a\x00"])
def test_control_characters_in_a_contract_are_refused_not_sent(feed, peer, monkeypatch, field, bad):
    monkeypatch.setattr(mod.Common, "check_symbol", staticmethod(lambda e, s: True))
    args = list(ES)
    args[field] = args[field] + bad
    ok, text = feed.subscribe(*args)
    assert not ok and text.startswith("註冊商品發生失敗 ") and "control character" in text and "not sent" in text
    assert feed.errors == ["subscribe_tradebidoffer -Exception " + text[len("註冊商品發生失敗 "):]]
    assert feed.get_subscribe() == []
    qargs = args[:3] + [args[4], args[3]]
    r = feed.query_tick_data_trade(*qargs)
    assert (r.ok, r.data) == (False, None) and "control character" in r.error
    time.sleep(0.05)
    assert peer.requests(REG) == [] and peer.requests(QUERY) == []


@pytest.mark.parametrize("flag", [False, ""])
def test_disabled_client_refuses(peer, flag):
    f = new_feed(peer, auth_overseasfeed=flag)
    assert f.get_subscribe() is None
    assert f.subscribe(*ES) == (False, Error.MSG011) == f.unsubscribe(*ES)
    assert f.errors == [Error.MSG011] * 2 and f.logger is None
    f.start()
    assert f.subscribe(*ES) == (False, Error.MSG011) and f.get_subscribe() is None and f.logger.lines == []


def test_send_failure_keeps_the_list(feed):
    class Broken:
        def sendall(self, frame):
            raise OSError("broken pipe")
    link = feed._tcpclient
    feed._tcpclient = type("L", (), {"socket": Broken(), "close": link.close})()
    try:
        assert feed.subscribe(*ES) == (False, "註冊商品發生失敗 broken pipe")
        assert feed.errors[-1] == "subscribe_tradebidoffer -Exception broken pipe" == feed.logger.lines[-1]
        assert feed.subscribes == []
        feed.subscribes.append(keys(ES)[0])
        assert feed.unsubscribe(*ES) == (False, "反註冊發生失敗 broken pipe")
        assert feed.errors[-1] == "unsubscribe_tradebidoffer -Exception broken pipe" and feed.subscribes == keys(ES)
    finally:
        feed._tcpclient = link


# ---------------------------------------------------------------------------
# Snapshot queries


@pytest.mark.parametrize("code, cls, callback, method, data", KINDS, ids=KIND_IDS)
def test_query_answered_with_its_record(feed, peer, code, cls, callback, method, data):
    peer.rows[ES] = [data]
    r = getattr(feed, method)(*ES_Q)
    assert (r.ok, r.error, type(r.data), type(r).__name__) == (True, "", cls, cls.__name__ + "Response")
    assert (r.data.exchage, r.data.symbol, r.data.ym, r.data.strike, r.data.cp) == ES_Q
    assert (r.data.display_denominator, r.data.display_multiply) == (1.0, 1.0)
    log = method.replace("tick_data_", "tickdata").replace("open_close", "openclose").replace("high_low", "highlow")
    assert feed.logger.lines[-2] == f"{log} exchangeCME symbolES ym202503 cpC strike5200begin"
    assert feed.logger.lines[-1].startswith(f"{log} exchangeCME symbolES ym202503 cpC strike5200 response{cls.__name__}(")
    q = peer.requests(QUERY)[-1]
    assert q.key == ES and q.function == "PT"
    assert feed.errors == []


def test_trade_record_fields_and_no_end_byte(quick, peer):
    feed = quick
    peer.rows[ES] = [row("P1", "120", "5201.25", "3", "093001")]
    t = feed.query_tick_data_trade(*ES_Q).data
    assert (t.total, t.lastprice, t.lastvolume, t.time) == (120, 5201.25, 3, "093001")
    peer.split_answer = True  # data package in one frame, end package in the next
    b = feed.query_tick_data_bid(*ES_Q)
    assert b.ok is False  # no bid row in this answer: the query waits in vain
    peer.rows[ES] = [book("P2", 10)]
    b = feed.query_tick_data_bid(*ES_Q).data
    assert (b.BidDOM1Price, b.BidDOM10Price, b.BidDOM10Volume) == (10.0, 7.75, 10)


@pytest.fixture
def quick(feed):
    feed.timeoutinterval = 0.3
    return feed


@pytest.mark.parametrize("method", QUERIES)
def test_query_roads(peer, method):
    name = "query_" + method[len("query_"):].replace("tick_data_", "tickdata").replace("_", "")
    # disabled: nothing logged or sent
    f = new_feed(peer, auth_overseasfeed=False)
    f.start()
    r = getattr(f, method)(*ES_Q)
    assert (r.ok, r.error, r.data, f.errors, f.logger.lines) == (False, Error.MSG011, None, [Error.MSG011], [])
    # permitted, link down
    f = new_feed(peer)
    f._usersettings.overseasfeed_default_serverip = None
    f.start()
    f.errors.clear()
    f.logger.lines.clear()
    r = getattr(f, method)(*ES_Q)
    assert (r.ok, r.error, f.errors, len(f.logger.lines)) == (False, Error.MSG014, [Error.MSG014], 1)
    f.close()
    # connected: product refused, then no answer in time
    f = started(peer)
    f.timeoutinterval = 0.2
    f.logger.lines.clear()
    r = getattr(f, method)("CME", "XX", "202503", "", "")
    assert (r.ok, r.error, r.data, f.errors, len(f.logger.lines)) == (False, "無此商品權限", None, [], 1)
    r = getattr(f, method)(*ES_Q)
    assert (r.ok, r.error, r.data) == (False, "timeout", None)
    assert f.errors == [name + " -timeout"] == f.logger.lines[-1:]
    # a value that is not text: the failure road
    r = getattr(f, method)("CME", "ES", "202503", None, "C")
    assert (r.ok, r.data) == (False, None) and "strike" in r.error
    assert f.errors[-1] == f"{name} -Exception {r.error}" == f.logger.lines[-1]
    assert f.logger.lines[-2] == f"{name} exchangeCME symbolES ym202503 cpC strikeNonebegin"
    assert len(peer.requests(QUERY)) == 1
    # the wait is always bounded: 0 gives up at once, None and negatives are failures
    peer.reply(QUERY, None)
    for timeout, error in [(0, "timeout"), (None, "timeoutinterval must be a number of seconds, not None"),
                           (-1, "'timeout' must be a non-negative number")]:
        f.timeoutinterval = timeout
        assert getattr(f, method)(*ES_Q).error == error
    f.close()


def test_query_arguments_bind_strike_before_cp(quick, peer):
    with pytest.raises(TypeError):
        quick.query_tick_data_trade(*ES_Q, "extra")
    with pytest.raises(TypeError):
        quick.query_tick_data_trade("CME", "ES", "202503", "5200", cp="C", strike="5200")
    quick.query_tick_data_trade("CME", "ES", "202503", strike="5200", cp="C")
    assert peer.requests(QUERY)[-1].key == ES


def test_answer_of_other_kinds_answers_no_later_query(quick, peer):
    # The trade answer also carries a high/low row: it answers nothing later.
    peer.rows[ES] = [KINDS[0][4], KINDS[4][4]]
    assert quick.query_tick_data_trade(*ES_Q).ok
    peer.rows[ES] = [KINDS[0][4]]
    r = quick.query_tick_data_high_low(*ES_Q)
    assert (r.ok, r.error) == (False, "timeout")
    assert all(getattr(quick, n).empty() for n in vars(quick) if n.endswith("_queue"))


def test_late_answer_answers_no_later_query(quick, peer):
    peer.reply(QUERY, None)  # the server keeps quiet
    assert quick.query_tick_data_trade(*ES_Q).error == "timeout"
    nq = contract(NQ[0], NQ[1], NQ[2], "", "")
    peer.push(answer(package(ES_ROW, KINDS[0][4]), END_PACKAGE))  # the late answer for ES
    time.sleep(0.1)
    peer.reply(QUERY, lambda f: [answer(package(nq, row("P1", "7", "21000", "1", "100000")), END_PACKAGE)])
    r = quick.query_tick_data_trade("CME", "NQ", "202506", "", "")
    assert r.ok and (r.data.symbol, r.data.total) == ("NQ", 7)


def test_query_inside_a_callback_fails_at_once(feed, peer):
    peer.rows[ES] = [KINDS[0][4]]
    results = []
    feed.on_tick_data_trade = lambda r: results.append(feed.query_tick_data_settle(*ES_Q))
    peer.push(real(package(ES_ROW, KINDS[0][4])))
    assert wait_until(lambda: results, timeout=2)
    assert (results[0].ok, results[0].error) == (False, "a snapshot query cannot wait on the link's own thread "
                                                        "(inside a callback)")
    assert peer.requests(QUERY) == [] and feed.query_tick_data_trade(*ES_Q).ok


def test_concurrent_queries_each_get_their_contract(feed, peer):
    peer.rows[ES] = [row("P1", "1", "5200", "1", "t")]
    peer.rows[NQ] = [row("P1", "2", "21000", "1", "t")]
    peer.rows[CN] = [row("P1", "3", "13000", "1", "t")]
    got = {}

    def ask(c, n):
        r = feed.query_tick_data_trade(c[0], c[1], c[2], c[4], c[3])
        got[(c[1], n)] = (r.ok, r.data.symbol if r.ok else r.error)

    threads = [threading.Thread(target=ask, args=(c, n)) for n in range(5) for c in (ES, NQ, CN)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert got == {(c[1], n): (True, c[1]) for n in range(5) for c in (ES, NQ, CN)}
    assert mod_waiters_empty(feed, peer)


def mod_waiters_empty(feed, peer):
    """No query is left waiting: an answer pushed now goes nowhere and raises nothing."""
    peer.push(answer(package(ES_ROW, KINDS[0][4]), END_PACKAGE))
    time.sleep(0.05)
    return feed.errors == [] and feed.tickdatatrade_temp is None


# ---------------------------------------------------------------------------
# Server selection


def test_server_selection(peer):
    with OverseasPeer() as other:
        f = started(peer, fqoute_server_list=[{"name": "main", "ip": peer.host, "port": peer.port},
                                              {"name": "backup", "ip": other.host, "port": other.port}])
        try:
            assert f.get_server_list() is f._usersettings.overseasfeed_server_list
            assert f.get_current_server() == (peer.host, peer.port)
            assert f.set_sever_by_name("nowhere") is False and f.errors == ["查無主機"]
            assert f.get_current_server() == (peer.host, peer.port)
            assert f.set_sever_by_name("backup") is True
            assert f.logger.lines[-3:] == ["set_severbyname backup begin",
                                           f"connecting to server {other.host} {other.port}", "set_severbyname OK"]
            f.subscribe(*ES)
            assert other.wait_connected() and f.get_current_server() == (other.host, other.port)
            assert wait_until(lambda: other.registrations() == [ES] or f._tcpclient.connected)
        finally:
            f.close()
        assert f.get_server_list() == (False, Error.MSG011) == f.get_current_server()
        assert f.set_sever_by_name(servername="main") is None and f.errors[-3:] == [Error.MSG011] * 3
        f.on_error = None
        with pytest.raises(AttributeError):
            f.get_server_list()  # settings dropped: the error reaches the caller


# ---------------------------------------------------------------------------
# Received frames


def test_query_rows_parked_until_the_end_package(feed):
    feed._tcpclient_on_message(answer(package(ES_ROW, KINDS[0][4], KINDS[4][4], row("P9", "x"), book("P2", 1),
                                              book("P2", 2))))
    assert type(feed.tickdatatrade_temp) is FTickDataTrade and type(feed.tickdatahighlow_temp) is FTickDataHighLow
    assert feed.tickdatabid_temp.BidDOM1Price == 2.0  # the last row of a kind wins
    feed._tcpclient_on_message(answer(package(ES_ROW), "xx0 anything"))
    assert all(getattr(feed, n) is None for n in vars(feed) if n.endswith("_temp"))
    assert feed.errors == []


@pytest.mark.parametrize("code, cls, callback, method, data", KINDS, ids=KIND_IDS)
def test_real_time_row_reaches_its_callback(feed, peer, code, cls, callback, method, data):
    got = []
    setattr(feed, callback, got.append)
    peer.push(real(package(ES_ROW, data)))
    assert wait_until(lambda: got)
    r = got[0]
    assert type(r) is cls and (r.exchage, r.symbol, r.ym, r.strike, r.cp) == ES_Q
    assert all("\n" not in v for v in vars(r).values() if isinstance(v, str))


def test_real_time_routing(feed):
    trades, offers = [], []
    feed.on_tick_data_trade, feed.on_tick_data_offer = trades.append, offers.append
    frame = real(package(ES_ROW, row("P3", "1")),           # a short offer row: fails, reported
                 lead="ignored")
    feed._tcpclient_on_message(frame)
    assert offers == [] and len(feed.errors) == 1
    feed.on_tick_data_offer = None
    feed.errors.clear()
    nq = contract("CME", "NQ", "202506")
    feed._tcpclient_on_message(real(
        package(ES_ROW, row("P3", "1"), row("P1", "1", "2", "3", "4")),  # no offer callback: short row dropped
        package(nq, row("P1", "5", "6", "7", "8"), fmt="XX"),           # not "PT": passed over
        package(nq, row("P1", "9", "10", "11", "12")),
        "PT"))                                                           # "PT" and the end byte alone
    assert [(t.symbol, t.total, t.time) for t in trades] == [("ES", 1, "4"), ("NQ", 9, "12")]
    assert feed.errors == []


def test_pt_package_of_the_end_byte_alone_passed_over_mid_frame(feed):
    trades = []
    feed.on_tick_data_trade = trades.append
    nq = contract("CME", "NQ", "202506")
    feed._tcpclient_on_message(real(package(ES_ROW, row("P1", "1", "2", "3", "4")), "PT\n",
                                    package(nq, row("P1", "5", "6", "7", "8"))))
    assert [(t.symbol, t.total) for t in trades] == [("ES", 1), ("NQ", 5)] and feed.errors == []


MALFORMED = [
    pytest.param(b"R" * 49, id="short header"),
    pytest.param(build(b"R", b"|PT" + ES_ROW.encode() + b"@P1\x01\xff\x01" + b"2\x013\x014"), id="not utf-8"),
    pytest.param(build(b"S", b"|P"), id="query package without detail"),
    pytest.param(answer(package(contract()[:-2]), END_PACKAGE), id="contract row of six fields"),
    pytest.param(real(package(contract()[:-2], row("P1", "1", "2", "3", "4"))), id="real contract of six"),
    pytest.param(real(package(ES_ROW, row("P1", "x", "2", "3", "4"))), id="number field not a number"),
    pytest.param(real("PT", package(ES_ROW, row("P1", "1", "2", "3", "4"))), id="empty PT not last"),
]


@pytest.mark.parametrize("frame", MALFORMED)
def test_malformed_frames_reported_never_fatal(feed, frame):
    got = []
    feed.on_tick_data_trade = got.append
    feed._tcpclient_on_message(frame)
    assert got == [] and len(feed.errors) == 1
    assert feed.errors[0].startswith("tcpclient_on_message -Exception ") and feed.logger.lines[-1] == feed.errors[0]


def test_failure_keeps_what_came_before(feed):
    got = []

    def take(r):
        got.append(r.total)
        if r.total == 2:
            raise ValueError("callback failed")

    feed.on_tick_data_trade = take
    feed._tcpclient_on_message(real(package(ES_ROW, *[row("P1", str(n), "1", "1", "t") for n in (1, 2, 3)])))
    assert got == [1, 2] and feed.errors == ["tcpclient_on_message -Exception callback failed"]
    feed.on_error = None
    feed._tcpclient_on_message(b"x")
    assert feed.logger.lines[-1].startswith("tcpclient_on_message -Exception ")


def test_on_error_that_raises_stays_off_the_link(feed, peer):
    def boom(text):
        raise RuntimeError("handler broke")
    feed.on_error = boom
    feed.on_tick_data_trade = lambda r: None
    feed._tcpclient_on_message(b"x")  # returns normally
    assert feed.logger.lines[-1] == "tcpclient_on_message -Exception handler broke"


def test_fuzzed_frames_through_the_live_link(feed, peer):
    """A few thousand mutated frames: every one is handled or reported, the
    link stays up and a good frame still arrives afterwards."""
    rnd = random.Random(20261214)
    got = []
    for k in KINDS:
        setattr(feed, k[2], got.append)
    seeds = [real(package(ES_ROW, k[4])) for k in KINDS] + [answer(package(ES_ROW, k[4]), END_PACKAGE) for k in KINDS]
    frames = []
    for _ in range(3000):
        body = bytearray(rnd.choice(seeds)[50:-1])
        for _ in range(rnd.randint(1, 4)):
            op = rnd.random()
            at = rnd.randrange(len(body) + 1)
            if op < 0.4 and body:
                body[min(at, len(body) - 1)] = rnd.choice(b"|@\x01\n0P7xT.- ")
            elif op < 0.7:
                del body[at:at + rnd.randint(1, 8)]
            elif op < 0.95:
                body[at:at] = bytes(rnd.choice(b"0123456789|@\x01P") for _ in range(rnd.randint(1, 4)))
            else:
                body[at:at] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 4)))
        frames.append(build(rnd.choice([REAL_HEAD, QUERY]), bytes(body)))
    for i in range(0, len(frames), 100):
        peer.push(b"".join(frames[i:i + 100]))
    marker = row("P1", "424242", "1", "1", "end")
    feed.on_tick_data_trade = lambda r: got.append(r)
    peer.push(real(package(ES_ROW, marker)))
    assert wait_until(lambda: any(getattr(r, "total", None) == 424242 for r in got), timeout=20)
    assert feed._tcpclient.connected and peer.open_connections() == 1
    assert all(e.startswith("tcpclient_on_message -Exception ") for e in feed.errors)
    assert len(feed.errors) > 300 and len(got) > 100  # the mutations made both reports and records


REAL_HEAD = b"R"


# ---------------------------------------------------------------------------
# Through a session


def test_session_subscribes_and_keeps_subscriptions_across_restart(monkeypatch, peer):
    from kestrel.kestrel import Kestrel
    from kit.login import web_routes
    from kit.webapi import FakeWebAPI

    with FakeWebAPI() as api:
        web_routes(api, login_reply(tcp={"overseasfeed": peer}),
                   foreign=[{"exchange": "CME", "symbol": "ES", "type": "F", "name": "E-mini", "shortname": "ES",
                             "country": "US", "currency": "USD"}])
        s = Kestrel()
        try:
            assert s.login(api.url, USERID, "pw", "cert.pfx", "capw").ok
            f = s.overseasfeed
            f._tcpclient.retry_interval, f._tcpclient.retry_max = 0.01, 0.05
            assert wait_until(lambda: f._tcpclient.connected)
            trades = []
            f.on_tick_data_trade = trades.append
            assert f.subscribe(*ES) == (True, "")
            assert f.subscribe(*NQ) == (False, "商品不存在")  # not in this login's catalog
            # The server goes away and comes back on the same port.
            peer.close()
            assert wait_until(lambda: not f._tcpclient.connected)
            time.sleep(0.2)  # some dials refused meanwhile
            with OverseasPeer(peer.port) as again:
                assert wait_until(lambda: again.registrations() == [ES] and f._tcpclient.connected)
                assert [fr.head for fr in again.received] == [LOGIN, REG]
                again.push(real(package(ES_ROW, KINDS[0][4])))
                assert wait_until(lambda: trades) and trades[0].lastprice == 5201.25
                again.rows[ES] = [KINDS[6][4]]
                assert f.query_tick_data_settle(*ES_Q).data.NewStl == 5196.5
        finally:
            s.logout()


def test_contract_class_of_the_module_namespace_is_used(feed, monkeypatch):
    made, got = [], []

    class Contract(FContract):
        def __init__(self, *fields):
            made.append(fields)
            super().__init__(*fields)

    feed.on_tick_data_trade = got.append
    feed._tcpclient_on_message(real(package(ES_ROW, KINDS[0][4])))
    monkeypatch.setattr(mod, "FContract", Contract)
    feed._tcpclient_on_message(real(package(ES_ROW, KINDS[0][4])))
    assert made == [("CME", "ES", "202503", "5200", "C", "100", "1")]
    assert [vars(r) for r in got[:1]] == [vars(r) for r in got[1:]]


def test_the_seven_queries_send_one_request(feed, peer):
    feed.timeoutinterval = 0
    for method in QUERIES:
        assert getattr(feed, method)(*ES_Q).error == "timeout"
    assert peer.wait_frames(lambda f: len(peer.requests(QUERY)) == 7)
    frames = [f for f in peer.received if f.head == QUERY]
    assert len({f.raw[:1] + f.raw[10:] for f in frames}) == 1  # all but the time field alike
    assert frames[0].body == "\x01".join(["PT", *ES]).encode() and frames[0].raw[-1:] == b"\n"

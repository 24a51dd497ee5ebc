"""What the five link clients share at the edges of a link's life: no
callback once close() has returned (even a close from inside a callback),
snapshot queries that close() wakes and that wait on any thread but the
one delivering their own replies, and subscriptions that every new link
registers again, whatever the application does meanwhile.

Every client runs against its kit peer on loopback."""
import importlib
import queue
import threading
import time
from dataclasses import dataclass
from typing import Callable

import pytest

from kestrel.core.error import Error
from kestrel.kestrel import UserSettings
from kestrel.product.overseasinstrument import OverseasInstruments
from kit import feedkit, overseaspeer as op, quotepeer as qp, stockpeer as sp, tradepeer as tp
from kit.login import MODULES, login_reply
from kit.waiting import wait_until

OWN_THREAD = "a snapshot query cannot wait on the link's own thread (inside a callback)"
HOME_TRADE = ["TXFC4", "084500123", "17650.5", "3", "12034", "5021", "4980", "084500120", "0", "2",
              "17650.5", "1", "17651", "2"]
ES = ("CME", "ES", "202503", "C", "5200")  # the order of subscribe: cp before strike
ES_ROW = op.contract("CME", "ES", "202503", "5200", "C", "100", "1")
P1 = op.row("P1", "120", "5201.25", "3", "093001")


def net(frames, login, reg, unreg, item):
    """What a link's frames leave registered: REG adds, UNREG removes, in
    order, counting only what came after the channel login."""
    out, logged_in = set(), False
    for f in frames:
        if f.head == login:
            logged_in = True
        elif logged_in and f.head in (reg, unreg):
            key = item(f)
            if key is not None:
                (out.add if f.head == reg else out.discard)(key)
    return out


@dataclass
class Client:
    peer: Callable                      # the kit peer class
    callback: str                       # a data callback
    frame: bytes                        # what reaches it: three records (a desk's report: one)
    query: Callable = None              # feed -> one snapshot query
    asked: bytes = None                 # the head of its request
    answer: Callable = None             # peer -> scripts the answer to that query
    hold: Callable = lambda peer: None  # peer -> leaves that query unanswered
    gated: bool = False                 # one query of a stream is out at a time, the others wait for it
    toggle: Callable = None             # (feed, item, on) -> (un)subscribes one item
    registered: Callable = None         # (peer, connection) -> what that link registered
    listed: Callable = None             # feed -> what the lists hold


def _stock_item(f):
    return sp.request(f)[2] if f.body[:1] == bytes([sp.CODES["Data06"]]) else None


def _desk_registered(peer, n):
    # the report subscriptions of the link's own login acknowledgement
    return {(company, actno) for c, company, actno, seq in list(peer.subscriptions)
            if c == n and seq.startswith(peer.prefix_for(n))}


CLIENTS = {
    "homefeed": Client(
        qp.FuturesPeer, "on_tick_data_trade", qp.realtime(*[qp.package("21", HOME_TRADE)] * 3),
        query=lambda f: f.query_tick_data_trade("TXFC4"), asked=qp.QUERY,
        answer=lambda p: p.records.__setitem__(("20", "TXFC4"), [HOME_TRADE]),
        hold=lambda p: setattr(p, "hold_queries", True), gated=True,
        toggle=lambda f, i, on: (f.subscribe_high_low if on else f.unsubscribe_high_low)(i),
        registered=lambda p, n: net([f for f in list(p.received) if f.connection == n], qp.LOGIN, qp.REG, qp.UNREG,
                                    lambda f: qp.read_request(f).id if qp.read_request(f).code == "21" else None),
        listed=lambda f: set(f.i021_subscribes)),
    "overseasfeed": Client(
        op.OverseasPeer, "on_tick_data_trade", op.real(op.package(ES_ROW, P1, P1, P1)),
        query=lambda f: f.query_tick_data_trade("CME", "ES", "202503", "5200", "C"), asked=op.QUERY,
        answer=lambda p: p.rows.__setitem__(ES, [P1]),
        hold=lambda p: p.reply(op.QUERY, None),
        toggle=lambda f, i, on: (f.subscribe if on else f.unsubscribe)("CME", "ES", i, "C", "5200"),
        registered=lambda p, n: net([f for f in list(p.received) if f.connection == n], op.LOGIN, op.REG, op.UNREG,
                                    lambda f: op.parse_request(f).ym),
        listed=lambda f: {k.ym for k in f.subscribes}),
    "equityfeed": Client(
        sp.StockServer, "on_tick_data", sp.real(*[sp.package("6", *sp.TICK)] * 3),
        query=lambda f: f.query_tick_data("2330"), asked=sp.QUERY,
        answer=lambda p: p.answer(sp.CODES["Data06"], "2330", sp.package("6", *sp.TICK)),
        toggle=lambda f, i, on: (f.sub_stock if on else f.unsub_stock)(i),
        registered=lambda p, n: net([f for f in list(p.received) if f.connection == n], sp.LOGIN, sp.REG, sp.UNREG,
                                    _stock_item),
        listed=lambda f: set(f.subscribes)),
    "homedesk": Client(
        tp.TradingServer, "on_reply", tp.report300(orderno="X0005", investoracno="7654321", brokerid="F0002"),
        registered=_desk_registered,
        listed=lambda d: {(a.company, a.actno) for a in d._usersettings.accounts.values()}),
    "overseasdesk": Client(
        tp.TradingServer, "on_reply", tp.report310(orderno="X0005", investoracno="7654321", brokerid="F0002"),
        registered=_desk_registered,
        listed=lambda d: {(a.company, a.actno) for a in d._usersettings.accounts.values()}),
}
FEEDS = [name for name, c in CLIENTS.items() if c.query]


@pytest.fixture(autouse=True)
def quiet_logs(monkeypatch):
    for name in CLIENTS:
        monkeypatch.setattr(importlib.import_module(MODULES[name][0]), "BackgroundLogger",
                            lambda directory, log_file_name: feedkit.LogLines([]))
    monkeypatch.setattr(OverseasInstruments, "OverseasInstruments", {"CME|ES": object()})


def settings(name, peer, **reply):
    """What a login gives client `name`, its server at `peer`."""
    s = UserSettings(login_reply(tcp={name: peer}, **reply))
    s.url = "http://127.0.0.1:1/QMFX_webapi"
    return s


def started(name, peer, **reply):
    """Client `name` started against `peer`, connected, quick to dial again;
    its on_error reports go to `errors`."""
    module, cls = MODULES[name]
    closing.append(c := getattr(importlib.import_module(module), cls)())
    c.errors = []
    c.on_error = c.errors.append
    c._usersettings = settings(name, peer, **reply)
    before = peer.accepted
    c.start()
    c._tcpclient.retry_interval, c._tcpclient.retry_max = 0.01, 0.02
    assert wait_until(lambda: c._tcpclient.connected) and peer.wait_connected(before + 1)
    return c


closing = []  # what started() made, closed after each test


@pytest.fixture
def rig(request):
    """(name, its Client row, its peer)."""
    name = request.param
    row = CLIENTS[name]
    try:
        with row.peer() as peer:
            yield name, row, peer
    finally:
        while closing:
            closing.pop().close()


# ---------------------------------------------------------------------------
# No callback after close()


@pytest.mark.parametrize("rig", list(CLIENTS), indirect=True)
@pytest.mark.parametrize("raises", [False, True], ids=["returns", "raises"])
def test_a_callback_that_closes_its_client_is_the_last(rig, raises):
    name, row, peer = rig
    c = started(name, peer)
    calls = []

    def logout(record):
        calls.append(record)
        c.close()
        if raises:
            raise RuntimeError("after the logout")

    setattr(c, row.callback, logout)
    peer.push(row.frame)
    assert wait_until(lambda: calls)
    c.close()  # from here, returns once the link's thread has finished that frame
    assert len(calls) == 1 and c.errors == []


@pytest.mark.parametrize("rig", FEEDS, indirect=True)
def test_close_wakes_a_waiting_query_which_tells_nobody(rig):
    name, row, peer = rig
    c = started(name, peer)
    row.hold(peer)
    got = []
    asking = threading.Thread(target=lambda: got.append(row.query(c)))
    asking.start()
    assert peer.wait_frames(lambda f: f.head == row.asked)  # the request is out: the query waits
    c.close()  # a logout from another thread
    asking.join(timeout=5)
    assert not asking.is_alive(), "the query waited on after close()"
    assert (got[0].ok, got[0].error, got[0].data) == (False, Error.MSG011, None)
    assert c.errors == []


@pytest.mark.parametrize("rig", FEEDS, indirect=True)
@pytest.mark.parametrize("held_in", ["log", "get"], ids=["on its way", "waiting for its reply"])
def test_start_right_after_close_leaves_the_closed_sessions_queries_closed(rig, held_in, monkeypatch):
    """Two queries under way when close() comes, start() right after it, the
    querying threads held back (in their "begin" log line, or as close()
    wakes them from their reply queue) until the new link is up: each still
    ends as that close() ended it, told to nobody but the log, and is never
    sent on the new link."""
    name, row, peer = rig
    lines, askers, go = [], [], threading.Event()

    def hold_asker(step):
        if step == held_in and threading.current_thread() in askers:
            go.wait()

    class Log(feedkit.LogLines):
        def log(self, text):
            super().log(text)
            hold_asker("log")

    class Queue(queue.Queue):  # the feeds' reply queues
        def get(self, *args, **kwargs):
            item = super().get(*args, **kwargs)
            hold_asker("get")
            return item

    monkeypatch.setattr(importlib.import_module(MODULES[name][0]), "BackgroundLogger",
                        lambda directory, log_file_name: Log(lines))
    monkeypatch.setattr(queue, "Queue", Queue)
    c = started(name, peer)
    c.timeoutinterval = 5
    row.hold(peer)
    got = []
    askers += [threading.Thread(target=lambda: got.append(row.query(c))) for _ in range(2)]
    for t in askers:
        t.start()
    assert wait_until(lambda: sum(line.endswith("begin") for line in lines) == 2)
    if held_in == "get":  # each query waits: for its reply, or for the other's
        out = lambda: sum(f.head == row.asked for f in peer.wait_frames(0, timeout=0))
        assert wait_until(lambda: out() == (1 if row.gated else 2))
    c.close()
    c._usersettings = settings(name, peer)
    c.start()
    assert peer.wait_connected(2) and wait_until(lambda: c._tcpclient.connected)
    go.set()
    for t in askers:
        t.join(timeout=10)
    assert not any(t.is_alive() for t in askers), "a query of the closed session waited on"
    assert [(r.ok, r.error, r.data) for r in got] == [(False, Error.MSG011, None)] * 2
    assert c.errors == [] and sum(line.endswith(" -closed") for line in lines) == 2
    assert [f for f in peer.wait_frames(0, timeout=0) if f.connection == 2 and f.head == row.asked] == []


@pytest.mark.parametrize("rig", [name for name in FEEDS if CLIENTS[name].gated], indirect=True)
def test_a_closed_sessions_query_waiting_for_the_gate_ends_though_the_next_session_holds_it(rig):
    """A query waits for its stream's gate when close() comes; start() follows
    and a query of the new session holds the gate: the waiting query still
    ends as that close() ended it, without waiting for the gate."""
    name, row, peer = rig
    c = started(name, peer)
    c.timeoutinterval = 60

    class Gate:  # the stream's gate, telling when a query waits for it
        def __init__(self):
            self.lock, self.asked = threading.Lock(), threading.Event()

        def acquire(self, blocking=True, timeout=-1):
            self.asked.set()
            return self.lock.acquire(blocking, timeout)

        def release(self):
            self.lock.release()

        def locked(self):
            return self.lock.locked()

    gate = Gate()
    c._queries["i020"][0] = gate  # the trade stream's, which the row's query asks
    gate.lock.acquire()  # held by a query of the next session, from before the close
    try:
        got = []
        asker = threading.Thread(target=lambda: got.append(row.query(c)))
        asker.start()
        assert gate.asked.wait(5)
        c.close()
        c._usersettings = settings(name, peer)
        c.start()
        assert wait_until(lambda: got, timeout=10), "a query of the closed session waited for the gate"
    finally:
        gate.release()
    asker.join(timeout=10)
    assert [(r.ok, r.error, r.data) for r in got] == [(False, Error.MSG011, None)]
    assert c.errors == []


# ---------------------------------------------------------------------------
# Snapshot queries from callbacks


@pytest.mark.parametrize("rig", FEEDS, indirect=True)
def test_a_query_waits_inside_another_clients_callback_not_its_own(rig):
    name, row, peer = rig
    with row.peer() as other_peer:
        row.answer(other_peer)
        other = started(name, other_peer)
        c = started(name, peer)
        c.timeoutinterval = 3  # a wait where it must be refused ends all the same
        got = {}

        def on_data(record):
            if not got:
                got["other"] = row.query(other)
                got["own"] = row.query(c)

        setattr(c, row.callback, on_data)
        peer.push(row.frame)
        assert wait_until(lambda: "own" in got, timeout=10)
        assert got["other"].ok and got["other"].data is not None
        assert (got["own"].ok, got["own"].error) == (False, OWN_THREAD)


# ---------------------------------------------------------------------------
# Registration on every new link

DROPS = 100


@pytest.mark.parametrize("rig", list(CLIENTS), indirect=True)
def test_every_link_registers_what_the_lists_hold(rig):
    """Subscribers on several threads (un)subscribe without a pause while the
    peer cuts link after link.  Once each new link stands, they pause, and
    what that link registered after its login must be what the lists hold."""
    name, row, peer = rig
    c = started(name, peer, dqoute_max_reg_counts=1000, fqoute_max_reg_counts=1000)
    running, done = threading.Event(), threading.Event()
    turns = [threading.Lock() for _ in range(4 if row.toggle else 0)]
    mine = [set() for _ in turns]  # what each subscriber last subscribed with success

    def subscriber(t):
        items, i = [f"{t}{k:03d}" for k in range(25)], 0
        while not done.is_set():
            if not running.wait(0.05):
                continue
            with turns[t]:
                if not running.is_set():
                    continue
                item = items[i % len(items)]
                on = item not in mine[t]
                if row.toggle(c, item, on)[0]:  # (a link that is down refuses)
                    (mine[t].add if on else mine[t].discard)(item)
                i += 1
            time.sleep(0.0005)

    threads = [threading.Thread(target=subscriber, args=(t,), daemon=True) for t in range(len(turns))]
    for t in threads:
        t.start()
    try:
        first = peer.accepted
        for k in range(DROPS + 1):
            link = first + k
            assert peer.wait_connected(link) and wait_until(lambda: c._tcpclient.connected), k
            running.clear()
            for turn in turns:  # every subscriber between two calls
                turn.acquire()
            try:
                listed = row.listed(c)
                if turns:
                    assert listed == set().union(*mine)
                assert wait_until(lambda: row.registered(peer, link) == listed, timeout=5), \
                    (k, listed - row.registered(peer, link), row.registered(peer, link) - listed)
            finally:
                for turn in turns:
                    turn.release()
            running.set()
            if k < DROPS:
                peer.drop()
    finally:
        done.set()
        running.set()
        for t in threads:
            t.join(timeout=10)

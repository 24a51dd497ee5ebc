"""HomeDesk against the kit's fake trading server and fake web API: channel
login and report subscriptions, orders and changes, report dispatch, history
queries and server selection."""
import os
import threading
import types
import urllib.parse

import pytest

import kestrel.trade.homedesk as hd
from kestrel.core.error import Error
from kestrel.kestrel import UserSettings
from kestrel.trade.homedesk import HomeDesk
from kestrel.trade.homerecs import DOrderObject, DOrderReply, DReplaceObject
from kit import certs, deskkit
from kit.deskkit import (CA_PASSWORD, DeskKit, _raise, api, pfx, send_fails, server,  # noqa: F401 (fixtures)
                         spend_limit, unplug)
from kit.frameserver import wait_until
from kit.login import SIGNID, USERID, account, login_reply, server as server_entry
from kit.tradepeer import (TradingServer, answer200, history_routes, match_reply_row, order_reply_row, report300,
                           report301)


# ---------------------------------------------------------------------------
# Fixtures


KIT = DeskKit(HomeDesk, "homedesk")
make_desk, started, log_lines = KIT.make, KIT.started, KIT.log_lines


@pytest.fixture
def desk(server, api):
    d = started(server, api)
    yield d
    d.close()


def new_order(**kw):
    values = dict(actno="1234567", subactno="", productid="TXFA6", bs="B", ordertype="L", price=18000,
                  orderqty=2, ordercondition="R", opencloseflag="0", note="n1", homedesk="N")
    values.update(kw)
    return DOrderObject(**values)


def acknowledge(orderno="X0001"):
    """The server's answer to an order: its acknowledgement under `orderno`."""
    return lambda o: [report300(seq=o.seq, oriseq=o.seq, orderno=orderno, investoracno=o.investoracno,
                                brokerid=o.brokerid, orderqty=o.orderqty, price=o.price)]


def known_order(desk, server, orderno="X0001", **kw):
    """Places an order that the server acknowledges; returns its record."""
    return deskkit.known_order(desk, server, new_order(**kw), acknowledge(orderno), orderno)


# ---------------------------------------------------------------------------
# Channel: login, acknowledgement, report subscriptions


def test_login_and_subscriptions_on_every_connection(server, api):
    server.prefixes = {1: "A1B2C", 2: "Z9Y8X"}
    d = make_desk(server, api)
    connected = []
    d.on_connected = lambda: connected.append(d._tcpclient.connected)
    d.start()
    assert server.wait_subscriptions(2)
    assert server.logins == [(1, USERID)]
    assert [s[:3] for s in server.subscriptions] == [(1, "F0001", "1234567"), (1, "F0002", "7654321")]
    assert [s[3] for s in server.subscriptions] == ["A1B2C0001", "A1B2C0002"]
    assert wait_until(lambda: d._tcpclient.connected)
    r = d.order(new_order())
    assert r.issend and r.seq == "A1B2C0003" and server.wait_orders(1)
    assert server.orders[0].seq == "A1B2C0003"

    server.drop()  # forced reconnection: login, new prefix, every account again
    assert server.wait_subscriptions(4, timeout=10)
    assert server.logins == [(1, USERID), (2, USERID)]
    assert server.subscriptions[2:] == [(2, "F0001", "1234567", "Z9Y8X0004"), (2, "F0002", "7654321", "Z9Y8X0005")]
    assert wait_until(lambda: len(connected) == 2) and d.errors == []
    assert wait_until(lambda: d._tcpclient.connected)
    assert d.order(new_order()).seq == "Z9Y8X0006"
    assert server.wait_orders(2) and server.faults == []
    d.close()


def test_trading_goes_on_after_a_server_restart(server):
    d = started(server, homedesk_limit_counts=0)
    first = known_order(d, server)
    server.close()
    assert wait_until(lambda: not d._tcpclient.connected)
    assert d.order(new_order()).errorcode == "MSG014"
    with TradingServer(port=server.port) as again:
        again.prefixes = {1: "B0001"}
        assert again.wait_subscriptions(2, timeout=30)
        assert wait_until(lambda: d._tcpclient.connected)
        r = d.replace_order(replace())
        assert r.issend and r.seq.startswith("B0001") and again.wait_orders(1)
        assert again.orders[0].orderno == "X0001" and again.faults == []
        again.push(report300(orderno="X0001", exectype="4", befsqty="2", leavesqty="0"))
        assert wait_until(lambda: len(d.replies) == 2) and d.replies[-1] is first
    d.close()


def test_user_without_accounts_subscribes_nothing(server):
    d = make_desk(server, accounts=[])
    d.start()
    assert wait_until(lambda: d._tcpclient.connected) and server.wait_frames(1)
    assert wait_until(lambda: d._replylogic._beginseq == "A0001")
    d.close()  # returns once the login acknowledgement's handler is done
    # the server has read all the desk sent once it sees the link end
    assert wait_until(lambda: server.open_connections() == 0)
    assert server.subscriptions == [] and d.errors == []


def test_on_connected_that_raises_is_reported_bare(server):
    d = make_desk(server)

    def boom():
        raise RuntimeError("app broke")

    d.on_connected = boom
    d.start()
    assert server.wait_subscriptions(2)
    assert wait_until(lambda: d.errors == ["app broke"])
    d.close()


def test_login_send_failure_is_reported_and_skips_on_connected(server):
    d = make_desk(server)
    d.logger = types.SimpleNamespace(log=lambda text: None, close=lambda: None)
    d._tcpclient = types.SimpleNamespace(socket=types.SimpleNamespace(sendall=_raise(ConnectionError("peer gone"))))
    d.on_connected = lambda: d.errors.append("called")
    d.last_disconnect_status = True
    d._tcpclient_on_connected("connected")
    assert d.errors == ["tcpclient_on_connected -Exception peer gone"]
    assert d.last_disconnect_status is False


# ---------------------------------------------------------------------------
# Orders


@pytest.mark.parametrize("flag, sent", [("Y", "2"), ("y", "1"), ("N", "1"), ("", "1"), (None, "1")])
def test_order_fills_the_message(desk, server, flag, sent):
    r = desk.order(new_order(opencloseflag="1", homedesk=flag, actno="7654321", subactno="S1",
                             productid="TXO18000L6"))
    assert (r.issend, r.errorcode, r.errormsg, r.note) == (True, "", "", "n1")
    assert server.wait_orders(1) and server.faults == []
    o = server.orders[0]
    assert o.seq == r.seq
    assert (o.exectype, o.orderno, o.productkind, o.brokerid, o.investoracno, o.subact) == (
        "0", "", "O", "F0002", "7654321", "S1")
    assert (o.productid, o.bs, o.ordertype, o.price, o.orderqty, o.ordercondition) == (
        "TXO18000L6", "B", "L", "18000", "2", "R")
    assert (o.opencloseflag, o.loginid, o.id, o.oridata, o.signdata) == (sent, USERID, "N", "", "")
    assert desk.errors == []
    lines = log_lines(desk)
    assert lines[-2].startswith("order DOrderObject(") and lines[-2].endswith(" begin")
    assert lines[-1].startswith(f"order -seq {r.seq} data b'0")


ORDER_REFUSALS = [
    # case, setup, order fields, errorcode, errormsg, note kept
    ("closed", lambda d: d.close(), {}, "MSG011", Error.MSG011, False),
    ("closed by another thread", lambda d: setattr(d, "_usersettings", None), {}, "MSG011", Error.MSG011, False),
    ("limit", spend_limit, {}, "MSG012", Error.MSG012, False),
    ("not connected", unplug, {}, "MSG014", Error.MSG014, True),
    ("account", None, {"actno": "9999999"}, "MSG005", Error.MSG005, True),
    ("account as a number", None, {"actno": 1234567}, "MSG005", Error.MSG005, True),
    ("account may not order", lambda d: forbid_orders(d), {}, "MSG016", "不允許下單", True),
    ("send failure", send_fails, {}, "MSG016", "orderSend -Exception peer gone", True),
]


@pytest.mark.parametrize("case, setup, fields, code, msg, note", ORDER_REFUSALS, ids=[c[0] for c in ORDER_REFUSALS])
def test_order_refusals(server, case, setup, fields, code, msg, note):
    d = started(server)
    if setup:
        setup(d)
    r = d.order(new_order(**fields))
    assert (r.errorcode, r.errormsg, r.issend, r.seq) == (code, msg, False, "")
    assert r.note == ("n1" if note else "")
    assert d.errors == ["order - " + msg]
    d.on_error = None  # unset: only returned
    assert d.order(new_order(**fields)).errorcode == code
    assert not server.wait_orders(1, timeout=0.2)
    d.close()


def test_never_started_refuses_without_a_log():
    d = HomeDesk()
    r = d.order(new_order())
    assert (r.errorcode, r.errormsg, r.note) == ("MSG011", Error.MSG011, "")
    assert d.replace_order(DReplaceObject(actno="1234567", orderno="X", replacetype="4")).errorcode == "MSG011"
    assert not os.path.exists("logs")


@pytest.mark.parametrize("checkmode", ["1", "2"])
def test_signed_order_carries_a_signature_that_never_reaches_the_log(server, pfx, checkmode):
    d = started(server, checkmode=checkmode)
    d._usersettings.ca_path = pfx
    r = d.order(new_order())
    assert r.issend and server.wait_orders(1) and server.faults == []
    o = server.orders[0]
    assert o.id == SIGNID and o.oridata == hd.HomeCodec.convert_to_str(d, _sent_message(o))
    assert SIGNID in o.oridata and USERID in o.oridata
    assert certs.verify_signature(o.signdata) == o.oridata.encode("utf-8")
    text = "\n".join(log_lines(d))
    assert o.signdata not in text and CA_PASSWORD not in text
    assert f"<signature of {len(o.signdata)} characters>" in text


def test_a_signature_quoted_back_by_the_server_never_reaches_the_log(server, pfx):
    d = started(server, checkmode="1")
    d._usersettings.ca_path = pfx
    server.on_order = lambda o: [answer200(o.seq, "0000001", "驗章失敗 " + o.signdata),
                                 report300(orderno="X9", note=o.signdata)]
    assert d.order(new_order()).issend and server.wait_orders(1)
    assert wait_until(lambda: len(d.replies) == 2)
    signature = server.orders[0].signdata
    assert d.replies[0].orderstatus.endswith(signature)  # the record keeps it; only the log masks it
    lines = log_lines(d)
    assert not any(signature in line for line in lines)
    mark = f"<signature of {len(signature)} characters>"
    assert sum(mark in line for line in lines if line.startswith("tcpclient_on_message -function ")) == 2


def _sent_message(order):
    msg = hd.HomeCodec.Send200()
    for k, v in order.fields.items():
        setattr(msg, k, v)
    return msg


@pytest.mark.parametrize("checkmode", ["0", "", "3", 1])
def test_other_checkmodes_send_unsigned(desk, server, checkmode):
    desk._usersettings.checkmode = checkmode  # the certificate file does not exist
    assert desk.order(new_order()).issend and server.wait_orders(1)
    assert (server.orders[0].id, server.orders[0].signdata) == ("N", "")


def test_signing_refused_sends_nothing_and_draws_no_number(server, pfx):
    d = started(server, checkmode="1")
    d._usersettings.ca_path = pfx
    d._usersettings.ca_password = "wrong"
    serial = d._replylogic._order_current_serial
    r = d.order(new_order())
    assert r.errorcode == "MSG016" and r.errormsg.startswith("orderSend -sign error ")
    assert d.errors == ["order - " + r.errormsg] and r.note == "n1"
    assert d._replylogic._order_current_serial == serial and d._replylogic._SeqData == {}
    assert not server.wait_orders(1, timeout=0.2)
    lines = log_lines(d)
    assert lines[-1] == r.errormsg and not any("wrong" in line for line in lines)


# ---------------------------------------------------------------------------
# Changes and cancellations


def replace(orderno="X0001", replacetype="4", actno="1234567", **kw):
    values = dict(actno=actno, orderno=orderno, replacetype=replacetype, price=18100, orderqty=1,
                  ordercondition="I", ordertype="M", note="r1")
    values.update(kw)
    return DReplaceObject(**values)


@pytest.mark.parametrize("kind, sent", [
    ("4", dict(ordertype="L", price="18000.0", orderqty="2", ordercondition="R")),
    ("m", dict(ordertype="M", price="18100", orderqty="2", ordercondition="I")),
    ("5", dict(ordertype="L", price="18000.0", orderqty="1", ordercondition="R")),
])
def test_change_takes_the_known_order_and_the_request(desk, server, kind, sent):
    known_order(desk, server, opencloseflag="1")
    r = desk.replace_order(replace(replacetype=kind))
    assert (r.issend, r.errorcode, r.note) == (True, "", "r1")
    assert server.wait_orders(2) and server.faults == []
    o = server.orders[1]
    assert o.seq == r.seq and (o.exectype, o.orderno, o.investoracno, o.brokerid) == (kind, "X0001", "1234567",
                                                                                      "F0001")
    assert (o.productkind, o.productid, o.bs, o.opencloseflag, o.loginid) == ("F", "TXFA6", "B", "", USERID)
    assert {k: getattr(o, k) for k in sent} == sent
    assert log_lines(desk)[-1].startswith(f"replace_order -seq {r.seq} data b'0")


def forbid_orders(d):
    d._usersettings.accounts["1234567"].alloworder = False


REPLACE_REFUSALS = [
    # case, setup, request fields, errorcode, errormsg, note kept
    ("closed", lambda d: d.close(), {}, "MSG011", Error.MSG011, False),
    ("limit", spend_limit, {}, "MSG012", Error.MSG012, False),
    ("not connected", unplug, {}, "MSG014", Error.MSG014, True),
    ("account", None, dict(actno="9999999"), "MSG005", Error.MSG005, True),
    ("account may not order", forbid_orders, {}, "MSG016", "不允許下單", True),
    ("unknown order", None, dict(orderno="X9999", replacetype="Q"), "MSG016", "委託單不存在", True),
    ("another account's order", None, dict(actno="7654321"), "MSG016", "委託單不存在", True),
    ("known at another branch", lambda d: setattr(d._replylogic._ordernoData["X0001"], "brokerid", "F0009"), {},
     "MSG016", "委託單不存在", True),
    ("upper-case M", None, dict(replacetype="M"), "MSG016", "修改方式不正確", True),
    ("empty kind", None, dict(replacetype=""), "MSG016", "修改方式不正確", True),
    ("send failure", send_fails, {}, "MSG016", "replace_order -Exception peer gone", True),
]


@pytest.mark.parametrize("case, setup, fields, code, msg, note", REPLACE_REFUSALS,
                         ids=[c[0] for c in REPLACE_REFUSALS])
def test_change_refusals(server, case, setup, fields, code, msg, note):
    d = started(server)
    known_order(d, server)
    if setup:
        setup(d)
    r = d.replace_order(replace(**fields))
    assert (r.errorcode, r.errormsg, r.issend, r.seq) == (code, msg, False, "")
    assert r.note == ("r1" if note else "")
    assert d.errors == ["replace_order - " + msg]
    assert not server.wait_orders(2, timeout=0.2)
    d.close()


def test_signed_change(server, pfx):
    d = started(server, checkmode="2")
    d._usersettings.ca_path = pfx
    known_order(d, server)
    r = d.replace_order(replace(replacetype="m"))
    assert r.issend and server.wait_orders(2) and server.faults == []
    o = server.orders[1]
    assert (o.exectype, o.id) == ("m", SIGNID) and o.oridata.startswith("m X0001 ")
    assert certs.verify_signature(o.signdata) == o.oridata.encode("utf-8")
    d._usersettings.ca_password = "wrong"
    r = d.replace_order(replace())
    assert r.errorcode == "MSG016" and r.errormsg.startswith("replace_order -sign error ")
    assert d.errors == ["replace_order - " + r.errormsg]
    assert o.signdata not in "\n".join(log_lines(d))


# ---------------------------------------------------------------------------
# Reports and fills


@pytest.mark.parametrize("scrambled", [True, False])
def test_reports_and_fills_of_held_accounts_reach_the_callbacks(desk, server, scrambled):
    server.push(report300(orderno="X0005", investoracno="7654321", brokerid="F0002", scrambled=scrambled))
    server.push(report301(orderno="X0005", investoracno="7654321", brokerid="F0002", execid="E7",
                          scrambled=scrambled))
    assert wait_until(lambda: len(desk.events) == 3)
    (k1, order), (k2, again), (k3, fill) = desk.events
    assert (k1, k2, k3) == ("reply", "reply", "match")
    assert order is again and isinstance(order, DOrderReply) and order.orderno == "X0005"
    assert (fill.orderno, fill.matchseq, fill.investoracno) == ("X0005", "E7", "7654321")
    server.push(report301(orderno="X0005", investoracno="7654321", execid="E7", scrambled=scrambled))  # again
    server.push(report300(orderno="X0006", investoracno="7654321", scrambled=scrambled))
    assert wait_until(lambda: len(desk.events) == 4)
    assert desk.events[3][1].orderno == "X0006" and desk.errors == []


def test_reports_of_other_accounts_are_recorded_but_dropped(desk, server):
    server.push(report300(orderno="Y1", investoracno="0000001"))
    server.push(report301(orderno="Y1", investoracno="0000001", execid="E1"))
    server.push(report300(orderno="X2"))  # a marker behind them
    assert wait_until(lambda: len(desk.replies) == 1)
    assert desk.replies[0].orderno == "X2" and desk.matches == [] and desk.errors == []
    assert "Y1" in desk._replylogic._ordernoData and "E1" in desk._replylogic._matchData


def test_answers_to_orders(desk, server):
    server.on_order = lambda o: [answer200(o.seq, "0000013", "價格超出範圍")]
    r = desk.order(new_order())
    assert wait_until(lambda: len(desk.replies) == 1)
    rec = desk.replies[0]
    assert rec is desk._replylogic._SeqData[r.seq]
    assert (rec.statuscode, rec.orderstatus) == ("9999", "中台回覆錯誤:0000013 價格超出範圍")
    server.push(answer200("ZZZZZ9999"))     # no such order: None still reaches on_reply
    server.push(answer200("A00010001", "0"))    # no error: nothing
    server.push(answer200("ZZZZZ9998", " 0     "))
    server.push(report300(orderno="X3"))
    assert wait_until(lambda: len(desk.replies) == 3)
    assert desk.replies[1] is None and desk.replies[2].orderno == "X3" and desk.errors == []


def test_a_raising_on_reply_never_costs_a_fill_its_on_match(desk, server):
    def broken(record):
        raise ValueError("app broke")

    desk.on_reply = broken
    server.push(report301(orderno="X7", execid="E9"))
    assert wait_until(lambda: len(desk.matches) == 1)
    assert desk.matches[0].matchseq == "E9"
    assert desk.errors == ["tcpclient_on_message -Exception app broke"]


def test_a_report_with_a_bad_byte_is_still_delivered(desk, server):
    frame = report301(orderno="X8", execid="E8", scrambled=False)
    bad = frame.replace("TXFA6".encode(), b"TXF\x81\xff", 1)  # not Big5
    server.push(bad[:48] + frame[48:50] + bad[50:])
    assert wait_until(lambda: len(desk.matches) == 1)
    assert desk.matches[0].productid.startswith("TXF") and "\ufffd" in desk.matches[0].productid
    assert desk.errors == []
    lines = log_lines(desk)
    assert any(line.startswith("tcpclient_on_message -undecodable report b'0") for line in lines)


def test_reports_without_callbacks_still_update_the_codec(desk, server):
    desk.on_reply = desk.on_match = None
    server.push(report300(orderno="X4"))
    server.push(report301(orderno="X4", execid="E4"))
    assert wait_until(lambda: "E4" in desk._replylogic._matchData)
    assert "X4" in desk._replylogic._ordernoData and desk.errors == []


@pytest.mark.parametrize("frame, error", [
    (b"0" * 20, "tcpclient_on_message -Exception "),
    (report300(orderno="X1", scrambled=False)[:120] + b"\n", "tcpclient_on_message -Exception "),  # few fields
])
def test_malformed_frames_are_reported(desk, frame, error):
    desk._tcpclient_on_message(frame)
    assert len(desk.errors) == 1 and desk.errors[0].startswith(error)
    assert desk.replies == []


def test_unknown_function_is_logged_only(desk, server):
    from kit.tradepeer import service
    server.push(service(b"999", b"a\x01b"))
    server.push(report300(orderno="X1"))
    assert wait_until(lambda: len(desk.replies) == 1) and desk.errors == []
    assert "tcpclient_on_message -function b'999' reply ['a', 'b']" in log_lines(desk)


def test_function_field_logged_before_it_is_decoded(desk):
    from kit.tradepeer import service
    desk._tcpclient_on_message(service(b"\xff30", b"a\x01b", scrambled=False))
    assert len(desk.errors) == 1 and desk.errors[0].startswith("tcpclient_on_message -Exception ")
    lines = log_lines(desk)
    assert lines[-2:] == ["tcpclient_on_message -function b'\\xff30' reply ['a', 'b']", desk.errors[0]]


def test_handlers_after_close_return_quietly(desk):
    desk.close()
    desk._tcpclient_on_message(report300(orderno="X1"))
    desk._tcpclient_on_message(b"short")
    desk._tcpclient_on_connected("connected")
    assert desk.errors == [] and desk.replies == []


# ---------------------------------------------------------------------------
# Several threads at once


def test_orders_from_many_threads(server):
    desk = started(server, homedesk_limit_counts=0)  # no per-minute maximum
    fills = iter(range(10 ** 6))
    lock = threading.Lock()

    def answer(o):
        with lock:
            n = next(fills)
        return [report300(seq=o.seq, oriseq=o.seq, orderno=f"T{n}"),
                report301(seq=o.seq, orderno=f"T{n}", execid=f"F{n}")]

    server.on_order = answer
    threads, per_thread, results = 8, 25, []

    def worker():
        for _ in range(per_thread):
            results.append(desk.order(new_order()))

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(30)
    total = threads * per_thread
    assert all(r.issend for r in results) and len({r.seq for r in results}) == total
    assert server.wait_orders(total) and server.faults == [] and len(server.orders) == total
    assert {o.seq for o in server.orders} == {r.seq for r in results}
    assert wait_until(lambda: len(desk.matches) == total, timeout=15)
    assert len({m.matchseq for m in desk.matches}) == total and desk.errors == []
    desk.close()


# ---------------------------------------------------------------------------
# History over the web API


QUERIES = {
    "query_reply": ("/QMFX_webapi/DOrderReply", order_reply_row, ("begin_order_time", "end_order_time"),
                    "query_reply - ", "query_reply - Exception "),
    "query_match": ("/QMFX_webapi/DMatchReply", match_reply_row, ("beginMatchTime", "endMatchTime"),
                    "query_match - Exception ", "query_match - Exception "),
}
ARGS = ("1234567", 10, "N1", "N9", "09:00 & a=b", "13:45")


@pytest.fixture
def web_desk(api):
    """A started desk without a trading server: the queries need none."""
    d = make_desk(None, api)
    d.start()
    d.errors.clear()
    yield d
    d.close()


@pytest.mark.parametrize("query", QUERIES)
def test_history_records(web_desk, api, query):
    route, row, times, _, _ = QUERIES[query]
    rows = [row(), row(orderno="X0002", note=None, extra="ignored")]
    api.route(route, json=rows)
    r = getattr(web_desk, query)(*ARGS)
    assert (r.ok, r.error) == (True, "") and len(r.data) == 2
    assert [vars(rec).get("orderno") for rec in r.data] == ["X0001", "X0002"]
    for rec, src in zip(r.data, rows):
        assert all(getattr(rec, k) == v for k, v in src.items() if k != "extra")
        assert not hasattr(rec, "extra")
    req = api.requests_to(route)[0]
    assert req.method == "POST" and req.body == b'""'
    assert req.target.split("?")[1] == ("investorNo=1234567&maxcount=10&networkid_st=N1&networkid_ed=N9&"
                                        f"{times[0]}=09%3A00%20%26%20a%3Db&{times[1]}=13%3A45")
    lines = log_lines(web_desk)[-2:]
    assert lines[0] == (f"{query} actno1234567 num_of_query10 network_id_startN1 network_id_endN9 "
                        "begin_order_time09:00 & a=b end_order_time13:45 begin")
    assert lines[1].startswith(f"{query} -response HttpResponse(ok=True")


def test_history_empty(web_desk, api):
    history_routes(api)
    for query in QUERIES:
        r = getattr(web_desk, query)(*ARGS)
        assert (r.ok, r.error, r.data) == (True, "", [])


HISTORY_FAILURES = [
    # case, route script, args change, error (text, or exception type)
    ("account as a number", dict(json=[]), {0: 1234567}, Error.MSG005),
    ("http 500", dict(status=500, text="down"), {}, "down"),
    ("empty body", dict(text=""), {}, ValueError),
    ("object at the top", dict(json={"a": 1}), {}, TypeError),
    ("element not an object", dict(json=[1]), {}, TypeError),
    ("missing key", dict(json=[{"brokerid": "F0001"}]), {}, KeyError),
    # a lone surrogate (os.fsdecode, a JSON "\ud800" escape) has no UTF-8 form
    ("account without UTF-8 form", dict(json=[]), {0: "1234567\ud800"}, Error.MSG005),
    ("value without UTF-8 form", dict(json=[]), {4: "09:00\udc80"}, UnicodeEncodeError),
]


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("case, script, change, error", HISTORY_FAILURES, ids=[c[0] for c in HISTORY_FAILURES])
def test_history_failures(web_desk, api, query, case, script, change, error):
    route, _, _, prefix, exc_prefix = QUERIES[query]
    api.route(route, **script)
    args = list(ARGS)
    for i, v in change.items():
        args[i] = v
    r = getattr(web_desk, query)(*args)
    assert r.ok is False and r.data is None
    if isinstance(error, str):
        assert r.error == error and web_desk.errors == [prefix + error]
    else:
        assert isinstance(r.error, error) and web_desk.errors == [exc_prefix + str(r.error)]
        assert log_lines(web_desk)[-1] == f"{query} -Exception {r.error}"


@pytest.mark.parametrize("query", QUERIES)
def test_history_refusals_before_the_call(api, query):
    route, _, _, prefix, _ = QUERIES[query]
    d = make_desk(None, api, auth_homedesk=False)
    d.start()
    r = getattr(d, query)(*ARGS)
    assert (r.ok, r.error, r.data) == (False, Error.MSG011, None) and d.errors == [prefix + Error.MSG011]
    assert d._limmiter._Countm == 0
    d._enabled = True
    spend_limit(d)
    assert getattr(d, query)(*ARGS).error == Error.MSG012
    assert api.requests == [] and log_lines(d)[-1].endswith(" begin")


def test_history_begin_line_shows_a_text_without_utf8_form_escaped(web_desk, api):
    history_routes(api)
    assert web_desk.query_reply("x\ud800", *ARGS[1:]).error == Error.MSG005
    assert log_lines(web_desk)[-1].startswith("query_reply actnox\\ud800 num_of_query10 ")
    assert api.requests == []


def test_history_needs_no_trading_link(web_desk, api):
    history_routes(api, [order_reply_row()], [match_reply_row(), match_reply_row(matchseq="E2")])
    assert not web_desk._tcpclient.connected
    assert len(web_desk.query_reply(*ARGS).data) == 1 and len(web_desk.query_match(*ARGS).data) == 2


def test_history_arguments_are_all_required(web_desk):
    with pytest.raises(TypeError):
        web_desk.query_reply("1234567")
    r = web_desk.query_match(actno="1234567", num_of_query=1, network_id_start="", network_id_end="",
                             begin_match_time="", end_match_time="")
    assert r.ok is False  # reached the (refused) web call


# ---------------------------------------------------------------------------
# Server selection


def test_server_selection_connects_a_listed_server(server):
    d = make_desk(None, homedesk_server_list=[server_entry("main", "127.0.0.1", 1),
                                               server_entry("backup", server.host, server.port)])
    d.start()
    assert d.errors == ["不允許連線"] and d.get_current_server() == (None, None)
    assert d.set_sever_by_name("nowhere") is False and d.errors[-1] == "不存在主機名稱"
    listed = d.get_server_list()
    assert listed is d._usersettings.homedesk_server_list
    assert d.set_sever_by_name("backup") is True
    assert d.get_current_server() == (server.host, server.port)
    assert server.wait_subscriptions(2)
    listed["extra"] = listed["backup"]   # the very map: an added entry can be chosen
    assert d.set_sever_by_name("extra") is True
    assert server.wait_subscriptions(4, timeout=10)
    lines = log_lines(d)
    assert "set_severbyname nowhere begin" in lines and lines.count("set_severbyname OK") == 2
    assert f"connecting to server {server.host} {server.port}" in lines


def test_server_selection_when_not_permitted():
    d = make_desk(None, auth_homedesk=False)
    d.start()
    assert d.set_sever_by_name("main") is None
    assert d.get_server_list() == (False, Error.MSG011) and d.get_current_server() == (False, Error.MSG011)
    assert d.errors == ["不允許連線", Error.MSG011, Error.MSG011]
    d.on_error = None
    assert d.set_sever_by_name("main") is None
    assert d.get_server_list() is d._usersettings.homedesk_server_list
    assert d.get_current_server() == (None, None)
    assert log_lines(d) == ["set_severbyname main begin"] * 2


# ---------------------------------------------------------------------------
# The client's life


def test_each_desk_has_its_own_codec_kept_across_restart(server):
    a, b = HomeDesk(), HomeDesk()
    assert a._replylogic is not b._replylogic
    d = started(server)
    codec = d._replylogic
    rec = known_order(d, server)
    d.close()
    d._usersettings = UserSettings(login_reply(tcp={"homedesk": server}))
    d._usersettings.url = "http://127.0.0.1:1/QMFX_webapi"
    d.start()
    assert server.wait_subscriptions(4, timeout=10) and d._replylogic is codec
    assert wait_until(lambda: d._tcpclient.connected)
    assert codec._ordernoData["X0001"] is rec
    assert d.replace_order(replace()).issend  # still trading after the restart
    d.close()


# ---------------------------------------------------------------------------
# Through the session


@pytest.fixture
def session(capsys):
    from kestrel.kestrel import Kestrel
    s = Kestrel()
    s.errors = []
    s.on_error = s.errors.append
    yield s
    s.logout()


def test_an_application_trades_through_the_session(server, api, session):
    from kit.login import web_routes

    web_routes(api, login_reply(tcp={"homedesk": server}))
    assert session.login(url=api.url, userid=USERID, password="pw", ca_path="cert.pfx", ca_password=CA_PASSWORD).ok
    desk = session.homedesk
    fills = []
    desk.on_match = fills.append
    assert server.wait_subscriptions(2) and wait_until(lambda: desk._tcpclient.connected)
    server.on_order = lambda o: [report300(seq=o.seq, oriseq=o.seq, orderno="S1", orderqty="2", leavesqty="2"),
                                 report301(seq=o.seq, orderno="S1", execid="SE1", matchqty="1", cumqty="1",
                                           leavesqty="1", exectype="1")]
    assert desk.order(new_order()).issend
    assert wait_until(lambda: len(fills) == 1) and fills[0].matchseq == "SE1"
    server.on_order = lambda o: [report300(oriseq=o.seq, orderno="S1", exectype="4", befsqty="1", leavesqty="0")]
    assert desk.replace_order(replace(orderno="S1")).issend
    assert wait_until(lambda: desk._replylogic._ordernoData["S1"].statuscode == "0002")
    desk.order(new_order(actno="9999999"))
    assert [e for e in session.errors if e.startswith("homedesk")] == ["homedesk_on_error order - " + Error.MSG005]
    session.logout()
    assert desk._enabled is False and not desk._tcpclient.connected and fills[1:] == []

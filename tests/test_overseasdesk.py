"""OverseasDesk against the kit's fake trading server and fake web API:
channel login and report subscriptions, orders and changes, the foreign
report stream, history queries and server selection."""
import os
import threading

import pytest

import kestrel.trade.overseasdesk as od
from kestrel.core.error import Error
from kestrel.kestrel import UserSettings
from kestrel.product.overseasinstrument import OverseasInstruments
from kestrel.trade.overseasdesk import OverseasDesk
from kestrel.trade.overseasrecs import FMatchReply, FOrderObject, FOrderReply, FReplaceObject
from kit import certs, deskkit
from kit.deskkit import (CA_PASSWORD, DeskKit, _raise, api, pfx, send_fails, server,  # noqa: F401 (fixtures)
                         spend_limit, unplug)
from kit.frameserver import wait_until
from kit.login import USERID, account, login_reply, server as server_entry
from kit.tradepeer import (TradingServer, answer200, f_match_reply_row, f_order_reply_row, report310, report311,
                           service)


# ---------------------------------------------------------------------------
# Fixtures


@pytest.fixture(autouse=True)
def catalog(monkeypatch):
    """The user's foreign products, as the login's catalog load leaves them."""
    products = {"CME|ES": object(), "CME|NQ": object()}
    monkeypatch.setattr(OverseasInstruments, "OverseasInstruments", products)
    return products


KIT = DeskKit(OverseasDesk, "overseasdesk")
make_desk, started, log_lines = KIT.make, KIT.started, KIT.log_lines


@pytest.fixture
def desk(server, api):
    d = started(server, api)
    yield d
    d.close()


def new_order(**kw):
    values = dict(actno="1234567", subactno="", exchange="CME", symbol="ES", maturitymonthyear="202612",
                  putorcall="F", strikeprice="", side1="B", symbol2="", maturitymonthyear2="", putorcall2="",
                  strikeprice2="", side2="", bs="B", ordertype="L", price=5000.25, stopprice=4990, orderqty=2,
                  ordercondition="R", opencloseflag="0", note="n1", homedesk="N")
    values.update(kw)
    return FOrderObject(**values)


def acknowledge(orderno="X0001"):
    """The server's answer to an order: its acknowledgement under `orderno`."""
    return lambda o: [report310(seq=o.seq, oriseq=o.seq, orderno=orderno, investoracno=o.investoracno,
                                brokerid=o.brokerid, orderqty=o.orderqty, price=o.price, stopprice=o.stopprice,
                                **{k: o.fields[k] for k in ("exchange", "symbol", "maturitymonthyear", "putorcall",
                                                            "productkind")})]


def known_order(desk, server, orderno="X0001", **kw):
    """Places an order that the server acknowledges; returns its record."""
    return deskkit.known_order(desk, server, new_order(**kw), acknowledge(orderno), orderno)


# ---------------------------------------------------------------------------
# Channel: login, acknowledgement, report subscriptions


def test_login_and_subscriptions_again_after_a_forced_reconnection(server, api):
    server.prefixes = {1: "A1B2C", 2: "Z9Y8X"}
    d = make_desk(server, api)
    connected = []
    d.on_connected = lambda: connected.append(True)
    d.start()
    assert server.wait_subscriptions(2)
    assert server.logins == [(1, USERID)]
    assert server.subscriptions == [(1, "F0001", "1234567", "A1B2C0001"), (1, "F0002", "7654321", "A1B2C0002")]
    assert wait_until(lambda: d._tcpclient.connected)
    r = d.order(new_order())
    assert r.issend and r.seq == "A1B2C0003" and server.wait_orders(1)
    assert (server.orders[0].function, server.orders[0].seq) == ("210", "A1B2C0003")

    server.drop()  # the server restarts the session: login, new prefix, every account again
    assert server.wait_subscriptions(4, timeout=10)
    assert server.logins == [(1, USERID), (2, USERID)]
    assert server.subscriptions[2:] == [(2, "F0001", "1234567", "Z9Y8X0004"), (2, "F0002", "7654321", "Z9Y8X0005")]
    assert wait_until(lambda: len(connected) == 2) and wait_until(lambda: d._tcpclient.connected)
    server.on_order = acknowledge("X0002")
    assert d.order(new_order()).seq == "Z9Y8X0006"
    assert wait_until(lambda: len(d.replies) == 1) and d.replies[0].orderno == "X0002"
    assert server.faults == [] and d.errors == []
    d.close()


def test_trading_goes_on_after_a_server_restart(server):
    d = started(server, overseasdesk_limit_counts=0)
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
        assert (again.orders[0].function, again.orders[0].orderno) == ("210", "X0001") and again.faults == []
        again.push(report310(orderno="X0001", exectype="4", befsqty="2", leavesqty="0"))
        assert wait_until(lambda: len(d.replies) == 2) and d.replies[-1] is first
    d.close()


# ---------------------------------------------------------------------------
# Orders


@pytest.mark.parametrize("legs, kind", [
    (dict(symbol2="", putorcall="F"), "1"),
    (dict(symbol2="", putorcall="C"), "2"),
    (dict(symbol2="", putorcall="f"), "2"),
    (dict(symbol2="NQ", putorcall="C", putorcall2="F"), "3"),
    (dict(symbol2="NQ", putorcall="F", putorcall2="P"), "4"),
    (dict(symbol2=None, putorcall="F", putorcall2="F"), "3"),
])
def test_order_product_kind(desk, server, legs, kind):
    assert desk.order(new_order(**legs)).issend and server.wait_orders(1)
    assert server.orders[0].productkind == kind and server.faults == []


@pytest.mark.parametrize("flag, sent", [("Y", "2"), ("y", "1"), ("N", "1"), (None, "1")])
def test_order_fills_the_message(desk, server, flag, sent):
    r = desk.order(new_order(opencloseflag="1", homedesk=flag, actno="7654321", subactno="S1", symbol2="NQ",
                             maturitymonthyear2="202703", putorcall2="F", side2="S", note="n1"))
    assert (r.issend, r.errorcode, r.errormsg, r.note) == (True, "", "", "n1")
    assert server.wait_orders(1) and server.faults == []
    o = server.orders[0]
    assert o.seq == r.seq and o.function == "210"
    assert (o.exectype, o.orderno, o.productkind, o.brokerid, o.investoracno, o.subact) == (
        "0", "", "3", "F0002", "7654321", "S1")
    assert (o.exchange, o.symbol, o.maturitymonthyear, o.putorcall, o.side1) == ("CME", "ES", "202612", "F", "B")
    assert (o.symbol2, o.maturitymonthyear2, o.putorcall2, o.side2) == ("NQ", "202703", "F", "S")
    assert (o.bs, o.ordertype, o.price, o.stopprice, o.orderqty, o.ordercondition) == (
        "B", "L", "5000.25", "4990", "2", "R")
    assert (o.opencloseflag, o.pricebase, o.loginid, o.id, o.oridata, o.signdata) == (sent, "0", USERID, "N", "",
                                                                                     "")
    assert desk.errors == []
    lines = log_lines(desk)
    assert lines[-2].startswith("order FOrderObject(") and lines[-2].endswith(" begin")
    assert lines[-1].startswith(f"order -seq {r.seq} data b'0")


class TextOrderData:
    """A codec whose order_send gives the order data as a text."""

    def __init__(self, codec):
        self.codec = codec

    def __getattr__(self, name):
        return getattr(self.codec, name)

    def order_send(self, msg):
        seq, frame, _ = self.codec.order_send(msg)
        return seq, frame, "the order text"


def test_order_lines_give_the_order_data_as_text(desk, server):
    known = known_order(desk, server)
    desk._replylogic = TextOrderData(desk._replylogic)
    placed = desk.order(new_order())
    changed = desk.replace_order(replace(orderno=known.orderno))
    assert placed.issend and changed.issend and server.wait_orders(3)
    lines = log_lines(desk)
    assert f"order -seq {placed.seq} data the order text" in lines
    assert f"replace_order -seq {changed.seq} data the order text" in lines


def no_product(d):
    OverseasInstruments.OverseasInstruments = {}


ORDER_REFUSALS = [
    # case, setup, order fields, errorcode, errormsg, text to on_error, note kept, limiter used
    ("closed", lambda d: d.close(), {}, "MSG011", Error.MSG011, "order " + Error.MSG011, False, False),
    ("no right to the product", None, {"symbol": "ZZ"}, "MSG012", "無此商品權限", "order 無此商品權限", False, False),
    ("empty catalog", no_product, {}, "MSG012", "無此商品權限", "order 無此商品權限", False, False),
    ("limit", spend_limit, {}, "MSG012", Error.MSG012, "order " + Error.MSG012, False, True),
    ("not connected", unplug, {}, "MSG014", Error.MSG014, "order " + Error.MSG014, True, True),
    ("account", None, {"actno": "9999999"}, "MSG005", Error.MSG005, "order " + Error.MSG005, True, True),
    ("send failure", send_fails, {}, "MSG016", "orderSend -Exception peer gone", "orderSend -Exception peer gone",
     True, True),
]


@pytest.mark.parametrize("case, setup, fields, code, msg, reported, note, counted", ORDER_REFUSALS,
                         ids=[c[0] for c in ORDER_REFUSALS])
def test_order_refusals(server, case, setup, fields, code, msg, reported, note, counted):
    d = started(server)
    if setup:
        setup(d)
    before = d._limmiter._Countm
    r = d.order(new_order(**fields))
    assert (r.errorcode, r.errormsg, r.issend, r.seq) == (code, msg, False, "")
    assert r.note == ("n1" if note else "")
    assert d.errors == [reported]
    if case != "limit":
        assert (d._limmiter._Countm > before) == counted
    d.on_error = None  # unset: only returned
    assert d.order(new_order(**fields)).errorcode == code
    assert not server.wait_orders(1, timeout=0.2)
    d.close()


def test_order_refused_for_an_account_that_may_not_order(server):
    d = started(server, accounts=[account(alloworder=False)], subscriptions=1)
    r = d.order(new_order())
    assert (r.errorcode, r.errormsg, r.note) == ("MSG016", "不允許下單", "n1")
    assert d.errors == ["order 不允許下單"]
    d.close()


def test_never_started_refuses_without_a_log():
    d = OverseasDesk()
    r = d.order(new_order())
    assert (r.errorcode, r.errormsg, r.note) == ("MSG011", Error.MSG011, "")
    assert d.replace_order(FReplaceObject(actno="1234567", orderno="X", replacetype="4")).errorcode == "MSG011"
    assert d.query_reply("1234567", 1, "", "", "", "").error == Error.MSG011
    assert not os.path.exists("logs")


def _sent_message(order):
    msg = od.FLogic.Send210()
    for k, v in order.fields.items():
        setattr(msg, k, v)
    return msg


@pytest.mark.parametrize("checkmode", ["1", "2"])
def test_signed_order_and_change_carry_a_signature_that_never_reaches_the_log(server, pfx, checkmode):
    d = started(server, checkmode=checkmode)
    d._usersettings.ca_path = pfx
    known_order(d, server)
    assert d.replace_order(FReplaceObject(actno="1234567", orderno="X0001", replacetype="4", note="")).issend
    assert server.wait_orders(2) and server.faults == []
    for o in server.orders:
        assert o.id == "New" and o.oridata == od.FLogic.convert_to_str(d, _sent_message(o))
        assert certs.verify_signature(o.signdata) == o.oridata.encode("utf-8")
    text = "\n".join(log_lines(d))
    assert CA_PASSWORD not in text
    assert all(o.signdata not in text for o in server.orders)
    assert f"<signature of {len(server.orders[0].signdata)} characters>" in text


def test_a_signature_quoted_back_by_the_server_never_reaches_the_log(server, pfx):
    d = started(server, checkmode="1")
    d._usersettings.ca_path = pfx
    server.on_order = lambda o: [answer200(o.seq, "0000001", "驗章失敗 " + o.signdata)]
    assert d.order(new_order()).issend and server.wait_orders(1)
    assert wait_until(lambda: len(d.replies) == 1)
    signature = server.orders[0].signdata
    text = "\n".join(log_lines(d))
    assert signature not in text and f"驗章失敗 <signature of {len(signature)} characters>" in text


@pytest.mark.parametrize("checkmode", ["0", "", "3", 1])
def test_other_checkmodes_send_unsigned(desk, server, checkmode):
    desk._usersettings.checkmode = checkmode  # the certificate file does not exist
    assert desk.order(new_order()).issend and server.wait_orders(1)
    assert (server.orders[0].id, server.orders[0].oridata, server.orders[0].signdata) == ("N", "", "")


@pytest.mark.parametrize("method", ["order", "replace_order"])
def test_signing_refused_sends_nothing(server, pfx, method):
    d = started(server, checkmode="1")
    d._usersettings.ca_path = pfx
    d._usersettings.ca_password = "wrong"
    if method == "order":
        r, prefix, head = d.order(new_order()), "", "orderSend -sign error "
    else:
        d._usersettings.checkmode = "0"
        known_order(d, server)
        d._usersettings.checkmode = "1"
        r = d.replace_order(FReplaceObject(actno="1234567", orderno="X0001", replacetype="4", note="n1"))
        prefix, head = "replace_order - ", "replace_order -sign error "
    assert r.errorcode == "MSG016" and r.errormsg.startswith(head) and not r.issend
    assert d.errors == [prefix + r.errormsg] and r.note == "n1"
    assert not server.wait_orders(1 if method == "order" else 2, timeout=0.2)
    lines = log_lines(d)
    assert lines[-1] == r.errormsg and not any("wrong" in line for line in lines)


# ---------------------------------------------------------------------------
# Changes and cancellations


def replace(orderno="X0001", replacetype="4", actno="1234567", **kw):
    values = dict(actno=actno, orderno=orderno, replacetype=replacetype, price=5010.5, stopprice=5001, orderqty=1,
                  ordercondition="I", ordertype="M", note="r1")
    values.update(kw)
    return FReplaceObject(**values)


@pytest.mark.parametrize("kind, sent", [
    ("4", dict(ordertype="L", price="5000.25", orderqty="2", ordercondition="R")),
    ("m", dict(ordertype="M", price="5010.5", orderqty="2", ordercondition="I")),
    ("5", dict(ordertype="L", price="5000.25", orderqty="1", ordercondition="R")),
])
def test_change_takes_the_known_order_and_the_request(desk, server, kind, sent):
    known_order(desk, server, opencloseflag="1")
    r = desk.replace_order(replace(replacetype=kind))
    assert (r.issend, r.errorcode, r.note) == (True, "", "r1")
    assert server.wait_orders(2) and server.faults == []
    o = server.orders[1]
    assert o.seq == r.seq and (o.exectype, o.orderno, o.investoracno, o.brokerid) == (kind, "X0001", "1234567",
                                                                                      "F0001")
    assert (o.productkind, o.exchange, o.symbol, o.maturitymonthyear, o.bs) == ("1", "CME", "ES", "202612", "B")
    assert (o.stopprice, o.pricebase, o.opencloseflag, o.loginid) == ("5001", "0", "", USERID)
    assert {k: getattr(o, k) for k in sent} == sent
    assert log_lines(desk)[-1].startswith(f"replace_order -seq {r.seq} data b'0")


REPLACE_REFUSALS = [
    # case, setup, request fields, errorcode, errormsg
    ("unknown order", None, dict(orderno="X9999", replacetype="Q"), "MSG016", "委託單不存在"),
    ("another account's order", None, dict(actno="7654321"), "MSG016", "委託單不存在"),
    ("another branch's order", lambda d, rec: setattr(rec, "brokerid", "F0009"), {}, "MSG016", "委託單不存在"),
    ("kind with a blank", None, dict(replacetype=" 4"), "MSG016", "修改方式不正確"),
    ("upper-case M", None, dict(replacetype="M"), "MSG016", "修改方式不正確"),
    ("account", None, dict(actno="9999999"), "MSG005", Error.MSG005),
    ("not connected", lambda d, rec: unplug(d), {}, "MSG014", Error.MSG014),
    ("send failure", lambda d, rec: send_fails(d), {}, "MSG016", "orderSend -Exception peer gone"),
]


@pytest.mark.parametrize("case, setup, fields, code, msg", REPLACE_REFUSALS, ids=[c[0] for c in REPLACE_REFUSALS])
def test_change_refusals(desk, server, case, setup, fields, code, msg):
    rec = known_order(desk, server)
    if setup:
        setup(desk, rec)
    serial = desk._replylogic._order_current_serial
    status = (rec.statuscode, rec.orderstatus)
    now = lambda: desk._replylogic._ordernoData["X0001"]  # noqa: E731
    r = desk.replace_order(replace(**fields))
    assert (r.errorcode, r.errormsg, r.issend, r.note) == (code, msg, False, "r1")
    assert (now().statuscode, now().orderstatus) == status  # a change that never went out leaves the order as it was
    assert desk.errors == ["replace_order - " + msg]
    assert not server.wait_orders(2, timeout=0.2)
    if case != "send failure":
        assert desk._replylogic._order_current_serial == serial  # no number drawn


def test_change_refused_at_the_limit_and_when_closed(desk, server):
    known_order(desk, server)
    spend_limit(desk)
    r = desk.replace_order(replace())
    assert (r.errorcode, r.errormsg, r.note) == ("MSG012", Error.MSG012, "")
    desk.close()
    assert desk.replace_order(replace()).errorcode == "MSG011"
    assert desk.errors == ["replace_order - " + Error.MSG012, "replace_order - " + Error.MSG011]


# ---------------------------------------------------------------------------
# Reports and fills


@pytest.mark.parametrize("scrambled", [True, False])
def test_reports_and_fills_of_held_accounts_reach_the_callbacks_once(desk, server, scrambled):
    server.push(report310(orderno="X0005", investoracno="7654321", brokerid="F0002", scrambled=scrambled))
    server.push(report311(orderno="X0005", investoracno="7654321", brokerid="F0002", execid="E7",
                          scrambled=scrambled))
    assert wait_until(lambda: len(desk.events) == 3)
    (k1, order), (k2, again), (k3, fill) = desk.events
    assert (k1, k2, k3) == ("reply", "reply", "match")
    assert order is again and isinstance(order, FOrderReply) and order.orderno == "X0005"
    assert (order.exchange, order.symbol, order.price, order.stopprice) == ("CME", "ES", 5000.25, 0)
    assert isinstance(fill, FMatchReply)
    assert (fill.orderno, fill.matchseq, fill.investoracno, fill.matchprice) == ("X0005", "E7", "7654321", 5000.25)
    server.push(report311(orderno="X0005", investoracno="7654321", execid="E7", scrambled=scrambled))  # again
    server.push(report310(orderno="X0006", investoracno="7654321", scrambled=scrambled))
    assert wait_until(lambda: len(desk.events) == 4)
    assert desk.events[3][1].orderno == "X0006" and desk.errors == []


def test_reports_of_other_accounts_are_recorded_but_dropped(desk, server):
    server.push(report310(orderno="Y1", investoracno="0000001"))
    server.push(report311(orderno="Y1", investoracno="0000001", execid="E1"))
    server.push(report310(orderno="X2"))  # a marker behind them
    assert wait_until(lambda: len(desk.replies) == 1)
    assert desk.replies[0].orderno == "X2" and desk.matches == [] and desk.errors == []
    assert "Y1" in desk._replylogic._ordernoData


def test_answers_to_orders(desk, server):
    server.on_order = lambda o: [answer200(o.seq, "0000013", "價格超出範圍")]
    r = desk.order(new_order())
    assert wait_until(lambda: len(desk.replies) == 1)
    rec = desk.replies[0]
    assert rec.seq == r.seq and (rec.statuscode, rec.orderstatus) == ("9999", "中台回覆錯誤:0000013 價格超出範圍")
    server.push(answer200("A00010001", "0"))        # no error: nothing
    server.push(answer200("ZZZZZ9998", " 0     "))
    server.push(answer200("ZZZZZ9999", "0000000"))  # not "0" once stripped: an answer
    server.push(report310(orderno="X3"))
    assert wait_until(lambda: len(desk.replies) == 3)
    assert desk.replies[2].orderno == "X3" and desk.errors == []


def test_a_raising_on_reply_never_costs_a_fill_its_on_match(desk, server):
    desk.on_reply = _raise(ValueError("app broke"))
    server.push(report311(orderno="X7", execid="E9"))
    assert wait_until(lambda: len(desk.matches) == 1)
    assert desk.matches[0].matchseq == "E9"
    assert desk.errors == ["tcpclient_on_message -Exception app broke"]


def test_a_report_with_a_bad_byte_is_still_delivered(desk, server):
    frame = report311(orderno="X8", execid="E8", symbol="ESZ", scrambled=False)
    bad = frame.replace(b"ESZ", b"E\x81\xff", 1)  # not Big5
    server.push(bad)
    assert wait_until(lambda: len(desk.matches) == 1)
    assert desk.matches[0].symbol.startswith("E") and "\ufffd" in desk.matches[0].symbol
    assert desk.errors == []
    assert any(line.startswith("tcpclient_on_message -undecodable report b'0") for line in log_lines(desk))


@pytest.mark.parametrize("frame", [b"0" * 49, report310(scrambled=False)[:120] + b"\n"], ids=["short", "few fields"])
def test_malformed_frames_are_reported(desk, frame):
    desk._tcpclient_on_message(frame)
    assert len(desk.errors) == 1 and desk.errors[0].startswith("tcpclient_on_message -Exception ")
    assert desk.replies == []


def test_other_functions_and_heads_are_only_logged(desk, server):
    server.push(service(b"300", b"a\x01b"))       # a domestic report on the foreign desk
    server.push(service(b"999", b"c", head=b"9"))  # another head: not even logged
    server.push(report310(orderno="X1"))
    assert wait_until(lambda: len(desk.replies) == 1) and desk.errors == []
    lines = log_lines(desk)
    assert "tcpclient_on_message -function b'300' reply ['a', 'b']" in lines
    assert not any("b'999'" in line for line in lines)


def test_an_on_reply_that_closes_the_desk_ends_its_frame(desk, server):
    desk.on_reply = lambda r: (desk.replies.append(r), desk.close())
    # both frames in one send: the close drops the link, so a second send
    # could meet a connection the server has already closed
    server.push(report311(orderno="X9", execid="E9") + report310(orderno="X10"))
    assert wait_until(lambda: len(desk.replies) == 1)
    assert not wait_until(lambda: len(desk.replies) > 1 or desk.matches, timeout=0.3)
    assert desk.errors == []


def test_reports_split_and_merged_on_the_wire_arrive_whole(desk, server):
    frames = b"".join(report311(orderno=f"S{n}", execid=f"E{n}") for n in range(50))
    server.push_split(frames, cuts=range(7, len(frames), 97), pause=0)
    assert wait_until(lambda: len(desk.matches) == 50)
    assert [m.matchseq for m in desk.matches] == [f"E{n}" for n in range(50)] and desk.errors == []


def test_a_link_dropped_mid_frame_comes_back_and_keeps_trading(desk, server):
    frame = report311(orderno="X11", execid="E11")
    server.push(frame[:70])  # half a fill, then the server goes away
    server.drop()
    assert server.wait_subscriptions(4, timeout=10) and wait_until(lambda: desk._tcpclient.connected)
    server.push(frame)
    assert wait_until(lambda: len(desk.matches) == 1) and desk.matches[0].matchseq == "E11"
    server.on_order = acknowledge("X12")
    assert desk.order(new_order()).issend
    assert wait_until(lambda: any(r.orderno == "X12" for r in desk.replies))
    assert server.faults == [] and [e for e in desk.errors if e.startswith("tcpclient_on_message")] == []


def test_handlers_after_close_return_quietly(desk):
    desk.close()
    desk._tcpclient_on_message(report310(orderno="X1"))
    desk._tcpclient_on_message(b"short")
    desk._tcpclient_on_connected("connected")
    desk._tcpclient_on_disconnected("gone")
    assert desk.errors == [] and desk.replies == []


# ---------------------------------------------------------------------------
# Several threads at once


def test_orders_from_many_threads(server):
    desk = started(server, overseasdesk_limit_counts=0)  # no per-minute maximum
    fills = iter(range(10 ** 6))
    lock = threading.Lock()

    def answer(o):
        with lock:
            n = next(fills)
        return [report310(seq=o.seq, oriseq=o.seq, orderno=f"T{n}"),
                report311(seq=o.seq, orderno=f"T{n}", execid=f"F{n}"),
                report311(seq=o.seq, orderno=f"T{n}", execid=f"F{n}")]  # repeated: delivered once

    server.on_order = answer
    threads, per_thread, results = 8, 25, []

    def worker():
        for i in range(per_thread):
            if i % 5 == 4 and desk._replylogic._ordernoData:
                orderno = next(iter(dict(desk._replylogic._ordernoData)))
                results.append(desk.replace_order(replace(orderno=orderno, replacetype="m")))
            else:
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
    "query_reply": ("/QMFX_webapi/FOrderReply", f_order_reply_row, ("begin_order_time", "end_order_time"),
                    "query_reply - ", FOrderReply),
    "query_match": ("/QMFX_webapi/FMatchReply", f_match_reply_row, ("beginMatchTime", "endMatchTime"),
                    "query_match - Exception ", FMatchReply),
}
ARGS = ("1234567", 10, "N1", "N9", "09:00 & a=b", "13:45 台北")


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
    route, row, times, _, cls = QUERIES[query]
    rows = [row(), row(orderno="X0002", note=None, extra="ignored")]
    api.route(route, json=rows)
    r = getattr(web_desk, query)(*ARGS)
    assert (r.ok, r.error) == (True, "") and len(r.data) == 2
    assert all(type(rec) is cls for rec in r.data)
    for rec, src in zip(r.data, rows):
        assert all(getattr(rec, k) == v for k, v in src.items() if k != "extra")
        assert not hasattr(rec, "extra")
    req = api.requests_to(route)[0]
    assert req.method == "POST" and req.body == b'""'
    assert req.target.split("?")[1] == ("investorNo=1234567&maxcount=10&networkid_st=N1&networkid_ed=N9&"
                                        f"{times[0]}=09%3A00%20%26%20a%3Db&{times[1]}=13%3A45%20%E5%8F%B0%E5%8C%97")
    lines = log_lines(web_desk)[-2:]
    assert lines[0] == (f"{query} actno1234567 num_of_query10 network_id_startN1 network_id_endN9 "
                        "begin_order_time09:00 & a=b end_order_time13:45 台北 begin")
    assert lines[1].startswith(f"{query} -response HttpResponse(ok=True")


HISTORY_FAILURES = [
    # case, route script, args change, error (text, or exception type)
    ("empty", dict(json=[]), {}, None),
    ("account", dict(json=[]), {0: "9999999"}, Error.MSG005),
    ("http 500", dict(status=500, text="down"), {}, "down"),
    ("not JSON", dict(text="<html>"), {}, ValueError),
    ("element not an object", dict(json=[1]), {}, TypeError),
    ("missing key", dict(json=[{"brokerid": "F0001"}]), {}, KeyError),
]


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("case, script, change, error", HISTORY_FAILURES, ids=[c[0] for c in HISTORY_FAILURES])
def test_history_failures(web_desk, api, query, case, script, change, error):
    route, _, _, prefix, _ = QUERIES[query]
    api.route(route, **script)
    args = list(ARGS)
    for i, v in change.items():
        args[i] = v
    r = getattr(web_desk, query)(*args)
    if error is None:
        assert (r.ok, r.error, r.data) == (True, "", [])
        return
    assert r.ok is False and r.data is None
    if isinstance(error, str):
        assert r.error == error and web_desk.errors == [prefix + error]
    else:
        assert isinstance(r.error, error) and web_desk.errors == [f"{query} - Exception {r.error}"]
        assert log_lines(web_desk)[-1] == f"{query} -Exception {r.error}"


@pytest.mark.parametrize("query", QUERIES)
def test_history_time_out(web_desk, api, query):
    api.route(QUERIES[query][0], json=[], delay=1.0)
    web_desk.webcaller.timeout = 0.2
    r = getattr(web_desk, query)(*ARGS)
    assert (r.ok, r.error, r.data) == (False, "Timeout", None)
    assert web_desk.errors == [QUERIES[query][3] + "Timeout"]


@pytest.mark.parametrize("query", QUERIES)
def test_history_refusals_before_the_call(api, query):
    route, _, _, prefix, _ = QUERIES[query]
    d = make_desk(None, api, auth_overseasdesk=False)
    d.start()
    r = getattr(d, query)(*ARGS)
    assert (r.ok, r.error, r.data) == (False, Error.MSG011, None) and d.errors == [prefix + Error.MSG011]
    assert d._limmiter._Countm == 0
    d._enabled = True
    spend_limit(d)
    assert getattr(d, query)(*ARGS).error == Error.MSG012
    assert api.requests == [] and log_lines(d)[-1].endswith(" begin")


# ---------------------------------------------------------------------------
# Server selection and the client's life


def test_server_selection_connects_a_listed_server(server):
    d = make_desk(None, overseasdesk_server_list=[server_entry("main", "127.0.0.1", 1),
                                                   server_entry("backup", server.host, server.port)])
    d.start()
    assert d.errors == ["不允許連線"] and d.get_current_server() == (None, None)
    assert d.set_sever_by_name("nowhere") is False and d.errors[-1] == "不存在主機名稱"
    assert d.get_server_list() is d._usersettings.overseasdesk_server_list
    assert d.set_sever_by_name("backup") is True
    assert d.get_current_server() == (server.host, server.port)
    assert server.wait_subscriptions(2)
    lines = log_lines(d)
    assert "set_severbyname nowhere begin" in lines and "set_severbyname OK" in lines
    assert f"connecting to server {server.host} {server.port}" in lines


def test_server_selection_when_not_permitted():
    d = make_desk(None, auth_overseasdesk=False)
    d.start()
    assert d.set_sever_by_name("main") is None
    assert d.get_server_list() == (False, Error.MSG011) and d.get_current_server() == (False, Error.MSG011)
    assert d.errors == ["不允許連線", Error.MSG011, Error.MSG011]
    d.on_error = None
    assert d.get_server_list() is d._usersettings.overseasdesk_server_list
    assert log_lines(d) == ["set_severbyname main begin"]


def test_the_codec_is_kept_across_a_new_login(server):
    assert OverseasDesk()._replylogic is not OverseasDesk()._replylogic
    d = started(server)
    codec = d._replylogic
    rec = known_order(d, server)
    d.close()
    d._usersettings = UserSettings(login_reply(tcp={"overseasdesk": server}))
    d._usersettings.url = "http://127.0.0.1:1/QMFX_webapi"
    d.start()
    assert server.wait_subscriptions(4, timeout=10) and d._replylogic is codec
    assert wait_until(lambda: d._tcpclient.connected)
    assert codec._ordernoData["X0001"] is rec
    assert d.replace_order(replace()).issend  # still trading after the new login
    d.close()


def test_class_constants_and_annotations():
    assert (OverseasDesk.START, OverseasDesk.NEW_ORDER, OverseasDesk.CHANGE_ORDER, OverseasDesk.INFOR_SRC,
            OverseasDesk.ODRMEDIA) == ("STAR", "0", "m", "999", "")
    assert OverseasDesk.__annotations__["on_match"] == "Optional[Callable[[Any, FMatchReply], None]]"
    assert od.__doc__ == "外期交易\n負責下單,改單,回報接收,回報查詢"


# ---------------------------------------------------------------------------
# Through the session


@pytest.fixture
def session():
    from kestrel.kestrel import Kestrel
    s = Kestrel()
    s.errors = []
    s.on_error = s.errors.append
    yield s
    s.logout()


def test_an_application_trades_through_the_session(server, api, session):
    from kit.login import web_routes

    es = dict(exchange="CME", symbol="ES", type="F", name="E-mini S&P", shortname="ES", country="US",
              currency="USD")
    web_routes(api, login_reply(tcp={"overseasdesk": server}), foreign=[es])
    assert session.login(url=api.url, userid=USERID, password="pw", ca_path="cert.pfx", ca_password=CA_PASSWORD).ok
    desk = session.overseasdesk
    fills = []
    desk.on_match = fills.append
    assert server.wait_subscriptions(2) and wait_until(lambda: desk._tcpclient.connected)
    server.on_order = lambda o: [report310(seq=o.seq, oriseq=o.seq, orderno="S1", orderqty="2", leavesqty="2"),
                                 report311(seq=o.seq, orderno="S1", execid="SE1", matchqty="1", cumqty="1",
                                           leavesqty="1", exectype="1")]
    assert desk.order(new_order()).issend
    assert wait_until(lambda: len(fills) == 1) and fills[0].matchseq == "SE1"
    server.on_order = lambda o: [report310(oriseq=o.seq, orderno="S1", exectype="4", befsqty="1", leavesqty="0")]
    assert desk.replace_order(replace(orderno="S1")).issend
    assert wait_until(lambda: desk._replylogic._ordernoData["S1"].statuscode == "0002")
    assert desk.order(new_order(symbol="NQ")).errormsg == "無此商品權限"  # not in this user's catalog
    assert [e for e in session.errors if e.startswith("overseasdesk")] == ["overseasdesk_on_error order 無此商品權限"]
    session.logout()
    assert desk._enabled is False and not desk._tcpclient.connected and fills[1:] == []

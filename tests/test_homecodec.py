"""The domestic order codec: messages, sequence numbers, and the order state
machine over order reports, fill reports and answers to orders."""
import datetime
import decimal
import threading
import time

import pytest

from kestrel.trade import homecodec, homerecs
from kestrel.trade.homecodec import HomeCodec

PREFIX = "A1B2C"

# --- helpers -------------------------------------------------------------------

R300 = ["tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "productid", "bs", "ordertype", "price", "orderqty", "ordercondition",
        "opencloseflag", "befsqty", "leavesqty", "statuscode", "orderstatus", "ordernoserialno",
        "orderreplyserialno", "ae", "odrsrc", "odrmedia", "order_src", "flowgroup", "tradedate", "acccountdate",
        "note", "op", "aeflag", "loginid", "sourcecode", "oriseq"]
R301 = ["tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "productid", "bs", "matchprice", "matchqty", "opencloseflag", "befsqty",
        "leavesqty", "cumqty", "execid", "ae", "productid1", "bs1", "matchprice1", "matchqty1", "productid2", "bs2",
        "matchprice2", "matchqty2", "cuttype", "flowgroup", "tradedate", "accountdate"]

BASE300 = dict(tradeseq="1", networkid="N9", orinetworkid="N1", exectype="0", ordertime="09:00:01", orderno="ON1",
               productkind="F", brokerid="F002000", investoracno="9876543", subact="", productid="TXFC4", bs="B",
               ordertype="L", price="17650", orderqty="10", ordercondition="R", opencloseflag=" 0 ", befsqty="0",
               leavesqty="10", statuscode="0000", orderstatus="srv", tradedate="20240105", oriseq="")
BASE301 = dict(networkid="N9", exectype="1", matchtime="09:01:02", orderno="ON1", productkind="F",
               brokerid="F002000", investoracno="9876543", productid="TXFC4", bs="B", matchprice="17651.5",
               matchqty="3", leavesqty="7", cumqty="3", execid="X1", matchprice1="1.5", matchprice2="2.5",
               tradedate="20240105")


def report300(**kw):
    values = dict(BASE300, **kw)
    return HomeCodec.Response300([values.get(name, "") for name in R300])


def report301(**kw):
    values = dict(BASE301, **kw)
    return HomeCodec.Response301([values.get(name, "") for name in R301])


@pytest.fixture
def codec():
    c = HomeCodec()
    c._beginseq = PREFIX
    return c


def held(codec, orderno="ON1", **attrs):
    """An order record the codec holds under its order number."""
    rec = homerecs.DOrderReply()
    for k, v in dict(dict(orderqty=10, statuscode="0000", orderstatus="委託成功", rawstatus="12"), **attrs).items():
        setattr(rec, k, v)
    codec._ordernoData[orderno] = rec
    return rec


def new_order(**kw):
    m = HomeCodec.Send200()
    for k, v in dict(dict(exectype="0", productkind="F", brokerid="F002000", investoracno="9876543",
                          productid="TXFC4", bs="B", ordertype="L", price=17650, orderqty=2, ordercondition="R",
                          opencloseflag="0", loginid="u1", note="n1"), **kw).items():
        setattr(m, k, v)
    return m


def snapshot(codec):
    return {name: dict(getattr(codec, name)) for name in
            ("_SeqData", "_NewSeqData", "_ordernoData", "_matchData", "_NetWorkihomerecs")}


# --- vocabulary and messages -------------------------------------------------------

def test_vocabulary():
    c = HomeCodec
    assert (c.START, c.ORDERING, c.NEW_ORDER, c.CANCEL_ORDER, c.DELETE_ORDER, c.CHANGE_ORDER) == \
        ("STAR", "委託中", "0", "4", "5", "m")
    assert [c.ORDERED_CODE, c.ORDEREDDEL_CODE, c.ORDEREDCANCEL_CODE, c.MATCHEDPART_CODE, c.MATCHED_CODE,
            c.ORDEREDCHANGE_CODE] == ["0000", "0001", "0002", "0003", "0004", "0006"]
    assert (c.ERR2, c.ERR2_CODE, c.ODRMEDIA, c.INFOR_SRC) == ("尚未開盤,委託傳送失敗", "ERR2", "", "999")
    assert not hasattr(c, "M") and not hasattr(c, "ERR4")
    assert homecodec.__doc__ is None and c.__doc__ is None and c.Send200.__doc__ is None
    assert (c.Response300.__doc__, c.Response301.__doc__) == ("回報資料", "成回")
    assert "Send200" not in vars(homecodec) and homecodec.DOrderReply is homerecs.DOrderReply


def test_fresh_message_texts():
    m = HomeCodec.Send200()
    text, body = HomeCodec.convert_to_str(object(), m), HomeCodec().convert_to_bytes(m)
    assert text == " " * 9 + "0 0 " + "   s  A 999 " + " " * 4 + "N " + "  0  "
    assert len(text) == 36 and text.count(" ") == 27
    assert len(body) == 38 and body.count(b"\x01") == 29 and body.endswith(b"\x010\x01\x01")
    with pytest.raises(TypeError):
        HomeCodec.Send200(1)


def test_signed_text_leaves_out_signature_fields_and_body_is_utf8():
    m = new_order(note="備註")
    text, body = HomeCodec.convert_to_str(self=None, obj=m), HomeCodec().convert_to_bytes(obj=m)
    m.oridata, m.signdata = text, "SIG"
    assert HomeCodec.convert_to_str(None, m) == text and HomeCodec().convert_to_bytes(m) != body
    assert "備註".encode() in body and text.split(" ")[23] == "備註"
    m.price = "17650"
    assert HomeCodec.convert_to_str(None, m) == text  # 17650 and "17650" read the same


def test_order_body_byte_exact(codec):
    seq, frame, plain = codec.order_send(new_order())
    body = b"\x01".join(
        [b"0", b"", b"F", b"F002000", b"9876543", b"", b"TXFC4", b"B", b"L", b"17650", b"2", b"R", b"0", b"", b"s",
         b"", b"A", b"999", b"", b"", b"", b"", b"N", b"", b"", b"n1", b"", b"0", b"u1"]) + b"\x01"
    assert seq == PREFIX + "0001"
    assert plain[10:20] == (seq + " ").encode() and plain[20:23] == b"200"
    assert plain[50:-1] == body and len(frame) == len(plain)


# --- report records ----------------------------------------------------------------

def test_report_records_read_fixed_positions():
    fields = [f"v{i}" for i in range(36)]
    fields[13], fields[14], fields[17], fields[18], fields[35] = "1.5", "2", "3", "4", "  S1 \t"
    fields[5] = " ON "
    r = HomeCodec.Response300(data=fields + ["extra"])
    assert list(vars(r)) == R300
    assert (r.price, r.orderqty, r.befsqty, r.leavesqty, r.oriseq, r.orderno) == (1.5, 2, 3, 4, "S1", " ON ")
    m = report301(matchprice1="1.25", matchprice2="7")
    assert list(vars(m)) == R301 and (m.matchprice1, m.matchprice2, m.cumqty) == (1.25, 7.0, 3)


@pytest.mark.parametrize("cls, data, error", [
    (HomeCodec.Response300, ["1"] * 35, IndexError),
    (HomeCodec.Response301, ["1"] * 31, IndexError),
    (HomeCodec.Response300, tuple(["1"] * 36), TypeError),
    (HomeCodec.Response300, ["1"] * 35 + [5], AttributeError),  # oriseq must be text
])
def test_report_record_refusals(cls, data, error):
    with pytest.raises(error):
        cls(data)


# --- sequence numbers ----------------------------------------------------------------

def test_sequence_numbers():
    c = HomeCodec()
    assert (c.getseq(), c.getseq()) == ("0001", "0002")
    c._beginseq = PREFIX
    assert c.getseq() == "A1B2C0003"
    c._beginseq = ""
    c._order_current_serial = 9999
    assert c.getseq() == "10000"


@pytest.mark.parametrize("prefix, last", [(PREFIX, "A1B2C99999"), ("", "9999999999"), ("ABCDEF", "ABCDEF9999")])
def test_sequence_numbers_are_refused_not_cut(prefix, last):
    c = HomeCodec()
    c._beginseq = prefix
    c._order_current_serial = int(last[len(prefix):]) - 1
    assert c.getseq() == last
    for _ in range(2):
        with pytest.raises(OverflowError, match="sequence"):
            c.getseq()
        with pytest.raises(OverflowError):
            c.order_send(new_order())
    assert c._order_current_serial == int(last[len(prefix):]) and c._SeqData == {}


def test_prefix_without_room_is_refused():
    c = HomeCodec()
    c._beginseq = "ABCDEFG"
    with pytest.raises(OverflowError, match="no room"):
        c.getseq()
    assert c._order_current_serial == 0


def test_sequence_numbers_from_many_threads(codec):
    out, barrier = [], threading.Barrier(8)

    def work():
        barrier.wait()
        got = [codec.getseq() if i % 2 else codec.order_send(new_order())[0] for i in range(300)]
        out.extend(got)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(out) == [f"{PREFIX}{n:04d}" for n in range(1, 2401)]
    assert len(codec._SeqData) == 1200


# --- order_send -------------------------------------------------------------------------

@pytest.mark.parametrize("field, value", [
    ("note", "a\x01b"), ("productid", "TXF\n"), ("loginid", "u\x7f"), ("ae", "\x85"), ("orderno", "\t"),
    ("price", "abc"), ("price", True), ("price", None), ("price", float("nan")), ("price", float("-inf")),
    ("price", "1e20"), ("price", "1."),
    ("orderqty", 1.5), ("orderqty", "-1"), ("orderqty", " 2"), ("orderqty", ""), ("orderqty", 2 ** 63),
    ("orderqty", decimal.Decimal(2 ** 64)),
])
def test_bad_fields_refused_before_a_number_is_drawn(codec, field, value):
    before = snapshot(codec)
    with pytest.raises(ValueError, match=field):
        codec.order_send(new_order(**{field: value}))
    assert codec._order_current_serial == 0 and snapshot(codec) == before


@pytest.mark.parametrize("price, qty, kept", [
    (17650.5, 1, (17650.5, 1)), ("-12.5", "3", (-12.5, 3)), (decimal.Decimal("7.25"), 0, (decimal.Decimal("7.25"), 0)),
])
def test_numbers_accepted(codec, price, qty, kept):
    seq, _, plain = codec.order_send(new_order(price=price, orderqty=qty))
    rec = codec._SeqData[seq]
    assert (rec.price, rec.orderqty) == kept and f"\x01{price}\x01{qty}\x01".encode() in plain


class Digits:
    """A whole number that is not an int, as a numpy integer is: its text is its digits."""

    def __init__(self, n):
        self.n = n

    def __str__(self):
        return str(self.n)


@pytest.mark.parametrize("qty", [decimal.Decimal(2), Digits(2)])
def test_whole_quantity_that_is_not_an_int_is_recorded_as_one(codec, qty):
    seq, _, plain = codec.order_send(new_order(orderqty=qty))
    rec = codec._SeqData[seq]
    assert type(rec.orderqty) is int and rec.orderqty == 2 and b"\x012\x01" in plain
    order, _ = codec.parse_match(report301(matchqty="1"), seq)
    assert order is rec and (rec.matchqty, rec.nomatchqty, rec.statuscode) == (1, 1, "0003")
    assert codec.parse_reply(report300(oriseq=seq, orderqty="2", leavesqty="1"), seq) is rec


@pytest.mark.parametrize("price, text", [
    (4.5e-05, "0.000045"), (-2.5e-05, "-0.000025"), (1.5e-10, "0.00000000015"), (1e20, "100000000000000000000"),
    (1.25e16, "12500000000000000"), (decimal.Decimal("1E-7"), "0.0000001"), (decimal.Decimal("1.20E+3"), "1200"),
    (17650.5, "17650.5"),
])
def test_prices_written_as_plain_decimals(codec, price, text):
    m = new_order(price=price)
    signed = HomeCodec.convert_to_str(None, m)
    seq, _, plain = codec.order_send(m)
    assert plain[50:-1] == HomeCodec().convert_to_bytes(m) and plain[50:-1].split(b"\x01")[9] == text.encode()
    assert signed.split(" ")[9] == text and codec._SeqData[seq].price == price


def test_new_order_is_recorded_pending(codec):
    seq, _, _ = codec.order_send(obj=new_order(tradedate="19990101", orderno="X"))
    rec = codec._SeqData[seq]
    assert isinstance(rec, homerecs.DOrderReply) and codec._ordernoData == {} and codec._NewSeqData == {}
    assert (rec.seq, rec.rawstatus, rec.statuscode, rec.orderstatus) == (seq, "1", "STAR", "委託中")
    assert (rec.matchqty, rec.nomatchqty, rec.delqty, rec.orderqty, rec.price) == (0, 0, 0, 2, 17650)
    assert rec.tradedate == datetime.date.today().strftime("%Y%m%d") and rec.orderno == "X"
    assert (rec.investoracno, rec.note, rec.loginid, rec.odrsrc) == ("9876543", "n1", "u1", "")


@pytest.mark.parametrize("exectype, raw, code, status, price", [
    ("4", "1", "0002", "取消中", 100.0),
    ("m", "1", "0006", "改價中", 99.5),
    ("M", "1", "0006", "改價中", 99.5),
    ("5", "12", "STAR", "減量中", 100.0),
])
def test_change_marks_the_known_order(codec, exectype, raw, code, status, price):
    rec = held(codec, price=100.0)
    seq, _, _ = codec.order_send(new_order(exectype=exectype, orderno="ON1", price="99.5", orderqty=1, note="n2"))
    assert (rec.rawstatus, rec.statuscode, rec.orderstatus, rec.price, rec.note) == (raw, code, status, price, "n2")
    assert codec._NewSeqData == {seq: rec} and seq not in codec._SeqData and rec.orderqty == 10


def test_other_action_records_nothing_and_unknown_order_uses_up_a_number(codec):
    seq, frame, _ = codec.order_send(new_order(exectype="9"))
    assert seq == PREFIX + "0001" and frame and snapshot(codec) == snapshot(HomeCodec())
    with pytest.raises(KeyError):
        codec.order_send(new_order(exectype="4", orderno="nope"))
    assert codec.getseq() == PREFIX + "0003"


def test_failed_framing_leaves_the_order_as_it_was(codec, monkeypatch):
    rec = held(codec)
    before = dict(vars(rec))

    class Broken:
        HOMEDESK_ORDER = "200"

        @staticmethod
        def msg(function, seq, body):
            raise OSError("transform failed")

    monkeypatch.setattr(homecodec, "ServiceSpec", Broken)
    for exectype in ("0", "4", "m", "5"):
        with pytest.raises(OSError):
            codec.order_send(new_order(exectype=exectype, orderno="ON1"))
    assert vars(rec) == before and codec._NewSeqData == {} and codec._SeqData == {}


def test_revert_send_restores_a_change_that_was_not_sent(codec):
    rec = held(codec, note="n0")
    before = dict(vars(rec))
    seq, _, _ = codec.order_send(new_order(exectype="m", orderno="ON1", price=1))
    assert codec._revert_send(seq) is True
    assert vars(rec) == before and seq not in codec._NewSeqData
    assert codec._revert_send(seq) is False  # once only
    # a report that came in since wins over the revert
    seq2, _, _ = codec.order_send(new_order(exectype="4", orderno="ON1"))
    codec.parse_reply(report300(exectype="4", befsqty="10", leavesqty="0"), seq2)
    assert codec._revert_send(seq2) is False and rec.statuscode == "0002" and rec.rawstatus == "13E"


# --- order reports -------------------------------------------------------------------------

# record state (qty: orderqty, matchqty, delqty, nomatchqty), trail, report (kind, condition,
# befsqty, leavesqty) -> (statuscode, trail, delqty, nomatchqty)
HELD = [
    # table A
    ("new ack", (10, 0, 0, 0), "1", ("0", "R", 0, 10), ("0000", "12", 0, 10)),
    ("cancel, nothing filled", (10, 0, 0, 10), "1", ("4", "R", 10, 0), ("0002", "13E", 10, 0)),
    ("cancel after part fill R", (10, 4, 0, 6), "12", ("4", "R", 6, 0), ("0002", "123", 6, 0)),
    ("reduce after part fill R", (10, 4, 0, 6), "12", ("5", "R", 6, 4), ("0001", "123", 2, 4)),
    ("reduce after part fill I", (10, 4, 0, 6), "12", ("5", "I", 6, 4), ("0002", "123", 2, 4)),
    ("reduce to nothing", (10, 0, 0, 10), "12", ("5", "R", 10, 0), ("0002", "123", 10, 0)),
    ("reduce part", (10, 0, 0, 10), "12", ("5", "R", 10, 6), ("0001", "123", 4, 6)),
    ("reduce more than open keeps delqty", (10, 4, 0, 6), "12", ("5", "R", 10, 0), ("0001", "123", 0, 6)),
    ("reduce, orderqty 0", (0, 0, 1, 5), "12", ("5", "R", 4, 1), ("0001", "123", 4, 5)),
    ("price change", (10, 0, 0, 10), "1", ("m", "R", 0, 10), ("0006", "13E", 0, 10)),
    ("price change, part filled", (10, 4, 0, 6), "1", ("m", "R", 0, 6), ("0006", "13E", 0, 6)),
    ("price change, all filled", (10, 10, 0, 0), "1", ("m", "R", 0, 0), ("0004", "13E", 0, 0)),
    ("error report", (10, 0, 0, 10), "12", ("8", "R", 0, 0), ("E77", "125", 0, 10)),
    ("other kind M", (10, 0, 0, 10), "12", ("M", "R", 0, 0), ("STAR", "12", 0, 10)),
    # table B: a fill came first
    ("new ack after fill R part", (10, 4, 0, 6), "14e", ("0", "R", 0, 10), ("0003", "14e2", 0, 6)),
    ("new ack after fill R all", (10, 10, 0, 0), "14e", ("0", "R", 0, 10), ("0004", "14e2", 0, 0)),
    ("new ack after fill R none", (10, 0, 0, 0), "1e", ("0", "R", 0, 10), ("0000", "1e2", 0, 0)),
    ("new ack after fill R deleted", (10, 0, 2, 0), "1e", ("0", "R", 0, 10), ("STAR", "1e2", 2, 0)),
    ("new ack after fill I part", (10, 4, 0, 6), "14e", ("0", "I", 0, 10), ("0002", "14e2", 0, 6)),
    ("new ack after fill F all", (10, 10, 0, 0), "14e", ("0", "F", 0, 10), ("0004", "14e2", 0, 0)),
    ("new ack after fill F none", (10, 0, 0, 0), "1e", ("0", "F", 0, 10), ("0002", "1e2", 0, 0)),
    ("new ack after fill, other condition", (10, 4, 0, 6), "14e", ("0", "X", 0, 10), ("STAR", "14e2", 0, 6)),
    ("cancel after fill I", (10, 4, 0, 6), "14e", ("4", "I", 6, 0), ("0002", "14e3E", 6, 0)),
    ("cancel after fill R", (10, 4, 0, 6), "14e", ("4", "R", 6, 0), ("STAR", "14e3E", 6, 0)),
    ("reduce after fill", (10, 4, 0, 6), "14e", ("5", "R", 6, 4), ("STAR", "14e3E", 2, 4)),
    ("change after fill I all", (10, 10, 0, 0), "14e", ("m", "I", 0, 0), ("0004", "14e3E", 0, 0)),
    ("change after fill I part", (10, 4, 0, 6), "14e", ("m", "I", 0, 6), ("0002", "14e3E", 0, 6)),
    ("change after fill R all", (10, 10, 0, 0), "14e", ("m", "R", 0, 0), ("0004", "14e3E", 0, 0)),
    ("change after fill R part", (10, 4, 0, 6), "14e", ("m", "R", 0, 6), ("0006", "14e3E", 0, 6)),
    ("change after fill R none", (10, 0, 0, 10), "1e", ("m", "R", 0, 10), ("0006", "1e3E", 0, 10)),
    ("change after fill, other condition", (10, 4, 0, 6), "14e", ("m", "", 0, 6), ("STAR", "14e3E", 0, 6)),
    ("error after fill", (10, 4, 0, 6), "14e", ("8", "R", 0, 0), ("STAR", "14e5", 0, 6)),
]


@pytest.mark.parametrize("qty, trail, report, want", [h[1:] for h in HELD], ids=[h[0] for h in HELD])
def test_order_report_on_a_held_order(codec, qty, trail, report, want):
    oq, mq, dq, nq = qty
    rec = held(codec, orderqty=oq, matchqty=mq, delqty=dq, nomatchqty=nq, rawstatus=trail, statuscode="STAR",
               orderstatus="委託中")
    kind, cond, bef, leaves = report
    got = codec.parse_reply(report300(exectype=kind, ordercondition=cond, befsqty=str(bef), leavesqty=str(leaves),
                                      orderqty="10", statuscode="E77", orderstatus="bad"), PREFIX + "0001 ")
    assert got is rec
    assert (rec.statuscode, rec.rawstatus, rec.delqty, rec.nomatchqty) == want
    if want[0] != "STAR":
        assert rec.orderstatus == {"0000": "委託成功", "0001": "減量成功", "0002": "刪單成功", "0003": "部份成交",
                                   "0004": "完全成交", "0006": "改價成功", "E77": "bad"}[want[0]]


def test_order_report_common_tail_and_indexing(codec):
    seq, _, _ = codec.order_send(new_order())
    rec = codec.parse_reply(report300(oriseq=f"  {seq} ", orderno="ON7", orderqty="2", price="17651"), "ignored")
    assert rec is codec._SeqData[seq] and codec._ordernoData == {"ON7": rec} and codec._NetWorkihomerecs == {"N1": rec}
    assert (rec.orderno, rec.opencloseflag, rec.price, rec.orderqty, rec.networkid) == ("ON7", "0", 17651.0, 2, "N9")
    assert rec.mdate[:10] == datetime.date.today().isoformat() and rec.seq == seq
    # a cancel acknowledgement changes no map; a frozen record keeps status and trail
    rec.statuscode, rec.orderstatus = "9948", "frozen"
    codec.parse_reply(report300(exectype="4", orderno="ON7", orinetworkid="N2", befsqty="2", leavesqty="0",
                                ordertime="10:00:00"), "")
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus, rec.ordertime) == ("9948", "frozen", "12", "10:00:00")
    assert (rec.delqty, rec.nomatchqty) == (2, 0) and list(codec._NetWorkihomerecs) == ["N1"]


# kind -> (statuscode, trail, delqty, nomatchqty) of a record that the report starts
STARTED = [
    ("0", ("0000", "2", 0, 6)),
    ("4", ("0002", "3E", 4, 6)),
    ("5", ("0001", "3E", 4, 6)),
    ("m", ("0006", "3E", 0, 6)),
    ("8", ("E77", "", 0, 0)),
    ("M", ("", "", 0, 6)),
]


@pytest.mark.parametrize("kind, want", STARTED, ids=[s[0] for s in STARTED])
def test_order_report_for_an_order_not_held(codec, kind, want):
    rec = codec.parse_reply(report300(exectype=kind, befsqty="10", leavesqty="6", statuscode="E77",
                                      orinetworkid="", orderno="ON5"), f" {PREFIX}0042 ")
    assert (rec.statuscode, rec.rawstatus, rec.delqty, rec.nomatchqty) == want
    assert (rec.brokerid, rec.investoracno, rec.orderno, rec.seq) == ("F002000", "9876543", "ON5", PREFIX + "0042")
    assert codec._SeqData == {PREFIX + "0042": rec} and codec._ordernoData == {"ON5": rec}
    assert codec._NetWorkihomerecs == {}


def test_order_report_that_fails_changes_nothing(codec):
    rec = held(codec, nomatchqty=3)
    before = dict(vars(rec))
    with pytest.raises(OverflowError):
        codec.parse_reply(report300(exectype="4", befsqty=str(2 ** 70), leavesqty="0"), "")
    r = report300(exectype="4", befsqty="5", leavesqty="0")
    r.opencloseflag = None
    with pytest.raises(TypeError):
        codec.parse_reply(r, "")
    assert vars(rec) == before


def test_oversized_quantity_in_a_report_changes_nothing(codec):
    """Refused whole, so the order's later reports and fills still go through."""
    seq, _, _ = codec.order_send(new_order(orderqty=5))
    rec = codec._SeqData[seq]
    before, maps = dict(vars(rec)), snapshot(codec)
    for oriseq, orderno, header in ((seq, "ON1", seq), ("", "ON2", "")):  # the pending order; an order not held
        with pytest.raises(OverflowError, match="orderqty"):
            codec.parse_reply(report300(oriseq=oriseq, orderno=orderno, orderqty=str(2 ** 64)), header)
    assert vars(rec) == before and snapshot(codec) == maps
    order, _ = codec.parse_match(report301(matchqty="1"), seq)
    assert order is rec and (rec.orderqty, rec.matchqty, rec.nomatchqty) == (5, 1, 4)


# --- fill reports --------------------------------------------------------------------------

@pytest.mark.parametrize("qty, kind, fill, want", [
    ((10, 4, 0), "1", "3", (7, 3, "0003")),
    ((10, 7, 0), "2", "3", (10, 0, "0004")),
    ((10, 8, 0), "1", "5", (13, 0, "0004")),  # overfill
    ((10, 4, 2), "1", "1", (5, 3, "0003")),
    ((0, 4, 0), "1", "3", (7, 9, "0004")),  # no ordered quantity: open quantity untouched
    ((10, 4, 0), "8", "3", (4, 9, "STAR")),  # error fill changes no quantity or status
    ((10, 4, 0), "3", "3", (7, 3, "STAR")),  # not a fill kind: quantities only
])
def test_fill_on_a_known_order(codec, qty, kind, fill, want):
    oq, mq, dq = qty
    rec = held(codec, orderqty=oq, matchqty=mq, delqty=dq, nomatchqty=9, statuscode="STAR", seq="")
    order, match = codec.parse_match(report301(exectype=kind, matchqty=fill, tradedate="20240108"), f"{PREFIX}0009 ")
    assert order is rec and (rec.matchqty, rec.nomatchqty, rec.statuscode) == want
    assert (rec.rawstatus, rec.seq, rec.tradedate, rec.networkid) == ("124", PREFIX + "0009", "20240108", "N9")
    assert codec._matchData == {"X1": match}


def test_fill_record_fields(codec):
    _, m = codec.parse_match(report301(), "")
    assert isinstance(m, homerecs.DMatchReply)
    assert (m.matchseq, m.matchprice, m.matchqty, m.matchpricefoot1, m.matchpricefoot2, m.note) == \
        ("X1", 17651.5, 3, 1.5, 2.5, "")
    assert (m.brokerid, m.orderno, m.bs, m.matchtime) == ("F002000", "ON1", "B", "09:01:02") and m.mdate


def test_fill_before_acknowledgement_finds_the_pending_order(codec):
    seq, _, _ = codec.order_send(new_order(orderqty=10))
    pending = codec._SeqData[seq]
    # the header's sequence field is ten bytes: the nine-character number and a blank
    order, _ = codec.parse_match(report301(orderno="ON1", matchqty="4"), seq + " ")
    assert order is pending and (pending.matchqty, pending.nomatchqty, pending.rawstatus) == (4, 6, "14e")
    assert pending.statuscode == "0003" and codec._ordernoData == {}
    # the acknowledgement then keeps the open quantity and uses table B
    ack = codec.parse_reply(report300(oriseq=seq, leavesqty="10"), seq + " ")
    assert ack is pending and (pending.nomatchqty, pending.statuscode, pending.rawstatus) == (6, "0003", "14e2")
    assert len(codec._SeqData) == 1 and codec._ordernoData == {"ON1": pending}


def test_fill_for_an_unknown_order_starts_a_record(codec):
    order, _ = codec.parse_match(report301(leavesqty="7", cumqty="3", orderno="ON8"), "  ")
    assert (order.price, order.matchqty, order.nomatchqty, order.rawstatus) == (17651.5, 3, 7, "4e")
    assert (order.orderqty, order.statuscode, order.orderstatus) == (0, "", "")
    assert codec._SeqData == {} and codec._ordernoData == {"ON8": order} and codec._NetWorkihomerecs == {"N9": order}
    again, _ = codec.parse_match(report301(execid="X2", orderno="ON8", matchqty="1"), "")
    assert again is order and order.matchqty == 4


def test_fill_of_a_frozen_order_keeps_its_status(codec):
    rec = held(codec, statuscode="9948", orderstatus="frozen", rawstatus="1")
    codec.parse_match(report301(exectype="2", matchqty="10"), "")
    assert (rec.statuscode, rec.orderstatus, rec.matchqty, rec.rawstatus) == ("9948", "frozen", 10, "14e")


def test_each_fill_is_delivered_once(codec):
    rec = held(codec)
    assert codec.parse_match(report301(), "") is not None
    assert codec.parse_match(report301(matchqty="5"), "") is None
    assert rec.matchqty == 3
    # an empty execution id is never taken for a repeat
    assert codec.parse_match(report301(execid=""), "") is not None
    assert codec.parse_match(report301(execid=""), "") is not None
    assert rec.matchqty == 9 and "" not in codec._matchData


def test_a_fill_that_fails_is_not_filed_as_seen(codec):
    rec = held(codec, matchqty=2 ** 62)
    before = dict(vars(rec))
    with pytest.raises(OverflowError):
        codec.parse_match(report301(matchqty=str(2 ** 62)), "")
    assert vars(rec) == before and codec._matchData == {}
    rec.matchqty = 0
    order, _ = codec.parse_match(report301(), "")  # the same fill, delivered again, now applies
    assert order.matchqty == 3


# --- answers to orders ---------------------------------------------------------------------

def test_answer_marks_the_pending_order(codec):
    seq, _, _ = codec.order_send(new_order())
    rec = codec._SeqData[seq]
    rec.statuscode = "9948"
    got = codec.parse_error(returncode="E000012", message="餘額不足", seq=seq)
    assert got is rec and (rec.orderstatus, rec.statuscode, rec.rawstatus) == ("中台回覆錯誤:E000012 餘額不足", "9999", "1")
    other = held(codec)
    cseq, _, _ = codec.order_send(new_order(exectype="4", orderno="ON1"))
    codec._SeqData[cseq] = rec  # a sequence in both maps: the new-order map wins
    assert codec.parse_error("1", "x", cseq) is rec and other.statuscode == "0002"
    del codec._SeqData[cseq]
    assert codec.parse_error("1", "x", cseq) is other and other.statuscode == "9999"


@pytest.mark.parametrize("seq", ["", "nope", " "])
def test_answer_for_no_pending_order(codec, seq):
    codec.order_send(new_order())
    before = snapshot(codec)
    assert codec.parse_error("E1", "m", seq) is None and snapshot(codec) == before


def test_answer_that_cannot_be_built_changes_nothing(codec):
    seq, _, _ = codec.order_send(new_order())
    rec = codec._SeqData[seq]
    before = dict(vars(rec))
    with pytest.raises(TypeError):
        codec.parse_error(12, "m", seq)
    assert vars(rec) == before


# --- time stamps -------------------------------------------------------------------------------

def test_stamps_of_a_new_order_agree_with_the_clock(codec):
    before = datetime.datetime.now().replace(microsecond=0)
    seq, _, _ = codec.order_send(new_order())
    after = datetime.datetime.now()
    rec = codec._SeqData[seq]
    stamped = datetime.datetime.strptime(rec.mdate, "%Y-%m-%d %H:%M:%S")
    assert before <= stamped <= after
    assert (rec.ordertime, rec.tradedate) == (stamped.strftime("%H:%M:%S"), stamped.strftime("%Y%m%d"))


class FixedClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return datetime.datetime(2001, 2, 3, 4, 5, 6)


@pytest.mark.parametrize("step", ["send", "reply", "match", "error"])
def test_a_replaced_datetime_gives_every_stamp(codec, monkeypatch, step):
    monkeypatch.setattr(homecodec, "datetime", FixedClock)
    if step == "send":
        rec = codec._SeqData[codec.order_send(new_order())[0]]
        assert (rec.ordertime, rec.tradedate) == ("04:05:06", "20010203")
    elif step == "reply":
        held(codec)
        rec = codec.parse_reply(report300(), "")
    elif step == "match":
        held(codec)
        rec, fill = codec.parse_match(report301(), "")
        assert fill.mdate == "2001-02-03 04:05:06"
    else:
        monkeypatch.setattr(homecodec, "datetime", datetime.datetime)
        seq = codec.order_send(new_order())[0]
        monkeypatch.setattr(homecodec, "datetime", FixedClock)
        rec = codec.parse_error("E1", "m", seq)
    assert rec.mdate == "2001-02-03 04:05:06"


# --- threads ---------------------------------------------------------------------------------

def test_orders_and_reports_from_several_threads(codec):
    """Order sends on application threads and reports on another thread at once."""
    seqs, lock = [], threading.Lock()

    def place():
        for _ in range(200):
            seq = codec.order_send(new_order())[0]
            with lock:
                seqs.append(seq)

    def report():
        done = 0
        while done < 600:
            with lock:
                batch = seqs[done:]
            for seq in batch:
                codec.parse_reply(report300(oriseq=seq, orderno="O" + seq, orinetworkid=""), seq)
                codec.parse_match(report301(orderno="O" + seq, execid="X" + seq, exectype="2", matchqty="10"), seq)
            done += len(batch)

    threads = [threading.Thread(target=place) for _ in range(3)] + [threading.Thread(target=report)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert len(codec._SeqData) == len(codec._ordernoData) == len(codec._matchData) == 600
    assert {(r.statuscode, r.rawstatus, r.matchqty) for r in codec._SeqData.values()} == {("0004", "124", 10)}


def test_waiting_for_the_maps_lock_releases_the_gil(codec, monkeypatch):
    """One thread is inside a report step (building a record, GIL released by a
    sleep) when another needs the codec: the second waits for the lock without
    the GIL, so the first can finish."""
    inside, done = threading.Event(), []

    class SlowRecord(homerecs.DOrderReply):
        def __init__(self):
            super().__init__()
            inside.set()
            time.sleep(0.3)

    monkeypatch.setattr(homecodec, "DOrderReply", SlowRecord)
    first = threading.Thread(target=lambda: done.append(codec.parse_reply(report300(orderno="S1"), "")))
    second = threading.Thread(target=lambda: done.append(codec.parse_error("E", "x", "none")))
    first.start()
    assert inside.wait(10)
    second.start()
    first.join(10)
    second.join(10)
    assert not first.is_alive() and not second.is_alive()
    assert isinstance(done[0], SlowRecord) and done[1] is None  # the second ran after the first

"""The foreign order codec: the domestic codec's twin over foreign messages and
reports."""
import threading

import pytest

from kestrel.trade import flogic, overseasrecs
from kestrel.trade.flogic import FLogic

PREFIX = "B7C8D"
CONTRACT = dict(exchange="CME", symbol="ES", maturitymonthyear="202503", putorcall="F", strikeprice="",
                side1="", symbol2="", maturitymonthyear2="", putorcall2="", strikeprice2="", side2="")

R310 = ["tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1",
        "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "ordertype", "price",
        "stopprice", "orderqty", "ordercondition", "opencloseflag", "befsqty", "leavesqty", "statuscode",
        "orderstatus", "pricebase", "ae", "odrsrc", "odrmedia", "order_src", "tradedate", "note", "aeflag",
        "loginid", "oriseq"]
R311 = ["tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1",
        "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "matchprice", "matchqty",
        "opencloseflag", "befsqty", "leavesqty", "cumqty", "execid", "pricebase", "tradedate"]

BASE310 = dict(CONTRACT, networkid="W9", orinetworkid="W1", exectype="0", ordertime="21:30:00", orderno="FO1",
               productkind="1", brokerid="F029000", investoracno="1234567", bs="S", ordertype="2", price="5010.25",
               stopprice="0", orderqty="4", ordercondition="R", opencloseflag="0", befsqty="0", leavesqty="4",
               pricebase="0", tradedate="20240105")
BASE311 = dict(CONTRACT, networkid="W9", exectype="1", matchtime="21:31:00", orderno="FO1", productkind="1",
               brokerid="F029000", investoracno="1234567", bs="S", matchprice="5010.5", matchqty="1",
               leavesqty="3", cumqty="1", execid="E1", pricebase="0", tradedate="20240105")


def report310(**kw):
    values = dict(BASE310, **kw)
    return FLogic.Response310([values.get(name, "") for name in R310])


def report311(**kw):
    values = dict(BASE311, **kw)
    return FLogic.Response311([values.get(name, "") for name in R311])


def new_order(**kw):
    """A message filled as the foreign desk fills a new order."""
    m = FLogic.Send210()
    fields = dict(exectype=FLogic.NEW_ORDER, productkind="1", brokerid="F029000", investoracno="1234567",
                  subact="", **CONTRACT)
    fields.update(bs="S", ordertype="2", price=5010.25, stopprice=0, orderqty=4, ordercondition="R",
                  opencloseflag="0", pricebase=0, loginid="u1")
    fields.update(kw)
    for k, v in fields.items():
        setattr(m, k, v)
    return m


@pytest.fixture
def codec():
    c = FLogic()
    c._beginseq = PREFIX
    return c


def test_vocabulary_and_shape():
    assert (FLogic.NEW_ORDER, FLogic.CANCEL_ORDER, FLogic.DELETE_ORDER, FLogic.CHANGE_ORDER) == ("0", "4", "5", "m")
    assert flogic.FOrderReply is overseasrecs.FOrderReply and "Send210" not in vars(flogic)
    assert FLogic.Response310.__qualname__ == "FLogic.Response310" and FLogic().Response311 is FLogic.Response311
    c = FLogic()
    assert {k: v for k, v in vars(c).items()} == {"_SeqData": {}, "_NewSeqData": {}, "_ordernoData": {},
                                                  "_matchData": {}, "_NetWorkihomerecs": {}, "_beginseq": ""}
    assert c._ordernoData.get("nope") is None


def test_210_body_byte_exact(codec):
    m = new_order(orderno="", id="New", loginid="使用者")
    text = FLogic.convert_to_str(object(), m)
    m.oridata, m.signdata = text, "SIG=="
    seq, frame, plain = codec.order_send(obj=m)
    body = "\x01".join(["0", "", "1", "F029000", "1234567", "", "CME", "ES", "202503", "F", "", "", "", "", "", "",
                        "", "S", "2", "5010.25", "0", "4", "R", "0", "0", "使用者", "New", text, "SIG==", ""])
    assert plain[50:-1] == body.encode()
    assert plain[10:23] == (seq + " 210").encode() and seq == PREFIX + "0001" and len(frame) == len(plain)
    assert text.count(" ") == 27 and text.endswith("使用者 New ") and "SIG" not in text


def test_fresh_message_defaults():
    m = FLogic.Send210()
    assert (m.price, m.stopprice, m.orderqty, m.pricebase, m.id, m.oridata, m.opencloseflag) == (0, 0, 0, 0, "N", "", "")
    assert FLogic().convert_to_bytes(m).count(b"\x01") == 29


@pytest.mark.parametrize("field, value", [
    ("symbol", "ES\x01"), ("maturitymonthyear", "2025\r\n"), ("stopprice", "x"), ("pricebase", 0.5),
    ("price", None), ("orderqty", "1e3"),
])
def test_bad_fields_refused_before_a_number_is_drawn(codec, field, value):
    with pytest.raises(ValueError, match=field):
        codec.order_send(new_order(**{field: value}))
    assert codec._order_current_serial == 0 and codec._SeqData == {}


def test_report_records():
    r = report310(oriseq=" x ")
    assert list(vars(r)) == R310 and (r.price, r.stopprice, r.orderqty, r.pricebase, r.oriseq) == \
        (5010.25, 0.0, 4, 0, "x")
    m = report311()
    assert list(vars(m)) == R311 and (m.matchprice, m.matchqty, m.cumqty) == (5010.5, 1, 1)
    with pytest.raises(IndexError):
        FLogic.Response310(["1"] * 41)
    with pytest.raises(TypeError, match="data"):
        FLogic.Response311(tuple(["1"] * 31))


def test_order_life(codec):
    """New order, acknowledgement, part fill, repeated fill, price change and its acknowledgement."""
    seq, _, _ = codec.order_send(new_order())
    rec = codec._SeqData[seq]
    assert isinstance(rec, overseasrecs.FOrderReply)
    assert (rec.symbol, rec.exchange, rec.price, rec.stopprice, rec.statuscode, rec.rawstatus) == \
        ("ES", "CME", 5010.25, 0, "STAR", "1")

    assert codec.parse_reply(report310(oriseq=seq), seq + " ") is rec
    assert (rec.statuscode, rec.rawstatus, rec.nomatchqty, rec.orderno) == ("0000", "12", 4, "FO1")
    assert codec._ordernoData.get("FO1") is rec

    order, fill = codec.parse_match(report311(), seq + " ")
    assert order is rec and isinstance(fill, overseasrecs.FMatchReply)
    assert (rec.matchqty, rec.nomatchqty, rec.statuscode) == (1, 3, "0003")
    assert (fill.symbol, fill.matchseq, fill.matchprice, fill.matchqty, fill.note) == ("ES", "E1", 5010.5, 1, "")
    assert codec.parse_match(report311(), seq + " ") is None and rec.matchqty == 1

    cseq, _, _ = codec.order_send(new_order(exectype="m", orderno="FO1", price="5011", stopprice="5000"))
    assert (rec.price, rec.stopprice, rec.statuscode, rec.rawstatus, rec.orderqty) == (5011.0, 5000.0, "0006", "1", 4)
    assert codec._NewSeqData == {cseq: rec}
    codec.parse_reply(report310(exectype="m", price="5011", oriseq=""), cseq + " ")
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus) == ("0006", "改價成功", "13E")


def test_order_at_a_price_below_a_ten_thousandth_stays_cancellable_and_changeable(codec):
    rec = codec.parse_reply(report310(orderno="X1", price="0.000045", stopprice="0.00001"), PREFIX + "0001 ")
    for exectype, price, sent in (("4", rec.price, b"0.000045"), ("m", 3e-05, b"0.00003")):
        _, _, plain = codec.order_send(new_order(exectype=exectype, orderno="X1", price=price,
                                                 stopprice=rec.stopprice, orderqty=rec.orderqty))
        assert plain[50:-1].split(b"\x01")[19:22] == [sent, b"0.00001", b"4"]
    assert (rec.price, rec.stopprice, rec.statuscode) == (3e-05, 1e-05, "0006")


def test_fill_before_acknowledgement_and_empty_execution_ids(codec):
    seq, _, _ = codec.order_send(new_order())
    pending = codec._SeqData[seq]
    for _ in range(2):
        order, _ = codec.parse_match(report311(execid="", matchqty="2"), seq + " ")
        assert order is pending
    assert (pending.matchqty, pending.nomatchqty, pending.statuscode, pending.rawstatus) == (4, 0, "0004", "14e4e")
    codec.parse_reply(report310(oriseq=seq), seq + " ")
    assert (pending.statuscode, pending.nomatchqty) == ("0004", 0) and len(codec._SeqData) == 1


@pytest.mark.parametrize("change", [False, True])
def test_answers_for_new_orders_and_changes(codec, change):
    seq, _, _ = codec.order_send(new_order())
    rec = codec._SeqData[seq]
    if change:
        codec._ordernoData["FO1"] = rec
        seq, _, _ = codec.order_send(new_order(exectype="4", orderno="FO1"))
    assert codec.parse_error("E000301", "不明", seq) is rec
    assert (rec.statuscode, rec.orderstatus) == ("9999", "中台回覆錯誤:E000301 不明")
    assert codec.parse_error("E", "x", seq + "9") is None


def test_revert_send_for_a_failed_change(codec):
    rec = overseasrecs.FOrderReply()
    rec.statuscode, rec.orderstatus, rec.rawstatus, rec.price = "0000", "委託成功", "12", 1.0
    codec._ordernoData["FO1"] = rec
    before = dict(vars(rec))
    seq, _, _ = codec.order_send(new_order(exectype="m", orderno="FO1", price=2))
    assert rec.price == 2 and codec._revert_send(seq) is True and vars(rec) == before


def test_sequence_numbers_from_many_threads(codec):
    out = []
    barrier = threading.Barrier(6)

    def work(i):
        barrier.wait()
        got = [codec.getseq() if i % 2 else codec.order_send(new_order())[0] for _ in range(250)]
        out.extend(got)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(out) == [f"{PREFIX}{n:04d}" for n in range(1, 1501)]

"""Trade records: order and change requests, order and fill records, results."""
import dataclasses
import inspect

import pytest

from kestrel.trade import homerecs, overseasrecs

# class, fields that start as numbers (everything else starts as "")
RECORDS = [
    (homerecs.DOrderObject, {"price": 0, "orderqty": 0}),
    (homerecs.DReplaceObject, {"price": 0, "orderqty": 0}),
    (homerecs.DOrderReply, {"price": 0.0, "orderqty": 0, "matchqty": 0, "nomatchqty": 0, "delqty": 0}),
    (homerecs.DMatchReply, {"matchprice": 0.0, "matchqty": 0, "matchpricefoot1": 0.0, "matchpricefoot2": 0.0}),
    (overseasrecs.FOrderObject, {"price": 0, "stopprice": 0, "orderqty": 0}),
    (overseasrecs.FReplaceObject, {"price": 0, "stopprice": 0, "orderqty": 0}),
    (overseasrecs.FOrderReply, {"price": 0.0, "stopprice": 0.0, "orderqty": 0, "matchqty": 0, "nomatchqty": 0,
                                "delqty": 0, "pricebase": 0}),
    (overseasrecs.FMatchReply, {"matchprice": 0.0, "matchqty": 0, "pricebase": 0}),
]


@pytest.mark.parametrize("cls, numbers", RECORDS, ids=[r[0].__name__ for r in RECORDS])
def test_fields_start_as_text_or_zero(cls, numbers):
    r = cls()
    assert list(vars(r)) == list(cls.__annotations__)
    for name, value in vars(r).items():
        want = numbers.get(name, "")
        assert value == want and type(value) is type(want), name
    assert r and cls() is not r  # always true; one object per call


def test_order_record_fields_the_desk_and_codec_use():
    fields = list(homerecs.DOrderReply.__annotations__)
    assert fields[:3] == ["seq", "ordertime", "mdate"] and fields[-3:] == ["orderstatus", "statuscode", "rawstatus"]
    assert len(fields) == 31 and "op" in fields
    assert list(homerecs.DMatchReply.__annotations__) == [
        "brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "productkind", "productid",
        "bs", "matchprice", "matchqty", "matchseq", "matchpricefoot1", "matchpricefoot2", "note", "mdate"]


# the keys of the foreign history replies, in the order the desk reads them
F_REPLY_KEYS = (
    "brokerid investoracno networkid ordertime orderno subact productkind exchange symbol maturitymonthyear "
    "putorcall strikeprice symbol2 maturitymonthyear2 putorcall2 strikeprice2 side1 side2 bs ordertype price "
    "stopprice orderqty nomatchqty matchqty delqty pricebase ordercondition opencloseflag ae odrsrc odrmedia "
    "order_src tradedate note aeflag loginid mdate orderstatus statuscode seq rawstatus").split()
F_MATCH_KEYS = (
    "brokerid investoracno networkid matchtime orderno subact exchange symbol maturitymonthyear putorcall "
    "strikeprice symbol2 maturitymonthyear2 putorcall2 strikeprice2 side1 side2 bs matchprice matchqty matchseq "
    "pricebase note").split()


def test_foreign_records_hold_the_history_keys():
    assert list(overseasrecs.FOrderReply.__annotations__) == F_REPLY_KEYS
    assert list(overseasrecs.FMatchReply.__annotations__) == F_MATCH_KEYS + ["mdate"]


def test_inputs_take_fields_as_keywords_and_show_them():
    o = homerecs.DOrderObject(actno="A1", productid="TXFC4", price=17650.5, orderqty=2, homedesk="Y")
    assert (o.actno, o.price, o.orderqty, o.homedesk, o.bs) == ("A1", 17650.5, 2, "Y", "")
    assert list(vars(o)) == list(homerecs.DOrderObject.__annotations__)  # declared order kept
    text = str(o)
    assert text.startswith("DOrderObject(actno='A1', subactno='', productid='TXFC4'") and "homedesk='Y')" in text
    o.extra = "x\n"
    assert str(o).endswith("extra='x\\n')")  # repr of values: no raw control characters
    r = homerecs.DReplaceObject(orderno="o1", replacetype="m")
    assert repr(r).startswith("DReplaceObject(actno='', orderno='o1', replacetype='m'")
    assert "homedesk=''" in str(inspect.signature(homerecs.DOrderObject))


class _Reply(homerecs.DOrderReply):
    pass


class _Order(overseasrecs.FOrderObject):
    def __init__(self, symbol, *, price=0):
        super().__init__(symbol=symbol, price=price)


def _keywords(cls):
    return "(*, " + ", ".join(f"{k}={v!r}" for k, v in vars(cls()).items()) + ")"


@pytest.mark.parametrize("cls, text", [
    (homerecs.DOrderObject, _keywords(homerecs.DOrderObject)),
    (overseasrecs.FReplaceObject, _keywords(overseasrecs.FReplaceObject)),
    (homerecs.DMatchReply, "()"),
    (_Reply, "()"),
    (_Order, "(symbol, *, price=0)"),
], ids=["order-input", "change-input", "output", "subclass", "subclass-own-init"])
def test_signature_is_the_constructors(cls, text):
    # each input field is a keyword whose default is its starting value
    assert str(inspect.signature(cls)) == text


@pytest.mark.parametrize("make, text", [
    (lambda: homerecs.DOrderObject("A1"), "__init__() takes 1 positional argument but 2 were given"),
    (lambda: homerecs.DOrderObject(actnum="A1"), "__init__() got an unexpected keyword argument 'actnum'"),
    (lambda: homerecs.DReplaceObject(homedesk="Y"), "__init__() got an unexpected keyword argument 'homedesk'"),
    (lambda: homerecs.DOrderReply(seq="1"), "__init__() got an unexpected keyword argument 'seq'"),
    (lambda: homerecs.DMatchReply(1), "__init__() takes 1 positional argument but 2 were given"),
], ids=["positional", "unknown", "other-class-field", "output-keyword", "output-positional"])
def test_bad_construction_is_a_type_error(make, text):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == text


@pytest.mark.parametrize("cls", [homerecs.DOrderResponse, overseasrecs.FOrderResponse])
def test_order_response_defaults_describe_an_unsent_order(cls):
    r = cls()
    assert dataclasses.asdict(r) == {"errorcode": "", "errormsg": "", "note": "", "issend": False, "seq": ""}
    r.issend, r.seq = True, "A1B2C0001"
    assert r == cls(issend=True, seq="A1B2C0001") != cls()


@pytest.mark.parametrize("cls", [homerecs.DQueryReplyResponse, homerecs.DQueryMatchResponse,
                                 overseasrecs.FQueryReplyResponse, overseasrecs.FQueryMatchResponse])
def test_query_results_are_dataclasses(cls):
    r = cls(ok=True, error="", data=[])
    assert [f.name for f in dataclasses.fields(cls)] == ["ok", "error", "data"]
    assert r == cls(ok=True, error="", data=[]) and cls.__module__.startswith("kestrel.trade.")
    with pytest.raises(TypeError):
        cls(ok=True)

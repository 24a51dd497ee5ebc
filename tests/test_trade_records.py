"""Trade records: order and change requests, order and fill records, results."""
import dataclasses
import inspect

import pytest

from kestrel.trade import homerecs

# class, fields that start as numbers (everything else starts as "")
RECORDS = [
    (homerecs.DOrderObject, {"price": 0, "orderqty": 0}),
    (homerecs.DReplaceObject, {"price": 0, "orderqty": 0}),
    (homerecs.DOrderReply, {"price": 0.0, "orderqty": 0, "matchqty": 0, "nomatchqty": 0, "delqty": 0}),
    (homerecs.DMatchReply, {"matchprice": 0.0, "matchqty": 0, "matchpricefoot1": 0.0, "matchpricefoot2": 0.0}),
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


@pytest.mark.parametrize("make", [
    lambda: homerecs.DOrderObject("A1"),
    lambda: homerecs.DOrderObject(actnum="A1"),
    lambda: homerecs.DReplaceObject(homedesk="Y"),
    lambda: homerecs.DOrderReply(seq="1"),
    lambda: homerecs.DMatchReply(1),
], ids=["positional", "unknown", "other-class-field", "output-keyword", "output-positional"])
def test_bad_construction_is_a_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_order_response_defaults_describe_an_unsent_order():
    r = homerecs.DOrderResponse()
    assert dataclasses.asdict(r) == {"errorcode": "", "errormsg": "", "note": "", "issend": False, "seq": ""}
    r.issend, r.seq = True, "A1B2C0001"
    assert r == homerecs.DOrderResponse(issend=True, seq="A1B2C0001") != homerecs.DOrderResponse()


@pytest.mark.parametrize("cls", [homerecs.DQueryReplyResponse, homerecs.DQueryMatchResponse])
def test_query_results_are_dataclasses(cls):
    r = cls(ok=True, error="", data=[])
    assert [f.name for f in dataclasses.fields(cls)] == ["ok", "error", "data"]
    assert r == cls(ok=True, error="", data=[]) and cls.__module__ == "kestrel.trade.homerecs"
    with pytest.raises(TypeError):
        cls(ok=True)

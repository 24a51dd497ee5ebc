"""Quote records built from the fields of one package, and their result classes."""
import dataclasses
import importlib
import inspect
import subprocess
import sys

import pytest

from kestrel.core.common import Common
from kestrel.quote import equityrecs, homerecs, overseasrecs

PF, PN = Common.parse_float, Common.parse_number

# --- domestic quote records ---------------------------------------------------

TRADE8 = ["TXFC4", "084500123", "17650.5", "3", "12034", "5021", "4980", "084500120"]
BOOK = ["TXFC4", "17650", "12", "17649", "20", "17648", "31", "17647", "8", "17646", "17",
        "17651", "9", "17652", "14", "17653", "22", "17654", "5", "17655", "40\n"]
TRADE_FIELDS = {"commodityid": "TXFC4", "infotime": "084500123", "matchprice": 17650.5, "matchquantity": 3,
                "matchtotalqty": 12034, "matchbuycnt": 5021, "matchsellcnt": 4980, "matchtime": "084500120"}
BOOK_FIELDS = dict(
    [("commodityid", "TXFC4")]
    + [(f"bp{k}", float(BOOK[2 * k - 1])) for k in range(1, 6)]
    + [(f"bq{k}", int(BOOK[2 * k])) for k in range(1, 6)]
    + [(f"sp{k}", float(BOOK[2 * k + 9])) for k in range(1, 6)]
    + [(f"sq{k}", int(BOOK[2 * k + 10])) for k in range(1, 6)]
)

# class, docstring, field list (shortest that builds), fields in declared order
HOME = [
    (homerecs.DTickDataTrade, "成交價揭示", TRADE8, dict(TRADE_FIELDS, matchpricedata=[], matchqtydata=[])),
    (homerecs.DTickDataHighLow, "最高最低價揭示", ["TXFC4", "0900", "17700", "17500.5"],
     {"commodityid": "TXFC4", "showtime": "0900", "dayhighprice": 17700.0, "daylowprice": 17500.5}),
    (homerecs.DTickDataBeforeTrade, "盤前揭示成交價揭示", TRADE8, TRADE_FIELDS),
    (homerecs.DIndexData, "現貨價", ["TXF", "090001", "20123.45\n"],
     {"index_kind": "TXF", "index_time": "090001", "index_value": 20123.45}),
    (homerecs.DTickDataBidOffer, "委託簿揭示", BOOK, BOOK_FIELDS),
    (homerecs.DTickDataBeforeBidOffer, "盤前委託簿揭示", BOOK, BOOK_FIELDS),
    (homerecs.DTickDataOpen, "開盤價揭示", ["TXFC4", "084500", "17600", "15"],
     {"commodityid": "TXFC4", "opentime": "084500", "openprice": 17600.0, "openquantity": 15}),
]
HOME_IDS = [r[0].__name__ for r in HOME]


@pytest.mark.parametrize("cls, doc, data, fields", HOME, ids=HOME_IDS)
def test_home_record_fields(cls, doc, data, fields):
    r = cls(data + ["ignored", "x"] if cls is not homerecs.DTickDataTrade else data)
    assert vars(r) == fields and list(vars(r)) == list(fields)
    assert [type(v) for v in vars(r).values()] == [type(v) for v in fields.values()]
    assert list(cls.__annotations__) == list(fields) and cls.__doc__ == doc
    assert vars(cls(data=list(data))) == vars(cls(data))
    # a plain class: no value equality, default hash
    assert cls(data) != cls(data) and hash(r) == hash(r)


def test_home_annotations():
    assert homerecs.DTickDataTrade.__annotations__["matchpricedata"] == "List[float]"
    assert homerecs.DTickDataTrade.__annotations__["matchqtydata"] == "List[int]"
    assert set(homerecs.DTickDataBidOffer.__annotations__.values()) == {"str", "float", "int"}


@pytest.mark.parametrize(
    "tail, prices, qtys",
    [
        ([], [], []),                                     # 8 entries
        (["x", "junk", "1.5"], [], []),                   # 11 entries: the count is not read
        (["x", "1", "1.5", "2"], [1.5], [2]),             # 12 entries, one pair
        (["x", "0", "1.5", "2"], [], []),
        (["x", "-3", "1.5", "2"], [], []),
        (["x", "2", "1.5", "2", "2.5"], [1.5, 2.5], [2]),  # the last quantity is missing
        (["x", "1", "1.5", "2", "9", "9"], [1.5], [2]),   # pairs past the count are ignored
        (["x", "5", "1", "1", "2", "2", "3", "3", "4", "4", "5", "5\n"], [1.0, 2.0, 3.0, 4.0, 5.0], [1, 2, 3, 4, 5]),
    ],
)
def test_trade_match_detail(tail, prices, qtys):
    r = homerecs.DTickDataTrade(TRADE8 + tail)
    assert (r.matchpricedata, r.matchqtydata) == (prices, qtys)
    assert [type(p) for p in r.matchpricedata] == [float] * len(prices)


def test_trade_count_beyond_pairs_fails_after_converting_what_is_there(monkeypatch):
    seen = []

    class Recording:
        @staticmethod
        def parse_float(text):
            seen.append(("f", text))
            return PF(text)

        @staticmethod
        def parse_number(text):
            seen.append(("n", text))
            return PN(text)

    monkeypatch.setattr(homerecs, "Common", Recording)
    with pytest.raises(IndexError):
        homerecs.DTickDataTrade(TRADE8 + ["x", "3", "1.5", "2", "2.5"])
    assert seen[-4:] == [("n", "3"), ("f", "1.5"), ("n", "2"), ("f", "2.5")]
    # the first conversions, in declared order
    assert seen[:5] == [("f", "17650.5"), ("n", "3"), ("n", "12034"), ("n", "5021"), ("n", "4980")]


def test_trade_count_must_be_an_integer(monkeypatch):
    class FloatCount:
        parse_float = staticmethod(PF)
        parse_number = staticmethod(PF)

    monkeypatch.setattr(homerecs, "Common", FloatCount)
    with pytest.raises(TypeError):
        homerecs.DTickDataTrade(TRADE8 + ["x", "1", "1.5", "2"])


# --- Common: looked up at each construction -----------------------------------

class Tagged:
    parse_float = staticmethod(lambda text: ("f", text))
    parse_number = staticmethod(lambda text: ("n", text))


def test_common_replaced_in_the_module_is_used_from_the_next_record(monkeypatch):
    data = ["TXF", "0900", "1.5"]
    assert homerecs.DIndexData(data).index_value == 1.5
    monkeypatch.setattr(homerecs, "Common", Tagged)
    assert homerecs.DIndexData(data).index_value == ("f", "1.5")
    monkeypatch.undo()
    assert homerecs.DIndexData(data).index_value == 1.5


def test_common_function_replaced_on_the_class_is_used(monkeypatch):
    data = ["TXFC4", "0900", "17600", "15"]
    homerecs.DTickDataOpen(data)  # remember the platform's functions
    monkeypatch.setattr(Common, "parse_number", staticmethod(lambda text: -1))
    r = homerecs.DTickDataOpen(data)
    assert (r.openprice, r.openquantity) == (17600.0, -1)
    monkeypatch.setattr(Common, "parse_float", staticmethod(lambda text: -2.0))
    r = overseasrecs.FTickDataTrade(CONTRACT, ["P1", "5", "10.5", "3", "093000"])
    assert (r.display_denominator, r.lastprice, r.total) == (-2.0, -2.0, -1)
    monkeypatch.undo()
    r = homerecs.DTickDataOpen(data)
    assert (r.openprice, r.openquantity) == (17600.0, 15)


def test_common_replaced_before_the_record_modules_load_is_used():
    # a fresh interpreter, so that the record modules load after the change
    script = (
        "from kestrel.core.common import Common\n"
        "stock_float = Common.parse_float\n"
        "Common.parse_float = staticmethod(lambda text: ('f', text))\n"
        "Common.parse_number = staticmethod(stock_float)\n"
        "from kestrel.quote import homerecs, overseasrecs\n"
        "r = homerecs.DTickDataOpen(['X', 'T', '1.5', '12'])\n"
        "c = overseasrecs.FContract('E', 'S', 'Y', 'K', 'C', '1', '2')\n"
        "t = overseasrecs.FTickDataTrade(c, ['P1', '5', '10.5', '3', 'T'])\n"
        "print(repr((r.openprice, r.openquantity, t.lastprice, t.total)))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr((("f", "1.5"), 12.0, ("f", "10.5"), 5.0))


@pytest.mark.parametrize("module", ["homerecs", "overseasrecs", "equityrecs"])
def test_record_module_without_the_platform_marker_fails_at_import(module):
    script = ("import importlib, kestrel.core.common as c\n"
              "del c._platform\n"
              "try:\n"
              f"    importlib.import_module('kestrel.quote.{module}')\n"
              "except ImportError as e:\n"
              "    print(type(e.__cause__).__name__, e.__cause__)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout == "ImportError cannot import name '_platform' from 'kestrel.core.common'\n", out.stderr


def test_without_common_the_first_conversion_fails(monkeypatch):
    monkeypatch.delattr(homerecs, "Common")
    with pytest.raises(NameError, match="'Common'"):
        homerecs.DTickDataHighLow(["TXFC4", "0900", "1", "2"])
    monkeypatch.delattr(overseasrecs, "Common")
    with pytest.raises(NameError):
        overseasrecs.FTickDataHighLow(CONTRACT, ["P5", "1", "2"])
    # the field list is still checked first
    with pytest.raises(TypeError):
        homerecs.DTickDataHighLow(("TXFC4", "0900", "1", "2"))


def test_common_errors_pass_unchanged(monkeypatch):
    with pytest.raises(ValueError, match="not a number"):
        homerecs.DTickDataOpen(["TXFC4", "084500", "abc", "15"])

    class Boom:
        @staticmethod
        def parse_float(text):
            raise LookupError("boom " + text)

    monkeypatch.setattr(homerecs, "Common", Boom)
    with pytest.raises(LookupError, match="boom 17600"):
        homerecs.DTickDataOpen(["TXFC4", "084500", "17600", "15"])
    monkeypatch.setattr(homerecs, "Common", type("NoNumber", (), {"parse_float": staticmethod(float)}))
    with pytest.raises(AttributeError, match="parse_number"):
        homerecs.DTickDataOpen(["TXFC4", "084500", "17600", "15"])


def test_field_list_emptied_by_a_replaced_common_ends_in_index_error(monkeypatch):
    data = list(BOOK)

    class Clearing:
        @staticmethod
        def parse_float(text):
            data.clear()
            return 0.0

        parse_number = parse_float

    monkeypatch.setattr(homerecs, "Common", Clearing)
    with pytest.raises(IndexError):
        homerecs.DTickDataBidOffer(data)


TEXTS = ["0", "-0", "+1.5", "17650.5", "007", "-12", " 12 ", "12\n", "", "1e3", "0.1", "1.", ".5", "-.5",
         "123456789012345678", "1234567890123456789", "99999999999999999999", "0.30000000000000004441",
         "17650.123456789012345678", "1_000", "12.0", "12.5", "abc", "１２", "inf", "nan", "+-1", "--1"]


# entries that are not texts: a field list may carry anything
class Text(str):
    pass


VALUES = [5, -7, 1.5, -0.0, True, None, b"12", 10**30, Text("12"), Text(" 1.5 "), ["1"]]


@pytest.mark.parametrize("text", TEXTS + VALUES)
def test_conversions_match_common_and_builtins_exactly(text):
    """Every number read by a record is exactly what the named conversion gives."""
    def outcome(f):
        try:
            v = f(text)
            return type(v), repr(v)
        except Exception as e:  # the same exception type and text
            return type(e), str(e)

    home = lambda t: homerecs.DTickDataOpen(["X", "T", t, "1"])
    assert outcome(lambda t: home(t).openprice) == outcome(PF)
    assert outcome(lambda t: homerecs.DTickDataOpen(["X", "T", "1", t]).openquantity) == outcome(PN)
    assert outcome(lambda t: equityrecs.IndexData(["X", "T", t]).latest_index) == outcome(float)
    vol = lambda t: equityrecs.TickDataOpenClose(["X", "1", "1", "1", "1", t, "T"]).cumulative_volume
    assert outcome(vol) == outcome(int)


# --- stock quote records ---------------------------------------------------------

BASE18 = [f"c{i}" for i in range(1, 19)]
TICK = ["2330", "093015", " ", "0", "25031", "598.5", "12",
        "598", "120", "597", "88", "596", "301", "595", "52", "594", "77",
        "599", "64", "600", "210", "601", "45", "602", "19", "603", "130"]
TICK_FIELDS = {"stock_code": "2330", "match_time": "093015", "limit_up_down_note": " ", "status_note": "0",
               "cumulative_volume": 25031, "trade_price": 598.5, "trade_volume": 12}
for k in range(1, 6):
    TICK_FIELDS[f"best_bid_price_{k}"] = float(TICK[5 + 2 * k])
    TICK_FIELDS[f"best_bid_volume_{k}"] = int(TICK[6 + 2 * k])
for k in range(1, 6):
    TICK_FIELDS[f"best_ask_price_{k}"] = float(TICK[15 + 2 * k])
    TICK_FIELDS[f"best_ask_volume_{k}"] = int(TICK[16 + 2 * k])
BASE_NAMES = ["stock_code", "product_name", "industry", "security_type", "stock_abnormal_code",
              "reference_price", "upper_limit_price", "lower_limit_price", "non_10_denomination",
              "abnormal_recommendation_note", "special_abnormal_security_note", "day_trading_note",
              "exempt_short_selling_note", "exempt_borrowing_short_selling_note", "matching_cycle_seconds",
              "foreign_stock_identifier", "trading_unit", "trading_currency_code"]
OTC_NAMES = BASE_NAMES[:5] + ["stock_type"] + BASE_NAMES[5:15] + BASE_NAMES[16:]

EQUITY = [
    (equityrecs.BaseData, "\n    個股基本資料回覆\n    ", BASE18, dict(zip(BASE_NAMES, BASE18))),
    (equityrecs.OTCBaseData, "\n   上櫃股票個股基本資料 \n    ", BASE18, dict(zip(OTC_NAMES, BASE18))),
    (equityrecs.TickData, "\n    個股競價交易即時行情資訊\n    ", TICK, TICK_FIELDS),
    (equityrecs.TickDataOpenClose, "\n    個股競價交易開(收)盤價資料\n    ",
     ["2330", "590", "600.5", "588", "598.5", " 25031 ", "133000"],
     {"stock_code": "2330", "open_price": 590.0, "high_price": 600.5, "low_price": 588.0,
      "last_trade_price": 598.5, "cumulative_volume": 25031, "time": "133000"}),
    (equityrecs.IndexData, "\n    指數資料\n    ", ["t00", "090000", "20123.45"],
     {"index_code": "t00", "index_time": "090000", "latest_index": 20123.45}),
]
EQUITY_IDS = [r[0].__name__ for r in EQUITY]


@pytest.mark.parametrize("cls, doc, data, fields", EQUITY, ids=EQUITY_IDS)
def test_equity_record_fields(cls, doc, data, fields):
    r = cls(data + ["extra"] * 3)
    assert vars(r) == fields and list(vars(r)) == list(fields)
    assert [type(v) for v in vars(r).values()] == [type(v) for v in fields.values()]
    assert [f.name for f in dataclasses.fields(cls)] == list(fields)
    assert cls.__doc__ == doc
    # dataclass behaviour: repr lists every field in order, value equality, no hash
    assert repr(r) == f"{cls.__name__}(" + ", ".join(f"{k}={v!r}" for k, v in fields.items()) + ")"
    assert cls(data=list(data)) == r
    with pytest.raises(TypeError):
        hash(r)


def raises_each(cases):
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)


@pytest.mark.parametrize("cls, doc, data, fields", HOME + EQUITY, ids=HOME_IDS + EQUITY_IDS)
def test_list_record_errors(cls, doc, data, fields):
    raises_each([
        (lambda: cls(tuple(data)), TypeError, "Argument 'data' has incorrect type (expected list, got tuple)"),
        (lambda: cls(None), TypeError, "got NoneType"),
        (lambda: cls(type("L", (list,), {})(data)), TypeError, "got L"),
        (lambda: cls(), TypeError, "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: cls(data, data), TypeError, "(3 given)"),
        (lambda: cls(dat=data), TypeError, "unexpected keyword argument 'dat'"),
        (lambda: cls(data[:-1]), IndexError, "list index out of range"),
        (lambda: cls([]), IndexError, "list index out of range"),
    ])


@pytest.mark.parametrize("volume", ["1.0", "", "12a", "1e3"])
def test_tick_volume_refused_by_int(volume):
    data = list(TICK)
    data[6] = volume
    with pytest.raises(ValueError) as info:
        equityrecs.TickData(data)
    assert str(info.value) == f"invalid literal for int() with base 10: {volume!r}"


def test_equity_records_keep_texts_and_their_own_values():
    base = equityrecs.BaseData([""] * 18)
    assert vars(base) == dict.fromkeys(BASE_NAMES, "")
    assert equityrecs.BaseData(BASE18) != equityrecs.OTCBaseData(BASE18)
    first = equityrecs.TickData(TICK)
    shown = repr(first)
    equityrecs.TickData(["9999"] + TICK[1:])
    assert repr(first) == shown and first.stock_code == "2330"
    assert equityrecs.TickData([*TICK[:4], 7, 598.5, *TICK[6:]]).cumulative_volume == 7


# --- foreign quote records -----------------------------------------------------------

CONTRACT = overseasrecs.FContract("CME", "ES", "202406", "5200", "C", "100", "0.25")
CONTRACT_FIELDS = {"exchage": "CME", "symbol": "ES", "ym": "202406", "cp": "C", "strike": "5200",
                   "display_denominator": 100.0, "display_multiply": 0.25}


def book(side):
    row = ["P2" if side == "Bid" else "P3"] + [str(v) for k in range(1, 11) for v in (5200 + k / 4, k)]
    fields = {}
    for k in range(1, 11):
        fields[f"{side}DOM{k}Price"] = 5200 + k / 4
        fields[f"{side}DOM{k}Volume"] = k
    return row, fields


OVERSEAS = [
    (overseasrecs.FTickDataTrade, "即時成交價量", ["P1", "120", "5201.25", "3", "093000.120"],
     {"total": 120, "lastprice": 5201.25, "lastvolume": 3, "time": "093000.120"}),
    (overseasrecs.FTickDataBid, "即時最佳買進報價", *book("Bid")),
    (overseasrecs.FTickDataOffer, "即時最佳賣出報價", *book("Offer")),
    (overseasrecs.FTickDataImplied, "即時隱含買賣價量", ["P4", "5200", "3", "5201", "4"],
     {"ImpliedBidPrice": 5200.0, "ImpliedBidVolume": 3, "ImpliedOfferPrice": 5201.0, "ImpliedOfferVolume": 4}),
    (overseasrecs.FTickDataHighLow, "即時最高最低價", ["P5", "5210", "5190.5"], {"High": 5210.0, "Low": 5190.5}),
    (overseasrecs.FTickDataOpenclose, "即時開收盤價", ["P6", "5195", "5205"], {"Opening": 5195.0, "Closing": 5205.0}),
    (overseasrecs.FTickDataSettle, "即時結算價", ["P7", "5199.75", "5200"], {"CurrStl": 5199.75, "NewStl": 5200.0}),
]
OVERSEAS_IDS = [r[0].__name__ for r in OVERSEAS]


@pytest.mark.parametrize("cls, doc, data, fields", OVERSEAS, ids=OVERSEAS_IDS)
def test_overseas_record_fields(cls, doc, data, fields):
    expected = dict(CONTRACT_FIELDS, **fields)
    r = cls(CONTRACT, data + ["extra"])
    assert vars(r) == expected and list(vars(r)) == list(expected)
    assert [type(v) for v in vars(r).values()] == [type(v) for v in expected.values()]
    assert list(cls.__annotations__) == list(expected) and cls.__doc__ == doc
    assert vars(cls(data=data, contract=CONTRACT)) == expected
    # the kind code is not examined
    assert vars(cls(CONTRACT, ["P9"] + data[1:])) == expected
    assert cls(CONTRACT, data) != cls(CONTRACT, data)


@pytest.mark.parametrize("cls, doc, data, fields", OVERSEAS, ids=OVERSEAS_IDS)
def test_overseas_record_errors(cls, doc, data, fields):
    no_cp = type("NoCp", (), {k: getattr(CONTRACT, k) for k in ("exchage", "symbol", "ym", "strike")})()
    raises_each([
        (lambda: cls(CONTRACT, tuple(data)), TypeError, "Argument 'data' has incorrect type (expected list, got tuple)"),
        (lambda: cls(None, tuple(data)), TypeError, "expected list"),  # checked before the contract
        (lambda: cls(CONTRACT), TypeError, "(2 given)"),
        (lambda: cls(CONTRACT, data, data), TypeError, "(4 given)"),
        (lambda: cls(no_cp, data), AttributeError, "cp"),
        (lambda: cls(CONTRACT, data[:-1]), IndexError, "list index out of range"),
    ])


def test_fcontract_orders_strike_before_cp_and_compares_by_value():
    row = ["CME", "ES", "202406", "5200", "C", "100", "0.25"]
    c = overseasrecs.FContract(*row)
    assert [f.name for f in dataclasses.fields(c)] == ["exchage", "symbol", "ym", "strike", "cp",
                                                       "display_denominator", "display_multiply"]
    assert repr(c) == ("FContract(exchage='CME', symbol='ES', ym='202406', strike='5200', cp='C', "
                       "display_denominator='100', display_multiply='0.25')")
    r = overseasrecs.FTickDataHighLow(c, ["P5", "1", "2"])
    assert (r.strike, r.cp) == ("5200", "C") and list(vars(r))[3:5] == ["cp", "strike"]
    assert c == overseasrecs.FContract(*row) and c != overseasrecs.FContract(*row[:6], "0.5")
    with pytest.raises(TypeError):
        {c}
    # a subscription key: the request texts and 0, 0
    key = overseasrecs.FContract("CME", "ES", "202406", "", "", 0, 0)
    assert overseasrecs.FTickDataSettle(key, ["P7", "1", "2"]).display_multiply == 0.0


@pytest.mark.parametrize(
    "cls, args",
    [(r[0], (r[2],)) for r in HOME + EQUITY] + [(r[0], (CONTRACT, r[2])) for r in OVERSEAS],
    ids=HOME_IDS + EQUITY_IDS + OVERSEAS_IDS,
)
def test_constructor_declares_its_parameters(cls, args):
    declared = {"contract": "FContract", "data": "list"} if len(args) == 2 else {"data": "list"}
    assert cls.__init__.__annotations__ == declared
    assert str(inspect.signature(cls)) == "(" + ", ".join(f"{k}: {v!r}" for k, v in declared.items()) + ")"
    # called by name, as a subclass does, it builds the same record
    r = object.__new__(cls)
    assert cls.__init__(r, *args) is None and vars(r) == vars(cls(*args))


# --- result classes ---------------------------------------------------------------

RESULTS = [
    (homerecs, "DTickDataTradeResponse", "DTickDataTrade", "成交價量查詢回覆物件"),
    (homerecs, "DTickDataBeforeTradeResponse", "DTickDataBeforeTrade", "試搓成交價量查詢回覆物件"),
    (homerecs, "DTickDataHighLowResponse", "DTickDataHighLow", "最高最低價查詢回覆物件"),
    (homerecs, "DTickDataOpenResponse", "DTickDataOpen", "開盤價查詢回覆物件"),
    (homerecs, "DIndexDataResponse", "DIndexData", "現貨價格查詢回覆物件"),
    (homerecs, "DTickDataBidOfferResponse", "DTickDataBidOffer", "最佳買賣價查詢回覆物件"),
    (homerecs, "DTickDataBeforeBidOfferResponse", "DTickDataBeforeBidOffer", "試搓最佳買賣價查詢回覆物件"),
    (equityrecs, "BaseDataResponse", "BaseData", "查詢個股基本資料回覆物件"),
    (equityrecs, "TickDataResponse", "TickData", "查詢個股競價交易即時行情資訊回覆物件"),
    (equityrecs, "TickDataOpenCloseResponse", "TickDataOpenClose", "查詢個股競價交易開(收)盤價資料回覆物件"),
    (equityrecs, "IndexDataResponse", "IndexData", "查詢指數回覆物件"),
    (equityrecs, "OTCBaseDataResponse", "OTCBaseData", "查詢上櫃股票個股基本資料回覆物件"),
    (overseasrecs, "FTickDataTradeResponse", "FTickDataTrade", "成交價量查詢回覆物件"),
    (overseasrecs, "FTickDataBidResponse", "FTickDataBid", "最佳買價量查詢回覆物件"),
    (overseasrecs, "FTickDataOfferResponse", "FTickDataOffer", "最佳賣價量查詢回覆物件"),
    (overseasrecs, "FTickDataImpliedResponse", "FTickDataImplied", "隱含價量查詢回覆物件"),
    (overseasrecs, "FTickDataHighLowResponse", "FTickDataHighLow", "最高最低價查詢回覆物件"),
    (overseasrecs, "FTickDataOpencloseResponse", "FTickDataOpenclose", "開收盤價查詢回覆物件"),
    (overseasrecs, "FTickDataSettleResponse", "FTickDataSettle", "結算價查詢回覆物件"),
]


@pytest.mark.parametrize("module, name, record, title", RESULTS, ids=[r[1] for r in RESULTS])
def test_result_classes(module, name, record, title):
    cls = getattr(module, name)
    assert dataclasses.is_dataclass(cls) and cls.__module__ == module.__name__ and cls.__qualname__ == name
    assert cls.__annotations__ == {"ok": "bool", "error": "str", "data": record}
    assert [f.name for f in dataclasses.fields(cls)] == ["ok", "error", "data"]
    assert cls.__doc__ == f"\n    {title}\n    "
    ok = cls(ok=True, error="", data="rec")
    assert ok == cls(True, "", "rec") and ok != cls(False, "", "rec")
    assert repr(cls(False, "逾時", None)) == f"{name}(ok=False, error='逾時', data=None)"
    with pytest.raises(TypeError):
        cls(ok=True, error="")
    with pytest.raises(TypeError):
        cls(True, "", None, extra=1)


@pytest.mark.parametrize(
    "module, doc, names",
    [
        (homerecs, "內期行情物件",
         ["List", "Common", "dataclass"] + [r[0].__name__ for r in HOME] + [r[1] for r in RESULTS[:7]]),
        (equityrecs, None, ["Common", "dataclass", "BaseData", "OTCBaseData", "TickData", "TickDataOpenClose",
                            "IndexData"] + [r[1] for r in RESULTS[7:12]]),
        (overseasrecs, "外期行情物件", ["Common", "dataclass", "FContract"] + [r[0].__name__ for r in OVERSEAS]
         + [r[1] for r in RESULTS[12:]]),
    ],
)
def test_module_names_in_definition_order(module, doc, names):
    # (other tests delete and restore Common, which moves it to the end)
    public = [n for n in vars(module) if not n.startswith("_")]
    assert sorted(public) == sorted(names)
    assert [n for n in public if n != "Common"] == [n for n in names if n != "Common"]
    if doc:
        assert module.__doc__ == doc
    assert module.Common is Common and module.dataclass is dataclasses.dataclass


def test_subclass_of_a_record_builds_through_its_own_attribute_handling():
    seen = []

    class Logged(homerecs.DIndexData):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    r = Logged(data=["TXF", "0900", "1.5"])
    assert seen == ["index_kind", "index_time", "index_value"] and r.index_value == 1.5

    class Tick(equityrecs.IndexData):
        pass

    assert vars(Tick(["t00", "0900", "1"])) == {"index_code": "t00", "index_time": "0900", "latest_index": 1.0}


def test_replaced_init_takes_the_usual_path(monkeypatch):
    seen = []
    monkeypatch.setattr(homerecs.DTickDataHighLow, "__init__", lambda self, data: seen.append(data))
    r = homerecs.DTickDataHighLow(data=["a"])
    assert seen == [["a"]] and vars(r) == {}
    monkeypatch.undo()
    r = homerecs.DTickDataHighLow(["TXF", "0900", "2", "1"])
    assert list(vars(r)) == ["commodityid", "showtime", "dayhighprice", "daylowprice"]
    # put back, the class is called through its __init__ and reports as before
    cls = homerecs.DTickDataHighLow
    raises_each([
        (lambda: cls(), TypeError, "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: cls([], []), TypeError, "(3 given)"),
        (lambda: cls(dat=[]), TypeError, "unexpected keyword argument 'dat'"),
        (lambda: cls(data=()), TypeError, "Argument 'data' has incorrect type (expected list, got tuple)"),
    ])

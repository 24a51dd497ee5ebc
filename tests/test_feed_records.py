"""Real-time records of the three feeds: what a feed hands its callback is
the record its class builds from the same fields, whatever the fields hold,
and a replaced record class, attribute store or `Common` reader is used."""
import pytest

import kestrel.quote.equityfeed as ef
import kestrel.quote.equityrecs as er
import kestrel.quote.homefeed as hf
import kestrel.quote.homerecs as hr
import kestrel.quote.overseasfeed as of
import kestrel.quote.overseasrecs as orr
from kestrel.core.common import Common
from kestrel.kestrel import UserSettings
from kit import overseaspeer, quotepeer, stockpeer
from kit.login import login_reply

HOME_TRADE = ["TXFC4", "084500123", "17650.5", "3", "12034", "5021", "4980", "084500120", "0", "2",
              "17650.5", "1", "17651", "2"]
OVERSEAS_TRADE = ["P1", "120", "5201.25", "3", "093001"]
CONTRACT = ["CME", "ES", "202503", "5200", "C", "100", "1"]  # as sent: strike before cp


class Home:
    module, records, cls, callback = hf, hr, "DTickDataTrade", "on_tick_data_trade"

    @staticmethod
    def frame(fields):
        return quotepeer.realtime(quotepeer.package("21", fields))

    @staticmethod
    def usual(cls, fields):
        return cls(list(fields))


class Equity:
    module, records, cls, callback = ef, er, "TickData", "on_tick_data"

    @staticmethod
    def frame(fields):
        return stockpeer.real(stockpeer.package("6", *fields))

    @staticmethod
    def usual(cls, fields):
        return cls(list(fields))


class Overseas:
    module, records, cls, callback = of, orr, "FTickDataTrade", "on_tick_data_trade"
    contract = CONTRACT

    @classmethod
    def frame(cls, fields):
        return overseaspeer.real(overseaspeer.package(overseaspeer.SEP.join(cls.contract),
                                                      overseaspeer.SEP.join(fields)))

    @classmethod
    def usual(cls, record_cls, fields):
        return record_cls(orr.FContract(*cls.contract), list(fields))


SAMPLES = {Home: HOME_TRADE, Equity: stockpeer.TICK, Overseas: OVERSEAS_TRADE}


def feed_of(kind):
    f = getattr(kind.module, {Home: "HomeFeed", Equity: "EquityFeed", Overseas: "OverseasFeed"}[kind])()
    f.errors, f.got = [], []
    f.on_error = f.errors.append
    f._usersettings = UserSettings(login_reply())
    setattr(f, kind.callback, f.got.append)
    return f


def outcome(make):
    try:
        return make(), None
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return None, e


def assert_same(kind, fields):
    """The feed delivers the record the class builds, or reports its error."""
    f = feed_of(kind)
    f._tcpclient_on_message(kind.frame(fields))
    want, error = outcome(lambda: kind.usual(getattr(kind.module, kind.cls), fields))
    if error is not None:
        assert f.got == [] and len(f.errors) == 1, f.errors
        assert f.errors[0] == "tcpclient_on_message -Exception " + str(error)
        return None
    assert f.errors == [] and len(f.got) == 1
    got = f.got[0]
    assert type(got) is type(want)
    assert repr(vars(got)) == repr(vars(want))  # order and values, nan included
    assert [type(v) for v in vars(got).values()] == [type(v) for v in vars(want).values()]
    return got


TEXTS = ["", " ", "7", "+7", "-7", "-0", "0012", "12.0", "12.50", "-3.25", " 12 ", "12\t", "1e3", "1.", ".5",
         "123456789012345678", "1234567890123456789", "98765432109876543210", "1.00000000000000011102230246251565",
         "abc", "1,000", "0x10", "inf", "nan", "--1", "+-1", "１２", "台"]
# (feed, column of a float, column of an int, column of a text)
COLUMNS = [(Home, 2, 3, 7), (Equity, 5, 4, 1), (Overseas, 2, 1, 4)]


@pytest.mark.parametrize("text", TEXTS, ids=repr)
@pytest.mark.parametrize("kind, columns", [(c[0], c[1:]) for c in COLUMNS], ids=lambda k: getattr(k, "__name__", ""))
def test_any_field_text_gives_the_record_or_the_error_of_the_class(kind, columns, text):
    for column in columns:
        fields = list(SAMPLES[kind])
        fields[column] = text
        assert_same(kind, fields)


@pytest.mark.parametrize("kind", [Home, Equity, Overseas])
def test_short_and_long_field_lists(kind):
    sample = SAMPLES[kind]
    for n in (1, 2, len(sample) - 1):
        assert_same(kind, sample[:n])
    assert_same(kind, sample + ["9", "extra"])


@pytest.mark.parametrize("count, pairs", [
    ("0", []), ("2", ["1", "2", "3", "4"]), ("3", ["1", "2", "3", "4"]), ("2", ["1", "2", "3"]),
    ("-1", ["1", "2"]), ("", ["1", "2"]), ("2.0", ["1", "2", "3", "4"]), ("99999999999999999999", ["1", "2"]),
    ("1", ["x", "2"]), ("1", ["1", "y"]), ("1", ["", ""]),
])
def test_home_trade_detail(count, pairs):
    got = assert_same(Home, HOME_TRADE[:9] + [count] + pairs)
    if got is not None and count == "2" and len(pairs) == 4:
        assert got.matchpricedata == [1.0, 3.0] and got.matchqtydata == [2, 4]


@pytest.mark.parametrize("kind", [Home, Overseas])  # EquityFeed's records read numbers with int() and float()
def test_replaced_readers_are_used(kind, monkeypatch):
    fields = SAMPLES[kind]
    calls = []

    class Spy(Common):
        @staticmethod
        def parse_float(v):
            calls.append(v)
            return ("read", v)

    # A reader replaced in the record module's namespace.
    monkeypatch.setattr(kind.records, "Common", Spy)
    got = assert_same(kind, fields)
    assert calls and ("read", calls[0]) in vars(got).values()
    monkeypatch.undo()

    # A reader replaced on the class itself.
    for name in ("parse_float", "parse_number"):
        original = getattr(Common, name)
        monkeypatch.setattr(Common, name, staticmethod(lambda v, o=original: calls.append(v) or o(v)))
    calls.clear()
    assert_same(kind, fields)
    assert calls


@pytest.mark.parametrize("kind", [Home, Equity, Overseas])
def test_replaced_classes_are_used(kind, monkeypatch):
    fields = SAMPLES[kind]
    # The record class's attribute store replaced.
    cls = getattr(kind.module, kind.cls)
    stored = []

    def setattr_spy(self, name, value):
        stored.append(name)
        object.__setattr__(self, name, value)
    monkeypatch.setattr(cls, "__setattr__", setattr_spy)
    got = assert_same(kind, fields)
    assert stored == list(vars(got)) * 2  # the feed's record, then the class's
    monkeypatch.undo()

    # Another class in the feed's namespace.
    sub = type("Sub", (cls,), {})
    monkeypatch.setattr(kind.module, kind.cls, sub)
    assert type(assert_same(kind, fields)) is sub


def test_text_fields_outside_ascii():
    fields = list(HOME_TRADE)
    fields[0], fields[7] = "台指期", "é"
    got = assert_same(Home, fields)
    assert got.commodityid == "台指期"


@pytest.mark.parametrize("column, text", [(0, "歐交所"), (4, ""), (5, ""), (5, "0.25"), (5, "1e2"), (5, "abc"),
                                          (6, " 1"), (6, "１")])
def test_overseas_contract_fields(column, text, monkeypatch):
    """A record takes its contract's fields as FContract holds them."""
    contract = list(CONTRACT)
    contract[column] = text
    monkeypatch.setattr(Overseas, "contract", contract)
    assert_same(Overseas, OVERSEAS_TRADE)

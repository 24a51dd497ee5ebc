"""Product, contract and exchange records built from catalog reply items."""
import collections
import importlib
import inspect

import pytest

from kestrel.product.exchange import EXCHANGE, EXCHANGES
from kestrel.product.homeinstrument import HomeInstrument, HomeInstruments
from kestrel.product.homeseries import HomeSeries
from kestrel.product.overseasinstrument import OverseasInstrument, OverseasInstruments
from kestrel.product.overseasseries import OverseasSeries

# class, docstring, annotations in declared order, a complete item
RECORDS = [
    (HomeInstrument, "內期商品",
     {"kind_id": "str", "name": "str", "stock_id": "str", "subtype": "str", "contract_size": "float",
      "strike_price_decimal_locator": "int"},
     {"kind_id": "TXF", "name": "臺股期貨", "stock_id": "", "subtype": "F", "contract_size": "200",
      "strike_price_decimal_locator": None}),
    (OverseasInstrument, "外期商品",
     {"exchange": "str", "symbol": "str", "type": "str", "name": "str", "shortname": "str",
      "country": "str", "currency": "str"},
     {"exchange": "CME", "symbol": "ES", "type": "F", "name": "E-mini S&P", "shortname": "ES",
      "country": "US", "currency": "USD"}),
    (HomeSeries, "內期商品合約檔",
     {"prod_id": "str", "month": "str", "cp": "str", "stikeprice": "float", "maxprice": "float",
      "minprice": "float", "premium": "float"},
     {"prod_id": "TXO", "month": "202406", "cp": "C", "stikeprice": 18000, "maxprice": "1990",
      "minprice": 0.1, "premium": None}),
    (OverseasSeries, "外期商品合約檔",
     {"exchange": "str", "symbol": "str", "type": "str", "monthyear": "str", "strikeprice": "str",
      "cp": "str", "lasttradedate": "str"},
     {"exchange": "CME", "symbol": "ES", "type": "O", "monthyear": "202406", "strikeprice": "5200",
      "cp": "P", "lasttradedate": "20240621"}),
    (EXCHANGE, "交易所", {"exchange": "str"}, {"exchange": "CME"}),
]
IDS = [r[0].__name__ for r in RECORDS]


@pytest.mark.parametrize("cls, doc, annotations, item", RECORDS, ids=IDS)
def test_fields_copied_in_declared_order_unconverted(cls, doc, annotations, item):
    data = dict(item, extra=[1], another="x")
    r = cls(data)
    assert list(vars(r)) == list(annotations)
    assert all(getattr(r, k) is data[k] for k in annotations)
    assert vars(cls(data=data)) == vars(r)
    assert cls.__annotations__ == annotations and list(cls.__annotations__) == list(annotations)
    assert cls.__doc__ == doc
    assert str(inspect.signature(cls)) == "(data)"
    # plain classes: equal only to themselves
    assert cls(data) != r and r == r


@pytest.mark.parametrize("cls, doc, annotations, item", RECORDS, ids=IDS)
def test_constructor_errors(cls, doc, annotations, item):
    keys = list(annotations)
    cases = [
        (lambda: cls(), TypeError, "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: cls(item, item), TypeError, "__init__() takes exactly 2 positional arguments (3 given)"),
        (lambda: cls(item=item), TypeError, "unexpected keyword argument 'item'"),
        (lambda: cls(collections.OrderedDict(item)), TypeError,
         "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda: cls(None), TypeError, "got NoneType"),
        (lambda: cls(list(item.items())), TypeError, "got list"),
        (lambda: cls({}), KeyError, repr(keys[0])),
        # the last key missing: raised although every earlier key is there
        (lambda: cls({k: item[k] for k in keys[:-1]}), KeyError, repr(keys[-1])),
    ]
    if len(keys) > 3:
        # two keys missing: the earlier one in declared order is named
        cases.append((lambda: cls({k: item[k] for k in keys if k not in (keys[1], keys[3])}), KeyError,
                      repr(keys[1])))
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value)


class _Exchange(EXCHANGE):
    pass


class _NamedExchange(EXCHANGE):
    def __init__(self, name, /, *, note=""):
        super().__init__({"exchange": name})


@pytest.mark.parametrize("cls, text", [(_Exchange, "(data)"), (_NamedExchange, "(name, /, *, note='')")],
                         ids=["inherited-init", "own-init"])
def test_subclass_signature_is_the_init_it_runs(cls, text):
    assert str(inspect.signature(cls)) == text
    assert cls("CME" if cls is _NamedExchange else {"exchange": "CME"}).exchange == "CME"


def test_strike_price_spelling_differs_between_series():
    item = dict(RECORDS[3][3], prod_id="TXO", month="202406", maxprice="1", minprice="0", premium="0")
    with pytest.raises(KeyError) as info:
        HomeSeries(item)
    assert info.value.args == ("stikeprice",)
    assert OverseasSeries(item).strikeprice == "5200"


@pytest.mark.parametrize(
    "module, container, names",
    [
        ("kestrel.product.homeinstrument", "HomeInstruments", ["HomeInstruments", "HomeInstrument"]),
        ("kestrel.product.overseasinstrument", "OverseasInstruments", ["OverseasInstruments", "OverseasInstrument"]),
        ("kestrel.product.homeseries", None, ["HomeSeries"]),
        ("kestrel.product.overseasseries", None, ["OverseasSeries"]),
        ("kestrel.product.exchange", "EXCHANGES", ["EXCHANGES", "EXCHANGE"]),
    ],
)
def test_modules_define_only_their_classes_and_empty_catalogs(module, container, names):
    mod = importlib.import_module(module)
    assert [n for n in vars(mod) if not n.startswith("_")] == names
    if container:
        cls = getattr(mod, container)
        assert getattr(cls, container) == {} and type(getattr(cls, container)) is dict


def test_catalog_maps_are_class_level_and_rebindable():
    for cls, attr in [(HomeInstruments, "HomeInstruments"), (OverseasInstruments, "OverseasInstruments"),
                      (EXCHANGES, "EXCHANGES")]:
        old = getattr(cls, attr)
        try:
            setattr(cls, attr, {"k": 1})
            assert getattr(importlib.import_module(cls.__module__), cls.__name__).__dict__[attr] == {"k": 1}
        finally:
            setattr(cls, attr, old)

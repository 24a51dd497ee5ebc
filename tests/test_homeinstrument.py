import collections
import inspect

import pytest

from kestrel.product.homeinstrument import HomeInstrument, HomeInstruments

ITEM = {
    "kind_id": "TXF",
    "name": "臺股期貨",
    "stock_id": "",
    "subtype": "F",
    "contract_size": "200",
    "strike_price_decimal_locator": None,
}


def test_fields_in_declared_order_unconverted():
    item = dict(ITEM, extra=1)
    r = HomeInstrument(item)
    assert list(vars(r)) == list(ITEM)
    assert all(getattr(r, k) is item[k] for k in ITEM)
    assert vars(HomeInstrument(data=item)) == vars(r)
    assert list(HomeInstrument.__annotations__) == list(ITEM)
    assert HomeInstrument.__doc__ == "內期商品"
    assert HomeInstruments.HomeInstruments == {}
    assert str(inspect.signature(HomeInstrument)) == "(data)"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: HomeInstrument(), TypeError, "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: HomeInstrument({}, {}), TypeError, "(3 given)"),
        (lambda: HomeInstrument(collections.OrderedDict(ITEM)), TypeError, "expected dict, got collections.OrderedDict"),
        (lambda: HomeInstrument(None), TypeError, "got NoneType"),
        (lambda: HomeInstrument({}), KeyError, "'kind_id'"),
        (lambda: HomeInstrument({k: v for k, v in ITEM.items() if k not in ("name", "subtype")}), KeyError, "'name'"),
    ],
)
def test_constructor_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)

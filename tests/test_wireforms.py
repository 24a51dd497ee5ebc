import dataclasses
import datetime as dt
import json
import struct
import subprocess
import sys

import pytest

from kestrel.core import wireforms
from kestrel.core.wireforms import Common, EquityFeedSpec, QuoteSpec, Raw, Server, ServiceSpec

T = b"T" * 9  # where a frame carries the nine time digits HHMMSSmmm
B = b" "


def clock():
    return dt.datetime.now().strftime("%H%M%S%f")[:9].encode()


def timed(call):
    """Runs a builder; returns its result and the clock read just before and after."""
    before = clock()
    result = call()
    return result, before, clock()


def untime(frame, expected, before, after):
    """Checks the time digits of `frame` (bytes 1-9, repeated wherever `expected`
    holds T) against the clock, and returns the frame with them replaced by T."""
    digits = frame[1:10]
    assert digits.isdigit()
    if before <= after:  # no midnight in between
        assert before <= digits <= after
    masked = bytearray(frame)
    at = expected.find(T)
    assert at == 1
    while at != -1:
        assert frame[at : at + 9] == digits
        masked[at : at + 9] = T
        at = expected.find(T, at + 9)
    return bytes(masked)


def trading(head, seq, function, encode, body):
    return (head + T + seq + function + b"API" + b"0000000" + encode + B * 14
            + len(body).to_bytes(2, "big") + body + b"\n")


def quote(head, userid20, body=b""):
    assert len(userid20) == 20
    return head + T + B * 18 + userid20 + len(body).to_bytes(2, "big") + body + b"\n"


def stock(head, userid18, body=b""):
    assert len(userid18) == 18
    return head + T + B * 18 + userid18 + B + B + len(body).to_bytes(2, "big") + body + b"\xaa"


# ---------------------------------------------------------------------------
# Trading channel

LONG = bytes(range(256)) + b"x" * 44  # 300 bytes, every byte value

TRADING = [
    # (call, plain frame, what the builder returns: the plain frame, the sent
    # frame, or the pair of both)
    pytest.param(lambda: ServiceSpec.alive(), trading(b"\x13", T + B, B * 3, b"0", b""), "plain", id="alive"),
    pytest.param(lambda: ServiceSpec.connecting(b""),
                 trading(b"\x01", b"0" + B * 9, B * 3, b"1", b""), "sent", id="connecting-empty"),
    pytest.param(lambda: ServiceSpec.connecting(userid="A123456789".encode()),
                 trading(b"\x01", b"0" + B * 9, B * 3, b"1", b"A123456789"), "sent", id="connecting"),
    pytest.param(lambda: ServiceSpec.msg("200", b"12", b"order"),
                 trading(b"0", b"12" + B * 8, b"200", b"1", b"order"), "pair", id="msg"),
    pytest.param(lambda: ServiceSpec.msg(function="SU", seq=b"123456789012", body=b""),
                 trading(b"0", b"1234567890", b"SU ", b"1", b""), "pair", id="msg-short-function-long-seq"),
    pytest.param(lambda: ServiceSpec.msg("ABCD", b"12345", LONG),
                 trading(b"0", b"12345" + B * 5, b"ABC", b"1", LONG), "pair", id="msg-cut-function-300-bytes"),
    pytest.param(lambda: ServiceSpec.msg("a單", b"1", "單價".encode()),
                 trading(b"0", b"1" + B * 9, "a單".encode()[:3], b"1", "單價".encode()), "pair", id="msg-cut-inside-char"),
]


@pytest.mark.parametrize("call, plain, returns", TRADING)
def test_trading_frames(call, plain, returns):
    result, before, after = timed(call)
    if returns == "pair":
        sent, got = result
        assert type(result) is tuple and sent == Common.bit_array_to_shift_left(50, got)
    elif returns == "sent":
        sent = result
        got = Common.bit_array_to_shift_right(50, sent)
    else:  # the keep-alive goes plain
        sent = got = result
    assert untime(got, plain, before, after) == plain
    assert type(sent) is bytes and type(got) is bytes
    assert sent[:50] == got[:50]
    assert Raw.get_body_len(sent) == len(got) - 51


def test_trading_transform_looked_up_at_each_call(monkeypatch):
    calls = []

    class Recorder:
        @staticmethod
        def bit_array_to_shift_left(header_length, frame):
            calls.append((header_length, frame))
            return b"sent"

    monkeypatch.setattr(wireforms, "Common", Recorder)
    assert ServiceSpec.connecting(b"id") == b"sent"
    assert ServiceSpec.msg("SU1", b"7", b"xy")[0] == b"sent"
    assert ServiceSpec.alive()[0] == 0x13  # plain, no transform
    assert [(n, f[0], f[50:]) for n, f in calls] == [(50, 1, b"id\n"), (50, 0x30, b"xy\n")]

    class Failing:
        @staticmethod
        def bit_array_to_shift_left(header_length, frame):
            raise LookupError("transform failed")

    monkeypatch.setattr(wireforms, "Common", Failing)
    with pytest.raises(LookupError, match="transform failed"):
        ServiceSpec.msg("SU1", b"7", b"xy")


def test_trading_systemcode_read_from_class(monkeypatch):
    monkeypatch.setattr(ServiceSpec, "SYSTEMCODE", "AB")
    assert ServiceSpec.alive()[23:26] == b"AB "


# ---------------------------------------------------------------------------
# Futures quote channel

API20 = b"API" + B * 17
U7 = "一二三四五六七"

QUOTE = [
    pytest.param(lambda: QuoteSpec.connecting("A123456789"), quote(b"\x01", b"A123456789" + B * 10), id="connecting"),
    pytest.param(lambda: QuoteSpec.alive(userid="API"), quote(b"\x13", API20), id="alive"),
    pytest.param(lambda: QuoteSpec.alive(U7), quote(b"\x13", U7.encode()[:20]), id="userid-cut-inside-char"),
    pytest.param(lambda: QuoteSpec.connecting("U" * 25), quote(b"\x01", b"U" * 20), id="userid-cut"),
    pytest.param(lambda: QuoteSpec.data("API", QuoteSpec.HEAD_QUERY, "20", "F", "TXFL24"),
                 quote(b"$", API20, b"20FTXFL24" + B * 14), id="data"),
    pytest.param(lambda: QuoteSpec.data(userid="API", format=QuoteSpec.REG_ITEM, type="20", productkind="",
                                        productid="P" * 25),
                 quote(b" ", API20, b"20 " + b"P" * 25), id="data-empty-kind-long-id"),
    pytest.param(lambda: QuoteSpec.data("API", QuoteSpec.UNREG_ITEM, "2", "O", "x" * 297),
                 quote(b"!", API20, b"2 O" + b"x" * 297), id="data-300-bytes"),
    pytest.param(lambda: QuoteSpec.xdata("API", QuoteSpec.HEAD_QUERY, "X020", "F", "TXFL24"),
                 quote(b"$", API20, b"X020\x01F\x01TXFL24"), id="xdata"),
    pytest.param(lambda: QuoteSpec.xdata("API", QuoteSpec.REG_ITEM, "X060", "", "臺指"),
                 quote(b" ", API20, b"X060\x01\x01" + "臺指".encode()), id="xdata-empty-kind"),
    pytest.param(lambda: QuoteSpec.overseasrecs("API", QuoteSpec.FREG_ITEM, "PT", "CBOT", "YM", "202403", "", ""),
                 quote(b"P", API20, b"PT\x01CBOT\x01YM\x01202403\x01\x01"), id="overseasrecs"),
    pytest.param(lambda: QuoteSpec.overseasrecs(userid="API", format=QuoteSpec.FHEAD_QUERY, function="PT",
                                                exchage="CME", symbol="ES", Ym="202406", cp="C", strike="5000"),
                 quote(b"S", API20, b"PT\x01CME\x01ES\x01202406\x01C\x015000"), id="overseasrecs-keywords"),
    pytest.param(lambda: QuoteSpec.msg("API", "ABC", b"0123456789"),
                 b"\x11" + T + T + B + b"ABCAPI0000000" + b"0" + B * 14 + b"\x00\x0a0123456789\n", id="msg"),
    pytest.param(lambda: QuoteSpec.msg(systemcode="APIX", function="S", body=b""),
                 b"\x11" + T + T + B + b"S  API0000000" + b"0" + B * 14 + b"\x00\x00\n", id="msg-fit"),
]


# ---------------------------------------------------------------------------
# Stock quote channel

API18 = b"API" + B * 15
Codes = EquityFeedSpec.TransCode

STOCK = [
    pytest.param(lambda: EquityFeedSpec.connecting("A123456789"), stock(b"\xa1", b"A123456789" + B * 8),
                 id="connecting"),
    pytest.param(lambda: EquityFeedSpec.alive(userid="API"), stock(b"\xa3", API18), id="alive"),
    pytest.param(lambda: EquityFeedSpec.connecting("U" * 20), stock(b"\xa1", b"U" * 18), id="userid-cut"),
    pytest.param(lambda: EquityFeedSpec.data("API", EquityFeedSpec.REG_ITEM, Codes.OTC_Data06, "6488"),
                 stock(b"\xa4", API18, b"\x1b  6488" + B * 16), id="data"),
    pytest.param(lambda: EquityFeedSpec.data(userid="API", format=EquityFeedSpec.HEAD_QUERY,
                                             transcode=Codes.Data01, product_id="C" * 25),
                 stock(b"\xa6", API18, b"\x01  " + b"C" * 25), id="data-long-code"),
    pytest.param(lambda: EquityFeedSpec.data("API", EquityFeedSpec.UNREG_ITEM, Codes.Data10, "台積"),
                 stock(b"\xa5", API18, b"\n  " + "台積".encode() + B * 18), id="data-line-feed-code-wide-chars"),
]


@pytest.mark.parametrize("call, expected", QUOTE + STOCK)
def test_quote_and_stock_frames(call, expected):
    frame, before, after = timed(call)
    assert type(frame) is bytes
    assert untime(frame, expected, before, after) == expected
    assert Raw.get_body_len(frame) == len(frame) - 51


# ---------------------------------------------------------------------------
# What every builder shares: the time field, the length field, failures

BUILDERS = [
    lambda: ServiceSpec.alive(),
    lambda: Common.bit_array_to_shift_right(50, ServiceSpec.connecting(b"id")),
    lambda: ServiceSpec.msg("200", b"1", b"x")[1],
    lambda: QuoteSpec.connecting("id"),
    lambda: QuoteSpec.alive("id"),
    lambda: QuoteSpec.data("id", QuoteSpec.REG_ITEM, "20", "F", "TXF"),
    lambda: QuoteSpec.xdata("id", QuoteSpec.REG_ITEM, "X020", "F", "TXF"),
    lambda: QuoteSpec.overseasrecs("id", QuoteSpec.FREG_ITEM, "PT", "CME", "ES", "202406", "", ""),
    lambda: QuoteSpec.msg("API", "ABC", b"x"),
    lambda: EquityFeedSpec.connecting("id"),
    lambda: EquityFeedSpec.alive("id"),
    lambda: EquityFeedSpec.data("id", EquityFeedSpec.REG_ITEM, Codes.Data01, "2330"),
]


@pytest.mark.parametrize(
    "now, digits",
    [
        (dt.datetime(2024, 1, 2, 9, 5, 7, 123456), b"090507123"),
        (dt.datetime(2024, 1, 2, 0, 0, 0, 999), b"000000000"),
        (dt.datetime(2024, 1, 2, 23, 59, 59, 999999), b"235959999"),  # cut, not rounded
    ],
)
def test_time_field_from_local_clock(monkeypatch, now, digits):
    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            assert tz is None
            return now

    monkeypatch.setattr(wireforms, "datetime", Clock)
    for build in BUILDERS:
        assert build()[1:10] == digits
    alive = ServiceSpec.alive()
    assert alive[10:20] == digits + b" "


def test_keep_alive_at_a_fixed_moment(monkeypatch):
    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2024, 5, 6, 10, 11, 12, 345678)

    monkeypatch.setattr(wireforms, "datetime", Clock)
    assert ServiceSpec.alive() == (b"\x13101112345101112345    API0000000" + b"0" + B * 14 + b"\x00\x00\n")


def test_body_length_limits():
    fits = b"b" * 65535
    assert ServiceSpec.msg("200", b"1", fits)[1][48:50] == b"\xff\xff"
    assert QuoteSpec.data("u", QuoteSpec.REG_ITEM, "20", "F", "x" * 65532)[48:50] == b"\xff\xff"
    too_long = [
        lambda: ServiceSpec.connecting(b"u" * 65536),
        lambda: ServiceSpec.msg("200", b"1", fits + b"b"),
        lambda: QuoteSpec.data("u", QuoteSpec.REG_ITEM, "20", "F", "x" * 65533),
        lambda: QuoteSpec.xdata("u", QuoteSpec.REG_ITEM, "X020", "F", "x" * 65530),
        lambda: QuoteSpec.overseasrecs("u", QuoteSpec.FREG_ITEM, "PT", "", "", "", "", "x" * 65532),
        lambda: QuoteSpec.msg("API", "ABC", fits + b"b"),
        lambda: EquityFeedSpec.data("u", EquityFeedSpec.REG_ITEM, Codes.Data01, "x" * 65533),
    ]
    for build in too_long:
        with pytest.raises(struct.error):
            build()


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # values of the wrong kind
        (lambda: ServiceSpec.connecting("A123"), TypeError, "bytes-like"),
        (lambda: ServiceSpec.msg(b"200", b"1", b"x"), TypeError, "bytes"),
        (lambda: ServiceSpec.msg("200", "1", b"x"), TypeError, "str"),
        (lambda: ServiceSpec.msg("200", b"1", None), TypeError, "NoneType"),
        (lambda: QuoteSpec.connecting(b"A123"), AttributeError, "'bytes' object has no attribute"),
        (lambda: QuoteSpec.alive(None), AttributeError, "'NoneType' object has no attribute"),
        (lambda: QuoteSpec.data("u", QuoteSpec.REG_ITEM, 20, "F", "TXF"), AttributeError, "'int'"),
        (lambda: QuoteSpec.xdata("u", QuoteSpec.REG_ITEM, "X020", "F", b"TXF"), AttributeError, "'bytes'"),
        (lambda: QuoteSpec.overseasrecs("u", QuoteSpec.FREG_ITEM, "PT", "CME", "ES", "202406", "", None),
         AttributeError, "'NoneType'"),
        (lambda: QuoteSpec.msg("API", "ABC", "body"), TypeError, "str"),
        (lambda: EquityFeedSpec.connecting(None), TypeError, "NoneType"),
        (lambda: EquityFeedSpec.data("u", EquityFeedSpec.REG_ITEM, "\x01", "2330"), TypeError, "str"),
        (lambda: EquityFeedSpec.data("u", EquityFeedSpec.REG_ITEM, Codes.Data01, 2330), TypeError, "int"),
        # heads that are not one byte
        (lambda: QuoteSpec.data("u", b"", "20", "F", "TXF"), struct.error, "length 1"),
        (lambda: QuoteSpec.xdata("u", b"$$", "X020", "F", "TXF"), struct.error, "length 1"),
        (lambda: QuoteSpec.overseasrecs("u", "P", "PT", "CME", "ES", "202406", "", ""), struct.error, "length 1"),
        (lambda: EquityFeedSpec.data("u", 0xA4, Codes.Data01, "2330"), struct.error, "length 1"),
        # the body's length is written before the head is laid out
        (lambda: QuoteSpec.data("u", b"", "20", "F", "x" * 65533), struct.error, "65535"),
        (lambda: QuoteSpec.overseasrecs("u", b"", "PT", "", "", "", "", "x" * 65532), struct.error, "65535"),
        (lambda: EquityFeedSpec.data("u", None, Codes.Data01, "x" * 65533), struct.error, "65535"),
        # argument counts and names
        (lambda: ServiceSpec.alive(1), TypeError, "alive() takes 0 positional arguments but 1 was given"),
        (lambda: ServiceSpec.connecting(), TypeError, "missing 1 required positional argument: 'userid'"),
        (lambda: ServiceSpec.msg("200", b"1"), TypeError, "missing 1 required positional argument: 'body'"),
        (lambda: ServiceSpec.msg("200", b"1", b"", b""), TypeError, "takes 3 positional arguments but 4 were given"),
        (lambda: ServiceSpec.msg("200", b"1", b"", seq=b"1"), TypeError, "multiple values for argument 'seq'"),
        (lambda: QuoteSpec.overseasrecs("u", b"P", "PT", "CME", "ES", "202406", ""), TypeError,
         "missing 1 required positional argument: 'strike'"),
        (lambda: QuoteSpec.data("u", b"$", "20"), TypeError, "arguments: 'productkind' and 'productid'"),
        (lambda: QuoteSpec.connecting("u", userid="u"), TypeError, "multiple values for argument 'userid'"),
        (lambda: EquityFeedSpec.data("u", b"\xa4", b"\x01", productid="2330"), TypeError,
         "unexpected keyword argument 'productid'"),
        (lambda: Raw.get_body_len(), TypeError, "missing 1 required positional argument: 'buffer'"),
    ],
)
def test_builder_failures(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


# ---------------------------------------------------------------------------
# Raw


@pytest.mark.parametrize(
    "buffer, n",
    [
        (b"\xee" * 48 + b"\x01\x02", 258),
        (b"\xff" * 48 + b"\x00\x00", 0),
        (b"\x00" * 48 + b"\xff\xff" + b"\x00\x01 rest does not matter", 65535),
        (bytearray(48) + b"\x01\x2c", 300),
        (memoryview(bytes(48) + b"\x00\x17" + b"x" * 23 + b"\n"), 23),
    ],
)
def test_get_body_len(buffer, n):
    assert Raw.get_body_len(buffer) == n
    assert Raw.get_body_len(buffer=buffer) == n


@pytest.mark.parametrize("buffer, exc", [(bytes(49), IndexError), (b"", IndexError), ("0" * 60, TypeError),
                                         (None, TypeError)])
def test_get_body_len_refuses(buffer, exc):
    with pytest.raises(exc):
        Raw.get_body_len(buffer)


def test_raw_constants():
    assert (Raw.HEADER_LENGTH, Raw.END_LENGTH) == (50, 1)
    heads = [Raw.HEAD_CONNECTING, Raw.HEAD_CONNECTED, Raw.HEAD_ALIVE, Raw.HEAD_MSG, Raw.HEAD_VIPMSG, Raw.END]
    assert heads == [b"\x01", b"\x02", b"\x13", b"\x11", b"0", b"\n"]
    assert all(type(h) is bytes for h in heads)
    assert Raw.END != 0x0A
    assert "依照大小規取得body長度" in Raw.get_body_len.__doc__


# ---------------------------------------------------------------------------
# The channel classes as namespaces


def test_module_namespace():
    public = [k for k in vars(wireforms) if not k.startswith("_")]
    assert public == ["dataclass", "datetime", "Common", "struct", "sys",
                      "Raw", "ServiceSpec", "QuoteSpec", "EquityFeedSpec", "Server"]
    assert wireforms.dataclass is dataclasses.dataclass and wireforms.datetime is dt.datetime
    assert wireforms.struct is struct and not hasattr(wireforms, "__all__")


IMPORTS = """
import json, sys
seen = []
class Recorder:
    def find_spec(self, name, path=None, target=None):
        seen.append(name)
sys.meta_path.insert(0, Recorder())
import kestrel.core
seen.clear()
import kestrel.core.wireforms
print(json.dumps(seen))
"""


def test_imports_at_load_in_order():
    # a fresh interpreter, where none of them is loaded yet
    out = subprocess.run([sys.executable, "-c", IMPORTS], capture_output=True, text=True, timeout=60, check=True)
    seen = json.loads(out.stdout)
    expected = ["dataclasses", "datetime", "kestrel.core.common"]
    assert sorted((name for name in expected if name in seen), key=seen.index) == expected


def test_channel_constants():
    assert [(k, v) for k, v in vars(ServiceSpec).items() if k.isupper()] == [
        ("HOMEDESK_ORDER", "200"), ("HOMEDESK_RERLY", "300"), ("HOMEDESK_MATCH", "301"),
        ("OVERSEASDESK_ORDER", "210"), ("OVERSEASDESK_RERLY", "310"), ("OVERSEASDESK_MATCH", "311"),
        ("HEADER_FORMAT", "c9s10s3s3s7sc14sh"), ("SYSTEMCODE", "API")]
    assert [(k, v) for k, v in vars(QuoteSpec).items() if k.isupper()] == [
        ("HEADER_FORMAT", "c9s9s9s20s2s"), ("DATA_FORMAT", "2s1s20s"),
        ("REG_ITEM", b" "), ("UNREG_ITEM", b"!"), ("HEAD_REAL", b"#"), ("HEAD_QUERY", b"$"),
        ("FREG_ITEM", b"P"), ("FUNREG_ITEM", b"Q"), ("FHEAD_REAL", b"R"), ("FHEAD_QUERY", b"S"),
        ("SPLIT_CODE", "\x01")]
    assert [(k, v) for k, v in vars(EquityFeedSpec).items() if k.isupper()] == [
        ("HEADER_FORMAT", "c9s9s9s18s1s1s2s"), ("DATA_FORMAT", "2s1s20s"),
        ("HEAD_CONNECTING", b"\xa1"), ("HEAD_CONNECTED", b"\xa2"), ("HEAD_ALIVE", b"\xa3"),
        ("REG_ITEM", b"\xa4"), ("UNREG_ITEM", b"\xa5"), ("HEAD_QUERY", b"\xa6"), ("HEAD_REPLY", b"\xa7"),
        ("HEAD_REAL", b"\xa8"), ("SPLIT_CODE", "\x01"), ("END", b"\xaa")]
    for split in (QuoteSpec.SPLIT_CODE, EquityFeedSpec.SPLIT_CODE):
        assert split != b"\x01" and split.encode() == b"\x01"
    codes = {k: v for k, v in vars(Codes).items() if not k.startswith("_")}
    assert {k: str(v[0]) for k, v in codes.items()} == {
        "Data01": "1", "Data03": "3", "Data06": "6", "Data10": "10", "Data12": "12",
        "OTC_Data01": "22", "OTC_Data03": "24", "OTC_Data06": "27", "OTC_Data11": "32", "OTC_Data12": "33"}
    assert all(type(v) is bytes and len(v) == 1 for v in codes.values())
    for channel in (QuoteSpec, EquityFeedSpec):
        assert channel.Data.__annotations__ == {"type": "any", "productkind": "any", "productid": "any"}
        assert "__init__" not in vars(channel.Data)


def test_builders_are_plain_functions_of_the_class():
    assert list(k for k, v in vars(QuoteSpec).items() if callable(v) and not isinstance(v, type)) == [
        "connecting", "alive", "msg", "data", "xdata", "overseasrecs"]
    # stored in the class, a builder binds to nothing
    assert vars(ServiceSpec)["connecting"] is ServiceSpec.connecting
    assert ServiceSpec.__doc__ is None and QuoteSpec.__doc__ is None
    assert ServiceSpec.connecting.__doc__.splitlines()[:3] == ["產生connecting電文", "", "Arg:"]
    assert "userid:登入代號" in ServiceSpec.connecting.__doc__
    assert ServiceSpec.alive.__doc__ == "產生alive電文"
    assert ServiceSpec.msg.__doc__.split() == ["產生傳輸電文", "Arg:", "function:功能代碼", "body:bytes"]
    assert QuoteSpec.msg.__doc__.split() == ["產生傳輸電文", "Arg:", "systemcode:應用系統代碼", "function:功能代碼",
                                             "body:bytes"]
    assert QuoteSpec.alive.__doc__.split() == ["產生alive電文", "Arg:", "userid:登入id"]
    assert QuoteSpec.data.__doc__ is None and QuoteSpec.overseasrecs.__doc__ is None


# ---------------------------------------------------------------------------
# Received headers

HEADERS = [
    (ServiceSpec, lambda: ServiceSpec.msg("SU1", b"42", b"body")[0],
     ["head", "messagetime", "seq", "function", "systemcode", "returnCode", "encode", "data", "length"]),
    (QuoteSpec, lambda: QuoteSpec.data("API", QuoteSpec.HEAD_QUERY, "20", "F", "TXF"),
     ["head", "messagetime", "oldseq", "newseq", "userid", "length"]),
    (EquityFeedSpec, lambda: EquityFeedSpec.data("API", EquityFeedSpec.HEAD_QUERY, Codes.Data06, "2330"),
     ["head", "messagetime", "oldseq", "newseq", "userid", "transcode", "ordersrc", "length"]),
]


@pytest.mark.parametrize("channel, build, fields", HEADERS, ids=lambda v: getattr(v, "__name__", ""))
def test_header_records(channel, build, fields):
    frame = build()
    values = struct.unpack(channel.HEADER_FORMAT, frame[: Raw.HEADER_LENGTH])
    header = channel.Header(*values)
    assert dataclasses.is_dataclass(header)
    assert [f.name for f in dataclasses.fields(header)] == fields == list(vars(header))
    assert channel.Header.__annotations__ == dict.fromkeys(fields, "any")
    assert channel.Header.__qualname__ == channel.__name__ + ".Header"
    assert header == channel.Header(*values) and header != channel.Header(*values[:-1], b"\x00\x01")
    assert header == channel.Header(**dict(zip(fields, values)))
    assert repr(header).startswith(channel.__name__ + ".Header(head=")
    assert header.head == frame[:1] and header.messagetime == frame[1:10]
    with pytest.raises(TypeError):
        channel.Header(*values[:-1])
    # read natively, the same values as the interpreter's struct module gives
    assert wireforms._unpack_header(channel.HEADER_FORMAT, frame) == struct.unpack_from(channel.HEADER_FORMAT, frame)
    with pytest.raises(struct.error):
        wireforms._unpack_header(channel.HEADER_FORMAT, frame[:49])


HOSTILE_LAYOUTS = [
    "18446744073709551516x100s",                  # count wraps the offset back before the buffer
    "9223372036854775808x1s9223372036854775807x",  # past Py_ssize_t
    "99999999999999999999999999s",                # a count beyond any integer type
    "9223372036854775807x2h",                     # the alignment and the 16-bit items overflow
    "4000000000c",                                # gigabytes of items for a 60-byte buffer
    "61s",                                        # one byte more than the buffer
]


def test_unpack_header_refuses_layouts_that_overflow_or_outrun_the_buffer():
    # In its own interpreter: before it was refused, such a layout read
    # memory before the buffer or crashed the process.
    code = (
        "import struct, sys\n"
        "from kestrel.core import wireforms\n"
        "for layout in sys.argv[1:]:\n"
        "    for call in (wireforms._unpack_header, struct.unpack_from):\n"
        "        try:\n"
        "            call(layout, b'x' * 60)\n"
        "        except struct.error:\n"
        "            continue\n"
        "        raise SystemExit(call.__name__ + ' took ' + layout)\n"
        "print(wireforms._unpack_header('50x2s8x', b'x' * 60) == struct.unpack_from('50x2s8x', b'x' * 60))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code, *HOSTILE_LAYOUTS], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")


def test_header_length_fields():
    quote = QuoteSpec.Header(*struct.unpack(QuoteSpec.HEADER_FORMAT, QuoteSpec.xdata("u", b"$", "X", "", "")[:50]))
    assert quote.length == b"\x00\x03"
    frame = ServiceSpec.msg("200", b"1", b"x" * 258)[0]
    trading = ServiceSpec.Header(*wireforms._unpack_header(ServiceSpec.HEADER_FORMAT, frame))
    assert trading.length == struct.unpack("h", b"\x01\x02")[0]  # host order, as the layout reads it
    assert (trading.encode, trading.function, trading.seq) == (b"1", b"200", b"1" + B * 9)


# ---------------------------------------------------------------------------
# Server

ENTRY = {"name": "主機一", "ip": "10.0.0.1", "port": "8000"}


def test_server_record():
    entry = dict(ENTRY, extra=[1])
    server = Server(entry)
    assert list(vars(server)) == ["name", "ip", "port"]
    assert all(getattr(server, k) is entry[k] for k in ENTRY)
    assert Server(data={"name": "b", "ip": "h", "port": 9001}).port == 9001
    assert Server(ENTRY) != Server(ENTRY)  # compares by identity
    server.port = 1
    assert server.port == 1
    assert Server.__bases__ == (object,)


@pytest.mark.parametrize(
    "data, exc, text",
    [
        ({"name": "a", "ip": "b"}, KeyError, "'port'"),
        ({}, KeyError, "'name'"),
        (None, TypeError, "expected dict, got NoneType"),
        ([("name", "a")], TypeError, "expected dict, got list"),
        (type("Entry", (dict,), {})(ENTRY), TypeError, "expected dict, got Entry"),
    ],
)
def test_server_refuses(data, exc, text):
    with pytest.raises(exc) as info:
        Server(data)
    assert text in str(info.value)

"""A fake domestic trading server, on the kit's TRADING channel.

It frames on its own (kit.frameserver) and keeps its own copy of the
channel's transform, so a fault in the package's builders or transform
shows up as a test failure.  What it does by itself:

- answers every login frame with an acknowledgement whose sequence field
  begins with the connection's prefix (`prefix_for(n)`: "A0001" for the
  first connection, "A0002" for the second, ...; assign `prefixes` to
  choose others);
- records every report subscription ("SU1") as (connection, company,
  actno, seq) in `subscriptions`;
- checks every order frame ("200") whole: header fields, length, the
  transform, 29 fields each ended by 0x01; faults go to `faults`, good
  orders to `orders` as `Order` values;
- answers each order with what `on_order(order)` returns (frames), if set.

Reports are built with `report300`, `report301` and `answer200`, in Big5,
scrambled or not, and sent with `push`.

    with TradingServer() as server:
        server.on_order = lambda o: [report300(oriseq=o.seq, orderno="X1")]
        ...
        server.wait_orders(3)

Rows of the history routes "/DOrderReply" and "/DMatchReply" come from
`order_reply_row` and `match_reply_row`; `history_routes(api, ...)`
scripts both routes of the fake web API.

The foreign desk speaks the same channel: its order frames ("210", 29
fields) are checked and recorded the same way (`Order.function` tells
them apart), its reports are built with `report310` and `report311`, and
answers with `answer200`; its history rows come from `f_order_reply_row`
and `f_match_reply_row`.
"""
from __future__ import annotations

import struct
import threading
from dataclasses import dataclass

from kit.frameserver import HEADER_LENGTH, TRADING, Frame, FrameServer, build, wait_until

HEAD_CONNECTING = b"\x01"
HEAD_CONNECTED = b"\x02"
HEAD_VIPMSG = b"0"
SEP = b"\x01"

# The order body's fields, in wire order.
SEND200_FIELDS = (
    "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs", "ordertype",
    "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia", "order_src", "infor_src",
    "device", "flowgroup", "tradedate", "ip", "id", "oridata", "signdata", "note", "op", "aeflag", "loginid")

# The foreign order body's fields, in wire order.
SEND210_FIELDS = (
    "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "exchange", "symbol",
    "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2", "maturitymonthyear2", "putorcall2",
    "strikeprice2", "side2", "bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition",
    "opencloseflag", "pricebase", "loginid", "id", "oridata", "signdata")

CONTRACT_FIELDS = ("exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
                   "maturitymonthyear2", "putorcall2", "strikeprice2", "side2")

REPORT310_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno", "productkind", "brokerid",
    "investoracno", "subact", *CONTRACT_FIELDS, "bs", "ordertype", "price", "stopprice", "orderqty",
    "ordercondition", "opencloseflag", "befsqty", "leavesqty", "statuscode", "orderstatus", "pricebase", "ae",
    "odrsrc", "odrmedia", "order_src", "tradedate", "note", "aeflag", "loginid", "oriseq")

REPORT311_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno", "productkind", "brokerid",
    "investoracno", "subact", *CONTRACT_FIELDS, "bs", "matchprice", "matchqty", "opencloseflag", "befsqty",
    "leavesqty", "cumqty", "execid", "pricebase", "tradedate")

# The contract of the foreign reports unless a test says otherwise.
FOREIGN_CONTRACT = dict(exchange="CME", symbol="ES", maturitymonthyear="202612", putorcall="F", strikeprice="",
                        side1="B", symbol2="", maturitymonthyear2="", putorcall2="", strikeprice2="", side2="")

REPORT300_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno", "productkind", "brokerid",
    "investoracno", "subact", "productid", "bs", "ordertype", "price", "orderqty", "ordercondition",
    "opencloseflag", "befsqty", "leavesqty", "statuscode", "orderstatus", "ordernoserialno",
    "orderreplyserialno", "ae", "odrsrc", "odrmedia", "order_src", "flowgroup", "tradedate", "acccountdate",
    "note", "op", "aeflag", "loginid", "sourcecode", "oriseq")

REPORT301_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno", "productkind", "brokerid",
    "investoracno", "subact", "productid", "bs", "matchprice", "matchqty", "opencloseflag", "befsqty",
    "leavesqty", "cumqty", "execid", "ae", "productid1", "bs1", "matchprice1", "matchqty1", "productid2", "bs2",
    "matchprice2", "matchqty2", "cuttype", "flowgroup", "tradedate", "accountdate")


# -- the channel's transform (the kit's own copy) ---------------------------

def shift_left(frame: bytes, header: int = HEADER_LENGTH) -> bytes:
    """Rotates the bits of everything between header and end byte one place left."""
    body = frame[header:-1]
    if not body:
        return frame
    n = int.from_bytes(body, "big")
    bits = len(body) * 8
    n = ((n << 1) | (n >> (bits - 1))) & ((1 << bits) - 1)
    return frame[:header] + n.to_bytes(len(body), "big") + frame[-1:]


def shift_right(frame: bytes, header: int = HEADER_LENGTH) -> bytes:
    """The inverse of shift_left."""
    body = frame[header:-1]
    if not body:
        return frame
    n = int.from_bytes(body, "big")
    bits = len(body) * 8
    n = ((n >> 1) | ((n & 1) << (bits - 1))) & ((1 << bits) - 1)
    return frame[:header] + n.to_bytes(len(body), "big") + frame[-1:]


def service(function: bytes, body: bytes, *, seq: bytes = b"", scrambled: bool = True,
            returncode: bytes = b"0000000", head: bytes = HEAD_VIPMSG) -> bytes:
    """One service message from the server: header, body and end byte,
    passed through the transform (encode "1") or not (encode "0")."""
    frame = build(head, body, TRADING, messagetime=b"093000000", seq=seq, function=function,
                  systemcode=b"API", returnCode=returncode, encode=b"1" if scrambled else b"0")
    return shift_left(frame) if scrambled else frame


def fields_body(values) -> bytes:
    """Report fields in Big5, separated by 0x01."""
    return SEP.join(v if isinstance(v, bytes) else str(v).encode("big5") for v in values)


# -- reports ----------------------------------------------------------------

def report300(*, seq: str = "", scrambled: bool = True, **fields) -> bytes:
    """An order report: a new-order acknowledgement of one lot of TXFA6 for
    account 1234567 at broker F0001 unless `fields` say otherwise."""
    values = dict(tradeseq="1", networkid="N1", orinetworkid="N1", exectype="0", ordertime="09:30:00",
                  orderno="X0001", productkind="F", brokerid="F0001", investoracno="1234567", subact="",
                  productid="TXFA6", bs="B", ordertype="L", price="18000", orderqty="1", ordercondition="R",
                  opencloseflag="0", befsqty="0", leavesqty="1", statuscode="0000", orderstatus="委託成功",
                  ordernoserialno="1", orderreplyserialno="1", ae="", odrsrc="s", odrmedia="", order_src="A",
                  flowgroup="", tradedate="20261214", acccountdate="20261214", note="", op="", aeflag="0",
                  loginid="A123456789", sourcecode="", oriseq="")
    _take(values, fields, "300")
    return service(b"300", fields_body(values[k] for k in REPORT300_FIELDS), seq=seq.encode(), scrambled=scrambled)


def report301(*, seq: str = "", scrambled: bool = True, **fields) -> bytes:
    """A fill report: a full fill of one lot of order X0001 unless `fields`
    say otherwise; `execid` tells fills apart."""
    values = dict(tradeseq="1", networkid="N1", orinetworkid="N1", exectype="2", matchtime="09:30:01",
                  orderno="X0001", productkind="F", brokerid="F0001", investoracno="1234567", subact="",
                  productid="TXFA6", bs="B", matchprice="18000", matchqty="1", opencloseflag="0", befsqty="1",
                  leavesqty="0", cumqty="1", execid="E0001", ae="", productid1="", bs1="", matchprice1="0",
                  matchqty1="0", productid2="", bs2="", matchprice2="0", matchqty2="0", cuttype="",
                  flowgroup="", tradedate="20261214", accountdate="20261214")
    _take(values, fields, "301")
    return service(b"301", fields_body(values[k] for k in REPORT301_FIELDS), seq=seq.encode(), scrambled=scrambled)


def answer200(seq: str, returncode: str = "0000001", message: str = "委託失敗", *, scrambled: bool = True) -> bytes:
    """The server's answer to an order frame: its return code and text."""
    return service(b"200", fields_body([message]), seq=seq.encode(), scrambled=scrambled,
                   returncode=returncode.encode())


def report310(*, seq: str = "", scrambled: bool = True, **fields) -> bytes:
    """A foreign order report: a new-order acknowledgement of one lot of
    CME ES 202612 for account 1234567 at broker F0001 unless `fields` say
    otherwise."""
    values = dict(tradeseq="1", networkid="N1", orinetworkid="N1", exectype="0", ordertime="09:30:00",
                  orderno="X0001", productkind="1", brokerid="F0001", investoracno="1234567", subact="",
                  **FOREIGN_CONTRACT, bs="B", ordertype="L", price="5000.25", stopprice="0", orderqty="1",
                  ordercondition="R", opencloseflag="0", befsqty="0", leavesqty="1", statuscode="0000",
                  orderstatus="委託成功", pricebase="0", ae="", odrsrc="s", odrmedia="", order_src="A",
                  tradedate="20261214", note="", aeflag="0", loginid="A123456789", oriseq="")
    _take(values, fields, "310")
    return service(b"310", fields_body(values[k] for k in REPORT310_FIELDS), seq=seq.encode(), scrambled=scrambled)


def report311(*, seq: str = "", scrambled: bool = True, **fields) -> bytes:
    """A foreign fill report: a full fill of one lot of order X0001 unless
    `fields` say otherwise; `execid` tells fills apart."""
    values = dict(tradeseq="1", networkid="N1", orinetworkid="N1", exectype="2", matchtime="09:30:01",
                  orderno="X0001", productkind="1", brokerid="F0001", investoracno="1234567", subact="",
                  **FOREIGN_CONTRACT, bs="B", matchprice="5000.25", matchqty="1", opencloseflag="0", befsqty="1",
                  leavesqty="0", cumqty="1", execid="E0001", pricebase="0", tradedate="20261214")
    _take(values, fields, "311")
    return service(b"311", fields_body(values[k] for k in REPORT311_FIELDS), seq=seq.encode(), scrambled=scrambled)


def _take(values: dict, fields: dict, function: str) -> None:
    unknown = set(fields) - set(values)
    if unknown:
        raise TypeError(f"no fields {sorted(unknown)} in a {function} report")
    values.update(fields)


# -- what the server received -----------------------------------------------

@dataclass
class Order:
    """An order frame received whole: its sequence number (stripped), the
    29 fields by name (text), the plain frame, the connection and the
    function ("200" domestic, "210" foreign)."""

    seq: str
    fields: dict
    plain: bytes
    connection: int
    function: str = "200"

    def __getattr__(self, name):
        try:
            return self.fields[name]
        except KeyError:
            raise AttributeError(name) from None


class TradingServer(FrameServer):
    """The fake trading server: FrameServer on TRADING, scripted as above."""

    def __init__(self, port: int = 0):
        super().__init__(TRADING, port)
        self.prefixes: dict[int, str] = {}
        self.subscriptions: list[tuple] = []
        self.orders: list[Order] = []
        self.faults: list[str] = []
        self.logins: list[tuple] = []           # (connection, userid)
        self.on_order = None                     # Order -> frames to send back
        self._lock = threading.Lock()
        self.reply(HEAD_CONNECTING, self._login)
        self.reply(HEAD_VIPMSG, self._service)

    def prefix_for(self, connection: int) -> str:
        return self.prefixes.get(connection, f"A{connection:04d}")

    # -- waiting --------------------------------------------------------

    def wait_subscriptions(self, count: int, timeout: float = 5.0) -> bool:
        return wait_until(lambda: len(self.subscriptions) >= count, timeout)

    def wait_orders(self, count: int, timeout: float = 5.0) -> bool:
        return wait_until(lambda: len(self.orders) + len(self.faults) >= count, timeout)

    # -- answering --------------------------------------------------------

    def _login(self, frame: Frame):
        plain = shift_right(frame.raw)
        if frame.header["encode"] != b"1":
            self._fault(f"login frame not scrambled: {frame.raw!r}")
        userid = plain[HEADER_LENGTH:-1].decode("utf-8")
        with self._lock:
            self.logins.append((frame.connection, userid))
        seq = (self.prefix_for(frame.connection) + "00000").encode()
        return build(HEAD_CONNECTED, b"", TRADING, messagetime=b"093000000", seq=seq, systemcode=b"API",
                     returnCode=b"0000000", encode=b"0")

    def _service(self, frame: Frame):
        header = frame.header
        plain = shift_right(frame.raw) if header["encode"] == b"1" else frame.raw
        body = plain[HEADER_LENGTH:-1]
        function = header["function"]
        seq = header["seq"].decode("utf-8", "replace").strip()
        if header["encode"] != b"1":
            self._fault(f"{function!r} frame not scrambled")
        if header["systemcode"] != b"API" or header["returnCode"] != b"0000000":
            self._fault(f"{function!r} frame with header {header!r}")
        if function == b"SU1":
            parts = body.split(SEP)
            if len(parts) != 4 or parts[2:] != [b"", b"*"]:
                self._fault(f"subscription body {body!r}")
                return None
            with self._lock:
                self.subscriptions.append((frame.connection, parts[0].decode(), parts[1].decode(), seq))
            return None
        if function == b"200":
            return self._order(frame, plain, body, seq)
        if function == b"210":
            return self._order(frame, plain, body, seq, SEND210_FIELDS, "210")
        self._fault(f"unknown function {function!r}")
        return None

    def _order(self, frame: Frame, plain: bytes, body: bytes, seq: str, names=SEND200_FIELDS, function="200"):
        parts = body.split(SEP)
        if len(parts) != len(names) + 1 or parts[-1] != b"":
            self._fault(f"order body of {len(parts) - 1} fields: {body!r}")
            return None
        try:
            fields = dict(zip(names, (p.decode("utf-8") for p in parts)))
        except UnicodeDecodeError as e:
            self._fault(f"order body not UTF-8: {e}")
            return None
        order = Order(seq, fields, plain, frame.connection, function)
        with self._lock:
            self.orders.append(order)
        if self.on_order is not None:
            return self.on_order(order)
        return None

    def _fault(self, text: str) -> None:
        with self._lock:
            self.faults.append(text)


# -- history rows of the web API ----------------------------------------------

def order_reply_row(**overrides) -> dict:
    """One element of the "/DOrderReply" reply."""
    row = dict(brokerid="F0001", investoracno="1234567", networkid="N1", ordertime="09:30:00", orderno="X0001",
               subact="", productkind="F", productid="TXFA6", bs="B", ordertype="L", price=18000, orderqty=1,
               nomatchqty=0, matchqty=1, delqty=0, ordercondition="R", opencloseflag="0", ae="", odrsrc="s",
               odrmedia="", order_src="A", tradedate="20261214", note="", aeflag="0", loginid="A123456789",
               mdate="2026-12-14 09:30:01", orderstatus="完全成交", statuscode="0004", seq="A00010001",
               rawstatus="124")
    row.update(overrides)
    return row


def match_reply_row(**overrides) -> dict:
    """One element of the "/DMatchReply" reply."""
    row = dict(brokerid="F0001", investoracno="1234567", networkid="N1", matchtime="09:30:01", orderno="X0001",
               subact="", productkind="F", productid="TXFA6", bs="B", matchprice=18000, matchqty=1,
               matchseq="E0001", matchpricefoot1=0, matchpricefoot2=0, note="")
    row.update(overrides)
    return row


def f_order_reply_row(**overrides) -> dict:
    """One element of the "/FOrderReply" reply."""
    row = dict(brokerid="F0001", investoracno="1234567", networkid="N1", ordertime="09:30:00", orderno="X0001",
               subact="", productkind="1", **FOREIGN_CONTRACT, bs="B", ordertype="L", price=5000.25, stopprice=0,
               orderqty=1, nomatchqty=0, matchqty=1, delqty=0, pricebase=0, ordercondition="R",
               opencloseflag="0", ae="", odrsrc="s", odrmedia="", order_src="A", tradedate="20261214", note="",
               aeflag="0", loginid="A123456789", mdate="2026-12-14 09:30:01", orderstatus="完全成交",
               statuscode="0004", seq="A00010001", rawstatus="124")
    row.update(overrides)
    return row


def f_match_reply_row(**overrides) -> dict:
    """One element of the "/FMatchReply" reply."""
    row = dict(brokerid="F0001", investoracno="1234567", networkid="N1", matchtime="09:30:01", orderno="X0001",
               subact="", **FOREIGN_CONTRACT, bs="B", matchprice=5000.25, matchqty=1, matchseq="E0001",
               pricebase=0, note="")
    row.update(overrides)
    return row


ORDER_REPLY_ROUTE = "/QMFX_webapi/DOrderReply"
MATCH_REPLY_ROUTE = "/QMFX_webapi/DMatchReply"


def history_routes(api, replies=(), matches=(), **script) -> None:
    """Scripts the fake web API's two history routes: JSON arrays of the
    rows given, or, with `script` (status, text, raw, delay, ...), that
    answer on both."""
    if script:
        api.route(ORDER_REPLY_ROUTE, **script)
        api.route(MATCH_REPLY_ROUTE, **script)
        return
    api.route(ORDER_REPLY_ROUTE, json=list(replies))
    api.route(MATCH_REPLY_ROUTE, json=list(matches))

"""The foreign futures quote channel: its bodies and a scripted server.

Bodies are texts: packages after "|", each a two-letter format and a
detail of rows cut by "@", fields cut by U+0001; the first row names the
contract.  The helpers build them from the rules, independently of the
package::

    c = contract("CME", "ES", "202503", "", "")
    real(package(c, row("P1", "12", "5001.25", "3", "093000")))   # an "R" frame
    answer(package(c, row("P5", "5010", "4990")), END_PACKAGE)    # an "S" frame

`OverseasPeer` is a kit `FrameServer` on the futures channel that reads
the foreign requests (`requests()`, `registrations()`) and answers every
snapshot query from `rows` (contract texts -> data rows), with one data
package and the end package.
"""
from __future__ import annotations

from dataclasses import dataclass

from kit.frameserver import FUTURES, Frame, FrameServer, build

SEP = "\x01"
REAL, QUERY, REG, UNREG, LOGIN = b"R", b"S", b"P", b"Q", b"\x01"
END_PACKAGE = "PT0"

__all__ = ["SEP", "REAL", "QUERY", "REG", "UNREG", "LOGIN", "END_PACKAGE", "contract", "row", "package", "body",
           "real", "answer", "Request", "OverseasPeer", "book"]


def contract(exchange="CME", symbol="ES", ym="202503", strike="", cp="", denominator="1", multiply="1") -> str:
    """A contract row: the seven fields in the order the server sends them."""
    return SEP.join([exchange, symbol, ym, strike, cp, denominator, multiply])


def row(kind: str, *fields: str) -> str:
    return SEP.join([kind, *fields])


def book(kind: str, start: float = 100.0, step: float = -0.25) -> str:
    """A ten-level book row ("P2" or "P3"): prices from `start`, volumes 1 to 10."""
    return row(kind, *[x for k in range(10) for x in (f"{start + k * step:g}", str(k + 1))])


def package(contract_row: str, *rows: str, fmt: str = "PT") -> str:
    return fmt + "@".join([contract_row, *rows])


def body(*packages: str, lead: str = "") -> bytes:
    return (lead + "".join("|" + p for p in packages)).encode()


def real(*packages: str, lead: str = "", **kw) -> bytes:
    """A real-time frame carrying `packages` (after `lead`, which is not read)."""
    return build(REAL, body(*packages, lead=lead), FUTURES, **kw)


def answer(*packages: str, lead: str = "", **kw) -> bytes:
    """A query answer frame carrying `packages`."""
    return build(QUERY, body(*packages, lead=lead), FUTURES, **kw)


@dataclass
class Request:
    """A foreign request the server received: head, user id and the body's
    six texts (function, exchange, symbol, ym, cp, strike)."""

    head: bytes
    userid: str
    function: str
    exchange: str
    symbol: str
    ym: str
    cp: str
    strike: str
    connection: int

    @property
    def key(self):
        return (self.exchange, self.symbol, self.ym, self.cp, self.strike)


def parse_request(f: Frame) -> Request | None:
    if f.head not in (REG, UNREG, QUERY):
        return None
    parts = f.body.decode().split(SEP)
    if len(parts) != 6:
        raise AssertionError(f"a request of {len(parts)} fields: {f.raw!r}")
    return Request(f.head, f.header["userid"].decode().rstrip(), *parts, f.connection)


class OverseasPeer(FrameServer):
    """The foreign quote server: answers each query for a contract that
    `rows` holds (key: exchange, symbol, ym, cp, strike as sent) with one
    data package of its rows and then the end package, in one frame, or
    in two when `split_answer` is set.  Other contracts get the end package
    alone."""

    def __init__(self, port: int = 0):
        super().__init__(FUTURES, port)
        self.rows: dict[tuple, list[str]] = {}
        self.split_answer = False
        self.reply(QUERY, self._answer_query)

    def _answer_query(self, f: Frame):
        r = parse_request(f)
        rows = self.rows.get(r.key)
        if rows is None:
            return [answer(END_PACKAGE)]
        data = package(contract(r.exchange, r.symbol, r.ym, r.strike, r.cp), *rows)
        if self.split_answer:
            return [answer(data), answer(END_PACKAGE)]
        return [answer(data, END_PACKAGE)]

    def requests(self, head: bytes | None = None) -> list[Request]:
        out = [parse_request(f) for f in list(self.received)]
        return [r for r in out if r is not None and (head is None or r.head == head)]

    def registrations(self, connection: int | None = None) -> list[tuple]:
        """Keys registered, in order, on one connection (all when None)."""
        return [r.key for r in self.requests(REG) if connection is None or r.connection == connection]

    def logins(self) -> list[Frame]:
        return [f for f in list(self.received) if f.head == LOGIN]

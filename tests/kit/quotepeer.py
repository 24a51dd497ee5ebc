"""The domestic futures quote server, as far as the tests need one.

A `FrameServer` on the FUTURES channel that reads the requests of the
domestic quote client and answers snapshot queries from a table:

    with FuturesPeer() as peer:
        peer.records[("20", "TXFC4")] = [trade_fields]     # a reply of one record
        peer.records[("20", "MXFC4")] = []                 # a reply without a record
        ...
        peer.requests()        # [Request(head, code, kind, id), ...] in order
        peer.push(realtime(package("21", trade_fields), package("22", book)))

A query for a (code, id) that the table lacks gets no answer at all.  A
request is read by the rules of the channel: a fixed-width body ("20",
kind, id padded to 20) or, for an X product, the fields joined by 0x01.
"""
from __future__ import annotations

from dataclasses import dataclass

from kit.frameserver import FUTURES, Frame, FrameServer, build

LOGIN, ALIVE, REG, UNREG, QUERY, REAL = b"\x01", b"\x13", b" ", b"!", b"$", b"#"

# The format code that marks the replies to a request code.
REPLY_CODE = {"20": "21", "21": "25", "22": "27", "23": "26", "60": "15", "80": "22", "82": "28",
              "X020": "X020", "X021": "X021", "X060": "X060", "X080": "X080"}


@dataclass(frozen=True)
class Request:
    head: bytes
    code: str
    kind: str
    id: str
    x: bool  # built as an X request (fields joined by 0x01)

    @property
    def key(self):
        return (self.code, self.id)


def read_request(frame: Frame) -> Request | None:
    """The request a registration, unregistration or query frame carries;
    None for the login and keep-alive frames."""
    if frame.head not in (REG, UNREG, QUERY):
        return None
    body = frame.body.decode("utf-8")
    if "\x01" in body:
        code, kind, pid = body.split("\x01")
        return Request(frame.head, code, kind, pid, True)
    return Request(frame.head, body[:2].rstrip(" "), body[2:3], body[3:].rstrip(" "), False)


def package(code: str, fields) -> str:
    """One package: the format code, then the fields joined by "@"."""
    return code + "@".join(fields)


def realtime(*packages: str, lead: str = "0") -> bytes:
    """A real-time frame: a leading element, then the packages, all joined by "|"."""
    return build(REAL, "|".join((lead,) + packages).encode("utf-8"))


def reply(code: str, *records) -> bytes:
    """A whole query reply of the stream marked `code`: one frame per record
    (fields joined by "@"), then the end-of-reply frame."""
    frames = [build(QUERY, package(code, r).encode("utf-8")) for r in records]
    return b"".join(frames) + build(QUERY, code.encode("ascii"))


class FuturesPeer(FrameServer):
    """A FrameServer on the FUTURES channel answering queries from `records`:
    a dict (request code, product id) -> list of field lists (empty: a reply
    without a record).  `hold_queries` leaves every query unanswered."""

    def __init__(self):
        super().__init__(FUTURES)
        self.records: dict = {}
        self.hold_queries = False
        self.reply(QUERY, self._answer_query)

    def _answer_query(self, frame: Frame):
        req = read_request(frame)
        if self.hold_queries or req is None or req.key not in self.records:
            return None
        return reply(REPLY_CODE[req.code], *self.records[req.key])

    def requests(self, connection: int | None = None) -> list:
        """The requests received, in order (of one connection when given);
        the login frame appears as Request(LOGIN, "", "", userid, False)."""
        out = []
        for f in self.wait_frames(0, timeout=0):
            if connection is not None and f.connection != connection:
                continue
            if f.head == LOGIN:
                out.append(Request(LOGIN, "", "", f.header["userid"].decode().rstrip(), False))
            else:
                r = read_request(f)
                if r is not None:
                    out.append(r)
        return out

"""The stock quote channel's peer: its frames, packages and a fake server
that answers snapshot queries from a script.

    with StockServer() as server:
        server.answer(CODES["Data06"], "2330", package("6", *TICK))
        ...                                      # the client queries "2330"
        server.push(real(package("6", *TICK)))   # a real-time frame
        server.requests()                        # [(head, code, item), ...]

A body is Big5 text: packages separated by "|", columns by U+0001, column
0 the package's code.  The kit builds them from these rules on its own.
"""
from __future__ import annotations

from kit.frameserver import STOCK, Frame, FrameServer, build

LOGIN, ALIVE, REG, UNREG, QUERY, REPLY, REAL = (bytes([b]) for b in (0xA1, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8))
SEP = "\x01"

# Transaction code bytes (requests) and package code texts (answers), by name.
CODES = {"Data01": 0x01, "Data03": 0x03, "Data06": 0x06, "Data10": 0x0A, "Data12": 0x0C, "OTC_Data01": 0x16,
         "OTC_Data03": 0x18, "OTC_Data06": 0x1B, "OTC_Data11": 0x20, "OTC_Data12": 0x21}
TEXTS = {name: str(code) for name, code in CODES.items()}

# A Big5 name whose second byte is "|" (0xA4 0x7C).
BAR_CHAR = "弋"
assert BAR_CHAR.encode("big5") == b"\xa4|"

# Sample columns (after the code) of each record kind.
BASE = ["2330", "台積電" + BAR_CHAR, "24", "0", "0", "598", "657", "539", "N", "", "", "Y", "", "", "5", "",
        "1000", "TWD"]
OTC_BASE = ["6488", "環球晶" + BAR_CHAR, "24", "0", "0", "1", "420", "462", "378", "N", "", "", "Y", "", "", "5",
            "1000", "TWD"]
TICK = ["2330", "093015", " ", "0", "25031", "598.5", "12",
        "598", "120", "597", "88", "596", "301", "595", "52", "594", "77",
        "599", "64", "600", "210", "601", "45", "602", "19", "603", "130"]
OPEN_CLOSE = ["2330", "590", "601", "588", "598.5", "25031", "093015"]
INDEX = ["IX0001", "093015", "17650.25"]


def columns(item: str, sample: list) -> list:
    """`sample` with its first column (the item) replaced."""
    return [item, *sample[1:]]


def package(code: str, *cols: str) -> str:
    return SEP.join([code, *cols])


def body(*packages: str) -> bytes:
    return "|".join(packages).encode("big5")


def reply(*packages: str, **kw) -> bytes:
    """A reply frame (head 0xA7) carrying `packages`."""
    return build(REPLY, body(*packages), STOCK, **kw)


def real(*packages: str, **kw) -> bytes:
    """A real-time frame (head 0xA8) carrying `packages`."""
    return build(REAL, body(*packages), STOCK, **kw)


def request(frame: Frame) -> tuple[bytes, int, str]:
    """(head, transaction code, item) of a subscription or query frame."""
    return frame.head, frame.body[0], frame.body[3:].decode("utf-8").rstrip(" ")


class StockServer(FrameServer):
    """A FrameServer of the stock channel that answers query frames from a
    script: `answer(code, item, *packages)` makes every query for that code
    and item get one reply frame with those packages."""

    def __init__(self):
        super().__init__(STOCK)
        self.answers: dict[tuple[int, str], list[str]] = {}
        self.reply(QUERY, self._scripted)

    def answer(self, code: int, item: str, *packages: str) -> None:
        self.answers[(code, item)] = list(packages)

    def _scripted(self, frame: Frame):
        packages = self.answers.get(request(frame)[1:])
        return reply(*packages) if packages else None

    def requests(self, connection: int | None = None, heads=(REG, UNREG, QUERY)) -> list:
        """(head, code, item) of the requests received, on one connection or all."""
        return [request(f) for f in list(self.received)
                if f.head in heads and (connection is None or f.connection == connection)]

    def heads(self, connection: int) -> list[bytes]:
        return [f.head for f in list(self.received) if f.connection == connection]

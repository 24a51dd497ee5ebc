"""Real-time frames through OverseasFeed: kestrel against plain Python and the floor.

Frames, each pushed many times by a loopback server through a TCPClient to a
counting record callback:
- a ten-level bid book ("P2") of one contract,
- a trade row ("P1"),
- one contract with a trade, both ten-level books and a high/low row.

Three ways, in one run:
- kestrel: OverseasFeed._tcpclient_on_message as the link's on_message;
- python:  the same handler written in plain Python from the same rules
           (header unpacked into QuoteSpec.Header, body decoded, packages,
           rows and fields split, the contract an FContract, plain-Python
           records with Common.parse_float / parse_number), on the same link;
- floor:   records made from values converted beforehand and handed to the
           callback, with no socket and no parsing (what any implementation
           pays to hand records over).

Prints records per second and the ratios kestrel/python (aim >= 8) and
kestrel-time/floor-time (aim <= 1.5).  Run on a quiet machine, several times.

    python -P bench/bench_overseasfeed.py [--frames 20000] [--rounds 5]
"""
import argparse
import statistics
import struct
import time

import _harness
from _harness import Counter
from kestrel.quote.overseasfeed import Common, FContract, Format, OverseasFeed, QuoteSpec, Raw

SEP = "\x01"
CONTRACT = ["CME", "ES", "202503", "5200", "C", "100", "1"]
TRADE = ["P1", "120345", "5201.25", "3", "093001"]
BID = ["P2"] + [x for k in range(10) for x in (f"{5201 - k * 0.25:g}", str(10 + k))]
OFFER = ["P3"] + [x for k in range(10) for x in (f"{5201.25 + k * 0.25:g}", str(20 + k))]
HIGHLOW = ["P5", "5230", "5180.5"]


# --- plain Python, same rules -----------------------------------------------

class PyRecord:
    FIELDS = ()  # (name, index, conversion) after the contract's fields

    def __init__(self, contract, data: list):
        if type(data) is not list:
            raise TypeError("data must be a list")
        self.exchage = contract.exchage
        self.symbol = contract.symbol
        self.ym = contract.ym
        self.cp = contract.cp
        self.strike = contract.strike
        self.display_denominator = Common.parse_float(contract.display_denominator)
        self.display_multiply = Common.parse_float(contract.display_multiply)


class PyTrade(PyRecord):
    def __init__(self, contract, data):
        super().__init__(contract, data)
        self.total = Common.parse_number(data[1])
        self.lastprice = Common.parse_float(data[2])
        self.lastvolume = Common.parse_number(data[3])
        self.time = data[4]


def book_class(side):
    class PyBook(PyRecord):
        def __init__(self, contract, data):
            super().__init__(contract, data)
            for k in range(1, 11):
                setattr(self, f"{side}DOM{k}Price", Common.parse_float(data[2 * k - 1]))
                setattr(self, f"{side}DOM{k}Volume", Common.parse_number(data[2 * k]))
    return PyBook


def pair_class(a, b):
    class PyPair(PyRecord):
        def __init__(self, contract, data):
            super().__init__(contract, data)
            setattr(self, a, Common.parse_float(data[1]))
            setattr(self, b, Common.parse_float(data[2]))
    return PyPair


class PyImplied(PyRecord):
    def __init__(self, contract, data):
        super().__init__(contract, data)
        self.ImpliedBidPrice = Common.parse_float(data[1])
        self.ImpliedBidVolume = Common.parse_number(data[2])
        self.ImpliedOfferPrice = Common.parse_float(data[3])
        self.ImpliedOfferVolume = Common.parse_number(data[4])


class PyFeed:
    """The real-time side of the message handler, in plain Python."""

    KINDS = [(Format.TICKDATATRADE, PyTrade, "on_tick_data_trade"),
             (Format.TICKDATABID, book_class("Bid"), "on_tick_data_bid"),
             (Format.TICKDATAOFFER, book_class("Offer"), "on_tick_data_offer"),
             (Format.TICKDATAIMPLIED, PyImplied, "on_tick_data_implied"),
             (Format.TICKDATAHIGHLOW, pair_class("High", "Low"), "on_tick_data_high_low"),
             (Format.TICKDATAOPENCLOSE, pair_class("Opening", "Closing"), "on_tick_data_open_close"),
             (Format.TICKDATASETTLE, pair_class("CurrStl", "NewStl"), "on_tick_data_settle")]

    def __init__(self, callback):
        for *_, name in self.KINDS:
            setattr(self, name, callback)
        self.on_error = None

    def _tcpclient_on_message(self, message):
        try:
            header = QuoteSpec.Header(*struct.unpack(QuoteSpec.HEADER_FORMAT, message[:Raw.HEADER_LENGTH]))
            body = message[Raw.HEADER_LENGTH:].decode("utf-8")
            if body.endswith("\n"):
                body = body[:-1]
            if header.head != QuoteSpec.FHEAD_REAL:
                return
            items = body.split("|")
            for package in items[1:]:
                if package[:2] != "PT" or not package[2:]:
                    continue
                rows = package[2:].split("@")
                c = rows[0].split(SEP)
                contract = FContract(c[0], c[1], c[2], c[3], c[4], c[5], c[6])
                for r in rows:
                    fields = r.split(SEP)
                    for code, cls, name in self.KINDS:
                        if fields[0] == code:
                            callback = getattr(self, name)
                            if callback is not None:
                                callback(cls(contract, fields))
                            break
        except Exception as e:
            if self.on_error is not None:
                self.on_error("tcpclient_on_message -Exception " + str(e))


# --- frames -----------------------------------------------------------------

def frame(*rows):
    body = ("0|PT" + "@".join(SEP.join(r) for r in (CONTRACT, *rows))).encode()
    header = struct.pack(QuoteSpec.HEADER_FORMAT, QuoteSpec.FHEAD_REAL, b"0" * 9, b" " * 9, b" " * 9, b" " * 20,
                         len(body).to_bytes(2, "big"))
    return header + body + Raw.END


CASES = [
    ("P2 ten-level book", [BID]),
    ("P1 trade", [TRADE]),
    ("trade, two books, high/low", [TRADE, BID, OFFER, HIGHLOW]),
]


def through_link(make_handler, blob, n):
    """Seconds from the first byte pushed to the n-th record counted."""
    return _harness.through_link(make_handler, blob, n, {QuoteSpec.FHEAD_REAL, QuoteSpec.FHEAD_QUERY})[0]


def kestrel_feed(counter):
    f = OverseasFeed()
    f.errors = []
    f.on_error = f.errors.append
    f._usersettings = object()  # started: handlers run only while the client holds settings
    for *_, name in PyFeed.KINDS:
        setattr(f, name, counter)
    return f


def floor(rows, frames):
    """Records from values converted beforehand, handed to the callback."""
    values = []
    for r in rows:
        cls = next(c for code, c, _ in PyFeed.KINDS if code == r[0])
        values.append((cls, vars(cls(FContract(*CONTRACT), list(r)))))
    counter = Counter(frames * len(rows))
    t0 = time.perf_counter()
    for _ in range(frames):
        contract = FContract(*CONTRACT)
        for cls, v in values:
            rec = cls.__new__(cls)
            rec.__dict__.update(v)
            counter(rec)
    del contract
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    for title, rows in CASES:
        blob = frame(*rows) * a.frames
        n = a.frames * len(rows)
        times = {"kestrel": [], "python": [], "floor": []}
        for _ in range(a.rounds):
            times["kestrel"].append(through_link(kestrel_feed, blob, n))
            times["python"].append(through_link(PyFeed, blob, n))
            times["floor"].append(floor(rows, a.frames))
        med = {k: statistics.median(v) for k, v in times.items()}
        print(f"{title}: {a.frames} frames, {n} records, median of {a.rounds}")
        for k, v in med.items():
            print(f"  {k:8s} {n / v:12,.0f} records/s")
        print(f"  ratio kestrel/python speed: {med['python'] / med['kestrel']:.2f}")
        print(f"  ratio kestrel/floor time:   {med['kestrel'] / med['floor']:.2f}")


if __name__ == "__main__":
    main()

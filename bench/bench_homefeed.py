"""Real-time frames through HomeFeed: kestrel against plain Python and the floor.

Three frames, each pushed many times by a loopback server through a
TCPClient to a counting record callback:
- an I020 trade package with five price/quantity pairs,
- an I080 book package,
- a frame of ten mixed packages (trade, book, high/low, open, index, ...).

Three ways, in one run:
- kestrel: HomeFeed._tcpclient_on_message as the link's on_message;
- python:  the same handler written in plain Python from the same rules
           (header unpacked into QuoteSpec.Header, body decoded, packages and
           fields split, plain-Python records with Common.parse_float /
           parse_number), on the same link;
- floor:   the same records built from values converted beforehand and
           handed to the callback, with no socket and no parsing (what any
           implementation pays to hand records over).

Prints packages per second and the ratios kestrel/python (aim >= 8) and
kestrel-time/floor-time (aim <= 1.5).  Run on a quiet machine, several times.

    python -P bench/bench_homefeed.py [--frames 20000] [--rounds 5]
"""
import argparse
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _harness  # noqa: E402
from _harness import Counter  # noqa: E402
from bench_records import BIDOFFER, TRADE, PyDTickDataBidOffer, PyDTickDataTrade, floor_maker  # noqa: E402

from kestrel.quote import homefeed  # noqa: E402
from kestrel.quote.homefeed import Common, Format, HomeFeed, QuoteSpec, Raw  # noqa: E402

HIGHLOW = ["TXFC4", "084500", "17700", "17600"]
OPEN = ["TXFC4", "084500", "17650", "12"]
INDEX = ["TXF", "084500", "17655.12"]


# --- plain Python, same rules -----------------------------------------------

class PyDTickDataHighLow:
    def __init__(self, data: list):
        if type(data) is not list:
            raise TypeError("data must be a list")
        self.commodityid = data[0]
        self.showtime = data[1]
        self.dayhighprice = Common.parse_float(data[2])
        self.daylowprice = Common.parse_float(data[3])


class PyDTickDataOpen:
    def __init__(self, data: list):
        if type(data) is not list:
            raise TypeError("data must be a list")
        self.commodityid = data[0]
        self.opentime = data[1]
        self.openprice = Common.parse_float(data[2])
        self.openquantity = Common.parse_number(data[3])


class PyDIndexData:
    def __init__(self, data: list):
        if type(data) is not list:
            raise TypeError("data must be a list")
        self.index_kind = data[0]
        self.index_time = data[1]
        self.index_value = Common.parse_float(data[2])


class PyFeed:
    """The message handler of the feed, in plain Python."""

    STREAMS = [
        (Format.I020_HEAD, Format.X020, PyDTickDataTrade, "on_tick_data_trade"),
        (Format.I021_HEAD, Format.X021, PyDTickDataHighLow, "on_tick_data_high_low"),
        (Format.I022_HEAD, None, PyDTickDataTrade, "on_tick_data_before_trade"),
        (Format.I023_HEAD, None, PyDTickDataOpen, "on_tick_data_open"),
        (Format.I080_HEAD, Format.X080, PyDTickDataBidOffer, "on_tick_data_bid_offer"),
        (Format.I082_HEAD, None, PyDTickDataBidOffer, "on_tick_data_before_bid_offer"),
        (Format.I060_HEAD, Format.X060, PyDIndexData, "on_index_data"),
    ]

    def __init__(self, callback):
        for *_, name in self.STREAMS:
            setattr(self, name, callback)
        self.on_error = None

    def _tcpclient_on_message(self, message):
        try:
            header = QuoteSpec.Header(*struct.unpack(QuoteSpec.HEADER_FORMAT, message[:Raw.HEADER_LENGTH]))
            body = message[Raw.HEADER_LENGTH:].decode("utf-8")
            if header.head == QuoteSpec.HEAD_REAL:
                if body.endswith("\n"):
                    body = body[:-1]
                items = body.split("|")
                if len(items) < 2:
                    return
                for package in items[1:]:
                    n = 4 if package[0] == "X" else 2
                    code, detail = package[:n], package[n:]
                    if not detail:
                        continue
                    data = detail.split("@")
                    for heads, xcode, cls, name in self.STREAMS:
                        if code in heads or code == xcode:
                            callback = getattr(self, name)
                            if callback is not None:
                                callback(cls(data))
                            break
        except Exception as e:
            if self.on_error is not None:
                self.on_error("tcpclient_on_message -Exception " + str(e))


# --- frames -----------------------------------------------------------------

def frame(*packages):
    body = "|".join(("0",) + packages).encode("utf-8")
    header = struct.pack(QuoteSpec.HEADER_FORMAT, QuoteSpec.HEAD_REAL, b"0" * 9, b" " * 9, b" " * 9, b" " * 20,
                         len(body).to_bytes(2, "big"))
    return header + body + Raw.END


def pkg(code, fields):
    return code + "@".join(fields)


MIXED = [("21", TRADE), ("52", BIDOFFER), ("25", HIGHLOW), ("26", OPEN), ("15", INDEX),
         ("57", TRADE), ("28", BIDOFFER), ("X020", TRADE), ("22", BIDOFFER), ("55", HIGHLOW)]
CASES = [
    ("I020 trade, 5 pairs", [("21", TRADE)]),
    ("I080 book", [("22", BIDOFFER)]),
    ("10 mixed packages", MIXED),
]


def through_link(make_handler, blob, n):
    """Seconds from the first byte pushed to the n-th record counted."""
    elapsed, handler = _harness.through_link(make_handler, blob, n, {QuoteSpec.HEAD_REAL, QuoteSpec.HEAD_QUERY})
    if getattr(handler, "errors", None):
        raise RuntimeError(handler.errors[0])
    return elapsed


def kestrel_feed(counter):
    f = HomeFeed()
    f.errors = []
    f.on_error = f.errors.append
    for name in ("on_tick_data_trade", "on_tick_data_high_low", "on_tick_data_before_trade", "on_tick_data_open",
                 "on_tick_data_bid_offer", "on_tick_data_before_bid_offer", "on_index_data"):
        setattr(f, name, counter)
    return f


def floor(packages, frames):
    """Seconds to build the records of `frames` frames from converted values
    and hand each to the callback."""
    feed = kestrel_feed(None)
    made = []
    for code, fields in packages:
        got = []
        setattr(feed, "on_tick_data_trade", got.append)
        for name in ("on_tick_data_high_low", "on_tick_data_before_trade", "on_tick_data_open",
                     "on_tick_data_bid_offer", "on_tick_data_before_bid_offer", "on_index_data"):
            setattr(feed, name, got.append)
        feed._tcpclient_on_message(frame(pkg(code, fields)))
        made.append(floor_maker(got[0]))
    counter = Counter(len(packages) * frames)
    t = time.perf_counter()
    for _ in range(frames):
        for make in made:
            counter(make(None))
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    print(f"{args.frames} frames per run, median of {args.rounds} rounds")
    print(f"{'frame':22} {'kestrel/s':>11} {'python/s':>11} {'floor/s':>11} {'vs python':>10} {'vs floor':>9}")
    for name, packages in CASES:
        blob = frame(*(pkg(c, f) for c, f in packages)) * args.frames
        n = len(packages) * args.frames
        rounds = []
        for _ in range(args.rounds):
            tk = through_link(kestrel_feed, blob, n)
            tp = through_link(PyFeed, blob, n)
            tf = floor(packages, args.frames)
            rounds.append((tk, tp, tf))
        tk, tp, tf = (statistics.median(r[i] for r in rounds) for i in range(3))
        vs_python, vs_floor = _harness.ratios(rounds)
        print(f"{name:22} {n / tk:11,.0f} {n / tp:11,.0f} {n / tf:11,.0f} {vs_python:9.2f}x {vs_floor:8.2f}x")
    print("packages per second; vs python: kestrel rate / plain-Python rate (aim >= 8); "
          "vs floor: kestrel time / floor time (aim <= 1.5); medians of per-round ratios")


if __name__ == "__main__":
    main()

"""Quote record construction: kestrel's records against plain Python and the floor.

For each record, three ways to build one from a pre-split field list:
- kestrel: the extension class;
- python:  the same class written in plain Python from the same rules
           (exact-list check, Common.parse_float / parse_number, int(), float());
- floor:   an empty object given the same attributes from values converted
           beforehand (what any implementation pays to hand over a record).

Prints records per second and the ratios kestrel/python (aim >= 3) and
kestrel-time/floor-time (aim <= 1.5).  Run on a quiet machine, several times.

    python -P bench/bench_records.py [--seconds 0.2] [--repeat 7]
"""
import argparse
import statistics
import time

import _harness
from kestrel.quote import equityrecs, homerecs
from kestrel.quote.homerecs import Common  # the same Common the records use

# --- field lists as the feed hands them over --------------------------------

TRADE = ["TXFC4", "084500123", "17650.5", "3", "12034", "5021", "4980", "084500120", "0", "5",
         "17650.5", "1", "17651", "1", "17651.5", "2", "17650", "1", "17652", "3"]
BIDOFFER = ["TXFC4", "17650", "12", "17649", "20", "17648", "31", "17647", "8", "17646", "17",
            "17651", "9", "17652", "14", "17653", "22", "17654", "5", "17655", "40"]
TICK = ["2330", "093015", " ", "0", "25031", "598.5", "12",
        "598", "120", "597", "88", "596", "301", "595", "52", "594", "77",
        "599", "64", "600", "210", "601", "45", "602", "19", "603", "130"]


# --- plain Python, same rules ----------------------------------------------

def _require_list(data):
    if type(data) is not list:
        raise TypeError(f"Argument 'data' has incorrect type (expected list, got {type(data).__name__})")


class PyDTickDataTrade:
    def __init__(self, data: list):
        _require_list(data)
        self.commodityid = data[0]
        self.infotime = data[1]
        self.matchprice = Common.parse_float(data[2])
        self.matchquantity = Common.parse_number(data[3])
        self.matchtotalqty = Common.parse_number(data[4])
        self.matchbuycnt = Common.parse_number(data[5])
        self.matchsellcnt = Common.parse_number(data[6])
        self.matchtime = data[7]
        self.matchpricedata = []
        self.matchqtydata = []
        if len(data) < 12:
            return
        match_data_length = Common.parse_number(data[9])
        if match_data_length > 0:
            for i in range(match_data_length):
                self.matchpricedata.append(Common.parse_float(data[10 + 2 * i]))
                if 10 + 2 * i + 1 < len(data):
                    self.matchqtydata.append(Common.parse_number(data[11 + 2 * i]))


class PyDTickDataBidOffer:
    def __init__(self, data: list):
        _require_list(data)
        self.commodityid = data[0]
        self.bp1 = Common.parse_float(data[1])
        self.bp2 = Common.parse_float(data[3])
        self.bp3 = Common.parse_float(data[5])
        self.bp4 = Common.parse_float(data[7])
        self.bp5 = Common.parse_float(data[9])
        self.bq1 = Common.parse_number(data[2])
        self.bq2 = Common.parse_number(data[4])
        self.bq3 = Common.parse_number(data[6])
        self.bq4 = Common.parse_number(data[8])
        self.bq5 = Common.parse_number(data[10])
        self.sp1 = Common.parse_float(data[11])
        self.sp2 = Common.parse_float(data[13])
        self.sp3 = Common.parse_float(data[15])
        self.sp4 = Common.parse_float(data[17])
        self.sp5 = Common.parse_float(data[19])
        self.sq1 = Common.parse_number(data[12])
        self.sq2 = Common.parse_number(data[14])
        self.sq3 = Common.parse_number(data[16])
        self.sq4 = Common.parse_number(data[18])
        self.sq5 = Common.parse_number(data[20])


class PyTickData:
    def __init__(self, data: list):
        _require_list(data)
        self.stock_code = data[0]
        self.match_time = data[1]
        self.limit_up_down_note = data[2]
        self.status_note = data[3]
        self.cumulative_volume = int(data[4])
        self.trade_price = float(data[5])
        self.trade_volume = int(data[6])
        self.best_bid_price_1 = float(data[7])
        self.best_bid_volume_1 = int(data[8])
        self.best_bid_price_2 = float(data[9])
        self.best_bid_volume_2 = int(data[10])
        self.best_bid_price_3 = float(data[11])
        self.best_bid_volume_3 = int(data[12])
        self.best_bid_price_4 = float(data[13])
        self.best_bid_volume_4 = int(data[14])
        self.best_bid_price_5 = float(data[15])
        self.best_bid_volume_5 = int(data[16])
        self.best_ask_price_1 = float(data[17])
        self.best_ask_volume_1 = int(data[18])
        self.best_ask_price_2 = float(data[19])
        self.best_ask_volume_2 = int(data[20])
        self.best_ask_price_3 = float(data[21])
        self.best_ask_volume_3 = int(data[22])
        self.best_ask_price_4 = float(data[23])
        self.best_ask_volume_4 = int(data[24])
        self.best_ask_price_5 = float(data[25])
        self.best_ask_volume_5 = int(data[26])


# --- the floor: an empty object and the same attributes, values ready ------

def floor_maker(record):
    """A function that builds an empty object (of a class of its own, as each
    record class is) with `record`'s attributes from pre-converted values
    (lists copied, as each record owns its lists)."""
    Empty = type("Empty", (), {})
    names = list(vars(record))
    values = [getattr(record, n) for n in names]
    body = ["def make(values):", "    " + ", ".join(f"v{i}" for i in range(len(names))) + ", = values",
            "    o = Empty()"]
    for i, (n, v) in enumerate(zip(names, values)):
        body.append(f"    o.{n} = v{i}[:]" if isinstance(v, list) else f"    o.{n} = v{i}")
    body.append("    return o")
    ns = {"Empty": Empty}
    exec("\n".join(body), ns)
    make, vals = ns["make"], tuple(values)
    return lambda _data: make(vals)


# --- timing -----------------------------------------------------------------

def timed(build, data, n):
    t = time.perf_counter()
    for _ in range(n):
        build(data)
    return time.perf_counter() - t


def compare(builders, data, seconds, repeat):
    """Times the builders in turn, round after round, so that a busy machine
    slows them alike; returns each one's median time per record."""
    n = 1000
    while timed(builders[0], data, n) < seconds / 4:
        n *= 2
    rounds = [[timed(b, data, n) / n for b in builders] for _ in range(repeat)]
    return [statistics.median(r[i] for r in rounds) for i in range(len(builders))], rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=0.2)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    cases = [
        ("DTickDataTrade (5 pairs)", homerecs.DTickDataTrade, PyDTickDataTrade, TRADE),
        ("DTickDataBidOffer", homerecs.DTickDataBidOffer, PyDTickDataBidOffer, BIDOFFER),
        ("TickData", equityrecs.TickData, PyTickData, TICK),
    ]
    print(f"Common = {Common!r}")
    print(f"{'record':26} {'kestrel/s':>11} {'python/s':>11} {'floor/s':>11} {'vs python':>10} {'vs floor':>9}")
    for name, fast, slow, data in cases:
        assert vars(fast(data)) == vars(slow(data)), name
        floor = floor_maker(fast(data))
        assert vars(floor(data)) == vars(fast(data)), name
        (tk, tp, tf), rounds = compare([fast, slow, floor], data, args.seconds, args.repeat)
        vs_python, vs_floor = _harness.ratios(rounds)
        print(f"{name:26} {1 / tk:11,.0f} {1 / tp:11,.0f} {1 / tf:11,.0f} {vs_python:9.2f}x {vs_floor:8.2f}x")
    print("vs python: kestrel rate / plain-Python rate (aim >= 3); "
          "vs floor: kestrel time / floor time (aim <= 1.5); medians of per-round ratios")


if __name__ == "__main__":
    main()

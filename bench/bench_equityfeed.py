"""Real-time stock ticks from a loopback server to a counting callback.

Measures, in one run, the same stream of pre-built real-time frames (head
0xA8, one TickData package each) read through the package's TCP link and
handled three ways:
  - EquityFeed: the client's own message handler, on_tick_data counting;
  - plain Python: an on_message written in Python from the same rules
    (header unpacked into a record, body decoded as strict Big5, split into
    packages and columns, a TickData-like record converted with int() and
    float(), the callback called);
  - floor: an on_message that makes an empty object with the same
    attributes from values converted beforehand and calls the callback
    (what any implementation pays to hand a record over), on the same link;
  - bare floor: the same objects and callback calls with no link at all.
and prints the ratios: EquityFeed against plain Python (aim >= 8) and
EquityFeed time against floor time (aim <= 1.5), and against the bare floor.  Run on a quiet machine,
several times; quote medians.

    python bench/bench_equityfeed.py [frames] [rounds]
"""
import statistics
import struct
import sys
import time

import kestrel.quote.equityfeed as ef
from _harness import Counter, Pusher
from bench_records import TICK, PyTickData
from kestrel.core.tcpclient import TCPClient
from kestrel.quote.equityrecs import TickData

HEADER_FORMAT = "c9s9s9s18s1s1s2s"
REAL, REPLY, END = b"\xa8", b"\xa7", b"\xaa"
SEP = "\x01"


def frame(seq):
    cols = list(TICK)
    cols[4] = str(25031 + seq)
    body = SEP.join(["6", *cols]).encode("big5")
    header = REAL + b"093015123" + b" " * 18 + b"API".ljust(18) + b"  " + len(body).to_bytes(2, "big")
    return header + body + END


# --- plain Python, same rules ----------------------------------------------

class Header:
    def __init__(self, head, messagetime, oldseq, newseq, userid, transcode, ordersrc, length):
        self.head, self.messagetime, self.oldseq, self.newseq = head, messagetime, oldseq, newseq
        self.userid, self.transcode, self.ordersrc, self.length = userid, transcode, ordersrc, length


class PyFeed:
    """The stock client's message handler, written in plain Python."""

    FORMATS = {"1": "on_base_data", "22": "on_otc_base_data", "6": "on_tick_data", "27": "on_otc_tick_data",
               "10": "on_index_data", "33": "on_otc_index_data", "12": "on_tick_data_open_close",
               "32": "on_otc_tick_data_open_close"}

    def __init__(self, callback):
        self.on_tick_data = callback
        self.on_error = None

    def on_message(self, message):
        try:
            header = Header(*struct.unpack(HEADER_FORMAT, message[:50]))
            packages = message[50:-1].decode("big5").split("|")
            if header.head == REAL:
                for package in packages:
                    code, *data = package.split(SEP)
                    if not data:
                        continue
                    name = self.FORMATS.get(code)
                    callback = getattr(self, name, None) if name else None
                    if callback is not None:
                        callback(PyTickData(data))
        except Exception as e:
            if self.on_error is not None:
                self.on_error("tcpclient_on_message -Exception " + str(e))


# --- the floor: an empty object and the same attributes, values ready ------

class Empty:
    pass


def floor_handler(callback):
    values = list(vars(TickData(TICK)).items())

    def on_message(message):
        record = Empty()
        for name, value in values:
            setattr(record, name, value)
        callback(record)

    return on_message


# --- runs --------------------------------------------------------------------

class Settings:
    userid = "API"
    auth_equityfeed = True
    intervalSeconds = 5
    equityfeed_server_list = {}

    def __init__(self, port):
        self.equityfeed_default_serverip = "127.0.0.1"
        self.equityfeed_default_serverport = port


class NoLog:
    def __init__(self, *args, **kwargs):
        pass

    def log(self, text):
        pass

    def close(self):
        pass


def timed(pusher, counter, client, n):
    if not counter.done.wait(300):
        raise RuntimeError(f"delivered {counter.count} of {n} frames")
    elapsed = time.perf_counter() - pusher.started
    client.close()
    pusher.thread.join(10)
    return n / elapsed


def run_feed(blob, n):
    pusher, counter = Pusher(blob, drain=True), Counter(n)
    ef.BackgroundLogger = NoLog
    feed = ef.EquityFeed()
    feed._usersettings = Settings(pusher.port)
    feed.on_tick_data = counter
    feed.start()
    return timed(pusher, counter, feed, n)


def link(port, on_message):
    client = TCPClient("127.0.0.1", port, None, {REAL, REPLY}, on_message=on_message, end=END[0], alive_interval=0)
    client.connect()
    return client


def run_python(blob, n):
    pusher, counter = Pusher(blob, drain=True), Counter(n)
    return timed(pusher, counter, link(pusher.port, PyFeed(counter).on_message), n)


def run_floor(blob, n):
    pusher, counter = Pusher(blob, drain=True), Counter(n)
    return timed(pusher, counter, link(pusher.port, floor_handler(counter)), n)


def run_bare(frames, n):
    counter = Counter(n)
    handler = floor_handler(counter)
    t0 = time.perf_counter()
    for f in frames:
        handler(f)
    return n / (time.perf_counter() - t0)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    frames = [frame(i) for i in range(n)]
    blob = b"".join(frames)
    # The three handlers agree on what a frame holds.
    got = []
    PyFeed(got.append).on_message(frames[0])
    assert vars(got[0]) == vars(TickData(frame(0)[50:-1].decode("big5").split(SEP)[1:]))
    results = {"EquityFeed": [], "plain Python": [], "floor": [], "bare floor": []}
    for _ in range(rounds):
        results["EquityFeed"].append(run_feed(blob, n))
        results["plain Python"].append(run_python(blob, n))
        results["floor"].append(run_floor(blob, n))
        results["bare floor"].append(run_bare(frames, n))
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"{n} TickData frames of {len(frames[0])} bytes, median of {rounds} rounds")
    for k, v in med.items():
        print(f"  {k:13s} {v:12,.0f} frames/s")
    print(f"EquityFeed / plain Python:      {med['EquityFeed'] / med['plain Python']:.2f}x  (aim >= 8)")
    print(f"EquityFeed time / floor time:   {med['floor'] / med['EquityFeed']:.2f}   (aim <= 1.5)")
    print(f"EquityFeed time / bare floor:   {med['bare floor'] / med['EquityFeed']:.2f}")
    print(f"plain Python time / floor time: {med['floor'] / med['plain Python']:.2f}   (the most any handler can gain)")


if __name__ == "__main__":
    main()

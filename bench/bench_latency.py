"""Quote latency: socket to callback, kestrel against a plain-Python reader.

A sender in another process pushes real-time I020 trade frames one at a time
(2,000 a second by default) over loopback, each carrying its send time
(CLOCK_MONOTONIC, shared by every process of the machine) in its commodity
id.  Two receivers take turns, in the same process:
- kestrel: a TCPClient whose on_message is HomeFeed._tcpclient_on_message,
           calling on_tick_data_trade with the record;
- python:  a reader thread in plain Python cutting the frames by the same
           rules (length from header bytes 48-49, end byte checked, head
           filtered), handing each to the plain-Python handler of
           bench_homefeed (same parsing, plain-Python records);
- floor:   a plain-Python thread blocked in recv that notes the time as soon
           as recv returns, before any framing or parsing: the wake-up, the
           GIL and the kernel's loopback that every reader pays.
Every path records now minus the send time.

Each path is measured with the main thread idle (waiting on an event) and
busy (pure-Python work in short slices, holding the GIL about half the time).
Prints p50 and p99 for every round and their medians, the ratios
kestrel/python (aims: p50 <= 0.7 idle and busy; p99 <= 1 busy), and the CPU
time that an idle, connected TCPClient costs the process over 10 seconds
(aim: nothing measurable).  Throughput is bench_tcpclient.py's.  Run on a
quiet machine, several times.

    python -P bench/bench_latency.py [--frames 4000] [--rate 2000] [--rounds 5]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

WIDTH = 19  # digits of the send time in the commodity id


# --- the sender (another process) -------------------------------------------

def sender(frames, rate):
    """Accepts connections one after another; pushes `frames` frames at `rate`
    a second to each, then waits for the reader to hang up."""
    import struct

    from bench_records import TRADE
    from kestrel.core.wireforms import QuoteSpec, Raw

    marker = "T" + "#" * WIDTH
    body = "|".join(["0", "21" + "@".join([marker] + TRADE[1:])]).encode()
    header = struct.pack(QuoteSpec.HEADER_FORMAT, QuoteSpec.HEAD_REAL, b"0" * 9, b" " * 9, b" " * 9, b" " * 20,
                         len(body).to_bytes(2, "big"))
    whole = header + body + Raw.END
    at = whole.index(marker.encode()) + 1
    before, after = whole[:at], whole[at + WIDTH:]
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(0.2)  # the reader settles
        gap = 1.0 / rate
        due = time.monotonic()
        try:
            for _ in range(frames):
                due += gap
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                conn.sendall(before + b"%019d" % time.monotonic_ns() + after)
            conn.recv(1)
        except OSError:
            pass
        conn.close()


class Sender:
    def __init__(self, frames, rate):
        here = os.path.abspath(__file__)
        self.proc = subprocess.Popen([sys.executable, "-P", here, "--send", str(frames), str(rate)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait()


# --- the receivers -----------------------------------------------------------

class Stamps:
    """The callback: records arrival time and send time of every record."""

    def __init__(self, n):
        self.n, self.got, self.done = n, [], threading.Event()

    def __call__(self, record):
        self.got.append((time.monotonic_ns(), record.commodityid))
        if len(self.got) == self.n:
            self.done.set()

    def latencies(self, skip):
        return sorted((t - int(c[1:])) / 1000 for t, c in self.got[skip:])


def kestrel_path(port, stamps):
    from kestrel.core.tcpclient import TCPClient
    from kestrel.core.wireforms import QuoteSpec
    from kestrel.quote.homefeed import HomeFeed

    feed = HomeFeed()
    errors = []
    feed.on_error = errors.append
    feed.on_tick_data_trade = stamps
    client = TCPClient("127.0.0.1", port, None, {QuoteSpec.HEAD_REAL, QuoteSpec.HEAD_QUERY},
                       on_message=feed._tcpclient_on_message, alive_interval=0)
    client.connect()

    def close():
        client.close()
        if errors:
            raise RuntimeError(errors[0])
    return close


def reading(sock, read):
    """Runs `read` on its own thread; returns the close() that ends it."""
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def close():
        sock.shutdown(socket.SHUT_RDWR)
        reader.join(10)
        sock.close()
    return close


def python_path(port, stamps):
    from bench_homefeed import PyFeed
    from kestrel.core.wireforms import QuoteSpec, Raw

    feed = PyFeed(stamps)
    heads, end, header = {QuoteSpec.HEAD_REAL, QuoteSpec.HEAD_QUERY}, Raw.END, Raw.HEADER_LENGTH
    sock = socket.create_connection(("127.0.0.1", port))

    def read():
        buf = b""
        try:
            while True:
                data = sock.recv(262144)
                if not data:
                    return
                buf = buf + data if buf else data
                at, size = 0, len(buf)
                while size - at >= header:
                    total = header + (buf[at + 48] << 8 | buf[at + 49]) + 1
                    if size - at < total:
                        break
                    f = buf[at:at + total]
                    if f[-1:] != end:
                        raise RuntimeError("framing lost")
                    if f[:1] in heads:
                        feed._tcpclient_on_message(f)
                    at += total
                buf = buf[at:]
        except OSError:
            return

    return reading(sock, read)


def floor_path(port, stamps):
    sock = socket.create_connection(("127.0.0.1", port))

    class Record:
        __slots__ = ("commodityid",)

    def read():
        buf = b""
        try:
            while True:
                data = sock.recv(262144)
                now = time.monotonic_ns()  # the frames' send times are read after
                if not data:
                    return
                buf += data
                while len(buf) >= 50:
                    total = 50 + (buf[48] << 8 | buf[49]) + 1
                    if len(buf) < total:
                        break
                    at = buf.index(b"|21T", 0, total)
                    r = Record()
                    r.commodityid = buf[at + 3:at + 4 + WIDTH].decode()
                    stamps.got.append((now, r.commodityid))
                    buf = buf[total:]
                if len(stamps.got) >= stamps.n:
                    stamps.done.set()
        except OSError:
            return

    return reading(sock, read)


def busy_until(event, slice_s):
    """Pure-Python work in slices of `slice_s`, each followed by a sleep of the
    same length, until `event` is set.  Returns the share of time busy."""
    busy = 0.0
    t0 = time.perf_counter()
    while not event.is_set():
        s = time.perf_counter()
        end = s + slice_s
        x = 0
        while time.perf_counter() < end:
            x += 1
        busy += time.perf_counter() - s
        time.sleep(slice_s)
    return busy / (time.perf_counter() - t0)


def measure(path, sender, frames, busy, slice_s):
    stamps = Stamps(frames)
    close = path(sender.port, stamps)
    share = None
    if busy:
        share = busy_until(stamps.done, slice_s)
    if not stamps.done.wait(frames / 100 + 30):
        close()
        raise RuntimeError(f"{len(stamps.got)} of {frames} records")
    close()
    lat = stamps.latencies(skip=min(200, frames // 10))
    return lat[len(lat) // 2], lat[int(len(lat) * 0.99)], share


# --- idle cost -----------------------------------------------------------------

def idle_cpu(seconds):
    """CPU seconds of the whole process over `seconds` with one connected,
    silent TCPClient (keep-alives on), against the same time without it."""
    from kestrel.core.tcpclient import TCPClient

    listener = socket.create_server(("127.0.0.1", 0))
    conns = []

    def accept():
        try:
            conns.append(listener.accept()[0])
        except OSError:
            pass
    t = threading.Thread(target=accept, daemon=True)
    t.start()
    up = threading.Event()
    client = TCPClient("127.0.0.1", listener.getsockname()[1], b"\x00" * 50 + b"\n", {b"#"},
                       on_connected=lambda _: up.set(), alive_interval=10)
    client.connect()
    up.wait(10)
    time.sleep(0.5)
    c0 = time.process_time()
    time.sleep(seconds)
    with_client = time.process_time() - c0
    client.close()
    t.join(5)
    for c in conns:
        c.close()
    listener.close()
    c0 = time.process_time()
    time.sleep(seconds)
    return with_client, time.process_time() - c0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=4000)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--slice", type=float, default=200e-6, help="busy slice, seconds")
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--send", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.send:
        return sender(*args.send)

    import kestrel.quote.homefeed  # noqa: F401  (imports outside the measure)
    import bench_homefeed  # noqa: F401

    snd = Sender(args.frames, args.rate)
    paths = [("kestrel", kestrel_path), ("python", python_path), ("floor", floor_path)]
    results = {}
    try:
        print(f"{args.frames} I020 frames per run at {args.rate}/s, {args.rounds} rounds; latency in µs")
        print(f"{'mode':5} {'round':>5} {'kestrel p50':>12} {'p99':>8} {'python p50':>11} {'p99':>8} "
              f"{'floor p50':>10} {'p99':>8} {'busy':>5}")
        for mode in ("idle", "busy"):
            for r in range(args.rounds):
                row = {}
                order = paths if r % 2 == 0 else paths[::-1]
                for name, path in order:
                    row[name] = measure(path, snd, args.frames, mode == "busy", args.slice)
                    results.setdefault((mode, name), []).append(row[name])
                share = row["kestrel"][2]
                print(f"{mode:5} {r + 1:5} {row['kestrel'][0]:12.1f} {row['kestrel'][1]:8.1f} "
                      f"{row['python'][0]:11.1f} {row['python'][1]:8.1f} "
                      f"{row['floor'][0]:10.1f} {row['floor'][1]:8.1f} "
                      f"{'' if share is None else f'{share:5.0%}'}")
    finally:
        snd.close()
    print("medians:")
    for mode in ("idle", "busy"):
        k50, k99, p50, p99, f50, f99 = (statistics.median(x[i] for x in results[(mode, name)])
                                        for name in ("kestrel", "python", "floor") for i in (0, 1))
        print(f"  {mode}: kestrel p50 {k50:.1f} p99 {k99:.1f}, python p50 {p50:.1f} p99 {p99:.1f}, "
              f"floor p50 {f50:.1f} p99 {f99:.1f}; "
              f"ratio p50 {k50 / p50:.2f} (aim <= 0.7), p99 {k99 / p99:.2f}"
              + (" (aim <= 1)" if mode == "busy" else ""))
    if args.idle_seconds > 0:
        with_client, without = idle_cpu(args.idle_seconds)
        print(f"idle connected TCPClient: process CPU {with_client * 1000:.1f} ms over {args.idle_seconds:g} s "
              f"(without it: {without * 1000:.1f} ms)")


if __name__ == "__main__":
    main()

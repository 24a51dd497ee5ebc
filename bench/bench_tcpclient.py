"""Frames per second from a loopback server to a no-op on_message.

Measures, in one run, the same stream of pre-built frames read three ways:
  - TCPClient: the package's link (frames cut without the GIL, delivered in
    batches on its own thread);
  - plain Python: a socket reader in Python doing the same framing (length
    from header bytes 48-49, end byte checked, head filtered) and calling the
    same callback;
  - floor: the bytes objects and callback calls that any reader must pay,
    with no socket at all.
and prints the ratios.  Run on a quiet machine, several times; quote medians.

    python bench/bench_tcpclient.py [frames] [body bytes] [rounds]
"""
import socket
import statistics
import sys
import time

from _harness import Counter, Pusher
from kestrel.core.tcpclient import TCPClient

HEADER = 50
END = b"\n"
HEADS = {b"#", b"$"}


def frame(seq, body_size):
    body = str(seq).encode().rjust(body_size, b"0")
    header = b"#" + b"0" * 9 + b" " * 38 + len(body).to_bytes(2, "big")
    return header + body + END


def run_client(blob, n):
    pusher, counter = Pusher(blob), Counter(n)
    client = TCPClient("127.0.0.1", pusher.port, None, HEADS, on_message=counter, alive_interval=0)
    client.connect()
    if not counter.done.wait(120):
        raise RuntimeError(f"TCPClient delivered {counter.count} of {n} frames")
    elapsed = time.perf_counter() - pusher.started
    client.close()
    pusher.thread.join(10)
    return n / elapsed


def run_python(blob, n):
    pusher, counter = Pusher(blob), Counter(n)
    sock = socket.create_connection(("127.0.0.1", pusher.port))
    buf = b""
    while counter.count < n:
        data = sock.recv(262144)
        if not data:
            raise RuntimeError("stream ended early")
        buf = buf + data if buf else data
        at, size = 0, len(buf)
        while size - at >= HEADER:
            total = HEADER + (buf[at + 48] << 8 | buf[at + 49]) + 1
            if size - at < total:
                break
            f = buf[at:at + total]
            if f[-1:] != END:
                raise RuntimeError("framing lost")
            if f[:1] in HEADS:
                counter(f)
            at += total
        buf = buf[at:]
    elapsed = time.perf_counter() - pusher.started
    sock.close()
    pusher.thread.join(10)
    return n / elapsed


def run_floor(blob, n):
    counter, size = Counter(n), len(blob) // n
    t0 = time.perf_counter()
    for at in range(0, len(blob), size):
        counter(blob[at:at + size])
    return n / (time.perf_counter() - t0)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    body = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    blob = b"".join(frame(i, body) for i in range(n))
    results = {"TCPClient": [], "plain Python": [], "floor": []}
    for _ in range(rounds):
        results["TCPClient"].append(run_client(blob, n))
        results["plain Python"].append(run_python(blob, n))
        results["floor"].append(run_floor(blob, n))
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"{n} frames of {HEADER + body + 1} bytes, median of {rounds} rounds")
    for k, v in med.items():
        print(f"  {k:13s} {v:12,.0f} frames/s")
    print(f"ratio TCPClient / plain Python: {med['TCPClient'] / med['plain Python']:.2f}")
    print(f"ratio TCPClient / floor:        {med['TCPClient'] / med['floor']:.2f}")


if __name__ == "__main__":
    main()

"""What the benches share: a loopback server that pushes a prepared stream,
a callback that counts deliveries up to a target, and the timing of a
stream through a TCPClient to a handler.

Import it from a bench script (the script's folder is on sys.path when run
as `python bench/<name>.py`).
"""

import socket
import statistics
import threading
import time

from kestrel.core.tcpclient import TCPClient


class Pusher:
    """Accepts one connection and pushes `blob` to it.

    `started` is the perf_counter time of the accept, just before the first
    byte goes out.  After the push the connection stays open until the
    reader sends or hangs up; with `drain` it reads on (a client's login)
    until the reader hangs up.
    """

    def __init__(self, blob, drain=False):
        self.blob, self.drain = blob, drain
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.started = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.started = time.perf_counter()
        try:
            conn.sendall(self.blob)
            if self.drain:
                while conn.recv(65536):
                    pass
            else:
                conn.recv(1)
        except OSError:
            pass
        conn.close()
        self.listener.close()


class Counter:
    """A callback that sets `done` at its n-th call."""

    def __init__(self, n):
        self.n, self.count, self.done = n, 0, threading.Event()

    def __call__(self, record):
        self.count += 1
        if self.count == self.n:
            self.done.set()


def through_link(make_handler, blob, n, heads):
    """`blob` pushed through a TCPClient (frame heads `heads`) to the handler
    that `make_handler(counter)` returns, until the counter's n-th record.
    Returns the seconds from the first byte pushed to that record, and the
    handler."""
    counter = Counter(n)
    handler = make_handler(counter)
    pusher = Pusher(blob)
    client = TCPClient("127.0.0.1", pusher.port, None, heads, on_message=handler._tcpclient_on_message,
                       alive_interval=0)
    client.connect()
    if not counter.done.wait(300):
        raise RuntimeError(f"{counter.count} of {n} records; errors {getattr(handler, 'errors', None)}")
    elapsed = time.perf_counter() - pusher.started
    client.close()
    pusher.thread.join(10)
    return elapsed, handler


def ratios(rounds):
    """The medians of the per-round ratios of rounds of (kestrel, python,
    floor) times: kestrel's speed over plain Python's, and kestrel's time
    over the floor's."""
    return statistics.median(r[1] / r[0] for r in rounds), statistics.median(r[0] / r[2] for r in rounds)

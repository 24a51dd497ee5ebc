"""A fake frame server for the TCP channels, on 127.0.0.1.

Every channel frames its messages the same way: a 50-byte header, a body of
N bytes (N in header bytes 48-49, most significant first) and one end byte.
Channels differ in the layout of header bytes 10-47 and in the end byte;
`Channel` describes one, and `FUTURES`, `STOCK` and `TRADING` are the three
the clients speak.  The kit frames on its own, from these rules, so a fault
in the package's builders shows up as a test failure rather than hiding.

    with FrameServer(FUTURES) as server:
        server.reply(b"$", lambda frame: [build(b"$", b"20\\x01...")])
        client = TCPClient(server.host, server.port, alive, {b"#", b"$"}, ...)
        client.connect()
        server.wait_connected()
        server.push(build(b"#", b"..."))         # a frame to the client
        server.push_split(data, [10, 45])        # the same bytes in pieces
        server.drop()                            # cut the link; the server
                                                 # accepts the client again
        server.wait_frames(lambda f: f.head == b"$")
        server.received                          # every frame, parsed

Malformed streams are built with `build(..., end=...)`, `build(...,
length=...)` or plain byte slicing and sent with `push`.
"""
from __future__ import annotations

import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable

from kit.waiting import wait_until  # noqa: F401  (re-exported for the tests)

HEADER_LENGTH = 50


@dataclass(frozen=True)
class Channel:
    """One channel's header layout (a `struct` format of raw-byte fields,
    the last being the 2-byte length) with its field names, and its end byte."""

    name: str
    header_format: str
    fields: tuple
    end: bytes


FUTURES = Channel(
    "futures", "c9s9s9s20s2s",
    ("head", "messagetime", "oldseq", "newseq", "userid", "length"), b"\n")
STOCK = Channel(
    "stock", "c9s9s9s18s1s1s2s",
    ("head", "messagetime", "oldseq", "newseq", "userid", "transcode", "ordersrc", "length"),
    b"\xaa")
TRADING = Channel(
    "trading", "c9s10s3s3s7sc14s2s",
    ("head", "messagetime", "seq", "function", "systemcode", "returnCode", "encode", "data",
     "length"), b"\n")

for _c in (FUTURES, STOCK, TRADING):
    assert struct.calcsize(_c.header_format) == HEADER_LENGTH, _c.name


def build(head: bytes, body: bytes = b"", channel: Channel = FUTURES, *,
          end: bytes | None = None, length: int | None = None, **fields) -> bytes:
    """One frame of `channel`: header with `head`, the named header `fields`
    (bytes; others are blanks), the body length (or `length`, to lie about
    it), the body, and the channel's end byte (or `end`)."""
    values = []
    for name, item in zip(channel.fields, channel.header_format.replace("c", "1s").split("s")):
        width = int(item)
        if name == "head":
            values.append(head)
        elif name == "length":
            n = len(body) if length is None else length
            values.append(n.to_bytes(2, "big"))
        else:
            values.append(fields.pop(name, b"").ljust(width, b" ")[:width])
    if fields:
        raise TypeError(f"no header fields {sorted(fields)} on the {channel.name} channel")
    header = struct.pack(channel.header_format, *values)
    return header + body + (channel.end if end is None else end)


@dataclass
class Frame:
    """A frame the server received: its bytes, header fields and body."""

    raw: bytes
    header: dict
    body: bytes
    connection: int  # which accepted connection (1 for the first)
    at: float = field(default_factory=time.monotonic)

    @property
    def head(self) -> bytes:
        return self.raw[:1]


def parse(data: bytes, channel: Channel = FUTURES):
    """Splits `data` into whole frames by length.  Returns (frames, rest);
    raises ValueError on a frame whose end byte is not the channel's."""
    frames, at = [], 0
    while len(data) - at >= HEADER_LENGTH:
        n = data[at + 48] * 256 + data[at + 49]
        total = HEADER_LENGTH + n + 1
        if len(data) - at < total:
            break
        raw = data[at:at + total]
        if raw[-1:] != channel.end:
            raise ValueError(f"frame ends with {raw[-1:]!r}, not {channel.end!r}")
        frames.append(raw)
        at += total
    return frames, data[at:]


Answer = Callable[[Frame], "bytes | Iterable[bytes] | None"]


class FrameServer:
    """A fake server of one channel, on 127.0.0.1 at a free port.

    It accepts any number of connections (the latest is the "current" one),
    parses every frame it receives into `received`, answers from a script
    (`reply`, `on_accept`) and sends what a test asks for.  A received frame
    that breaks the framing is noted in `errors` and its connection dropped.
    Use it as a context manager, or call `close()`.
    """

    def __init__(self, channel: Channel = FUTURES, port: int = 0):
        self.channel = channel
        self.host = "127.0.0.1"
        self.received: list[Frame] = []
        self.errors: list[str] = []
        self.accepted = 0                    # connections accepted so far
        self.cut_at_once = False             # True: close every connection on accept
        self._answers: dict[bytes, Answer | bytes | list] = {}
        self._greeting: list[bytes] = []
        self._cond = threading.Condition()
        self._conns: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._closed = False
        self._awaiting = True                # no client link yet, or dropped here
        self._reading = threading.Event()
        self._reading.set()
        self._listener = socket.create_server((self.host, port))  # a given port: a restarted server
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept_loop)

    # -- script -----------------------------------------------------------

    def reply(self, head: bytes, answer: Answer | bytes | list | None) -> None:
        """Answers every received frame with head `head`: with the bytes or
        list of frames given, or with what `answer(frame)` returns (bytes, a
        list of frames, or None for nothing).  None removes the answer."""
        with self._cond:
            if answer is None:
                self._answers.pop(head, None)
            else:
                self._answers[head] = answer

    def on_accept(self, *frames: bytes) -> None:
        """Sends `frames` on every new connection as soon as it is accepted."""
        with self._cond:
            self._greeting = list(frames)

    # -- sending and dropping ---------------------------------------------

    def push(self, data: bytes) -> None:
        """Sends raw bytes (one frame, several merged, or a malformed stream)
        on the current connection."""
        self._current().sendall(data)

    def push_split(self, data: bytes, cuts: Iterable[int], pause: float = 0.02) -> None:
        """Sends `data` in pieces cut at the offsets `cuts`, pausing between
        them, so the client sees frames arrive in parts."""
        conn, last = self._current(), 0
        for cut in list(cuts) + [len(data)]:
            conn.sendall(data[last:cut])
            last = cut
            time.sleep(pause)

    def drop(self) -> None:
        """Closes every open connection; the server keeps accepting."""
        with self._cond:
            conns, self._conns = self._conns, []
            self._awaiting = True
        for c in conns:
            _shut(c)

    def hold(self) -> None:
        """Stops reading from the connections (the client's sends then back
        up), until `resume()`."""
        self._reading.clear()

    def resume(self) -> None:
        self._reading.set()

    # -- waiting -----------------------------------------------------------

    def wait_connected(self, count: int | None = None, timeout: float = 5.0) -> bool:
        """Waits until at least `count` connections were accepted (any number
        when None) and one is open.  Returns whether that happened in time."""
        def ready():
            if count is not None:
                return self.accepted >= count and bool(self._conns)
            return bool(self._conns)
        return self._wait(ready, timeout)

    def wait_frames(self, want: int | Callable[[Frame], bool] = 1, timeout: float = 5.0) -> list[Frame]:
        """Waits until `want` frames (a count) or a frame matching `want` (a
        test) arrived; returns the frames received so far."""
        if callable(want):
            ok = lambda: any(want(f) for f in self.received)
        else:
            ok = lambda: len(self.received) >= want
        self._wait(ok, timeout)
        with self._cond:
            return list(self.received)

    def open_connections(self) -> int:
        with self._cond:
            return len(self._conns)

    # -- life --------------------------------------------------------------

    def close(self) -> None:
        """Stops accepting, closes every connection and joins the threads."""
        with self._cond:
            self._closed = True
        self._reading.set()
        _shut(self._listener)
        self.drop()
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self) -> "FrameServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- inside ------------------------------------------------------------

    def _wait(self, ok, timeout: float) -> bool:
        with self._cond:
            return self._cond.wait_for(ok, timeout)

    def _current(self, timeout: float = 5.0) -> socket.socket:
        # A client sees its link up as soon as connect() returns, before the
        # accepting thread here has listed the connection: until the first
        # connection and after drop(), wait for one rather than fail a push
        # that a test makes right after the client connected.  A link that
        # the client ended fails at once.
        with self._cond:
            self._cond.wait_for(lambda: self._conns or self._closed or not self._awaiting, timeout)
            if not self._conns:
                raise ConnectionError("no client is connected")
            return self._conns[-1]

    def _spawn(self, target, *args) -> None:
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept_loop(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._closed:
                    _shut(conn)
                    return
                self.accepted += 1
                number = self.accepted
                if self.cut_at_once:
                    self._cond.notify_all()
                    _shut(conn)
                    continue
                self._conns.append(conn)
                greeting = list(self._greeting)
                self._cond.notify_all()
            try:
                for f in greeting:
                    conn.sendall(f)
            except OSError:
                pass
            self._spawn(self._read_loop, conn, number)

    def _read_loop(self, conn: socket.socket, number: int) -> None:
        rest = b""
        try:
            while True:
                self._reading.wait()
                data = conn.recv(65536)
                if not data:
                    break
                try:
                    frames, rest = parse(rest + data, self.channel)
                except ValueError as e:
                    with self._cond:
                        self.errors.append(str(e))
                        self._cond.notify_all()
                    break
                for raw in frames:
                    self._answer(conn, *self._record(raw, number))
        except OSError:
            pass
        with self._cond:
            if conn in self._conns:  # ended by the client, not by drop()
                self._conns.remove(conn)
                self._awaiting = False
            self._cond.notify_all()
        _shut(conn)

    def _record(self, raw: bytes, number: int):
        values = struct.unpack(self.channel.header_format, raw[:HEADER_LENGTH])
        frame = Frame(raw, dict(zip(self.channel.fields, values)), raw[HEADER_LENGTH:-1], number)
        with self._cond:
            self.received.append(frame)
            answer = self._answers.get(frame.head)
            self._cond.notify_all()
        return frame, answer

    def _answer(self, conn: socket.socket, frame: Frame, answer) -> None:
        if callable(answer):
            answer = answer(frame)
        if answer is None:
            return
        out = answer if isinstance(answer, (bytes, bytearray)) else b"".join(answer)
        try:
            conn.sendall(out)
        except OSError:
            pass


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()

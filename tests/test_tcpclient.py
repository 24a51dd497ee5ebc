"""TCPClient against the fake frame server: framing, reconnection, keep-alives,
sending, closing, and the GIL left free for its I/O."""
import gc
import os
import random
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from kestrel.core.tcpclient import TCPClient
from kestrel.core.wireforms import Common, EquityFeedSpec, QuoteSpec, Raw, ServiceSpec
from kit.frameserver import FUTURES, STOCK, TRADING, FrameServer, build
from kit.waiting import settled_thread_count, thread_count, wait_until

HEADS = {QuoteSpec.HEAD_REAL, QuoteSpec.HEAD_QUERY}


class Recorder:
    """Collects every callback as (kind, argument, thread id)."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def hooks(self):
        def make(kind):
            def hook(arg):
                with self.lock:
                    self.events.append((kind, arg, threading.get_ident()))
            return hook
        return {f"on_{k}": make(k) for k in ("connected", "disonnected", "alive", "message", "error")}

    def of(self, kind):
        with self.lock:
            return [a for k, a, _ in self.events if k == kind]

    def kinds(self):
        with self.lock:
            return [k for k, _, _ in self.events]

    def threads(self):
        with self.lock:
            return {t for _, _, t in self.events}


@pytest.fixture
def server():
    with FrameServer(FUTURES) as s:
        yield s


@pytest.fixture
def make_client():
    made = []

    def make(srv=None, alive=None, heads=HEADS, rec=None, host=None, port=None, **kw):
        rec = rec or Recorder()
        kw.setdefault("retry_interval", 0.01)
        kw.setdefault("retry_max", 0.05)
        kw.setdefault("alive_interval", 0)
        client = TCPClient(host if host is not None else (srv.host if srv else None),
                           port if port is not None else (srv.port if srv else None),
                           alive, heads, **rec.hooks(), **kw)
        made.append(client)
        return client, rec

    yield make
    for c in made:
        c.close()


def connected(client, srv=None, count=None):
    """Waits until the client is connected (and the server has `count`)."""
    ok = wait_until(lambda: client.connected)
    if srv is not None and count is not None:
        ok = ok and srv.wait_connected(count)
    return ok


def native_threads():
    return thread_count(native_only=True)


def real(seq, size=10):
    """A real-time frame whose body carries a sequence number."""
    return build(b"#", str(seq).encode().rjust(size, b"0"))


# ---------------------------------------------------------------- the module

def test_module_passes_the_wire_protocol_on_to_star_imports():
    ns = {}
    exec("from kestrel.core.tcpclient import *", ns)
    for name in ("TCPClient", "Raw", "QuoteSpec", "EquityFeedSpec", "ServiceSpec", "Server"):
        assert name in ns, name
    import struct
    assert ns["struct"] is struct
    assert ns["Raw"] is Raw


@pytest.mark.parametrize("alive, end, expected", [
    (QuoteSpec.alive("API"), None, b"\n"),
    (EquityFeedSpec.alive("API"), None, b"\xaa"),
    (ServiceSpec.alive(), None, b"\n"),
    (None, None, b"\n"),
    (None, b"\xaa", b"\xaa"),
    (QuoteSpec.alive("API"), 0xAA, b"\xaa"),
])
def test_end_byte_comes_from_the_keep_alive_frame_unless_given(alive, end, expected):
    c = TCPClient(None, None, alive, HEADS, end=end)
    assert c.end == expected


def test_construction_keeps_settings_and_does_not_connect(server):
    c = TCPClient(server.host, server.port, QuoteSpec.alive("API"), HEADS, on_message=print)
    try:
        assert (c.host, c.port, c.connected, bool(c)) == (server.host, server.port, False, True)
        assert c.on_message is print and c.on_error is None
        c.host, c.port, c.alive_interval = "localhost", 1, 0.5
        assert (c.host, c.port, c.alive_interval) == ("localhost", 1, 0.5)
        time.sleep(0.05)
        assert server.accepted == 0
    finally:
        c.close()


@pytest.mark.parametrize("heads, kw, error", [
    ({b"ab"}, {}, TypeError),
    ({"#"}, {}, TypeError),
    (None, {}, TypeError),
    ({256}, {}, TypeError),
    (HEADS, {"end": b"\n\n"}, TypeError),
    (HEADS, {"alive_interval": -1}, ValueError),
    (HEADS, {"retry_interval": 0}, ValueError),
    (HEADS, {"idle_timeout": float("nan")}, ValueError),
])
def test_bad_construction_arguments_raise(heads, kw, error):
    with pytest.raises(error):
        TCPClient("127.0.0.1", 1, None, heads, **kw)


def test_bad_timing_assignment_raises_and_keeps_the_value():
    c = TCPClient("127.0.0.1", 1, None, HEADS)
    with pytest.raises(ValueError):
        c.retry_max = -3
    assert c.retry_max == 16.0


# ---------------------------------------------------------------- delivery

CHANNELS = {
    "futures": (FUTURES, QuoteSpec.alive("API"), {b"#", b"$"}),
    "stock": (STOCK, EquityFeedSpec.alive("API"), {b"\xa7", b"\xa8"}),
    "trading": (TRADING, ServiceSpec.alive(), {b"\x02", b"0"}),
}


@pytest.mark.parametrize("name", CHANNELS)
def test_whole_frames_reach_on_message_in_order_however_they_arrive(name, make_client):
    channel, alive, heads = CHANNELS[name]
    h1, h2 = sorted(heads)
    big = build(h1, bytes(range(256)) * 255 + b"\x00" * 255, channel)  # body of 65535 bytes
    frames = [build(h1, b"one", channel), build(h2, b"", channel), big,
              build(h2, channel.end * 7, channel), build(h1, b"tail", channel)]
    if name == "trading":  # trading bodies travel bit-shifted; the end byte does not move
        frames = [Common.bit_array_to_shift_left(Raw.HEADER_LENGTH, f) for f in frames]
    other = build(b"\x7f", b"skipped", channel)
    with FrameServer(channel) as srv:
        client, rec = make_client(srv, alive=alive, heads=heads)
        client.connect()
        assert connected(client)
        stream = frames[0] + other + frames[1] + frames[2] + frames[3] + frames[4]
        cuts = [1, 49, 50, len(frames[0]) + 3, len(stream) - 2]
        srv.push_split(stream, cuts, pause=0.01)
        assert wait_until(lambda: len(rec.of("message")) == 5)
        assert rec.of("message") == frames
        assert rec.of("error") == [] and rec.of("disonnected") == []


def test_the_server_greets_and_answers_from_its_script(server, make_client):
    server.on_accept(build(b"$", b"welcome"))
    server.reply(b"$", lambda f: [build(b"$", b"re:" + f.body), build(b"$", b"end")])
    client, rec = make_client(server)
    client.on_connected = lambda text: client.socket.sendall(build(b"$", b"q1"))
    client.connect()
    assert wait_until(lambda: len(rec.of("message")) == 3)
    assert rec.of("message") == [build(b"$", b"welcome"), build(b"$", b"re:q1"), build(b"$", b"end")]
    assert [f.body for f in server.received] == [b"q1"]
    assert server.received[0].header["userid"] == b" " * 20


def test_callbacks_run_on_one_thread_of_the_client(server, make_client):
    client, rec = make_client(server)
    client.connect()
    assert connected(client)
    server.push(real(1) + build(b"$", b"q"))
    assert wait_until(lambda: len(rec.of("message")) == 2)
    assert len(rec.threads()) == 1
    assert threading.get_ident() not in rec.threads()


def test_keep_alives_go_out_and_server_alive_frames_call_on_alive(server, make_client):
    alive = QuoteSpec.alive("API")
    client, rec = make_client(server, alive=alive, alive_interval=0.02)
    client.connect()
    frames = server.wait_frames(3)
    assert len(frames) >= 3 and all(f.raw == alive for f in frames)
    server.push(build(Raw.HEAD_ALIVE, b"", userid=b"srv"))
    assert wait_until(lambda: len(rec.of("alive")) == 1)
    assert rec.of("message") == []


def test_on_connected_may_send_before_connected_turns_true(server, make_client):
    seen = []

    client, rec = make_client(server)

    def login(text):
        seen.append(client.connected)
        client.socket.sendall(QuoteSpec.connecting("user"))

    client.on_connected = login
    client.connect()
    assert connected(client)
    frames = server.wait_frames(1)
    assert frames[0].head == Raw.HEAD_CONNECTING and seen == [False]


def test_nothing_is_dropped_while_python_holds_the_gil(server, make_client):
    client, rec = make_client(server)
    client.connect()
    assert connected(client)
    count = 20000
    data = b"".join(real(i) for i in range(count))
    old = sys.getswitchinterval()
    sys.setswitchinterval(5)
    try:
        sender = threading.Thread(target=server.push, args=(data,))
        sender.start()
        t0 = time.monotonic()
        while time.monotonic() - t0 < 0.3:  # keeps the GIL
            pass
    finally:
        sys.setswitchinterval(old)
    sender.join(5)
    assert wait_until(lambda: len(rec.of("message")) == count, timeout=20)
    assert [int(f[50:-1]) for f in rec.of("message")] == list(range(count))


def test_keep_alives_and_dead_links_are_handled_while_python_holds_the_gil(server, make_client):
    client, rec = make_client(server, alive=QuoteSpec.alive("API"), alive_interval=0.02, idle_timeout=0.1)
    client.connect()
    assert connected(client)
    old = sys.getswitchinterval()
    sys.setswitchinterval(5)
    try:
        t0 = time.monotonic()
        while time.monotonic() - t0 < 0.6:
            pass
    finally:
        sys.setswitchinterval(old)
    # the server stayed silent: the link was found idle and dialled again,
    # and keep-alives went out meanwhile, all without the GIL
    assert wait_until(lambda: rec.of("disonnected"))
    assert "nothing received" in rec.of("disonnected")[0]
    assert server.wait_connected(2)
    assert len(server.wait_frames(10)) >= 10


# ---------------------------------------------------------------- reconnection

def test_a_hundred_drops_in_a_row(server, make_client):
    base = settled_thread_count(native_only=True)
    client, rec = make_client(server, retry_max=0.02)
    client.connect()
    assert connected(client)
    assert wait_until(lambda: native_threads() == base + 2)
    for i in range(1, 101):
        assert server.wait_connected(i), i
        server.push(real(i))
        assert wait_until(lambda: len(rec.of("message")) == i), i
        server.drop()
    assert wait_until(lambda: len(rec.of("connected")) == 101 and client.connected)
    assert len(rec.of("disonnected")) == 100
    assert len(rec.threads()) == 1
    assert native_threads() == base + 2
    client.close()
    n = len(rec.events)
    server.drop()
    time.sleep(0.1)
    assert len(rec.events) == n and not client.connected
    assert wait_until(lambda: native_threads() == base)


def test_failed_attempts_are_each_reported_and_retried(make_client):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    client, rec = make_client(host="127.0.0.1", port=port, retry_interval=0.01, retry_max=0.02)
    client.connect()
    assert wait_until(lambda: len(rec.of("disonnected")) >= 5)
    assert all(port_text in t for t in rec.of("disonnected")[:5] for port_text in [str(port), "failed"])
    assert rec.of("connected") == [] and not client.connected
    # the server comes up on that port: the next attempt gets through
    with socket.create_server(("127.0.0.1", port)) as lst:
        assert wait_until(lambda: client.connected)
        lst.accept()[0].close()


def test_a_server_that_cuts_every_link_at_once_is_dialled_with_back_off(server, make_client):
    server.cut_at_once = True
    client, rec = make_client(server, retry_interval=0.01, retry_max=0.16)
    client.connect()
    time.sleep(0.8)
    # without back-off about 80 links in that time; with it about 10
    assert 2 <= server.accepted < 40
    assert len(rec.of("disonnected")) >= 2


@pytest.mark.parametrize("host, port", [
    (None, 5000), ("", 5000), (b"127.0.0.1", 5000), ("127.0.0.1", 0), ("127.0.0.1", 65536),
    ("127.0.0.1", None), ("127.0.0.1", "50x"), ("127.0.0.1", True), ("127.0.0.1", -1),
])
def test_invalid_address_is_reported_not_dialled(host, port, make_client):
    client, rec = make_client(host=host, port=port)
    client.host, client.port = host, port
    client.connect()
    assert wait_until(lambda: rec.of("error"))
    time.sleep(0.05)
    assert rec.kinds() == ["error"] and not client.connected
    assert "no server" in rec.of("error")[0]


def test_a_port_given_as_text_is_dialled(server, make_client):
    client, rec = make_client(server, port=str(server.port))
    client.connect()
    assert connected(client)


def test_connect_on_a_live_link_moves_to_the_current_address(server, make_client):
    client, rec = make_client(server)
    client.connect()
    assert connected(client, server, 1)
    with FrameServer(FUTURES) as other:
        client.host, client.port = other.host, other.port
        client.connect()
        assert not client.connected
        assert other.wait_connected(1)
        assert wait_until(lambda: server.open_connections() == 0)
        assert wait_until(lambda: client.connected)
        assert rec.kinds() == ["connected", "disonnected", "connected"]
        other.push(real(7))
        assert wait_until(lambda: rec.of("message") == [real(7)])
        assert server.accepted == 1


# ---------------------------------------------------------------- malformed streams

HEADER_ONLY = build(b"#", b"x" * 20)[:30]
MALFORMED = {
    "bad end byte": (real(1) + build(b"#", b"bad", end=b"\xaa") + real(2), [real(1)], True),
    "length past the end byte": (real(1) + build(b"#", b"abc", length=2) + real(2), [real(1)], True),
    "noise": (real(1) + b"\x00" * 49 + b"\x05" + b"?" * 300, [real(1)], True),
    "unknown head": (real(1) + build(b"Z", b"zz") + build(b"\x13", b"") + real(2), [real(1), real(2)], False),
    "short frame, then the link closes": (real(1) + HEADER_ONLY, [real(1)], True),
    "length past what arrives": (real(1) + build(b"#", b"x" * 5000)[:900], [real(1)], True),
}


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_streams_never_parse_on(name, server, make_client):
    data, delivered, drops = MALFORMED[name]
    client, rec = make_client(server)
    client.connect()
    assert connected(client, server, 1)
    server.push(data)
    if name.startswith(("short", "length past what")):
        time.sleep(0.05)
        server.drop()
    if drops:
        assert server.wait_connected(2)  # the client dropped the link and came back
        assert wait_until(lambda: client.connected)
    else:
        time.sleep(0.1)
        assert server.accepted == 1 and rec.of("disonnected") == []
    assert rec.of("message") == delivered
    if name in ("bad end byte", "length past the end byte", "noise"):
        assert len(rec.of("error")) == 1 and "framing lost" in rec.of("error")[0]
    server.push(real(9))  # the new link parses from a clean start
    assert wait_until(lambda: rec.of("message")[-1:] == [real(9)])


# ---------------------------------------------------------------- sending

def test_sendall_needs_a_link_and_bytes(server, make_client):
    client, rec = make_client(server)
    with pytest.raises(ConnectionError):
        client.socket.sendall(real(1))
    client.connect()
    assert connected(client)
    with pytest.raises(TypeError):
        client.socket.sendall("text")
    client.socket.sendall(bytearray(real(2)))
    assert server.wait_frames(1)[0].raw == real(2)


def test_frames_from_many_threads_never_interleave(server, make_client):
    client, rec = make_client(server)
    client.connect()
    assert connected(client)
    errors = []

    def send(t):
        try:
            for i in range(150):
                client.socket.sendall(build(b"$", f"{t}:{i}:".encode() + b"x" * (i * 37 % 3000)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=send, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    frames = server.wait_frames(8 * 150, timeout=20)
    assert errors == [] and server.errors == []
    got = sorted(tuple(map(int, f.body.split(b":")[:2])) for f in frames)
    assert got == sorted((t, i) for t in range(8) for i in range(150))


def test_a_send_that_cannot_finish_raises_and_drops_the_link(server, make_client):
    client, rec = make_client(server, dead_timeout=0.2)
    client.connect()
    assert connected(client, server, 1)
    server.hold()
    try:
        chunk = build(b"$", b"y" * 60000) * 16
        with pytest.raises(OSError):
            for _ in range(500):  # until the socket buffers are full
                client.socket.sendall(chunk)
        assert wait_until(lambda: rec.of("disonnected"))
    finally:
        server.resume()
    assert wait_until(lambda: client.connected)
    assert len(rec.of("connected")) >= 2


# ---------------------------------------------------------------- callbacks and closing

def test_an_exception_from_a_callback_goes_to_the_unraisable_hook(server, make_client, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    client, rec = make_client(server)
    hooks = rec.hooks()

    def on_message(frame):
        hooks["on_message"](frame)
        if frame == real(1):
            raise KeyError("boom")

    client.on_message = on_message
    client.connect()
    assert connected(client)
    server.push(real(1) + real(2))
    assert wait_until(lambda: len(rec.of("message")) == 2)
    assert len(seen) == 1 and isinstance(seen[0], KeyError)
    assert client.connected


def test_close_is_idempotent_and_final(server, make_client):
    never = TCPClient(server.host, server.port, None, HEADS)
    never.close()
    never.close()
    client, rec = make_client(server)
    client.connect()
    assert connected(client)
    client.close()
    client.close()
    assert not client.connected
    client.connect()
    time.sleep(0.1)
    assert server.accepted == 1 and rec.kinds() == ["connected"]


def test_no_callback_after_close_while_frames_keep_coming(server, make_client):
    base = settled_thread_count(native_only=True)
    client, rec = make_client(server)
    client.connect()
    assert connected(client)
    stop = threading.Event()

    def flood():
        i = 0
        while not stop.is_set():
            try:
                server.push(b"".join(real(i + k) for k in range(50)))
            except OSError:
                return
            i += 50

    pusher = threading.Thread(target=flood)
    pusher.start()
    try:
        assert wait_until(lambda: len(rec.of("message")) > 1000)
        client.close()
        n = len(rec.events)
        time.sleep(0.1)
        assert len(rec.events) == n
    finally:
        stop.set()
        pusher.join(5)
    assert wait_until(lambda: native_threads() == base)


def test_close_from_inside_a_callback(server, make_client):
    base = settled_thread_count(native_only=True)
    client, rec = make_client(server)
    hooks = rec.hooks()
    returned = []

    def on_message(frame):
        hooks["on_message"](frame)
        client.close()
        returned.append(client.connected)

    client.on_message = on_message
    client.connect()
    assert connected(client)
    server.push(real(1) + real(2) + real(3))
    assert wait_until(lambda: returned == [False])
    time.sleep(0.1)
    assert rec.of("message") == [real(1)]
    assert wait_until(lambda: native_threads() == base)


def test_an_unclosed_link_is_closed_at_exit(server):
    code = (
        "import sys\n"
        "from kestrel.core.tcpclient import TCPClient\n"
        "c = TCPClient('127.0.0.1', int(sys.argv[1]), None, {b'#'}, alive_interval=0.01,\n"
        "              on_message=lambda f: None, on_disonnected=lambda t: None)\n"
        "c.connect()\n"
        "import time\n"
        "while not c.connected: time.sleep(0.01)\n"
        "print('up', flush=True)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code, str(server.port)], capture_output=True,
                          text=True, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "up\n", "")
    assert wait_until(lambda: server.open_connections() == 0)


# ------------------------------------------------- hostile peers and owners

def run_script(code, *args, timeout=60):
    """Runs `code` in a fresh interpreter (the tests' directory on its path)
    and returns (returncode, stdout, stderr); a hang fails the test."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def test_a_flood_of_keep_alive_frames_pauses_reading_instead_of_queueing_without_bound():
    # Frames with the keep-alive head carry no bytes to the backlog; a server
    # that sends them faster than on_alive returns must still be held back.
    code = """
        import socket, sys, threading, time
        from kestrel.core.tcpclient import TCPClient

        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096 / 2**20

        alive = b"A" + b"0" * 47 + b"\\0\\0\\n"
        srv = socket.create_server(("127.0.0.1", 0))
        c = TCPClient("127.0.0.1", srv.getsockname()[1], alive, {b"#"}, alive_interval=0,
                      on_alive=lambda text: time.sleep(0.001))
        base = rss_mb()
        c.connect()
        conn, _ = srv.accept()
        conn.settimeout(0.2)
        blob = alive * 20000
        end = time.monotonic() + 2.5
        peak = base
        while time.monotonic() < end and peak - base < 500:  # stop a runaway early
            try:
                conn.sendall(blob)
            except socket.timeout:
                pass
            peak = max(peak, rss_mb())
        c.close()
        print(round(peak - base))
    """
    rc, out, err = run_script(code)
    assert rc == 0, err
    assert int(out) < 200  # megabytes; unbounded, it grows by gigabytes


def test_clients_that_close_each_other_when_both_links_drop_never_deadlock():
    code = """
        import socket, threading, time
        from kestrel.core.tcpclient import TCPClient

        srv = socket.create_server(("127.0.0.1", 0))
        port = srv.getsockname()[1]
        for attempt in range(20):
            pair, entered, left = [], [], []

            def closer(k):
                def on_disonnected(text):
                    entered.append(k)
                    for c in pair:  # an application that logs out when a link drops
                        c.close()
                    left.append(k)
                return on_disonnected

            pair += [TCPClient("127.0.0.1", port, None, {b"#"}, alive_interval=0, on_disonnected=closer(k))
                     for k in range(2)]
            for c in pair:
                c.connect()
            conns = [srv.accept()[0] for _ in pair]
            while not all(c.connected for c in pair):
                time.sleep(0.001)
            for conn in conns:
                conn.close()
            # the second callback may be cut off by the first one's close()
            end = time.monotonic() + 10
            while not entered or len(left) < len(entered):
                if time.monotonic() > end:
                    print("deadlock", attempt, flush=True)
                    import os; os._exit(1)
                time.sleep(0.001)
            for c in pair:
                c.close()
        print("ok")
    """
    assert run_script(code)[:2] == (0, "ok\n")


@pytest.mark.parametrize("child", ["exit", "close then exit"])
def test_a_forked_child_exits_and_closes_without_touching_the_parents_link(child):
    code = """
        import os, select, socket, sys, time
        from kestrel.core.tcpclient import TCPClient

        srv = socket.create_server(("127.0.0.1", 0))
        got = []
        c = TCPClient("127.0.0.1", srv.getsockname()[1], None, {b"#"}, alive_interval=0,
                      on_message=got.append)
        c.connect()
        conn, _ = srv.accept()
        while not c.connected:
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            if sys.argv[1] == "close then exit":
                c.close()
                c.close()
                assert not c.connected
            sys.exit(0)  # the exit hook runs in the child
        end = time.monotonic() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > end:
                os.kill(pid, 9)
                sys.exit("child hung")
            time.sleep(0.01)
        assert select.select([conn], [], [], 0.2)[0] == []  # the parent's link stands
        frame = b"#" + b"0" * 47 + b"\\0\\3abc\\n"
        conn.sendall(frame)
        while not got:
            time.sleep(0.01)
        assert got == [frame] and c.connected
        c.close()
        print("ok")
    """
    rc, out, err = run_script(code, child, timeout=30)
    assert (rc, out) == (0, "ok\n"), err


def test_close_while_connect_reads_the_target_stays_final(server, make_client):
    base = settled_thread_count(native_only=True)
    client, rec = make_client(server)

    class Host:  # an application's host object whose repr closes the client
        def __repr__(self):
            client.close()
            return "Host()"

    client.host = Host()
    client.connect()
    time.sleep(0.1)
    assert native_threads() == base and not client.connected
    client.host = server.host
    client.connect()
    time.sleep(0.1)
    assert native_threads() == base and server.accepted == 0


@pytest.mark.parametrize("interval", [9.3e9, 1e300])
def test_a_keep_alive_interval_beyond_the_clock_means_none_go_out(interval, server, make_client):
    client, rec = make_client(server, alive=QuoteSpec.alive("API"), alive_interval=interval)
    client.connect()
    assert connected(client)
    time.sleep(1.5)
    assert server.received == [] and client.alive_interval == interval


class Owner:
    """The shape of a client shell: its handlers are bound methods, so the
    link it holds refers back to it."""

    def __init__(self, srv):
        self.link = TCPClient(srv.host, srv.port, None, HEADS, alive_interval=0,
                              on_message=self.on_message, on_disonnected=self.on_disonnected)
        self.link.connect()

    def on_message(self, frame):
        pass

    def on_disonnected(self, text):
        pass


def test_a_client_dropped_without_close_is_collected_closed_and_warned_about(server):
    base = settled_thread_count(native_only=True)
    owner = Owner(server)
    assert connected(owner.link, server, 1)
    server.push(real(1))
    link = weakref.ref(owner.link)
    with pytest.warns(ResourceWarning, match="unclosed TCPClient"):
        del owner
        assert wait_until(lambda: gc.collect() >= 0 and link() is None)
    assert wait_until(lambda: native_threads() == base)
    assert wait_until(lambda: server.open_connections() == 0)


# ---------------------------------------------------------------- two readers

def test_frames_trickled_in_pieces_stay_whole_and_in_order_whichever_thread_reads(server, make_client):
    # An idle dispatching thread reads the socket itself; while it delivers
    # (here: slowly, now and then), the link thread reads on.  A frame begun
    # by one and finished by the other comes out whole and in its place.
    client, rec = make_client(server)
    record = rec.hooks()["on_message"]

    def on_message(frame):
        if int(frame[50:-1]) % 37 == 0:
            time.sleep(0.005)
        record(frame)

    client.on_message = on_message
    client.connect()
    assert connected(client)
    frames = [real(i) for i in range(400)]
    data = b"".join(frames)
    server.push_split(data, sorted(random.Random(7).sample(range(1, len(data)), 600)), pause=0.0002)
    assert wait_until(lambda: len(rec.of("message")) == len(frames), timeout=20)
    assert rec.of("message") == frames
    assert rec.of("error") == [] and rec.of("disonnected") == []


def test_no_descriptor_outlives_its_link(server, make_client):
    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    client, rec = make_client(server)
    client.connect()
    assert connected(client, server, 1)
    server.push(real(0))
    assert wait_until(lambda: len(rec.of("message")) == 1)
    base = descriptors()
    for i in range(1, 21):
        server.drop()
        assert server.wait_connected(i + 1), i
        server.push(real(i))
        assert wait_until(lambda: len(rec.of("message")) == i + 1), i
    # the dispatching thread may hold one duplicate of the live socket
    assert wait_until(lambda: descriptors() <= base + 1), (descriptors(), base)


SENDER = """
import socket, sys, time
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()

def frame(seq):
    body = str(seq).encode().rjust(1000, b"0")
    return b"#" + b"0" * 47 + len(body).to_bytes(2, "big") + body + b"\\n"

time.sleep(0.3)
conn.sendall(frame(0))  # read by the idle dispatching thread, which then waits for the GIL
time.sleep(0.1)
conn.sendall(b"".join(frame(i) for i in range(1, int(sys.argv[1]))))  # far more than the socket buffers
print("sent", flush=True)
conn.recv(1)
"""


def test_the_link_thread_reads_on_while_the_dispatching_thread_waits_for_the_gil(make_client):
    count = 32000  # about 32 MB
    proc = subprocess.Popen([sys.executable, "-c", SENDER, str(count)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        client, rec = make_client(host="127.0.0.1", port=port)
        client.connect()
        assert connected(client)
        old = sys.getswitchinterval()
        sys.setswitchinterval(5)
        try:
            t0 = time.monotonic()
            while time.monotonic() - t0 < 2.5:  # keeps the GIL
                pass
            all_sent = select.select([proc.stdout], [], [], 0)[0] != []
        finally:
            sys.setswitchinterval(old)
        assert all_sent  # the sender's last byte was taken while Python held the GIL
        assert wait_until(lambda: len(rec.of("message")) == count, timeout=20)
        assert [int(f[50:-1]) for f in rec.of("message")] == list(range(count))
    finally:
        proc.kill()
        proc.wait()

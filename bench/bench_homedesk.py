"""HomeDesk speed: orders to the wire, and reports and fills to the callbacks.

Orders: `order()` from the call to the bytes arriving at a loopback server,
signing off, measured in one run for
  - HomeDesk: the package's client (its codec, TCPClient and logger);
  - plain Python: a desk written in Python from the same rules (checks,
    order message, sequence number under a lock, pending-order record, body,
    header, channel transform, log line, send under a lock), with the same
    logger and a plain socket;
  - floor: the response object and one sendall of a ready frame per order.
Reports: order reports and fills ("300" then "301", scrambled, Big5) pushed
by a loopback server, until every fill reached on_match, for
  - HomeDesk: TCPClient, the dispatch and the codec;
  - plain Python: a socket reader and dispatch written in Python from the
    same rules (framing, transform, Big5, fields, order and fill records,
    repeated fills filtered, account test, callbacks).
Prints medians and ratios.  Run on a quiet machine, several times.

    python bench/bench_homedesk.py [orders] [report pairs] [rounds]
"""
import multiprocessing
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from kestrel.core.logger import BackgroundLogger  # noqa: E402
from kestrel.kestrel import UserSettings  # noqa: E402
from kestrel.trade.homedesk import HomeDesk  # noqa: E402
from kestrel.trade.homerecs import DMatchReply, DOrderObject, DOrderReply, DOrderResponse  # noqa: E402
from kit.login import login_reply  # noqa: E402
from kit.tradepeer import (HEAD_CONNECTED, HEAD_CONNECTING, REPORT300_FIELDS, REPORT301_FIELDS,  # noqa: E402
                           report300, report301, shift_left, shift_right)
from _harness import Counter  # noqa: E402
from kit.frameserver import TRADING, build  # noqa: E402

HEADER = 50


# ---------------------------------------------------------------------------
# A loopback trading server: acknowledges logins, then counts or pushes.


class Server:
    """Answers the login with an acknowledgement (sequence prefix A0001),
    then counts received bytes, or pushes `blob` once the client is logged
    in.  It runs in a process of its own, so that it never competes with
    the measured client for the interpreter lock."""

    def __init__(self, blob=None):
        ctx = multiprocessing.get_context("spawn")
        self.pipe, child = ctx.Pipe()
        self.process = ctx.Process(target=_serve, args=(child, blob), daemon=True)
        self.process.start()
        self.port = self.pipe.recv()
        self.pushed_at = None

    def mark(self):
        """Bytes received so far."""
        self.pipe.send(("mark", 0))
        return self.pipe.recv()

    def until(self, total, timeout=120):
        """Waits until `total` bytes have arrived; returns the moment (perf_counter) they had."""
        self.pipe.send(("until", total))
        if not self.pipe.poll(timeout):
            raise RuntimeError(f"server did not receive {total} bytes")
        return self.pipe.recv()

    def pushed(self):
        """When the pushed blob started out (perf_counter; one clock per machine)."""
        self.pipe.send(("pushed", 0))
        return self.pipe.recv()

    def close(self):
        self.process.kill()
        self.process.join(5)


def _serve(pipe, blob):
    listener = socket.create_server(("127.0.0.1", 0))
    pipe.send(listener.getsockname()[1])
    state = {"received": 0, "pushed": None}
    cond = threading.Condition()

    def read():
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf, acked = b"", False
        while True:
            data = conn.recv(1 << 20)
            if not data:
                return
            if not acked:
                buf += data
                if len(buf) < HEADER or len(buf) < HEADER + (buf[48] << 8 | buf[49]) + 1:
                    continue
                total = HEADER + (buf[48] << 8 | buf[49]) + 1
                conn.sendall(build(HEAD_CONNECTED, b"", TRADING, seq=b"A000100000", encode=b"0"))
                acked, data = True, buf[total:]
                if blob is not None:
                    with cond:
                        state["pushed"] = time.perf_counter()
                    conn.sendall(blob)
            with cond:
                state["received"] += len(data)
                cond.notify_all()

    threading.Thread(target=read, daemon=True).start()
    while True:
        what, arg = pipe.recv()
        with cond:
            if what == "mark":
                pipe.send(state["received"])
            elif what == "until":
                cond.wait_for(lambda: state["received"] >= arg, 120)
                pipe.send(time.perf_counter())
            elif what == "pushed":
                pipe.send(state["pushed"])


def settings_for(port):
    s = UserSettings(login_reply(tcp={"homedesk": ("127.0.0.1", port)}, homedesk_limit_counts=0))
    s.url, s.ca_path, s.ca_password = "http://127.0.0.1:1/QMFX_webapi", "", ""
    return s


def the_order():
    return DOrderObject(actno="1234567", subactno="", productid="TXFA6", bs="B", ordertype="L", price=18000,
                        orderqty=1, ordercondition="R", opencloseflag="0", note="bench", homedesk="N")


def started_desk(server):
    d = HomeDesk()
    d._usersettings = settings_for(server.port)
    d.start()
    deadline = time.monotonic() + 10
    while not d._tcpclient.connected or d._replylogic._beginseq != "A0001":
        if time.monotonic() > deadline:
            raise RuntimeError("HomeDesk did not connect")
        time.sleep(0.005)
    return d


# ---------------------------------------------------------------------------
# The plain-Python desk, from the same rules


SEND200 = ("exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
           "ordertype", "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
           "order_src", "infor_src", "device", "flowgroup", "tradedate", "ip", "id", "oridata", "signdata",
           "note", "op", "aeflag", "loginid")


class Send200:
    def __init__(self):
        for f in SEND200:
            setattr(self, f, "")
        self.price = self.orderqty = 0
        self.odrsrc, self.order_src, self.infor_src, self.id, self.aeflag = "s", "A", "999", "N", "0"


class PyDesk:
    def __init__(self, port, settings, logger):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(shift_left(build(HEAD_CONNECTING, b"A123456789", TRADING, encode=b"1")))
        self.sock.recv(HEADER + 1)
        self.settings, self.logger = settings, logger
        self.enabled, self.connected = True, True
        self.send_lock, self.seq_lock = threading.Lock(), threading.Lock()
        self.serial, self.prefix, self.pending = 0, "A0001", {}

    def getseq(self):
        with self.seq_lock:
            self.serial += 1
            n = self.serial
        return self.prefix + str(n).zfill(4)

    def order(self, obj):
        r = DOrderResponse()
        if not self.enabled:
            r.errorcode = "MSG011"
            return r
        self.logger.log("order " + str(obj) + " begin")
        r.note = obj.note
        if self.connected is False:
            r.errorcode = "MSG014"
            return r
        account = self.settings.accounts.get(obj.actno)
        if account is None or account.alloworder is False:
            r.errorcode = "MSG005"
            return r
        m = Send200()
        m.exectype, m.orderno = "0", ""
        m.productkind = "O" if len(obj.productid) >= 10 and obj.productid[3:8].isdigit() else "F"
        m.brokerid, m.investoracno, m.subact = account.company, obj.actno, obj.subactno
        m.productid, m.bs, m.ordertype, m.price = obj.productid, obj.bs, obj.ordertype, obj.price
        m.orderqty, m.ordercondition = obj.orderqty, obj.ordercondition
        m.opencloseflag = "2" if obj.homedesk == "Y" else obj.opencloseflag
        m.loginid = self.settings.userid
        try:
            seq = self.getseq()
            rec = DOrderReply()
            rec.seq = seq
            rec.ordertime = datetime.now().strftime("%H:%M:%S")
            rec.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            for f in ("orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
                      "ordertype", "price", "orderqty", "ordercondition", "opencloseflag"):
                setattr(rec, f, getattr(m, f))
            rec.statuscode, rec.orderstatus, rec.rawstatus = "STAR", "委託中", "1"
            rec.tradedate = datetime.now().strftime("%Y%m%d")
            self.pending[seq] = rec
            body = b"".join((v if isinstance(v, str) else str(v)).encode() + b"\x01"
                            for v in (getattr(m, f) for f in SEND200))
            header = struct.pack("c9s10s3s3s7sc14s", b"0", datetime.now().strftime("%H%M%S%f")[:9].encode(),
                                 seq.encode().ljust(10), b"200", b"API", b"0000000", b"1", b" " * 14)
            plain = header + len(body).to_bytes(2, "big") + body + b"\n"
            sent = shift_left(plain)
            self.logger.log(f"order -seq {seq} data {plain!r}")
            with self.send_lock:
                self.sock.sendall(sent)
        except Exception as e:
            r.errorcode, r.errormsg = "MSG016", f"orderSend -Exception {e}"
            return r
        r.issend, r.seq = True, seq
        return r


# ---------------------------------------------------------------------------
# Orders


def order_rate(d, server, n):
    """Orders per second of desk `d`: n orders, timed until `server` holds
    all their bytes."""
    obj = the_order()
    size = frame_size(lambda: d.order(obj), server)
    base = server.mark()
    t0 = time.perf_counter()
    for _ in range(n):
        d.order(obj)
    return n / (server.until(base + n * size) - t0)


def run_orders_desk(n):
    server = Server()
    d = started_desk(server)
    rate = order_rate(d, server, n)
    d.close()
    server.close()
    return rate


def frame_size(send, server):
    before = server.mark()
    send()
    deadline = time.monotonic() + 10
    while server.mark() == before:
        if time.monotonic() > deadline:
            raise RuntimeError("no bytes arrived")
        time.sleep(0.001)
    time.sleep(0.1)
    return server.mark() - before


def run_orders_python(n, logger):
    server = Server()
    d = PyDesk(server.port, settings_for(server.port), logger)
    rate = order_rate(d, server, n)
    d.sock.close()
    server.close()
    return rate


def run_orders_floor(n):
    server = Server()
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(shift_left(build(HEAD_CONNECTING, b"A123456789", TRADING, encode=b"1")))
    sock.recv(HEADER + 1)
    frame = b"0" * 250
    base = server.mark()
    t0 = time.perf_counter()
    for _ in range(n):
        DOrderResponse()
        sock.sendall(frame)
    rate = n / (server.until(base + n * len(frame)) - t0)
    sock.close()
    server.close()
    return rate


# ---------------------------------------------------------------------------
# Reports and fills


def report_blob(pairs):
    out = []
    for i in range(pairs):
        out.append(report300(orderno=f"B{i}", networkid=f"N{i}", orinetworkid=f"N{i}"))
        out.append(report301(orderno=f"B{i}", execid=f"E{i}", networkid=f"N{i}"))
    return b"".join(out)


def run_reports_desk(blob, pairs):
    server = Server(blob)
    done = Counter(pairs)
    d = HomeDesk()
    d._usersettings = settings_for(server.port)
    d.on_reply = lambda r: None
    d.on_match = done
    d.start()
    if not done.done.wait(300):
        raise RuntimeError(f"HomeDesk delivered {done.count} of {pairs} fills")
    rate = pairs / (time.perf_counter() - server.pushed())
    d.close()
    server.close()
    return rate


class PyDispatch:
    """The report rules in plain Python: fields, records, repeated fills,
    account test, callbacks."""

    def __init__(self, accounts, on_reply, on_match, logger):
        self.accounts, self.on_reply, self.on_match, self.logger = accounts, on_reply, on_match, logger
        self.seqdata, self.ordernos, self.fills = {}, {}, {}

    def frame(self, f):
        if f[:1] != b"0":
            return
        seq = f[10:20].decode()
        function = f[20:23].decode()
        if f[33:34] == b"1":
            f = shift_right(f)
        fields = f[HEADER:-1].decode("big5").split("\x01")
        self.logger.log(f"tcpclient_on_message -function {f[20:23]!r} reply {fields!r}")
        if function == "300":
            rep = dict(zip(REPORT300_FIELDS, fields))
            rec = self.seqdata.get(rep["oriseq"].strip()) if rep["oriseq"].strip() else None
            rec = rec or self.ordernos.get(rep["orderno"])
            if rec is None:
                rec = DOrderReply()
            for k in ("orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
                      "ordertype", "ordercondition"):
                setattr(rec, k, rep[k])
            rec.price, rec.orderqty = float(rep["price"]), int(rep["orderqty"])
            rec.nomatchqty = int(rep["leavesqty"])
            rec.orderstatus, rec.statuscode = "委託成功", "0000"
            rec.rawstatus += "2"
            rec.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            self.ordernos[rep["orderno"]] = rec
            if rec.investoracno in self.accounts:
                self.on_reply(rec)
        elif function == "301":
            rep = dict(zip(REPORT301_FIELDS, fields))
            if rep["execid"] in self.fills:
                return
            m = DMatchReply()
            for k in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "productkind",
                      "productid", "bs"):
                setattr(m, k, rep[k])
            m.matchprice, m.matchqty, m.matchseq = float(rep["matchprice"]), int(rep["matchqty"]), rep["execid"]
            m.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            self.fills[rep["execid"]] = m
            rec = self.seqdata.get(seq) or self.ordernos.get(rep["orderno"])
            if rec is None:
                rec = DOrderReply()
                self.ordernos[rep["orderno"]] = rec
            rec.matchqty += m.matchqty
            rec.nomatchqty = max(rec.orderqty - rec.matchqty - rec.delqty, 0)
            rec.orderstatus, rec.statuscode = ("部份成交", "0003") if rec.nomatchqty else ("完全成交", "0004")
            rec.rawstatus += "4"
            if rec.investoracno in self.accounts:
                self.on_reply(rec)
                self.on_match(m)


def run_reports_python(blob, pairs, logger):
    server = Server(blob)
    done = Counter(pairs)
    disp = PyDispatch(settings_for(server.port).accounts, lambda r: None, done, logger)
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.sendall(shift_left(build(HEAD_CONNECTING, b"A123456789", TRADING, encode=b"1")))
    buf = sock.recv(HEADER + 1)[HEADER + 1:]
    while done.count < pairs:
        data = sock.recv(1 << 20)
        if not data:
            raise RuntimeError("stream ended early")
        buf = buf + data if buf else data
        at, size = 0, len(buf)
        while size - at >= HEADER:
            total = HEADER + (buf[at + 48] << 8 | buf[at + 49]) + 1
            if size - at < total:
                break
            disp.frame(buf[at:at + total])
            at += total
        buf = buf[at:]
    rate = pairs / (time.perf_counter() - server.pushed())
    sock.close()
    server.close()
    return rate


# ---------------------------------------------------------------------------


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.chdir(tempfile.mkdtemp(prefix="bench_homedesk_"))
    logger = BackgroundLogger(os.getcwd() + "/logs", log_file_name="pydesk.txt")
    blob = report_blob(pairs)
    orders = {"HomeDesk": [], "plain Python": [], "floor": []}
    reports = {"HomeDesk": [], "plain Python": []}
    for _ in range(rounds):
        orders["HomeDesk"].append(run_orders_desk(n))
        orders["plain Python"].append(run_orders_python(n, logger))
        orders["floor"].append(run_orders_floor(n))
        reports["HomeDesk"].append(run_reports_desk(blob, pairs))
        reports["plain Python"].append(run_reports_python(blob, pairs, logger))
    logger.close()
    om = {k: statistics.median(v) for k, v in orders.items()}
    rm = {k: statistics.median(v) for k, v in reports.items()}
    print(f"orders: {n} per round, signing off, median of {rounds} rounds")
    for k, v in om.items():
        print(f"  {k:13s} {v:12,.0f} orders/s")
    print(f"ratio HomeDesk / plain Python: {om['HomeDesk'] / om['plain Python']:.2f}")
    print(f"ratio HomeDesk / floor:        {om['HomeDesk'] / om['floor']:.2f}")
    print(f"reports: {pairs} order reports and {pairs} fills per round, median of {rounds} rounds")
    for k, v in rm.items():
        print(f"  {k:13s} {v:12,.0f} report pairs/s")
    print(f"ratio HomeDesk / plain Python: {rm['HomeDesk'] / rm['plain Python']:.2f}")


if __name__ == "__main__":
    main()

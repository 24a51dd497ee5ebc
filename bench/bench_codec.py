"""The domestic order codec: order sending and report processing against plain
Python and the floor.

Three paths, each measured three ways:
- send:  a filled new-order message numbered, recorded pending and framed;
- reply: an order report's field list made into a Response300 and applied to
         its held order (new-order acknowledgement);
- fill:  a fill report's field list made into a Response301 and applied to its
         known order (a part fill with a fresh execution id).
Ways:
- kestrel: HomeCodec;
- python:  the same work written in plain Python from the same rules, limited
           to the branches these paths take (same checks, same lock, same
           records, same framing function);
- floor:   what any implementation pays: the record objects made and the
           fields handed over, no rules.

Prints operations per second and the ratios kestrel/python (aim >= 2) and
kestrel-time/floor-time.  Run on a quiet machine, several times; quote medians.

    python -P bench/bench_codec.py [--seconds 0.2] [--repeat 7]
"""
import argparse
import datetime
import statistics
import threading
import time

from kestrel.trade.homecodec import Common, DMatchReply, DOrderReply, HomeCodec, ServiceSpec

R300 = ["1", "N9", "N1", "0", "09:00:01", "ON1", "F", "F002000", "9876543", "", "TXFC4", "B", "L", "17650",
        "10", "R", " 0 ", "0", "10", "0000", "ok", "", "", "", "", "", "", "", "20240105", "", "", "", "", "", "",
        " A1B2C0001 "]
R301 = ["1", "N9", "N1", "1", "09:01:02", "ON1", "F", "F002000", "9876543", "", "TXFC4", "B", "17651.5", "1", "",
        "0", "9", "1", "X", "", "", "", "1.5", "0", "", "", "2.5", "0", "", "", "20240105", ""]
SEND = ["exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
        "ordertype", "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
        "order_src", "infor_src", "device", "flowgroup", "tradedate", "ip", "id", "oridata", "signdata", "note",
        "op", "aeflag", "loginid"]


def message():
    m = HomeCodec.Send200()
    m.exectype, m.productkind, m.brokerid, m.investoracno = "0", "F", "F002000", "9876543"
    m.productid, m.bs, m.ordertype, m.price, m.orderqty, m.ordercondition = "TXFC4", "B", "L", 17650, 2, "R"
    m.opencloseflag, m.loginid = "0", "u1"
    return m


# --- plain Python, same rules -------------------------------------------------

def _text(v):
    return v if isinstance(v, str) else str(v)


def _stamp(fmt="%Y-%m-%d %H:%M:%S"):
    return datetime.datetime.now().strftime(fmt)


class PyCodec:
    def __init__(self):
        self._SeqData, self._NewSeqData, self._ordernoData, self._matchData, self._NetWorkihomerecs = {}, {}, {}, {}, {}
        self._serial, self._lock, self._maps, self._beginseq = 0, threading.Lock(), threading.Lock(), ""

    def getseq(self):
        if len(self._beginseq.encode()) + 4 > 10:
            raise OverflowError("prefix")
        with self._lock:
            if self._serial + 1 >= 10 ** (10 - len(self._beginseq.encode())):
                raise OverflowError("used up")
            self._serial += 1
            n = self._serial
        return self._beginseq + str(n).zfill(4)

    def order_send(self, obj):
        texts = []
        for f in SEND:
            v = getattr(obj, f)
            t = _text(v)
            if any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for c in t):
                raise ValueError(f)
            if f in ("price", "orderqty") and (isinstance(v, bool) or not t.replace(".", "", 1).lstrip("-").isdigit()):
                raise ValueError(f)
            texts.append(t.encode())
        body = b"\x01".join(texts) + b"\x01"
        seq = self.getseq()
        frame, plain = ServiceSpec.msg(ServiceSpec.HOMEDESK_ORDER, seq.encode(), body)
        with self._maps:
            r = DOrderReply()
            r.seq, r.ordertime, r.mdate = seq, _stamp("%H:%M:%S"), _stamp()
            for f in ("orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs", "ordertype",
                      "price", "orderqty", "ordercondition", "opencloseflag"):
                setattr(r, f, getattr(obj, f))
            r.matchqty = r.nomatchqty = r.delqty = 0
            r.statuscode, r.orderstatus = "STAR", "委託中"
            r.ae, r.odrmedia, r.order_src = obj.ae, obj.odrmedia, obj.order_src
            r.tradedate = _stamp("%Y%m%d")
            r.op, r.aeflag, r.loginid, r.note, r.rawstatus = obj.op, obj.aeflag, obj.loginid, obj.note, "1"
            self._SeqData[seq] = r
        return seq, frame, plain

    def parse_reply(self, obj, seq):  # the held new-order acknowledgement
        with self._maps:
            r = self._SeqData.get(obj.oriseq) if obj.oriseq else None
            if r is None:
                r = self._ordernoData.get(obj.orderno)
            if "e" not in r.rawstatus:
                r.nomatchqty = obj.leavesqty
            if r.statuscode != "9948":
                r.orderstatus, r.statuscode = "委託成功", "0000"
                r.rawstatus += "2"
            if obj.orinetworkid:
                self._NetWorkihomerecs[obj.orinetworkid] = r
            self._ordernoData[obj.orderno] = r
            r.orderno, r.ordertime, r.networkid = obj.orderno, obj.ordertime, obj.networkid
            r.opencloseflag, r.ordertype, r.ordercondition = obj.opencloseflag.strip(), obj.ordertype, obj.ordercondition
            r.orderqty, r.price, r.ae, r.odrsrc, r.odrmedia = obj.orderqty, obj.price, obj.ae, obj.odrsrc, obj.odrmedia
            r.order_src, r.tradedate, r.op, r.aeflag, r.loginid = obj.order_src, obj.tradedate, obj.op, obj.aeflag, obj.loginid
            r.mdate = _stamp()
            return r

    def parse_match(self, obj, seq):  # a part fill of a known order
        with self._maps:
            if obj.execid and obj.execid in self._matchData:
                return None
            m = DMatchReply()
            for f in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "productkind",
                      "productid", "bs", "matchprice", "matchqty"):
                setattr(m, f, getattr(obj, f))
            m.matchseq, m.matchpricefoot1, m.matchpricefoot2, m.mdate = obj.execid, obj.matchprice1, obj.matchprice2, _stamp()
            key = seq.strip()
            r = self._SeqData.get(key) if key else None
            if r is None:
                r = self._ordernoData.get(obj.orderno)
            r.orderno, r.tradedate, r.mdate, r.networkid = obj.orderno, obj.tradedate, _stamp(), obj.networkid
            r.matchqty += obj.matchqty
            if r.orderqty > 0:
                r.nomatchqty = max(r.orderqty - r.matchqty - r.delqty, 0)
            if r.statuscode != "9948" and obj.exectype in ("1", "2"):
                part = r.orderqty > 0 and r.nomatchqty > 0
                r.orderstatus, r.statuscode = ("部份成交", "0003") if part else ("完全成交", "0004")
            r.rawstatus += "4" if "2" in r.rawstatus else "4e"
            if obj.execid:
                self._matchData[obj.execid] = m
            return r, m


class PyResponse:
    def __init__(self, data, names, floats, numbers, trimmed=None):
        if type(data) is not list:
            raise TypeError("data")
        for i, n in enumerate(names):
            v = data[i]
            if n in floats:
                v = Common.parse_float(v)
            elif n in numbers:
                v = Common.parse_number(v)
            elif n == trimmed:
                v = v.strip()
            setattr(self, n, v)


N300 = list(vars(HomeCodec.Response300(R300)))
N301 = list(vars(HomeCodec.Response301(R301)))
PY300 = lambda d: PyResponse(d, N300, {"price"}, {"orderqty", "befsqty", "leavesqty"}, "oriseq")  # noqa: E731
PY301 = lambda d: PyResponse(d, N301, {"matchprice", "matchprice1", "matchprice2"},  # noqa: E731
                             {"matchqty", "befsqty", "leavesqty", "cumqty", "matchqty1", "matchqty2"})


# --- the paths ----------------------------------------------------------------

def held(codec):
    r = DOrderReply()
    r.orderqty, r.rawstatus, r.statuscode, r.seq = 10 ** 9, "1", "STAR", "A1B2C0001"
    codec._SeqData["A1B2C0001"] = r
    codec._ordernoData["ON1"] = r
    return r


def paths(codec, R300cls, R301cls):
    msg = message()
    held(codec)
    fill = list(R301)
    count = [0]

    def send():
        codec.order_send(msg)

    def reply():
        codec.parse_reply(R300cls(R300), "A1B2C0001 ")

    def match():
        count[0] += 1
        fill[18] = str(count[0])
        codec.parse_match(R301cls(fill), "A1B2C0001 ")

    return {"send": send, "reply": reply, "fill": match}


def floors():
    msg = message()

    def send():
        r = DOrderReply()
        for f in ("seq", "ordertime", "mdate", "orderno", "productkind", "brokerid", "investoracno", "subact",
                  "productid", "bs", "ordertype", "price", "orderqty", "ordercondition", "opencloseflag"):
            setattr(r, f, getattr(msg, f, ""))
        ServiceSpec.msg("200", b"A1B2C0001", b"x")

    def reply():
        r = DOrderReply()
        for i, n in enumerate(N300):
            setattr(r, n, R300[i])

    def match():
        r, m = DOrderReply(), DMatchReply()
        for i, n in enumerate(N301):
            setattr(m, n, R301[i])
        r.matchqty = 1

    return {"send": send, "reply": reply, "fill": match}


def rate(fn, seconds):
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(200):
            fn()
        n += 200
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=0.2)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    runs = {}
    for _ in range(args.repeat):
        ways = {"kestrel": paths(HomeCodec(), HomeCodec.Response300, HomeCodec.Response301),
                "python": paths(PyCodec(), PY300, PY301), "floor": floors()}
        for way, fns in ways.items():
            for path, fn in fns.items():
                runs.setdefault((path, way), []).append(rate(fn, args.seconds))
    print(f"{'path':8}{'kestrel/s':>12}{'python/s':>12}{'floor/s':>12}{'k/py':>8}{'k-time/floor':>14}")
    for path in ("send", "reply", "fill"):
        k, p, f = (statistics.median(runs[(path, w)]) for w in ("kestrel", "python", "floor"))
        print(f"{path:8}{k:12.0f}{p:12.0f}{f:12.0f}{k / p:8.2f}{f / k:14.2f}")


if __name__ == "__main__":
    main()

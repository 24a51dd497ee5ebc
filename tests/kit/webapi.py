"""A fake of the broker's web API on 127.0.0.1.

One ``FakeWebAPI`` is a threaded HTTP server on a free loopback port.  It
records every request it receives (``api.requests``) and answers from a
script that each test sets up with ``api.route(...)``::

    with FakeWebAPI() as api:
        api.route("/QMFX_webapi/login", json={"userid": "A"})
        api.route("/WS_GetJson", json=envelope("0", data=[{"TAG0": "x"}]))   # api.requests[-1].envelope()
        api.route("/slow", json={}, delay=5)          # for time-outs
        api.route("/down", status=500, text="oops")   # non-200 with a text body
        api.route("/bad", raw=b"<html>")              # not JSON
        api.route("/zipped", json=[1, 2], gzip=True)  # gzip-compressed body
        api.route("/drip", text="ok", drip=0.1)       # the whole reply a byte at a time
        api.route("/body", text="ok", drip_body=0.1)  # headers at once, then the body a byte at a time
        api.route("/chunks", text="ok", framing="chunked", keep_alive=True)  # HTTP/1.1, chunked, kept open
        api.route("/echo", status=400, echo=lambda body: b"refused: " + body)
        caller = WebCaller(api.url + "/QMFX_webapi", "")
        ...
        req = api.requests[-1]   # method, path, query, headers, body

A path without a script is answered 404 with the text "no route".
``refused_url()`` gives a URL on which nothing listens.  ``FakeWebAPI(tls=True)``
serves https with a self-signed certificate for 127.0.0.1 (``api.ca_file``).
"""

import datetime
import gzip as _gzip
import http.server
import ipaddress
import json as _json
import os
import socket
import ssl
import tempfile
import threading
import urllib.parse
from dataclasses import dataclass, field

__all__ = ["FakeWebAPI", "Reply", "Request", "envelope", "refused_url", "MISSING"]

MISSING = object()
GATE_LIMIT = 10.0  # seconds a gated answer waits at most


def envelope(code="0", data=MISSING, body=MISSING):
    """The account server's reply envelope: ``{"ROOT": {"HEAD": {"RETURNCODE": code}, ...}}``.

    ``data`` gives ``"BODY": {"DATA": data}`` (the success form); ``body`` gives
    ``"BODY": body`` as it is (the failure form); with neither there is no BODY.
    """
    root = {"HEAD": {"RETURNCODE": code}}
    if data is not MISSING:
        root["BODY"] = {"DATA": data}
    elif body is not MISSING:
        root["BODY"] = body
    return {"ROOT": root}


@dataclass
class Reply:
    """One scripted answer: status, body bytes, headers, delay before answering."""

    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    gate: threading.Event = None
    drip: float = 0.0
    echo: object = None
    drip_body: float = 0.0
    framing: str = "length"
    keep_alive: bool = False


@dataclass
class Request:
    """One request as the server received it."""

    method: str
    target: str  # the request target exactly as sent, query string included
    path: str  # the target without its query string
    query: dict  # parse_qs of the query string: key -> list of values
    headers: list  # (name, value) pairs in the order received
    body: bytes

    def header(self, name):
        """The value of header ``name`` (any case), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        """The body parsed as JSON."""
        return _json.loads(self.body.decode("utf-8"))

    def form(self):
        """The body parsed as an HTML form: key -> list of values."""
        return urllib.parse.parse_qs(self.body.decode("ascii"), keep_blank_values=True, strict_parsing=True)

    def envelope(self):
        """The account server's request envelope: the form's one field "data", parsed as JSON (key order kept)."""
        form = self.form()
        assert list(form) == ["data"] and len(form["data"]) == 1, form
        return _json.loads(form["data"][0])


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "FakeWebAPI"

    def log_message(self, *args):  # keep test output clean
        pass

    def _serve(self):
        api = self.server.api
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path
        path, _, qs = target.partition("?")
        req = Request(
            method=self.command,
            target=target,
            path=path,
            query=urllib.parse.parse_qs(qs, keep_blank_values=True),
            headers=list(self.headers.items()),
            body=body,
        )
        reply = api._record(req)
        if reply.delay and api._closing.wait(reply.delay):
            return
        if reply.gate is not None:
            reply.gate.wait(GATE_LIMIT)
            if api._closing.is_set():
                return
        reply_body = reply.echo(body) if reply.echo else reply.body
        try:
            if reply.drip:
                self.wfile = _Dripping(self.wfile, reply.drip, api._closing)
            if reply.keep_alive or reply.framing == "chunked":
                self.protocol_version = "HTTP/1.1"
            self.send_response(reply.status)
            headers = {"Content-Type": "text/plain; charset=utf-8", **reply.headers}
            for k, v in headers.items():
                self.send_header(k, v)
            if reply.framing == "length":
                self.send_header("Content-Length", str(len(reply_body)))
            elif reply.framing == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
                reply_body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in (reply_body[i:i + 16]
                                      for i in range(0, len(reply_body), 16))) + b"0\r\n\r\n"
            if not reply.keep_alive or reply.framing == "close":
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                out = _Dripping(self.wfile, reply.drip_body, api._closing) if reply.drip_body else self.wfile
                out.write(reply_body)
        except OSError:  # the client gave up (time-out)
            self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _serve


class _Dripping:
    """A reply stream that sends one byte every `pause` seconds."""

    def __init__(self, out, pause, closing):
        self.out, self.pause, self.closing = out, pause, closing

    def write(self, data):
        for i in range(len(data)):
            if self.closing.wait(self.pause):
                raise OSError("server closing")
            self.out.write(data[i:i + 1])
            self.out.flush()
        return len(data)

    def flush(self):
        self.out.flush()

    @property
    def closed(self):
        return self.out.closed

    def close(self):
        self.out.close()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a peer that hangs up or fails its TLS handshake is no test failure


class FakeWebAPI:
    """Threaded HTTP(S) server on 127.0.0.1, port 0, with a per-test script.

    Attributes: ``url`` ("http://127.0.0.1:PORT", no trailing slash), ``port``,
    ``requests`` (every ``Request`` received, in order), ``ca_file`` (https only).
    """

    def __init__(self, tls=False):
        self.requests = []
        self._routes = {}
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.api = self
        self.port = self._server.server_address[1]
        self.ca_file = None
        scheme = "http"
        if tls:
            self._tmp = tempfile.TemporaryDirectory()
            self.ca_file, key_file = _self_signed(self._tmp.name)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.ca_file, key_file)
            # handshake in the handler thread, never in the accept loop
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True, do_handshake_on_connect=False)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def route(self, path, *, json=MISSING, text=None, raw=None, status=200, delay=0.0, gate=None, gzip=False, headers=None,
              drip=0.0, echo=None, drip_body=0.0, framing="length", keep_alive=False):
        """Script the answer to every request on ``path`` (no query string); replaces an earlier one.

        The body is ``json`` (serialized, Content-Type application/json), ``text``
        (UTF-8) or ``raw`` (bytes as they are); none of them gives an empty body.
        ``status`` is the HTTP status, ``delay`` seconds pass before the answer,
        ``gate`` (a threading.Event) holds the answer until it is set (at most GATE_LIMIT s),
        ``gzip`` compresses the body (Content-Encoding gzip), ``headers`` adds headers.
        ``drip`` sends the whole reply (status line and headers too) one byte every ``drip`` seconds;
        ``echo``, a function of the request body, gives the body instead (a server that quotes the request).
        ``drip_body`` sends the status line and headers at once, then the body one byte every ``drip_body`` seconds.
        ``framing`` is how the body's end is told: "length" (Content-Length), "chunked"
        (Transfer-Encoding, in chunks of 16 bytes) or "close" (neither: the body ends when the connection closes).
        ``keep_alive`` answers in HTTP/1.1 and keeps the connection open after the reply (except with "close");
        otherwise the reply says "Connection: close" (HTTP/1.0; chunked replies are HTTP/1.1).
        """
        hdrs = {}
        if json is not MISSING:
            body = _json.dumps(json).encode("utf-8")
            hdrs["Content-Type"] = "application/json; charset=utf-8"
        elif text is not None:
            body = text.encode("utf-8")
        else:
            body = raw or b""
        if gzip:
            body = _gzip.compress(body)
            hdrs["Content-Encoding"] = "gzip"
        hdrs.update(headers or {})
        with self._lock:
            self._routes[path] = Reply(status, body, hdrs, delay, gate, drip, echo, drip_body, framing, keep_alive)

    def _record(self, req):
        with self._lock:
            self.requests.append(req)
            return self._routes.get(req.path) or Reply(404, b"no route")

    def requests_to(self, path):
        """The requests received on ``path``, in order."""
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def close(self):
        """Stop serving; slow answers still waiting are dropped."""
        self._closing.set()
        with self._lock:
            for reply in self._routes.values():
                if reply.gate is not None:
                    reply.gate.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        if self.ca_file:
            self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def refused_url():
    """An http URL on 127.0.0.1 whose port nothing listens on (connections are refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def _self_signed(directory):
    """Writes a self-signed certificate for 127.0.0.1 and its key; returns their paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_file = os.path.join(directory, "server.pem")
    key_file = os.path.join(directory, "server.key")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return cert_file, key_file

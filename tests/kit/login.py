"""The "/login" reply of the broker's web API, complete, for the tests.

    reply = login_reply(ledger=api.url, tcp=("127.0.0.1", port))
    api.route("/QMFX_webapi/login", json=reply)
    login_reply(auth_homedesk=False, checkmode="1")        # any key overridden
    login_reply(accounts=[account("F0001", "1234567")])     # other accounts

``tcp`` points the five quote and trading clients at a server: one
``(host, port)`` for all five, or a dict client -> ``(host, port)`` or
server (anything with ``host`` and ``port``, such as the frame servers of
``frame_servers()``); clients missing from it get no default server, a null
address.  ``ledger`` is the
base URL of the account servers of both ledgers (the fake web API's ``url``);
without it their address is null.  Overrides replace keys after that.
"""

from kestrel.kestrel import _CLIENTS
from kit.frameserver import FUTURES, STOCK, TRADING, FrameServer

__all__ = ["login_reply", "account", "server", "web_routes", "frame_servers", "MODULES", "TCP_CLIENTS",
           "LEDGERS", "CHANNELS", "USERID", "SIGNID"]

# The session's own registry of its clients, in the settings' order.
TCP_CLIENTS = tuple(row["attr"] for row in _CLIENTS if not row["web"])
LEDGERS = tuple(row["attr"] for row in _CLIENTS if row["web"])
MODULES = {row["attr"]: (row["module"], row["cls"]) for row in _CLIENTS}  # client -> (module, class)
CHANNELS = {"homefeed": FUTURES, "overseasfeed": FUTURES, "equityfeed": STOCK, "homedesk": TRADING,
            "overseasdesk": TRADING}
assert set(CHANNELS) == set(TCP_CLIENTS), "a quote or trading client without a kit channel"
USERID = "A123456789"
SIGNID = "A123456789"


def account(company="F0001", actno="1234567", signid=SIGNID, alloworder=True, groupno="G01"):
    """One element of the reply's "accounts" list."""
    return {"company": company, "actno": actno, "signid": signid, "alloworder": alloworder, "groupno": groupno}


def server(name, ip, port):
    """One element of a server list."""
    return {"name": name, "ip": ip, "port": port}


def login_reply(*, tcp=None, ledger=None, **overrides):
    """A complete "/login" reply as a dict (every key the session reads)."""
    if tcp is None:
        tcp = {}
    elif isinstance(tcp, tuple):
        tcp = {client: tcp for client in TCP_CLIENTS}
    tcp = {c: (s.host, s.port) if hasattr(s, "host") else s for c, s in tcp.items()}
    reply = {
        "userid": USERID,
        "checkmode": "0",
        "signid": SIGNID,
        "auth_homeledger": True,
        "auth_overseasledger": True,
        "auth_homefeed": True,
        "auth_overseasfeed": True,
        "auth_equityfeed": True,
        "auth_homedesk": True,
        "auth_overseasdesk": True,
        "homedesk_limit_counts": 60,
        "overseasdesk_limit_counts": 60,
        "homeledger_limit_counts": 30,
        "overseasledger_limit_counts": 30,
        "dqoute_max_reg_counts": 50,
        "fqoute_max_reg_counts": 50,
        "accounts": [account(), account("F0002", "7654321", groupno="G02")],
    }
    for client, key in ((row["attr"], row["server_list"]) for row in _CLIENTS if row["server_list"]):
        if client in LEDGERS:
            reply[key] = [server("main", ledger, 0)] if ledger else []
        else:
            host, port = tcp.get(client, ("127.0.0.1", 1))
            reply[key] = [server("main", host, port)]
    for client in LEDGERS:
        reply[client + "_default_serverip"] = ledger
        reply[client + "_default_serverport"] = 0
    for client in TCP_CLIENTS:
        host, port = tcp.get(client, (None, None))
        reply[client + "_default_serverip"] = host
        reply[client + "_default_serverport"] = port
    reply["api_intervalseconds"] = 5
    reply["api_currenversion"] = "1.0.0"
    reply["test_mode"] = False
    reply.update(overrides)
    return reply


def web_routes(api, reply, *, products=(), foreign=(), exchanges=()):
    """Scripts the fake web API for a whole login: "/login" answering `reply`,
    "/VA" ok, the three catalogs with the given elements, and "/" for the
    ledgers' connection test."""
    api.route("/", text="")
    api.route("/QMFX_webapi/login", json=reply)
    api.route("/QMFX_webapi/VA", json={})
    api.route("/QMFX_webapi/P09", json=list(products))
    api.route("/QMFX_webapi/symboldata", json=list(foreign))
    api.route("/QMFX_webapi/exchange", json=list(exchanges))


def frame_servers(clients=TCP_CLIENTS):
    """One kit frame server per client, on that client's channel: a dict
    client -> FrameServer.  Close each when done."""
    return {c: FrameServer(CHANNELS[c]) for c in clients}

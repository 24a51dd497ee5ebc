"""Hostile applications against a whole logged-in session.

Each case runs in a fresh interpreter under a time-out: the symptoms are a
hang, a crash of the interpreter or a leak reported at exit, which an
in-process test could not survive or see.  The session logs in against the
kit's fake web API and one fake frame server per quote and trading client.
"""
import os
import subprocess
import sys
import textwrap

import pytest

# A session logged in against fake peers, every link up and its keep-alives
# off, so that any frame a server receives was sent on purpose.
PRELUDE = """
    import gc, os, sys, time
    from kestrel.kestrel import Kestrel
    from kit.login import TCP_CLIENTS, USERID, frame_servers, login_reply, web_routes
    from kit.tradepeer import report300
    from kit.waiting import daemon_threads_ended, wait_until
    from kit.webapi import FakeWebAPI

    servers = frame_servers()
    api = FakeWebAPI().__enter__()
    web_routes(api, login_reply(tcp=servers, ledger=api.url))

    def login(session):
        assert session.login(url=api.url, userid=USERID, password="pw", ca_path="c.pfx", ca_password="ca").ok
        for name in TCP_CLIENTS:
            getattr(session, name)._tcpclient.alive_interval = 0
        assert wait_until(lambda: all(getattr(session, n)._tcpclient.connected for n in TCP_CLIENTS))
        assert wait_until(lambda: all(s.open_connections() == 1 for s in servers.values()))
        # each link sends its channel login once up: it has arrived
        assert wait_until(lambda: all(s.received for s in servers.values()))

    def all_closed():
        return wait_until(lambda: all(s.open_connections() == 0 for s in servers.values()))

    session = Kestrel()
    login(session)
"""

# The servers are closed and their threads gone before the exit, so that
# nanobind's leak report is made (a daemon thread alive at exit turns it off).
EPILOGUE = """
for s in servers.values():
    s.close()
api.close()
assert daemon_threads_ended()
"""


def run(code, *args, timeout=60, epilogue=EPILOGUE, first=""):
    """Runs `first`, PRELUDE, `code` then `epilogue` in a fresh interpreter
    in a temporary working directory; returns (returncode, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    script = textwrap.dedent(first) + textwrap.dedent(PRELUDE) + textwrap.dedent(code) + epilogue
    proc = subprocess.run([sys.executable, "-c", script, *args],
                          capture_output=True, text=True, timeout=timeout, env=env, cwd=os.getcwd())
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("child", ["exit", "logout then exit", "drop then exit"])
def test_a_forked_child_of_a_logged_in_process_leaves_the_parents_links_alone(child):
    code = """
        accepted = {n: s.accepted for n, s in servers.items()}
        frames = {n: len(s.received) for n, s in servers.items()}
        pid = os.fork()
        if pid == 0:
            session.logger.log("child line")
            if sys.argv[1] == "logout then exit":
                session.logout()
                session.logout()
            elif sys.argv[1] == "drop then exit":
                del session
                gc.collect()
            sys.exit(0)  # the interpreter's exit hooks run in the child
        end = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > end:
                os.kill(pid, 9)
                sys.exit("child hung")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # the child sent nothing and shut no socket of the parent's down
        time.sleep(0.2)
        assert {n: s.accepted for n, s in servers.items()} == accepted
        assert {n: len(s.received) for n, s in servers.items()} == frames
        assert all(getattr(session, n)._tcpclient.connected for n in TCP_CLIENTS)
        # the parent's links still carry frames both ways, and it still logs
        got = []
        session.homedesk.on_reply = got.append
        servers["homedesk"].push(report300(orderno="X0001"))
        assert wait_until(lambda: got), "no report after the fork"
        session.logger.log("parent line")
        session.logout()
        assert all_closed()
        print("ok")
    """
    rc, out, err = run(code, child)
    assert (rc, out.splitlines()[-1:]) == (0, ["ok"]), err
    assert "leaked" not in err and "Traceback" not in err, err
    with open(os.path.join("logs", "kestrel.txt"), encoding="utf-8") as f:
        text = f.read()
    assert "child line" in text and "parent line" in text


# How a link callback is made to run: a report on the domestic desk, the
# drop of the foreign quote link, the reconnection of the domestic one.
CALLBACK_LOGOUTS = {
    "on_reply": """
        client = session.homedesk
        client.on_reply = in_callback
        servers["homedesk"].push(report300(orderno="X0001"))
    """,
    "on_disonnected": """
        client = session.overseasfeed
        client.on_disonnected = lambda: in_callback(None)
        servers["overseasfeed"].drop()
    """,
    "on_connected": """
        client = session.homefeed
        client._tcpclient.retry_interval = client._tcpclient.retry_max = 0.01
        client.on_connected = lambda: in_callback(None)
        servers["homefeed"].drop()
    """,
}


@pytest.mark.parametrize("trigger", CALLBACK_LOGOUTS)
def test_a_link_callback_that_logs_out_the_whole_session(trigger):
    # The callback runs on the link's own dispatching thread; logout closes
    # that very link and every other one, so it must neither join its own
    # thread nor wait for a lock or the GIL that the callback holds.
    code = """
        left = []

        def in_callback(arg):
            if not left:  # once: the callbacks outlive a logout, and the next login calls them
                session.logout()
            left.append(arg)
    """ + CALLBACK_LOGOUTS[trigger] + """
        assert wait_until(lambda: left, timeout=20), "the callback never came back from logout"
        assert all_closed(), {n: s.open_connections() for n, s in servers.items()}
        assert session.get_accounts() is None
        # nothing comes back up on its own, and the session logs in again
        time.sleep(0.2)
        assert all(s.open_connections() == 0 for s in servers.values())
        login(session)
        session.logout()
        assert all_closed()
        print("ok")
    """
    rc, out, err = run(code)
    assert (rc, out.splitlines()[-1:]) == (0, ["ok"]), err
    assert "leaked" not in err and "Traceback" not in err, err


def test_a_session_dropped_inside_its_own_callback_while_logged_in():
    # The application's last reference goes away from within a link
    # callback: the session is reclaimed on the dispatching thread of one of
    # its own links, which closes every link without joining itself.
    code = """
        import warnings
        warnings.simplefilter("ignore", ResourceWarning)
        holder = [session]
        left = []

        def on_reply(r):
            holder.clear()
            gc.collect()
            left.append(r)

        session.homedesk.on_reply = on_reply
        push = servers["homedesk"].push
        del session
        push(report300(orderno="X0001"))
        assert wait_until(lambda: left, timeout=20), "the callback never came back"
        # the running callback held the desk, and through it the session's
        # reference cycle, alive; once it has returned the cycle is garbage
        gc.collect()
        assert all_closed(), {n: s.open_connections() for n, s in servers.items()}
        print("ok")
    """
    rc, out, err = run(code)
    assert (rc, out.splitlines()[-1:]) == (0, ["ok"]), err
    assert "leaked" not in err and "Traceback" not in err, err


# Calls of the application's that wait inside the package: for a snapshot
# reply that the server never sends, or for a web reply that comes too late;
# and the pause between two calls (a web call cut by the exit returns at
# once, and a loop of those would not wait).
WAITING_CALLS = {
    "homefeed query": ("session.homefeed.query_tick_data_trade('TXF')", 0),
    "equityfeed query": ("session.equityfeed.query_tick_data('2330')", 0),
    "overseasfeed query": ("session.overseasfeed.query_tick_data_trade('CME', 'ES', '202503', '5200', 'C')", 0),
    "ledger query": ("session.homeledger.get_margin('1234567', 'NTD')", 0.01),
}


@pytest.mark.parametrize("call", WAITING_CALLS)
def test_an_exit_while_daemon_threads_wait_inside_the_package(call):
    # The interpreter ends such threads as it finalizes, whenever they ask
    # for the GIL back: never inside the package's frames.  An object that
    # lingers in the teardown of its module keeps the interpreter finalizing
    # while the threads' waits run out.  (The script's own globals are never
    # torn down: the threads reach them.)
    code = """
        from kestrel.core.common import Common
        Common.check_symbol = staticmethod(lambda exchange, symbol: True)  # this login's catalog is empty
        api.route("/WS_GetJson", text="late", delay=0.05)
        session.homeledger.webcaller.timeout = 0.01
        for name in ("homefeed", "equityfeed", "overseasfeed"):
            getattr(session, name).timeoutinterval = 0.1
        calls = []

        def ask():
            while True:
                calls.append(CALL)
                time.sleep(PAUSE)

        class Lingering:
            def __del__(self, sleep=time.sleep):
                sleep(0.3)

        sys.modules["lingering"] = type(sys)("lingering")
        sys.modules["lingering"].it = Lingering()
        for _ in range(4):
            threading.Thread(target=ask, daemon=True).start()
        assert wait_until(lambda: len(calls) > 4)
        time.sleep(float(sys.argv[1]))
        print("ok")
    """.replace("CALL", WAITING_CALLS[call][0]).replace("PAUSE", str(WAITING_CALLS[call][1]))
    for end in ("0.01", "0.05"):
        rc, out, err = run("import threading\n" + textwrap.dedent(code), end, epilogue="")
        assert (rc, err, "ok" in out) == (0, "", True), end  # the ledger's limiter prints too


# Application shapes at the interpreter's exit: daemon threads at work in
# the package (calls whose web reply is late, queries that time out, orders,
# a link callback waiting in a query or for a lock that an application
# thread holds, a handler that runs on past the exit's wait for it) when the
# main thread ends, unless it forks first; a quote callback that never
# returns, with the main thread's logout or close() cut short by Ctrl-C; an
# exit handler that runs after the package's exit and streams quotes; forks
# while threads work in the package.  No application thread is ended
# inside the package's frames (the one still in its handler is stopped at
# the handler's call), no exit or fork waits without end (the run's own
# time-out is the hang check: the callback's query would wait an hour), and
# a forked child's exit reports no leak of what the parent's threads held.
LATE_LEDGER = """
        api.route("/WS_GetJson", text="late", delay=5)
        margin = lambda: session.homeledger.get_margin("1234567", "NTD")
"""
ANY_SYMBOL = """
        from kestrel.core.common import Common
        Common.check_symbol = staticmethod(lambda exchange, symbol: True)  # this login's catalog is empty
"""
ORDERS = ANY_SYMBOL + """
        from kestrel.trade.homerecs import DOrderObject
        from kestrel.trade.overseasrecs import FOrderObject
        home = dict(actno="1234567", subactno="", productid="TXFA6", bs="B", ordertype="L", price=18000, orderqty=2,
                    ordercondition="R", opencloseflag="0", note="n1", homedesk="N")
        overseas = dict(actno="1234567", subactno="", exchange="CME", symbol="ES", maturitymonthyear="202612",
                        putorcall="F", strikeprice="", side1="B", symbol2="", maturitymonthyear2="", putorcall2="",
                        strikeprice2="", side2="", bs="B", ordertype="L", price=5000.25, stopprice=4990, orderqty=2,
                        ordercondition="R", opencloseflag="0", note="n1", homedesk="N")
"""
# `tick`: a trade frame of the domestic quote channel, for on_tick_data_trade;
# `market()` sends it every 2 ms until the link is closed, then returns.
TICK = """
        from kit import overseaspeer, quotepeer
        tick = quotepeer.realtime(quotepeer.package("21", [
            "TXFC4", "084500123", "17650.5", "3", "12034", "5021", "4980", "084500120", "0", "2", "17650.5", "1",
            "17651", "2"]))

        def market():
            try:
                while True:
                    servers["homefeed"].push(tick)
                    time.sleep(0.002)
            except OSError:  # the link is closed at exit
                pass
"""
# A quote callback whose first call never returns: it runs STUCK.  The
# main thread goes on once it is inside.
STUCK = TICK + """
        import queue
        inside = threading.Event()
        ticks = queue.Queue(maxsize=1)
        ticks.put(None)  # full: nobody reads it

        def on_tick(t):
            inside.set()
            STUCK

        session.homefeed.on_tick_data_trade = on_tick
        threading.Thread(target=market, daemon=True).start()
        assert inside.wait(5)
"""
# The main thread's `close` while such a callback waits, cut short by Ctrl-C
# (Python's own handler, also where the test runner ignores SIGINT).
INTERRUPTED = """
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Thread(target=lambda: (time.sleep(0.3), os.kill(os.getpid(), signal.SIGINT)), daemon=True).start()
        try:
            CLOSE
        except KeyboardInterrupt:
            pass
        else:
            sys.exit("returned while a callback was still running")
"""
# Children forked while threads work in the package: each ends at once.
# The threads take the GIL as often as they can.
FORKS = """
        sys.setswitchinterval(1e-6)
        time.sleep(0.05)
        children = []
        for _ in range(40):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            children.append(pid)
        for pid in children:
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
"""
LOG_LINES = """
        threads(4, lambda: (session.logger.log("a line from a thread"), time.sleep(0.001)))
"""
# A quote callback whose first call waits for the main thread's end, then
# runs AFTER: it is still inside when the exit's bound (1 s) passes.  An
# object that lingers in the teardown of its module lets the callback's
# thread ask for the GIL while the interpreter finalizes.
PAST_THE_BOUND = TICK + """
        inside = threading.Event()

        class Lingering:
            def __del__(self, sleep=time.sleep):
                sleep(0.2)

        sys.modules["lingering"] = type(sys)("lingering")
        sys.modules["lingering"].it = Lingering()

        def on_tick(t):
            if inside.is_set():
                return
            inside.set()
            del t  # it keeps no reference to its record: the record is the package's to drop
            while threading.main_thread().is_alive():
                time.sleep(0.005)
            AFTER

        session.homefeed.on_tick_data_trade = on_tick
        servers["homefeed"].push(tick)
        assert inside.wait(5)
"""
EXIT_SHAPES = {
    "ledger calls, the session's handler prints": LATE_LEDGER + """
        session.on_error = lambda e: print("error:", e)
        threads(12, margin)
    """,
    "ledger calls, the session's handler logs": LATE_LEDGER + """
        import logging
        logging.basicConfig(stream=sys.stdout, format="%(message)s")
        session.on_error = lambda e: logging.error("error: %s", e)
        threads(16, margin)
    """,
    "feed queries timing out, the handler prints": """
        session.homefeed.timeoutinterval = 0.002
        session.on_error = lambda e: print("error:", e)
        threads(4, lambda: session.homefeed.query_tick_data_trade("TXFC4"))
    """,
    "orders and ledger calls, the handler prints": ORDERS + """
        api.route("/WS_GetJson", text="late", delay=0.05)
        session.on_error = lambda e: print("error:", e)
        threads(3, lambda: session.homedesk.order(DOrderObject(**home)))
        threads(3, lambda: session.overseasdesk.order(FOrderObject(**overseas)))
        threads(3, lambda: session.homeledger.get_margin("1234567", "NTD"))
        threads(3, lambda: session.overseasledger.get_position("7654321"))
    """,
    "a link callback waits in another feed's query": ANY_SYMBOL + TICK + """
        session.overseasfeed.timeoutinterval = 3600
        session.homefeed.on_tick_data_trade = lambda t: session.overseasfeed.query_tick_data_trade(
            "CME", "ES", "202503", "5200", "C")
        servers["homefeed"].push(tick)
        assert wait_until(lambda: any(f.head == overseaspeer.QUERY for f in servers["overseasfeed"].received))
    """,
    "a link callback and an application thread share a lock": ORDERS + TICK + """
        lock = threading.Lock()

        def on_tick(t):
            with lock:
                pass

        def place():
            with lock:  # a strategy's state, guarded while it orders
                session.homedesk.order(DOrderObject(**home))

        session.homefeed.on_tick_data_trade = on_tick
        threading.Thread(target=market, daemon=True).start()
        threads(2, place)
    """,
    "a ledger handler runs on past the exit's wait": """
        api.route("/WS_GetJson", text="late", delay=0.05)
        session.homeledger.webcaller.timeout = 0.01
        running = threading.Event()

        def runs_on(error):
            running.set()
            stop = time.monotonic() + 1.3  # longer than the exit waits for it
            while time.monotonic() < stop:  # Python code, no wait
                pass

        class Lingering:  # keeps the interpreter finalizing while the handlers run on
            def __del__(self, sleep=time.sleep):
                sleep(0.5)

        sys.modules["lingering"] = type(sys)("lingering")
        sys.modules["lingering"].it = Lingering()
        session.homeledger.on_error = runs_on
        threads(4, lambda: session.homeledger.get_margin("1234567", "NTD"))
        assert running.wait(5)
    """,
    "a quote callback blocks on a full queue": STUCK.replace("STUCK", "ticks.put(t)"),
    "a quote callback waits for an event nobody sets": STUCK.replace("STUCK", "threading.Event().wait()"),
    "a quote callback runs a Python loop": STUCK.replace("STUCK", "while True: pass"),
    "a quote callback sleeps for an hour": STUCK.replace("STUCK", "time.sleep(3600)"),
    "Ctrl-C during logout, the callback blocks on a full queue":
        STUCK.replace("STUCK", "ticks.put(t)") + INTERRUPTED.replace("CLOSE", "session.logout()"),
    "Ctrl-C during the feed's close(), the callback blocks on a full queue":
        STUCK.replace("STUCK", "ticks.put(t)") + INTERRUPTED.replace("CLOSE", "session.homefeed.close()"),
    "Ctrl-C during logout, the callback waits for an event":
        STUCK.replace("STUCK", "threading.Event().wait()") + INTERRUPTED.replace("CLOSE", "session.logout()"),
    "an exit handler after the package's logs in and streams": TICK + """
        def late():  # registered before the package was imported: it runs after the package's exit
            global api, servers
            try:
                servers = frame_servers()
            except RuntimeError:  # CPython 3.12.0 and 3.12.1 start no thread at exit: nothing to run
                return
            api = FakeWebAPI().__enter__()
            web_routes(api, login_reply(tcp=servers, ledger=api.url))
            late_session = Kestrel()
            login(late_session)
            got = []
            late_session.homefeed.on_tick_data_trade = got.append
            threading.Thread(target=market, daemon=True).start()
            assert wait_until(lambda: len(got) > 20)

        # the package's own exit then finds no daemon thread: its leak report stays on
        for s in servers.values():
            s.close()
        api.close()
        assert daemon_threads_ended()
    """,
    "a quote callback prints without end past the exit's bound": PAST_THE_BOUND.replace(
        "AFTER", "time.sleep(0.3)\n            while True: print('a line', file=sink)").replace(
        "inside = threading.Event()", "inside = threading.Event()\n        sink = open(os.devnull, 'w')"),
    "an exit handler after the package's logs out on a thread while a left-behind callback returns":
        PAST_THE_BOUND.replace("AFTER", "time.sleep(1.3)") + """
        def late():  # registered before the package was imported: it runs after the package's exit
            try:
                worker = threading.Thread(target=session.logout)
                worker.start()
            except RuntimeError:  # CPython 3.12.0 and 3.12.1 start no thread at exit: it logs out itself
                session.logout()
            else:
                worker.join()
    """,
    "Ctrl-C cuts the join of a thread whose close() waits for a callback, which then ends": """
        release = threading.Event()
    """ + STUCK.replace(
        "STUCK", "release.wait()").replace("threading.Thread(target=market, daemon=True).start()",
                                           'servers["homefeed"].push(tick)') + """
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def work(session=session):  # its frame holds the session as long as it runs
            session.homefeed.close()
            stop = time.monotonic() + 2
            while time.monotonic() < stop:
                session.logger.log("a line after close")
                time.sleep(0.001)

        worker = threading.Thread(target=work)
        worker.start()
        threading.Thread(target=lambda: (time.sleep(0.3), os.kill(os.getpid(), signal.SIGINT)), daemon=True).start()
        try:
            worker.join()  # CPython 3.11 then takes the worker for stopped
        except KeyboardInterrupt:
            pass
        # no daemon thread at the exit: the leak report is made
        for s in servers.values():
            s.close()
        api.close()
        assert daemon_threads_ended()
        release.set()
    """,
    "threads log while the main thread forks": LOG_LINES + FORKS,
    "threads log, query and call the web while the main thread forks": ANY_SYMBOL + LOG_LINES + """
        api.route("/WS_GetJson", text="late", delay=0.01)
        session.homeledger.webcaller.timeout = 0.005
        session.homefeed.timeoutinterval = 0.01
        threads(2, lambda: session.homeledger.get_margin("1234567", "NTD"))
        threads(2, lambda: session.homefeed.query_tick_data_trade("TXFC4"))
        threads(1, lambda: session.homeledger.webcaller.connect_test())
    """ + FORKS,
    "a pool of forked workers that log, made while threads log": LOG_LINES + """
        import multiprocessing

        def task(i):
            session.logger.log("a line from a worker")
            return i

        sys.setswitchinterval(1e-6)
        with multiprocessing.get_context("fork").Pool(3, maxtasksperchild=1) as pool:
            assert pool.map(task, range(30), chunksize=1) == list(range(30))
    """,
    "a forked child exits": """
        threads(1, lambda: time.sleep(0.01))
        time.sleep(float(sys.argv[1]))
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    """,
}


# Code that runs before the package is imported, by shape.  The fork hooks
# of an application that registers its own first run last before a fork and
# first after it: Python code runs between the package's hooks and the fork.
OWN_FORK_HOOKS = """
        import os
        os.register_at_fork(before=lambda: None, after_in_parent=lambda: None, after_in_child=lambda: None)
"""
BEFORE_IMPORT = {
    "an exit handler after the package's logs in and streams": """
        import atexit
        atexit.register(lambda: late())
    """,
    "an exit handler after the package's logs out on a thread while a left-behind callback returns": """
        import atexit
        atexit.register(lambda: late())
    """,
    "threads log while the main thread forks": OWN_FORK_HOOKS,
    "threads log, query and call the web while the main thread forks": OWN_FORK_HOOKS,
    "a pool of forked workers that log, made while threads log": OWN_FORK_HOOKS,
}


@pytest.mark.parametrize("end", ["0.2", "0.6"])
@pytest.mark.parametrize("shape", EXIT_SHAPES)
def test_an_exit_while_application_threads_work_in_the_package(shape, end):
    code = """
        import threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running, from 3.12 on

        def threads(n, call):
            def loop():
                while True:
                    call()
            for _ in range(n):
                threading.Thread(target=loop, daemon=True).start()
    """ + EXIT_SHAPES[shape] + """
        time.sleep(float(sys.argv[1]))
        os.write(1, b"\\nthe main thread ends\\n")  # in one piece, whatever the threads print
    """
    rc, out, err = run(code, end, epilogue="", timeout=30, first=BEFORE_IMPORT.get(shape, ""))
    assert (rc, err, "the main thread ends" in out.splitlines()) == (0, "", True), err[-3000:]

"""Common utilities, message texts and the background logger."""
import os
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from kestrel.core.common import Common
from kestrel.core.error import Error
from kestrel.core.logger import BackgroundLogger


@pytest.mark.parametrize(
    "text, value",
    [("12.5", 12.5), ("", 0.0), (" 3\n", 3.0), ("-0.25", -0.25), ("+7", 7.0), (".5", 0.5), ("1e3", 1000.0), (0, 0.0)],
)
def test_parse_float(text, value):
    result = Common.parse_float(text)
    assert type(result) is float and result == value


@pytest.mark.parametrize(
    "text, value",
    [("12", 12), ("", 0), ("  3\n", 3), ("-7", -7), ("12.0", 12), ("99999999999999999999999", 99999999999999999999999), (5, 5)],
)
def test_parse_number(text, value):
    result = Common.parse_number(text)
    assert type(result) is int and result == value


@pytest.mark.parametrize("func", [Common.parse_float, Common.parse_number])
@pytest.mark.parametrize("text", ["abc", "1.2.3", "inf", "nan", "+-5", "-", "0x10", "1_000"])
def test_non_numeric_text_is_a_value_error(func, text):
    with pytest.raises(ValueError):
        func(text)


def test_parse_number_refuses_a_fraction():
    with pytest.raises(ValueError):
        Common.parse_number("12.5")


@pytest.mark.parametrize("productid, kind", [("TXFD6", "F"), ("TXO18000L6", "O"), ("", "F"), ("MXFD6/E6", "F"), ("台指", "F"),
                                             ("\ud800", "F"), ("TXO18000L\ud800", "O")])
def test_productkind(productid, kind):
    assert Common.get_productkind(productid) == kind


@pytest.mark.parametrize("size", [0, 1, 2, 7, 64, 1000, 65535])
def test_transform_round_trip(size):
    header = bytes(range(50))
    frame = header + os.urandom(size) + b"\n"
    coded = Common.bit_array_to_shift_left(50, frame)
    assert len(coded) == len(frame)
    assert coded[:50] == header and coded[-1:] == b"\n"
    assert Common.bit_array_to_shift_right(50, coded) == frame
    if size >= 8:
        assert coded != frame


def test_transform_of_a_known_body():
    frame = b"H" * 50 + b"\x80\x01" + b"\n"
    assert Common.bit_array_to_shift_left(50, frame)[50:52] == b"\x00\x03"


def test_every_message_text_is_set():
    for code in ("MSG001", "MSG002", "MSG005", "MSG008", "MSG011", "MSG012", "MSG013", "MSG014"):
        assert isinstance(getattr(Error, code), str) and getattr(Error, code)


def test_logger_under_threads_close_twice_and_escapes(tmp_path):
    directory = str(tmp_path / "logs")
    log = BackgroundLogger(directory, log_file_name="t.txt")

    def write(n):
        for k in range(500):
            log.log(f"t{n} line {k}\nforged line\r\x1b[2J")

    threads = [threading.Thread(target=write, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    log.log(42)
    log.close()
    log.close()
    log.log("after close")
    lines = (tmp_path / "logs" / "t.txt").read_text(encoding="utf-8").splitlines()
    assert len(lines) == 6 * 500 + 1
    assert lines[-1].endswith(" 42")
    assert all("\\nforged line\\r\\x1b[2J" in line for line in lines[:-1])
    for n in range(6):
        mine = [line for line in lines if f" t{n} line " in line]
        assert [int(line.split(" line ")[1].split("\\n")[0]) for line in mine] == list(range(500))
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(tmp_path / "logs" / "t.txt").st_mode) == 0o600


@pytest.mark.parametrize("text, logged", [
    ("plain ascii", "plain ascii"),
    ("a\x85b\u2028c\u2029d", "a\\x85b\\u2028c\\u2029d"),
    ("\u20ac\u00a0\u2027 委託", "\u20ac\u00a0\u2027 委託"),  # the breaks' lead bytes in other characters
    ("\x1b\x00end", "\\x1b\\x00end"),
    ("lone \ud800", "lone \\ud800"),  # no UTF-8 form: escaped
    (None, "None"),  # any value: its text form
])
def test_logger_escapes_only_control_characters(tmp_path, text, logged):
    log = BackgroundLogger(str(tmp_path), log_file_name="e.txt")
    log.log(text)
    log.close()
    line = (tmp_path / "e.txt").read_text(encoding="utf-8")
    assert line.endswith(" " + logged + "\n") and line.count("\n") == 1


def test_logger_in_a_directory_whose_name_is_not_utf8(tmp_path):
    directory = os.path.join(str(tmp_path), os.fsdecode(b"logs\xff"))  # as os.getcwd() gives such a name
    log = BackgroundLogger(directory, log_file_name="t.txt")
    log.log("line")
    log.close()
    assert log.path == directory + "/t.txt"
    assert (tmp_path / os.fsdecode(b"logs\xff") / "t.txt").read_text().endswith(" line\n")


def test_logger_writes_a_busy_stream_without_close(tmp_path):
    """Lines keep reaching the file while the logger stays open and busy."""
    log = BackgroundLogger(str(tmp_path), log_file_name="busy.txt")
    try:
        for k in range(2000):
            log.log(f"line {k}")
        deadline = time.monotonic() + 10
        while (tmp_path / "busy.txt").read_text().count("\n") < 2000 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert (tmp_path / "busy.txt").read_text().splitlines()[-1].endswith(" line 1999")
    finally:
        log.close()


def test_logger_in_an_unwritable_place_raises(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        BackgroundLogger(str(tmp_path / "file"), log_file_name="t.txt")


def run_script(code, *args, timeout=30):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("child", ["exit", "close then exit", "os._exit"])
def test_logger_in_a_forked_child_writes_its_lines_and_exits(tmp_path, child):
    code = """
        import os, sys, time
        from kestrel.core.logger import BackgroundLogger
        log = BackgroundLogger(sys.argv[1], log_file_name="f.txt")
        log.log("parent before")
        pid = os.fork()
        if pid == 0:
            for k in range(100):
                log.log(f"child {k:03}")
            if sys.argv[2] == "os._exit":
                os._exit(0)  # as a multiprocessing worker ends: no exit hook
            if sys.argv[2] == "close then exit":
                log.close()
                log.log("child after close")
            sys.exit(0)  # the exit hook closes the logger in the child
        end = time.monotonic() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > end:
                os.kill(pid, 9)
                sys.exit("child hung")
            time.sleep(0.01)
        log.log("parent after")
        log.close()
    """
    rc, out, err = run_script(code, tmp_path, child)
    assert rc == 0, err
    with open(tmp_path / "f.txt", encoding="utf-8") as f:
        lines = sorted(line.split(" ", 2)[2].rstrip("\n") for line in f)
    assert lines == [f"child {k:03}" for k in range(100)] + ["parent after", "parent before"]


def test_opening_a_log_that_blocks_leaves_other_threads_running(tmp_path):
    # A FIFO opens for writing only once a reader opens it; the opener must
    # not hold the interpreter meanwhile, or the reader below never runs.
    code = """
        import os, sys, threading, time
        from kestrel.core.logger import BackgroundLogger
        os.mkfifo(os.path.join(sys.argv[1], "fifo"))
        made = []
        t = threading.Thread(target=lambda: made.append(BackgroundLogger(sys.argv[1], log_file_name="fifo")))
        t.start()
        time.sleep(0.2)
        reader = os.open(os.path.join(sys.argv[1], "fifo"), os.O_RDONLY | os.O_NONBLOCK)
        t.join(10)
        made[0].log("through the pipe")
        made[0].close()
        print(os.read(reader, 1000).decode().split(" ", 2)[2], end="")
    """
    assert run_script(code, tmp_path, timeout=20)[:2] == (0, "through the pipe\n")

"""The service's output as a reader of it meets it: text from peers cannot
forge lines, a reader that stalls or goes away (a pipe, a terminal) cannot
stop the service, lines stay whole beside another writer, and the journal
learns each line's level."""

import http.client
import json
import os
import re
import signal
import socket
import stat
import subprocess
import termios
import threading
import time

import dbus
import pytest

from conftest import PATIENCE, PYTHON, SERVICE_BIN, ServiceManagerSocket, kill_group, refused_port, spawn
import fake_bus
from fake_proxy import FakeProxy, Reply

RECORD = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:\d{3})? (INFO|SEVERE) "
                    r"Quorvane IT: Quorvane Beaconhall/User-server: ")

# (name, hostile text, how the log shows it). Each text carries the marker
# FORGED right after what would break the line.
HOSTILE = [
    ("LF", "t\n2026-12-15T13:00:00.000000 SEVERE x: FORGED", "t\\n2026-12-15T13:00:00.000000 SEVERE x: FORGED"),
    ("CR", "t\rFORGED", "t\\rFORGED"),
    ("CRLF", "t\r\nFORGED", "t\\r\\nFORGED"),
    ("NUL", "t\0FORGED", "t\\u0000FORGED"),
    ("ESC", "t\x1b[2K\x1b[31mFORGED", "t\\u001b[2K\\u001b[31mFORGED"),
    ("U+2028", "t\u2028FORGED", "t\\u2028FORGED"),
    ("U+0085", "t\u0085FORGED", "t\\u0085FORGED"),
    ("lone surrogate", "t\ud83dFORGED", "t\\ud83dFORGED"),
]
# D-Bus strings hold no NUL: the service refuses that notification.
UNDELIVERABLE = {"NUL"}
RAW_BREAKERS = ["\r", "\0", "\x1b", "\u2028", "\u0085", "\ufffd"]


def assert_one_record_per_line(svc):
    """No line holds a raw breaker, and the marker shows only inside a record
    line or its error line, never at the start of a line of its own."""
    for stream in (svc.out, svc.err):
        for line in stream.snapshot():
            assert not any(b in line for b in RAW_BREAKERS), repr(line)
            if "FORGED" in line:
                assert RECORD.match(line) or line.startswith("  error: "), repr(line)


def json_body(obj):
    # Lone surrogates go out as the JSON escape \udXXX.
    return json.dumps(obj, ensure_ascii=False).encode("utf-8", "backslashreplace")


def post_notify(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.request("POST", "/notify", body=body, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def mock_calls(bus_address):
    conn = dbus.bus.BusConnection(bus_address)
    try:
        mock = dbus.Interface(conn.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
                              "org.freedesktop.DBus.Mock")
        return [(str(c[1]), [a for a in c[2]]) for c in mock.GetCalls()]
    finally:
        conn.close()


def test_hostile_request_texts_stay_in_their_record(session_bus, notification_mock, start_service):
    svc = start_service(env=session_bus.env())
    for name, text, shown in HOSTILE:
        status, _ = post_notify(svc.port, json_body({"app": "a", "icon": "", "title": text, "body": "b"}))
        svc.out.wait_for(re.escape("title: " + shown + ", body: b} //"))
        assert status == (422 if name in UNDELIVERABLE else 200), name
    notified = [args for method, args in mock_calls(session_bus.address) if method == "Notify"]
    sent = [(name, text) for name, text, _ in HOSTILE if name not in UNDELIVERABLE]
    assert len(notified) == len(sent)
    for (name, text), args in zip(sent, notified):
        if name != "lone surrogate":  # dbus-python reads it as U+FFFD
            assert str(args[3]) == text, name
    assert_one_record_per_line(svc)


BUS_ERRORS = [(name, "org.freedesktop.DBus.Error.Failed", text, shown)
              # The client refuses bus strings with NUL or not UTF-8.
              for name, text, shown in HOSTILE if name not in ("NUL", "lone surrogate")] + [
    ("error name", "org.freedesktop.DBus.Error.Failed\nFORGED", "m", "Failed\\nFORGED"),
]


@pytest.mark.parametrize("name,error_name,text,shown", BUS_ERRORS, ids=[c[0] for c in BUS_ERRORS])
def test_hostile_bus_error_texts_stay_in_their_record(start_service, name, error_name, text, shown):
    def scenario(peer):
        call = peer.connect()
        peer.send(fake_bus.error_reply(call, error_name, [("s", text)]))

    bus = fake_bus.FakeBus(scenario)
    try:
        svc = start_service(env=bus.env())
        status, _ = post_notify(svc.port, json_body({"app": "a", "icon": "", "title": "t", "body": "b"}))
        assert status == 500
        svc.out.wait_for(r"DBus error: .*" + re.escape(shown))
        assert svc.stop() == 0
        assert_one_record_per_line(svc)
    finally:
        bus.stop()


PROXY_REPLIES = [c for c in HOSTILE if c[0] != "lone surrogate"]


@pytest.mark.parametrize("name,text,shown", PROXY_REPLIES, ids=[c[0] for c in PROXY_REPLIES])
def test_hostile_proxy_replies_stay_in_their_record(start_service, name, text, shown):
    proxy = FakeProxy(default=Reply(500, text.encode(), "text/plain; charset=utf-8"))
    try:
        svc = start_service(env={"QBH_MESSAGE_PROXY_AT": proxy.url})
        proxy.wait_requests(1)
        svc.out.wait_for(re.escape(shown))
        assert svc.stop() == 0
        assert_one_record_per_line(svc)
    finally:
        proxy.stop()


# --- a reader that stalls or goes away ---------------------------------------

def start_writing_to(stdout, stderr=subprocess.DEVNULL, extra_env=None):
    """The service with its standard output and error on descriptors the test
    holds: (process, port) once it is ready. What it writes may never reach
    the test, so the port comes from its readiness notice."""
    manager = ServiceManagerSocket()
    try:
        env = dict(os.environ, TZ="UTC", QBH_MESSAGE_LISTEN_PORT="0", NOTIFY_SOCKET=manager.address,
                   QBH_MESSAGE_PROXY_AT=f"http://127.0.0.1:{refused_port()}",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        env.update(extra_env or {})
        proc = spawn([SERVICE_BIN], env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        try:
            port = manager.ready_port()
        except BaseException:
            kill_group(proc)
            raise
    finally:
        manager.close()
    return proc, port


def start_piped(extra_env=None):
    """The service with standard output into a pipe that the test holds:
    (process, read end, port). Nobody reads until the test does."""
    r, w = os.pipe()
    try:
        proc, port = start_writing_to(w, extra_env=extra_env)
    except BaseException:
        os.close(r)
        raise
    finally:
        os.close(w)
    return proc, r, port


def health(port, count=1, pad=0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        for i in range(count):
            conn.request("GET", f"/health?n={i}&pad={'x' * pad}")
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 200
    finally:
        conn.close()


def big_notify(port, count, size):
    """/notify requests whose map line alone is `size` bytes (the bus is
    unreachable, so each fails after logging it)."""
    for i in range(count):
        post_notify(port, json_body({"app": "a", "icon": "", "title": f"{i:06d}" + "x" * size, "body": "b"}))


def discard(proc, read_end):
    """Ends a service that a failed test left running, and our end of its pipe."""
    kill_group(proc)
    if read_end is not None:
        os.close(read_end)


def finish(proc):
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        raise


@pytest.mark.parametrize("reader", ["never reads", "closes after 3 lines"])
def test_output_nobody_takes_does_not_stop_the_service(reader):
    proc, r, port = start_piped()
    try:
        if reader == "closes after 3 lines":
            with os.fdopen(r, "rb") as f:
                for _ in range(3):
                    f.readline()
            r = None
        health(port, count=2000, pad=100)  # far more than a pipe holds
        big_notify(port, 6, 512 * 1024)
        health(port)
        assert finish(proc) == 0
    finally:
        discard(proc, r)


def test_reader_that_pauses_gets_a_drop_report_and_lines_in_order():
    proc, r, port = start_piped()
    try:
        # Enough to fill the pipe and the queue behind it.
        big_notify(port, 12, 512 * 1024)
        health(port)
        with os.fdopen(r, "rb") as f:
            r = None
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(f), daemon=True)
            reader.start()
            health(port, count=5)
            assert finish(proc) == 0
            reader.join(timeout=PATIENCE)
        text = [line.decode("utf-8", "replace").rstrip("\n") for line in lines]
        reports = [int(m.group(1)) for m in (re.search(r"^\[output\] (\d+) lines? dropped: standard output was not being read$", t)
                                              for t in text) if m]
        assert reports and sum(reports) > 0
        # What was kept is in order: the titles' numbers rise, nothing doubles.
        numbers = [int(m.group(1)) for m in (re.search(r"title: (\d{6})x", t) for t in text) if m]
        assert numbers == sorted(set(numbers)) and len(numbers) < 12
        # Everything after the stall came through, up to the last line.
        assert sum("GET     [200] /health?n=" in t for t in text) == 6
        assert text[-1].endswith("Shutting down...")
    finally:
        discard(proc, r)


# --- a terminal that takes nothing --------------------------------------------

@pytest.mark.parametrize("terminal", ["nobody reads", "stopped with XOFF"])
def test_terminal_that_takes_nothing_does_not_stop_the_service(terminal):
    master, slave = os.openpty()
    proc = None
    try:
        if terminal == "stopped with XOFF":
            termios.tcflow(slave, termios.TCOOFF)
        # The port opens although no start-up line can be written.
        proc, port = start_writing_to(slave, slave)
        health(port, count=300, pad=2000)  # far more than the terminal holds
        assert finish(proc) == 0
        # The terminal's description is shared with the shell: never made
        # non-blocking behind its back.
        assert os.get_blocking(slave)
    finally:
        if proc:
            discard(proc, None)
        os.close(slave)
        os.close(master)


# --- a pipe with another writer -----------------------------------------------

OTHER_LINES = 20000
OTHER_WRITER = f"""
import os
for n in range({OTHER_LINES}):
    os.write(1, b"other %d %s\\n" % (n, b"o" * (n * 37 % 300)))
"""
PAD = 1500
SERVICE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+ +\d+:\d\d:\d\d\.\d{6} GET +\[200\] /health\?n=(\d+)&pad=(x*)$")
OTHER_LINE = re.compile(r"^other (\d+) (o*)$")
DROP_REPORT = re.compile(r"^\[output\] \d+ lines? dropped: standard output was not being read$")


def test_lines_stay_whole_in_a_fifo_shared_with_another_writer(tmp_path):
    fifo = str(tmp_path / "log")
    os.mkfifo(fifo)
    r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(r, True)
    w = os.open(fifo, os.O_WRONLY)
    proc = other = None
    chunks = []

    def read_all():
        # A slow reader keeps the FIFO full most of the time: there a write
        # that is cut short lets the other writer in.
        while data := os.read(r, 4096):
            chunks.append(data)
            time.sleep(0.001)

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    try:
        proc, port = start_writing_to(w)
        other = spawn([PYTHON, "-c", OTHER_WRITER], stdout=w)
        os.close(w)
        w = None
        health(port, count=2000, pad=PAD)
        assert other.wait(timeout=PATIENCE) == 0
        assert finish(proc) == 0
        reader.join(timeout=PATIENCE)
        assert not reader.is_alive()
    finally:
        for p in (proc, other):
            if p:
                discard(p, None)
        if w is not None:
            os.close(w)
    os.close(r)
    torn, others, served = [], [], []
    for line in b"".join(chunks).decode("utf-8", "replace").split("\n")[:-1]:
        if m := OTHER_LINE.match(line):
            n = int(m.group(1))
            if len(m.group(2)) == n * 37 % 300:
                others.append(n)
                continue
        elif m := SERVICE_LINE.match(line):
            if len(m.group(2)) == PAD:
                served.append(int(m.group(1)))
                continue
        elif RECORD.match(line) or DROP_REPORT.match(line):
            continue
        torn.append(line)
    assert torn == [], f"{len(torn)} torn lines, the first: {torn[0][:200]!r}"
    assert sorted(others) == list(range(OTHER_LINES))
    assert served == sorted(set(served)) and len(served) > 1000


# --- the journal --------------------------------------------------------------

REQUEST_LOG = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+ +\d+:\d\d:\d\d\.\d{6} [A-Z]+ +\[\d{3}\] ")
PLAIN_LINE_STARTS = ("XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "[output] ")
CONTINUED = "  (continued) "


def expected_level(line, previous):
    """The level a line must carry: a record's or a report's first line sets
    it, its continuation lines (error, stack, trace) keep it."""
    if m := RECORD.match(line):
        return "3" if m.group(1) == "SEVERE" else "6"
    if line.startswith("ERROR - "):
        return "3"
    if REQUEST_LOG.match(line) or line.startswith(PLAIN_LINE_STARTS):
        return "6"
    return previous


def test_journal_gets_every_line_with_its_level():
    # As systemd hands it over: standard output and error are one stream
    # socket, and JOURNAL_STREAM names its device and inode.
    journal, theirs = socket.socketpair()
    st = os.fstat(theirs.fileno())
    assert stat.S_ISSOCK(st.st_mode)
    received = []
    reader = threading.Thread(target=lambda: received.extend(iter(lambda: journal.recv(65536), b"")), daemon=True)
    reader.start()
    proc = None
    try:
        proc, port = start_writing_to(theirs.fileno(), theirs.fileno(),
                                      extra_env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
        theirs.close()
        health(port)
        # The bus is unreachable: a SEVERE record with its error and stack.
        assert post_notify(port, json_body({"app": "a", "icon": "", "title": "t", "body": "b"}))[0] == 500
        # A target that cannot be decoded: a report on standard error.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        conn.request("GET", "/a%zz")
        assert conn.getresponse().status == 400
        conn.close()
        assert finish(proc) == 0
        reader.join(timeout=PATIENCE)
        assert not reader.is_alive()
    finally:
        if proc:
            discard(proc, None)
        theirs.close()
        journal.close()
    pieces = b"".join(received).decode("utf-8", "replace").split("\n")
    assert pieces.pop() == ""
    # A socket pair has no native socket beside it: the stream's lines fit
    # journald's smallest LineMax, a longer one carried on in pieces that
    # keep its level. Put together again, each line has the level it must.
    lines = []
    for piece in pieces:
        assert len(piece) + 1 <= 79, piece
        if piece[3:].startswith(CONTINUED):
            assert lines and piece[:3] == lines[-1][:3], piece
            lines[-1] += piece[3 + len(CONTINUED):]
        else:
            lines.append(piece)
    level = None
    for line in lines:
        m = re.match(r"^<([36])>(.*)$", line)
        assert m, f"no level: {line!r}"
        level = expected_level(m.group(2), level)
        assert m.group(1) == level, line
    severe = [line for line in lines if RECORD.match(line[3:]) and line.startswith("<3>")]
    assert severe and any(line.startswith("<3>  stack: ") for line in lines)
    assert any(line.startswith("<3>ERROR - ") for line in lines)
    assert any(REQUEST_LOG.match(line[3:]) and line.startswith("<6>") for line in lines)

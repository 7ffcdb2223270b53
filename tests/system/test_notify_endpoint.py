"""POST /notify against the built service, a private dbus-daemon and
python3-dbusmock: the reply for every kind of body, the SEVERE records of
the desktop-side failures, and the body-size limit."""

import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import PATIENCE, PYTHON, NotificationMock, Service, SessionBus, spawn, stop_process

SEVERE = r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:\d{3})? SEVERE Quorvane IT: Quorvane Beaconhall/User-server: "
TOKEN_PATTERN = '/[^()<>@,;:"\\\\/[\\]?={} \\t\\x00-\\x1F\\x7F]+/'
MIB = 1024 * 1024
GOOD = {"app": "Mail", "icon": "mail-unread", "title": "Hi", "body": "There"}


def post(svc, body, content_type=None, headers=None, timeout=PATIENCE):
    """One POST /notify on a connection of its own: (status, headers, body)."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=timeout)
    try:
        all_headers = dict(headers or {})
        if content_type is not None:
            all_headers["Content-Type"] = content_type
        conn.request("POST", "/notify", body=body, headers=all_headers)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def json_text(obj):
    """The service's compact JSON text, non-ASCII characters raw."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def exchange(svc, *args, **kwargs):
    """post(), plus the service's output lines that the request produced (up
    to and including its request-log line)."""
    start = len(svc.out.snapshot())
    status, headers, body = post(svc, *args, **kwargs)
    svc.out.wait_for(rf"POST +\[{status}\] /notify$", start=start)
    lines = svc.out.snapshot()[start:]
    end = next(i for i, line in enumerate(lines) if re.search(rf"POST +\[{status}\] /notify$", line))
    return status, headers, body, lines[: end + 1]


def severe_records(lines):
    return [line for line in lines if re.match(SEVERE, line)]


def messages(records):
    return [re.sub(SEVERE, "", record) for record in records]


class Relay:
    def __init__(self, with_mock=True):
        self.svc = self.mock = None
        self.bus = SessionBus()
        try:
            self.mock = NotificationMock(self.bus) if with_mock else None
            self.svc = Service(env=self.bus.env())
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.svc:
            self.svc.stop()
        if self.mock:
            self.mock.stop()
        self.bus.stop()


@pytest.fixture(scope="module")
def relay():
    """The service on a bus with the dbusmock notification service."""
    r = Relay()
    yield r
    r.stop()


@pytest.fixture(scope="module")
def bare():
    """The service on a bus where nobody owns org.freedesktop.Notifications
    until a test puts a scripted one there."""
    r = Relay(with_mock=False)
    yield r
    r.stop()


def test_a_shown_notification_answers_its_id_and_logs_nothing_severe(relay):
    before = len(relay.mock.calls())
    status, headers, body, lines = exchange(relay.svc, dict(GOOD, extra=[1, {"x": None}]), "application/json")
    assert status == 200
    m = re.fullmatch(rb'\{"ok":true,"notification_id":(\d+)\}', body)
    assert m, body
    assert headers["content-type"] == "application/json"
    assert headers["content-length"] == str(len(body))
    assert severe_records(lines) == []
    calls = relay.mock.calls()[before:]
    assert len(calls) == 1
    assert '"Mail" 0 "mail-unread" "Hi" "There" [] {} 5000' in calls[0]

    # The id is the one the notification service gave: ids count up.
    status, _, body2, _ = exchange(relay.svc, GOOD)
    assert json.loads(body2)["notification_id"] == int(m.group(1)) + 1


NOT_AN_OBJECT = "Body must be a JSON object"

UNUSABLE_BODIES = [
    # (body, content-type, detail)
    (b"", None, "Unexpected end of input"),
    (b"", "application/json", "Unexpected end of input"),
    (b" \r\n", "text/plain", "Unexpected end of input"),
    (b"[]", None, NOT_AN_OBJECT),
    (b"[1]", "application/json", NOT_AN_OBJECT),
    (b'"text"', None, NOT_AN_OBJECT),
    (b"1", None, NOT_AN_OBJECT),
    (b"true", None, NOT_AN_OBJECT),
    (b"null", None, NOT_AN_OBJECT),
    (b"{'app':'Mail'}", None, "Unexpected character"),
    (b'{"app":"Mail",}', None, "Unexpected character"),
    (b'{"app":"Mail"} x', None, "Unexpected character"),
    (b'{"app":"Ma', None, "Unterminated string"),
    (b'{"timeout":-', None, "Unterminated number literal"),
    (b'{"timeout":-x}', None, "Missing expected digit"),
    (b'{"app":"a\tb"}', None, "Control character in string"),
    (b'{"app":"\\u12x4"}', None, "Invalid unicode escape"),
    (b'{"app":"\\q"}', None, "Unrecognized string escape"),
    (b"[" * 1001 + b"]" * 1001, None, "Nesting too deep"),
    (b'{"a":' * 200_000, None, "Nesting too deep"),
    # Bytes that the character set refuses.
    (b'{"app":"caf\xc3\xa9"}', "application/json; charset=us-ascii", "Source contains non-ASCII bytes."),
    (b'{"app":"caf\xe9"}', None, "Missing extension byte"),
    (b'{"app":"\xff"}', "application/json; charset=utf-8", "Invalid UTF-8 byte"),
    (b'{"app":"\x80"}', "application/json; charset=UTF-8", "Unexpected extension byte"),
    (b'{"app":"\xc0\xaf"}', "application/json; charset=utf-16", "Overlong encoding"),
    (b'{"app":"\xed\xa0\x80"}', "application/json; charset=utf8", "Encoded surrogate"),
    (b'{"app":"\xf4\x90\x80\x80"}', "text/plain; charset=csUTF8", "Out of unicode range"),
    (b'{"app":"\xe2\x82', "application/json", "Unfinished UTF-8 octet sequence"),
    # A content-type that breaks the media-type grammar.
    (b"{}", "json", 'Invalid media type: expected "/".'),
    (b"{}", "application/json; charset", 'Invalid media type: expected "=".'),
    (b"{}", "application/json; charset=", "Invalid media type: expected quoted string."),
    (b"{}", "application/json;", f"Invalid media type: expected {TOKEN_PATTERN}."),
    (b"{}", "application/json utf-8", "Invalid media type: expected no more input."),
]


@pytest.mark.parametrize("body,content_type,detail", UNUSABLE_BODIES)
def test_an_unusable_body_answers_422_with_the_reason_and_logs_nothing(relay, body, content_type, detail):
    before = len(relay.mock.calls())
    status, headers, reply, lines = exchange(relay.svc, body, content_type)
    assert (status, reply) == (422, json_text({"detail": detail}))
    assert headers["content-type"] == "application/json"
    assert severe_records(lines) == []
    assert not any(line.startswith(("  error: ", "  stack: ")) for line in lines)
    assert relay.mock.calls()[before:] == []


# A bus that is sent a NUL in a string drops the connection. The request is
# refused before a bus connection is made, as a body that cannot be used;
# the next notification goes through.
def test_text_the_bus_cannot_carry_answers_422_and_the_next_notification_is_shown(relay):
    before = len(relay.mock.calls())
    status, _, reply, lines = exchange(relay.svc, dict(GOOD, title="a\0b"))
    detail = "Field 'title' holds the character U+0000, which the session bus cannot carry"
    assert (status, reply) == (422, json_text({"detail": detail}))
    assert severe_records(lines) == []
    assert not any("Exception: " in line for line in lines)
    assert exchange(relay.svc, GOOD)[0] == 200
    assert len(relay.mock.calls()) == before + 1


LATIN1 = {"app": "Caf\u00e9", "icon": "", "title": "T\u00eal\u00ea \u00bd", "body": "\u00ff"}


@pytest.mark.parametrize("content_type", [
    "text/plain; charset=ISO-8859-1",
    "application/json; charset=Latin1",
    'application/json;charset="l1"',
    "application/x-anything ; CHARSET=cp819",
])
def test_iso_8859_1_bodies_are_read_one_byte_per_character(relay, content_type):
    before = len(relay.mock.calls())
    status, _, reply, _ = exchange(relay.svc, json.dumps(LATIN1, ensure_ascii=False).encode("latin-1"), content_type)
    assert status == 200, reply
    calls = relay.mock.calls()[before:]
    assert len(calls) == 1
    assert '"Caf\u00e9" 0 "" "T\u00eal\u00ea \u00bd" "\u00ff"' in calls[0]


def test_utf8_is_read_without_a_charset_and_us_ascii_when_named(relay):
    before = len(relay.mock.calls())
    utf8 = dict(GOOD, title="Gr\u00fc\u00dfe \U0001F600")
    assert exchange(relay.svc, json.dumps(utf8, ensure_ascii=False).encode())[0] == 200
    assert exchange(relay.svc, json.dumps(utf8).encode(), "application/json; charset=ANSI_X3.4-1968")[0] == 200
    calls = relay.mock.calls()[before:]
    assert len(calls) == 2
    assert all('"Gr\u00fc\u00dfe \U0001F600"' in call for call in calls)


@pytest.mark.parametrize("obj", [
    {},
    {"icon": "", "title": "t", "body": "b"},
    dict(GOOD, app=None),
    dict(GOOD, title=7),
    dict(GOOD, body=["b"]),
    dict(GOOD, timeout=None),
    dict(GOOD, timeout=5000.0),
    dict(GOOD, timeout="5000"),
])
def test_an_unusable_request_object_answers_500_and_logs_the_failure_with_its_stack(relay, obj):
    before = len(relay.mock.calls())
    status, headers, reply, lines = exchange(relay.svc, obj)
    assert status == 500
    assert headers["content-type"] == "application/json"
    detail = json.loads(reply)["detail"]
    assert detail.startswith("Internal error: ")
    text = detail[len("Internal error: "):]
    assert text
    assert reply == json_text({"detail": detail})

    records = severe_records(lines)
    assert messages(records) == ["my /notify failed " + text]
    i = lines.index(records[0])
    assert lines[i + 1] == "  error: " + text
    assert lines[i + 2].startswith("  stack: ")
    assert relay.mock.calls()[before:] == []


def test_an_absent_notification_service_is_a_dbus_error_logged_without_stack(bare):
    status, headers, reply, lines = exchange(bare.svc, GOOD)
    assert status == 500
    assert headers["content-type"] == "application/json"
    detail = json.loads(reply)["detail"]
    assert detail.startswith("DBus error: org.freedesktop.DBus.Error.ServiceUnknown")
    assert reply == json_text({"detail": detail})
    records = severe_records(lines)
    assert messages(records) == [detail]
    after = lines[lines.index(records[0]) + 1:]
    assert not any(line.startswith(("  error: ", "  stack: ")) for line in after)


class ScriptedNotifications:
    """A bare dbusmock object as org.freedesktop.Notifications whose Notify
    runs the given code."""

    def __init__(self, bus, code, out_sig="u"):
        self.bus = bus
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = spawn(
            [PYTHON, "-m", "dbusmock", "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
             "org.freedesktop.Notifications"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_owner(True)
        subprocess.run(
            [PYTHON, "-c", """
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
mock = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
mock.AddMethod("org.freedesktop.Notifications", "Notify", "susssasa{sv}i", sys.argv[3], sys.argv[2],
               dbus_interface="org.freedesktop.DBus.Mock", timeout=60)
""", bus.address, code, out_sig], check=True, timeout=PATIENCE)

    def _wait_owner(self, owned, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["dbus-send", f"--bus={self.bus.address}", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
                               capture_output=True, text=True, timeout=PATIENCE)
            if ("boolean true" in r.stdout) == owned:
                return
            time.sleep(0.05)
        raise RuntimeError("org.freedesktop.Notifications ownership did not change")

    def stop(self):
        stop_process(self.proc)
        self._wait_owner(False)


@pytest.fixture
def scripted(bare):
    started = []

    def start(code, out_sig="u"):
        s = ScriptedNotifications(bare.bus, code, out_sig)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def raising(name, message):
    return f"raise dbus.exceptions.DBusException({message!r}, name={name!r})"


@pytest.mark.parametrize("code,out_sig,status,detail", [
    # A refusal of the standard family, with a message outside ASCII.
    (raising("org.freedesktop.DBus.Error.AccessDenied", "Zugriff verweigert: Gr\u00f6\u00dfe \u2713"), "u", 500,
     "DBus error: org.freedesktop.DBus.Error.AccessDenied: Zugriff verweigert: Gr\u00f6\u00dfe \u2713"),
    # Any other error name is no D-Bus error.
    (raising("com.example.Notifications.Refused", "no"), "u", 500,
     "Internal error: com.example.Notifications.Refused: no"),
    # A reply of the wrong type.
    ("ret = 'seven'", "s", 500, None),
    # The largest id comes back unchanged.
    ("ret = 4294967295", "u", 200, None),
])
def test_the_notification_services_answer_decides_the_reply(bare, scripted, code, out_sig, status, detail):
    scripted(code, out_sig)
    got_status, headers, reply, lines = exchange(bare.svc, GOOD)
    assert got_status == status, reply
    records = severe_records(lines)
    if status == 200:
        assert reply == b'{"ok":true,"notification_id":4294967295}'
        assert records == []
        return
    got = json.loads(reply)["detail"]
    if detail is None:
        assert got.startswith("Internal error: org.freedesktop.Notifications.Notify returned invalid values: ")
    else:
        assert got == detail
    assert reply == json_text({"detail": got})
    ascii_only = all(b < 0x80 for b in reply)
    assert headers["content-type"] == ("application/json" if ascii_only else "application/json; charset=utf-8")
    expected_record = got if got.startswith("DBus error: ") else "my /notify failed " + got[len("Internal error: "):]
    assert messages(records) == [expected_record]
    has_stack = any(line.startswith("  stack: ") for line in lines)
    assert has_stack == got.startswith("Internal error: ")


def raw_exchange(svc, head, chunks=(), timeout=PATIENCE):
    """Sends a request head and then the given pieces on a fresh socket, and
    reads the reply until the service closes. Returns (status, body)."""
    with socket.create_connection(("127.0.0.1", svc.port), timeout=timeout) as s:
        s.sendall(head)
        for chunk in chunks:
            s.sendall(chunk)
        resp = http.client.HTTPResponse(s)
        resp.begin()
        return resp.status, resp.read()


TOO_LARGE = json_text({"detail": "Request body is larger than 1048576 bytes"})


def padded_request(size):
    """A valid notification of exactly `size` bytes."""
    skeleton = json.dumps(dict(GOOD, pad="")).encode()
    return json.dumps(dict(GOOD, pad="x" * (size - len(skeleton)))).encode()


def test_a_body_over_one_mebibyte_is_refused_with_413_and_the_service_goes_on(relay):
    # The declared length alone decides: the body is never sent.
    head = (b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (MIB + 1))
    assert raw_exchange(relay.svc, head) == (413, TOO_LARGE)

    # A chunked body is cut off once it passes the limit.
    head = b"POST /notify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    piece = 64 * 1024
    chunks = [b"%x\r\n" % piece + b" " * piece + b"\r\n" for _ in range(MIB // piece)] + [b"1\r\n \r\n"]
    assert raw_exchange(relay.svc, head, chunks) == (413, TOO_LARGE)

    # Exactly the limit is still read, as a plain or a chunked body.
    body = padded_request(MIB)
    assert len(body) == MIB
    status, _, reply, lines = exchange(relay.svc, body)
    assert status == 200, reply
    half = MIB // 2
    chunks = [b"%x\r\n" % half + body[:half] + b"\r\n", b"%x\r\n" % half + body[half:] + b"\r\n", b"0\r\n\r\n"]
    assert raw_exchange(relay.svc, head, chunks)[0] == 200


def test_a_client_that_leaves_during_the_body_is_logged_as_a_failure(relay):
    start = len(relay.svc.out.snapshot())
    with socket.create_connection(("127.0.0.1", relay.svc.port), timeout=PATIENCE) as s:
        s.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"app\":")
    relay.svc.out.wait_for(SEVERE + r"my /notify failed ", start=start)
    assert post(relay.svc, GOOD)[0] == 200


def test_concurrent_requests_on_their_own_connections_each_get_their_notification(relay):
    before = len(relay.mock.calls())
    results = {}

    def send(i):
        results[i] = post(relay.svc, dict(GOOD, title=f"parallel {i}"))

    threads = [threading.Thread(target=send, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=PATIENCE)
    assert sorted(results) == list(range(8))
    assert all(status == 200 for status, _, _ in results.values())
    ids = {json.loads(body)["notification_id"] for _, _, body in results.values()}
    assert len(ids) == 8
    calls = relay.mock.calls()[before:]
    assert sorted(re.search(r'"parallel (\d)"', c).group(1) for c in calls) == [str(i) for i in range(8)]

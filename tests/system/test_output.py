"""The service's output as a reader of it meets it: text from peers cannot
forge lines, and a reader that stalls or goes away cannot stop the service."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

import dbus
import pytest

from conftest import SERVICE_BIN, free_port, refused_port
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
# D-Bus strings hold no NUL: the bus refuses that notification.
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
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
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
        svc.out.wait_for(re.escape("title: " + shown + ", body: b} //"), timeout=10)
        assert status == (500 if name in UNDELIVERABLE else 200), name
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
        svc.out.wait_for(r"DBus error: .*" + re.escape(shown), timeout=10)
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
        svc.out.wait_for(re.escape(shown), timeout=10)
        assert svc.stop() == 0
        assert_one_record_per_line(svc)
    finally:
        proxy.stop()

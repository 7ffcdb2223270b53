"""The HTTP listener against hostile and vanished clients: framing that never
ends, requests that could be read two ways, clients that wait for a go-ahead,
and clients that give up while their notification waits on the bus."""

import concurrent.futures
import json
import os
import re
import signal
import socket
import struct
import time

import pytest

from conftest import PATIENCE, wait_until
from test_faults import (OUTPUT_WAITERS, descriptor_kinds, get_health, open_fds, post_notify, sanitized_build,
                         unacknowledged)

NOTIFY = json.dumps({"app": "Hostile", "icon": "", "title": "t", "body": "b"}).encode()


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon")


def read_until_closed(s, limit=1 << 20):
    data = b""
    while len(data) < limit:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def flood(port, head, piece, total):
    """Sends the head, then `piece` again and again (up to `total` bytes) until
    the service stops taking it; returns what the service sent back."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(head)
        sent = 0
        try:
            while sent < total:
                s.sendall(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_until_closed(s)


@pytest.fixture
def service(notification_mock, start_service):
    return start_service(env=notification_mock.bus.env())


# What the service may keep of an endless body: a few receive buffers and
# the fields parsed so far, 4 MiB all told. Under ASan that memory costs
# more, by what ASan adds and not by what the service keeps: each block gets
# redzones and is rounded up to ASan's size class (up to twice a small block,
# such as one trailer field), every byte has its shadow (one in 8), and a
# freed block waits in the quarantine (256 MiB by default) instead of being
# reused. That service gets a quarantine of 1 MiB, and the bound ASan's
# share on top of the service's 4 MiB.
KEPT_KIB = 4096
QUARANTINE_MB = 1
ASAN_KEPT_KIB = 2 * KEPT_KIB + 2 * KEPT_KIB // 8 + QUARANTINE_MB * 1024


@pytest.fixture
def measured_service(notification_mock, start_service):
    env = notification_mock.bus.env()
    bound = KEPT_KIB
    if sanitized_build():
        env = dict(env, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                            f"quarantine_size_mb={QUARANTINE_MB}"])))
        bound = ASAN_KEPT_KIB
    return start_service(env=env), bound


CHUNKED_HEAD = b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("head, piece", [
    (CHUNKED_HEAD + b"1;ext=", b"a" * 65536),                          # a chunk extension that never ends
    (CHUNKED_HEAD + b"0\r\n", b"X-Trailer: " + b"a" * 50 + b"\r\n"),  # trailers that never end
    (CHUNKED_HEAD, b"0" * 65536),                                       # a chunk size of endless zeros
], ids=["chunk-extension", "trailers", "zeros"])
def test_endless_chunk_framing_gets_400_and_memory_stays_small(measured_service, head, piece):
    service, bound = measured_service
    before = rss_anon_kib(service.proc.pid)
    reply = flood(service.port, head, piece, 64 << 20)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200]
    assert b"\r\nconnection: close\r\n" in reply
    # The service kept at most a few buffers' worth, not the 64 MiB offered.
    assert rss_anon_kib(service.proc.pid) - before < bound
    assert get_health(service.port)[0] == 200


def send_and_half_close(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        return read_until_closed(s)


UNPARSABLE = b"GET /health HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\n"  # a bare LF


# A body whose framing the client broke is the client's fault, answered by
# the listener: 400 and a close, a request-log line that says 400, one INFO
# record, and nothing on standard error. A client that closes within its
# body is a body that could not be received: the handler's 500 and its
# SEVERE record, as for any failure to receive it. Either way the request
# log names the status sent, and standard error has nothing (a head that
# cannot be parsed, sent after each case, is the first and only report
# there).
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\n"
NOT_RECEIVED = b"HTTP/1.1 500 Internal Server Error\r\n"


@pytest.mark.parametrize("body, status_line, log_status, record", [
    (b"5\r\n{\"a\":\r\nZZ\r\n", BAD_REQUEST, 400,                    # a chunk size that is no number
     r" INFO .*: The body of POST /notify could not be read: bad chunk; the client got 400"),
    (b"5\r\n{\"a\":XX0\r\n\r\n", BAD_REQUEST, 400,                    # chunk data not followed by CRLF
     r" INFO .*: The body of POST /notify could not be read: bad chunk; the client got 400"),
    (b"1;ext=" + b"a" * 65536 + b"\r\nx\r\n0\r\n\r\n", BAD_REQUEST, 400,  # a chunk line longer than allowed
     # (the parser's own word for it changes with its version)
     r" INFO .*: The body of POST /notify could not be read: (buffer overflow|bad chunk extension); "
     r"the client got 400"),
    (None, NOT_RECEIVED, 500,                                          # a close within a sized body
     r" SEVERE .*: my /notify failed Failed to receive the request body: partial message$"),
], ids=["bad-chunk-size", "bad-chunk-end", "oversized-chunk-line", "close-mid-body"])
def test_broken_framing_is_one_truthful_record(service, body, status_line, log_status, record):
    if body is None:
        raw = b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n" + NOTIFY[:10]
    else:
        raw = CHUNKED_HEAD + body
    reply = send_and_half_close(service.port, raw)
    assert reply.startswith(status_line), reply[:200]
    assert b"\r\nconnection: close\r\n" in reply
    service.out.wait_for(r" POST    \[%d\] /notify$" % log_status, timeout=5)
    service.out.wait_for(record, timeout=5)

    assert send_and_half_close(service.port, UNPARSABLE).startswith(BAD_REQUEST)
    service.err.wait_for(r"^Bad request: ", timeout=5)
    err = service.err.snapshot()
    assert err[0].startswith("ERROR - ") and err[1] == "Error parsing request.", err
    out = service.out.text()
    assert out.count(" SEVERE ") == (log_status == 500) and "[ERROR]" not in out, out
    assert re.search(r" \[\d+\] /notify$", out, re.M).group(0) == " [%d] /notify" % log_status


# A flood of the same client fault is reported once per episode: the first
# in full, the rest counted (the count comes once the kind has been quiet).
def test_repeated_client_faults_are_reported_once(service):
    for _ in range(5):
        assert send_and_half_close(service.port, CHUNKED_HEAD + b"ZZ\r\n").startswith(b"HTTP/1.1 400 ")
        assert send_and_half_close(service.port, UNPARSABLE).startswith(b"HTTP/1.1 400 ")
    wait_until(lambda: service.out.text().count(" POST    [400] /notify") == 5, 5, "five request-log lines")
    assert get_health(service.port)[0] == 200
    service.out.wait_for(r" GET     \[200\] /health$", timeout=5)
    assert service.out.text().count("could not be read") == 1
    assert service.err.snapshot().count("Error parsing request.") == 1


SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("framing", [
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: identity\r\n",
    b"Transfer-Encoding: chunked, gzip\r\n",
    b"Transfer-Encoding: xchunked\r\n",
    b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
])
def test_ambiguous_framing_gets_400_and_nothing_after_it_is_served(service, framing):
    body = b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + body + SMUGGLED)
        reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200]
    assert reply.count(b"HTTP/1.1 ") == 1, reply
    service.err.wait_for(r"^Error parsing request\.$")
    # The service closed that connection; a request after it is logged
    # after anything that the connection could still have led to.
    assert get_health(service.port)[0] == 200
    service.out.wait_for(r" GET +\[200\] /health$")
    assert "/smuggled" not in service.out.text()


@pytest.mark.parametrize("hosts", [b"", b"Host: a\r\nHost: b\r\n"], ids=["no-host", "two-hosts"])
def test_http11_request_needs_exactly_one_host(service, hosts):
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        s.sendall(b"GET /health HTTP/1.1\r\n" + hosts + b"\r\n")
        reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply
    # HTTP/1.0 has no Host requirement.
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
        assert read_until_closed(s).startswith(b"HTTP/1.0 200 OK\r\n")


def test_expect_100_continue(service):
    head = (b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
            b"Content-Length: %d\r\n\r\n" % len(NOTIFY))
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        s.sendall(head)
        # The go-ahead comes before the client sends a byte of its body.
        interim = s.recv(4096)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(NOTIFY)
        s.settimeout(PATIENCE)
        reply = s.recv(65536)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply
    # A body declared too large is refused at once, without a go-ahead.
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        s.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n")
        reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 413 "), reply


def leave_after_waiting(s):
    time.sleep(1)  # the clients' patience
    s.close()


# The ways of leaving that begin only once every call waits on the bus.
leave_after_waiting.once_the_call_waits = True


def pipeline_a_byte(then_reset):
    def leave(s):
        s.sendall(b"G")  # the first byte of a next request
        # A reset would throw away a byte that is still on its way.
        wait_until(lambda: unacknowledged(s) == 0, PATIENCE, "the byte reached the service")
        if then_reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    leave.once_the_call_waits = True
    return leave


def half_close_at_once(s):
    s.shutdown(socket.SHUT_WR)


# However a client leaves while its notification waits on a desktop that
# does not answer (after waiting, at once, with a pipelined byte of a next
# request before its close or reset, or by closing only its sending side),
# the call is given up and what it held is given back.
@pytest.mark.parametrize("leave", [
    leave_after_waiting,
    lambda s: s.close(),
    pipeline_a_byte(then_reset=False),
    pipeline_a_byte(then_reset=True),
    half_close_at_once,
], ids=["after-waiting", "at-once", "pipelined-byte-then-close", "pipelined-byte-then-reset", "half-close"])
def test_clients_that_give_up_release_what_their_requests_held(notification_mock, start_service, leave):
    # One registration attempt at start, then none for an hour: it must not
    # take or give back descriptors during the count.
    env = {**notification_mock.bus.env(), "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "3600"}
    svc = start_service(env=env)
    pid = svc.proc.pid
    wait_until(lambda: "Registering in 1:00:00.000000" in svc.out.text(), PATIENCE,
               "the first registration attempt is over")
    baseline = descriptor_kinds(pid)
    clients = 150
    request = (b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % len(NOTIFY) + NOTIFY)
    os.kill(notification_mock.proc.pid, signal.SIGSTOP)
    try:
        sockets = []
        try:
            for _ in range(clients):
                s = socket.create_connection(("127.0.0.1", svc.port), timeout=PATIENCE)
                s.sendall(request)
                sockets.append(s)
            if getattr(leave, "once_the_call_waits", False):
                # Each waiting request holds its HTTP socket and its bus connection.
                wait_until(lambda: open_fds(pid) >= sum(baseline.values()) + 2 * clients, PATIENCE,
                           "every request waits on the bus")
                assert get_health(svc.port) == (200, b'{"ok":true}')
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                list(pool.map(leave, sockets))
            wait_until(lambda: svc.out.text().count(" [499] /notify") == clients, PATIENCE, "every call is given up")
        finally:
            for s in sockets:
                s.close()
        wait_until(lambda: not descriptor_kinds(pid) - baseline - OUTPUT_WAITERS, PATIENCE,
                   "the abandoned requests let go of their descriptors")
        assert get_health(svc.port) == (200, b'{"ok":true}')
    finally:
        os.kill(notification_mock.proc.pid, signal.SIGCONT)
    status, reply = post_notify(svc.port, "after the stall")
    assert status == 200, reply
    # A client that leaves is not a failure of ours: one request-log line
    # each, no SEVERE record.
    out = svc.out.text()
    assert out.count(" [499] /notify") == clients
    assert " [200] /notify" not in out.split("after the stall")[0]
    assert " SEVERE " not in out


# A reply sent before the body was read (too large, refused) reaches a
# client that is still sending: the service half-closes and drops what
# still comes instead of resetting the connection under the reply.
@pytest.mark.parametrize("headers, status", [
    (b"", b"413"),
    (b"Origin: http://page.example\r\n", b"403"),
])
def test_an_early_reply_reaches_a_client_that_is_still_sending(service, headers, status):
    size = 3_000_000 if status == b"413" else 900_000
    for _ in range(20):
        with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
            s.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                      b"Content-Length: %d\r\n\r\n" % size)
            try:
                s.sendall(b"x" * size)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the service stopped reading; the reply is still there
            reply = read_until_closed(s)
        assert reply.startswith(b"HTTP/1.1 " + status + b" "), reply[:200]


# The body of a refused request that fits is dropped as it arrives, and the
# connection goes on with the next request.
def test_a_refused_body_is_dropped_and_the_connection_goes_on(service):
    body = b"x" * 900_000
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        s.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nOrigin: http://page.example\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body +
                  b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 403 "), reply[:200]
    assert reply.endswith(b'\r\n\r\n{"ok":true}'), reply[-200:]


# HTTP/1.0 knows no transfer codings: a chunked body from such a client is
# faulty framing, refused, and nothing after it is read. The listener's own
# replies carry the request line's version where it could be read, HTTP/1.1
# where it could not, whichever library version refuses the head.
@pytest.mark.parametrize("head, status_line", [
    (b"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     b"HTTP/1.0 400 Bad Request\r\n"),
    (b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nNo colon here\r\n\r\n", b"HTTP/1.0 400 Bad Request\r\n"),
    (b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nX: " + b"x" * 65536 + b"\r\n\r\n",
     b"HTTP/1.0 431 Request Header Fields Too Large\r\n"),
    (b"GET /health HTTP/9\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
], ids=["1.0 with transfer-encoding", "1.0 with a broken header", "1.0 with a head too large", "no version"])
def test_refused_heads_get_the_version_of_their_request_line(service, head, status_line):
    with socket.create_connection(("127.0.0.1", service.port), timeout=PATIENCE) as s:
        try:
            s.sendall(head + SMUGGLED)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = read_until_closed(s)
    assert reply.startswith(status_line), reply[:200]
    assert reply.count(b"HTTP/1.") == 1, reply


# Bodies hold the budget with what has come of them, not with what their
# heads announce: clients that announce the largest body and send nothing,
# more of them than the budget holds such bodies, leave room for everyone
# else. Each is cut once nothing has come for a while: 408, and the request
# log says so.
def test_announced_bodies_hold_no_budget_and_stalled_ones_are_cut(service, notification_mock):
    head = b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n"
    holders = []
    try:
        for _ in range(32):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(PATIENCE)
            s.connect(("127.0.0.1", service.port))
            s.sendall(head + b"{")
            holders.append(s)
        started = time.monotonic()
        for i in range(3):
            status, reply = post_notify(service.port, f"beside the holders {i}")
            assert status == 200, reply
        assert len(notification_mock.calls()) == 3
        replies = [read_until_closed(s) for s in holders]
        waited = time.monotonic() - started
    finally:
        for s in holders:
            s.close()
    for reply in replies:
        assert reply.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), reply[:200]
        assert reply.endswith(b'{"detail":"The request body stopped arriving: nothing of it came for 10 seconds"}')
    assert waited >= 9, waited
    wait_until(lambda: service.out.text().count("POST    [408] /notify") == 32, PATIENCE,
               "32 request-log lines with 408")
    assert "SEVERE" not in service.out.text()

"""The service as a user meets it: start-up lines, the HTTP front (byte for
byte), the request log, the bind loop and SIGINT."""

import re
import signal
import socket

import pytest

from conftest import LOG_PREFIX, PATIENCE, busy_port

TIME = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:\d{3})?"
HEALTH_HEADERS = [
    "content-type: application/json",
    "x-frame-options: SAMEORIGIN",
    "x-content-type-options: nosniff",
    "x-xss-protection: 1; mode=block",
    "content-length: 11",
]


def exchange(port, raw, timeout=PATIENCE):
    """Sends raw bytes, reads until the server closes; returns the bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def request(port, method, target, extra=b""):
    raw = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n".encode() + extra + b"\r\n"
    return split_reply(exchange(port, raw))


@pytest.fixture
def service(start_service):
    return start_service()


def test_health_get_and_head_byte_for_byte(service):
    status, headers, body = request(service.port, "GET", "/health")
    assert status == "HTTP/1.1 200 OK"
    assert body == b'{"ok":true}'
    for h in HEALTH_HEADERS:
        assert h in headers
    assert re.fullmatch(r"date: \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT", headers[0])
    assert any(h.startswith("x-powered-by: ") and len(h) > len("x-powered-by: ") for h in headers)
    assert all(h.split(":")[0] == h.split(":")[0].lower() for h in headers), headers
    assert not any(h.startswith("transfer-encoding") for h in headers)

    status, head_headers, body = request(service.port, "HEAD", "/health")
    assert status == "HTTP/1.1 200 OK"
    assert body == b""
    for h in HEALTH_HEADERS:
        assert h in head_headers


@pytest.mark.parametrize("method,target", [
    ("GET", "/health/"), ("GET", "/HEALTH"), ("POST", "/health"), ("GET", "/notify"),
    ("DELETE", "/health"), ("GET", "/"), ("PUT", "/nowhere?x=1"),
])
def test_unmatched_requests_get_the_not_found_reply(service, method, target):
    status, headers, body = request(service.port, method, target, b"Content-Length: 0\r\n")
    assert status == "HTTP/1.1 404 Not Found"
    assert body == b"Route not found"
    assert "content-type: text/plain; charset=utf-8" in headers
    assert "content-length: 15" in headers


def test_head_without_route_gets_not_found_headers_and_no_body(service):
    status, headers, body = request(service.port, "HEAD", "/nope")
    assert status == "HTTP/1.1 404 Not Found"
    assert "content-length: 15" in headers
    assert body == b""


def test_request_log_lines(service):
    start = len(service.out.snapshot())
    request(service.port, "GET", "/health?x=1")
    request(service.port, "get", "/health")
    request(service.port, "POST", "/health")
    request(service.port, "HEAD", "/health")
    out = service.out
    m = out.wait_for(rf"^({TIME}) ( *)(\d+:\d{{2}}:\d{{2}}\.\d{{6}}) GET     \[200\] /health\?x=1$", start=start)
    assert len(m.group(2)) + len(m.group(3)) == 15
    out.wait_for(rf"^{TIME}  \d:\d{{2}}:\d{{2}}\.\d{{6}} get     \[200\] /health$", start=start)
    out.wait_for(rf"^{TIME}  \d:\d{{2}}:\d{{2}}\.\d{{6}} POST    \[404\] /health$", start=start)
    out.wait_for(rf"^{TIME}  \d:\d{{2}}:\d{{2}}\.\d{{6}} HEAD    \[200\] /health$", start=start)


def test_keep_alive_serves_several_requests_on_one_connection(service):
    raw = b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n" * 2 + b"GET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
    reply = exchange(service.port, raw)
    assert reply.count(b"HTTP/1.1 200 OK") == 2
    assert reply.endswith(b"Route not found")


@pytest.mark.parametrize("target", ["/a%zz", "/%ff", "*"])
def test_undecodable_target_gets_400_and_a_report_on_stderr(service, target):
    status, headers, body = request(service.port, "GET", target)
    assert status == "HTTP/1.1 400 Bad Request"
    assert body == b"Bad Request"
    assert "content-type: text/plain" in headers
    service.err.wait_for(r"^ERROR - \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}")
    service.err.wait_for(r"^Error parsing request\.$")
    # The service goes on serving.
    assert request(service.port, "GET", "/health")[0] == "HTTP/1.1 200 OK"


def test_oversized_request_head_is_refused(service):
    status, _, _ = request(service.port, "GET", "/health", b"X-Big: " + b"a" * 40000 + b"\r\n")
    assert status.startswith("HTTP/1.1 431")
    assert request(service.port, "GET", "/health")[0] == "HTTP/1.1 200 OK"


def test_start_up_lines_in_order(start_service):
    svc = start_service({
        "QBH_MESSAGE_PROXY_AT": "https://alice:s3cret@proxy.test:9990/base",
        "QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS": "60",
        "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "-3",
        "QBH_MESSAGE_STALE_IN_MINUTES": "0x10",
    })
    lines = svc.out.snapshot()
    messages = [re.sub("^" + LOG_PREFIX, "", l) for l in lines if re.match(LOG_PREFIX, l)]
    assert messages[:12] == [
        "Fetching environment variable QBH_MESSAGE_PROXY_AT (Default: http://127.0.0.1:9990), if set.",
        "Fetching environment variable QBH_MESSAGE_LISTEN_PORT (Default: 9980), if set.",
        "Fetching environment variable QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS (Default: 150), if set.",
        "Fetching environment variable QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS (Default: 5), if set.",
        "Fetching environment variable QBH_MESSAGE_STALE_IN_MINUTES (Default: 10), if set.",
        "Got proxy: https://proxy.test:9990/base",
        "Got listen port: 0",
        "Got registering interval Normal (secs): 60",
        "Got registering interval Error (secs): -3",
        "Got stale time in minutes: 16",
        "Starting to serve at 0.0.0.0:0",
        f"Listening on http://0.0.0.0:{svc.port}",
    ]
    assert "s3cret" not in svc.out.text()


def test_bind_loop_retries_until_the_port_is_free(start_service):
    blocker, port = busy_port()
    svc = start_service({"QBH_MESSAGE_LISTEN_PORT": str(port), "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "1"},
                        wait_listening=False)
    out = svc.out
    out.wait_for(LOG_PREFIX + rf"Starting to serve at 0\.0\.0\.0:{port}$")
    out.wait_for(LOG_PREFIX + r"Server connection error: .+")
    out.wait_for(LOG_PREFIX + r"Retrying to connect after 1 seconds\.\.\.$")
    out.wait_for(LOG_PREFIX + r"Retrying to connect \(Try: 1\)\.\.\.$")
    out.wait_for(LOG_PREFIX + r"Retrying to connect \(Try: 2\)\.\.\.$")
    assert "Registering" not in out.text()
    blocker.close()
    out.wait_for(LOG_PREFIX + rf"Listening on http://0\.0\.0\.0:{port}$")
    # Registration begins only once the listener is bound.
    lines = out.snapshot()
    listening = next(i for i, l in enumerate(lines) if "Listening on" in l)
    assert not any("Registering" in l for l in lines[:listening])
    assert svc.stop() == 0


def test_a_port_outside_the_range_retries_for_ever(start_service):
    svc = start_service({"QBH_MESSAGE_LISTEN_PORT": "70000", "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "0"},
                        wait_listening=False)
    svc.out.wait_for(LOG_PREFIX + r"Starting to serve at 0\.0\.0\.0:70000$")
    svc.out.wait_for(LOG_PREFIX + r"Retrying to connect after 0 seconds\.\.\.$")
    svc.out.wait_for(LOG_PREFIX + r"Retrying to connect \(Try: 3\)\.\.\.$")
    assert svc.proc.poll() is None
    # SIGINT is not watched while binding: the default action ends it.
    svc.interrupt()
    assert svc.wait() == -signal.SIGINT
    assert "Shutting down..." not in svc.out.text()


# A parent may hand SIGINT over ignored (a script's `user-server &`) or
# blocked; it still ends the service while the port is busy, and stops it
# gracefully once bound.
@pytest.mark.parametrize("inherited", ["ignored", "blocked"])
def test_sigint_is_honoured_whatever_the_parent_left_it_at(start_service, inherited):
    def hand_over():
        if inherited == "ignored":
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        else:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    env = {"QBH_MESSAGE_LISTEN_PORT": str(port), "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "1"}
    try:
        busy = start_service(env, wait_listening=False, preexec_fn=hand_over)
        busy.out.wait_for(LOG_PREFIX + r"Retrying to connect after 1 seconds\.\.\.$")
        busy.interrupt()
        assert busy.wait() == -signal.SIGINT
    finally:
        blocker.close()
    bound = start_service({"QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "1"}, preexec_fn=hand_over)
    bound.interrupt()
    assert bound.wait() == 0
    assert "Shutting down..." in bound.out.text()


def test_sigint_shuts_down_with_status_zero_and_later_ones_change_nothing(service):
    service.interrupt()
    service.interrupt()
    assert service.wait() == 0
    assert service.out.text().count("Shutting down...") == 1
    service.out.wait_for(LOG_PREFIX + r"Shutting down\.\.\.$")


def test_sigterm_keeps_its_default_action(service):
    service.proc.send_signal(signal.SIGTERM)
    assert service.wait() == -signal.SIGTERM
    assert "Shutting down..." not in service.out.text()

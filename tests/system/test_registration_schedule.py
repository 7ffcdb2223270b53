"""The registration schedule of the running service: the first registration
at once, then the waits that completed attempts set, no burst of attempts
at start-up or with intervals of zero, and registrations that resume when
the proxy comes back."""

import json
import re
import shutil
import tempfile
import time

import pytest

from conftest import refused_port, reserved_port
from fake_proxy import FakeProxy, Reply, make_certificates, server_tls_context

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                   "SSL_CERT_FILE", "SSL_CERT_DIR")
WAIT_LINE = r"Registering in (\d+:\d\d:\d\d\.\d{6}) seconds\.\.$"
ERROR_LINE = "RegisterTask: Error while registering: "
FAILED = "HttpException: Register failed "
# The HTTP client's own words change between libcurl versions: only what
# every version says of the failure is looked for (see
# test_registration_request.py).
REFUSED = r"(?i:\bconnect)"
UNTRUSTED = r"(?i:certificate.*\bissuer\b|\bissuer\b.*certificate)"


@pytest.fixture
def proxy():
    p = FakeProxy()
    yield p
    p.stop()


def start(start_service, proxy_at, normal, error, **env):
    env = dict(env)
    env.update({"QBH_MESSAGE_PROXY_AT": proxy_at,
                "QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS": str(normal),
                "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": str(error)})
    for name in PROXY_VARIABLES:
        env.setdefault(name, None)
    return start_service(env)


def waits(service):
    return [m.group(1) for m in (re.search(WAIT_LINE, l) for l in service.out.snapshot()) if m]


def gaps(requests):
    return [b.arrived - a.arrived for a, b in zip(requests, requests[1:])]


def test_waits_follow_the_last_completed_attempt(start_service, proxy):
    # Attempt 2 fails: its error interval governs the gap after attempt 3.
    proxy.script(Reply(200), Reply(500), Reply(200))
    service = start(start_service, proxy.url, normal=1, error=2)
    requests = proxy.wait_requests(5)
    service.out.wait_for(WAIT_LINE, start=0)
    assert waits(service)[:5] == ["0:00:00.000000", "0:00:01.000000", "0:00:01.000000",
                                  "0:00:02.000000", "0:00:01.000000"]
    # The first wait line comes right after the listener, before the first attempt.
    lines = service.out.snapshot()
    first = next(i for i, l in enumerate(lines) if re.search(WAIT_LINE, l))
    assert re.search(r"Listening on http://0\.0\.0\.0:\d+$", "\n".join(lines[:first]))
    assert re.search(WAIT_LINE, lines[first]).group(1) == "0:00:00.000000"
    expected = [1, 1, 2, 1]
    for gap, want in zip(gaps(requests[:5]), expected):
        assert want - 0.1 <= gap <= want + 0.8, (gaps(requests), expected)
    errors = [l for l in service.out.snapshot() if ERROR_LINE in l]
    assert len(errors) == 1 and errors[0].endswith(ERROR_LINE + FAILED + FAILED + "500: ")


def test_one_attempt_while_the_first_is_slow(start_service, proxy):
    proxy.script(Reply(200, delay=3))
    service = start(start_service, proxy.url, normal=1, error=1)
    proxy.wait_requests(1)
    time.sleep(2.5)
    assert len(proxy.requests) == 1
    assert waits(service) == ["0:00:00.000000"]
    requests = proxy.wait_requests(2)
    # The next attempt follows the completed first one by the wait it set.
    assert 3.9 <= requests[1].arrived - requests[0].arrived <= 5.0
    assert waits(service)[:2] == ["0:00:00.000000", "0:00:01.000000"]


def test_intervals_of_zero_or_less_pause_a_second(start_service, proxy):
    service = start(start_service, proxy.url, normal=0, error=-3)
    proxy.wait_requests(3)
    time.sleep(0.5)
    assert len(proxy.requests) <= 4
    assert set(waits(service)[1:]) == {"0:00:01.000000"}
    assert all(g >= 0.9 for g in gaps(proxy.requests))


def test_registrations_resume_when_the_proxy_comes_back(start_service, proxy):
    service = start(start_service, proxy.url, normal=1, error=2)
    proxy.wait_requests(2)
    proxy.stop()
    # A refused connection to the proxy's address and port, in libcurl's words.
    service.out.wait_for(re.escape(ERROR_LINE + FAILED) + rf"(?=.*{REFUSED})(?=.*(?<![\d.])127\.0\.0\.1(?![\d.]))"
                         rf"(?=.*(?<!\d){proxy.port}(?!\d))")
    seen = len(service.out.snapshot())
    service.out.wait_for(re.escape(ERROR_LINE), start=seen)
    assert waits(service)[-1] == "0:00:02.000000"
    before = len(proxy.requests)
    seen = len(service.out.snapshot())
    proxy.start()
    proxy.wait_requests(before + 2)
    assert service.proc.poll() is None
    # Back at the normal interval once a registration has succeeded again.
    service.out.wait_for(re.escape("Registering in 0:00:01.000000 seconds.."), start=seen)


def test_untrusted_tls_fails_and_the_schedule_goes_on(start_service):
    directory = tempfile.mkdtemp(prefix="us-tls-")
    try:
        ca, cert, key = make_certificates(directory)
        tls_proxy = FakeProxy(tls=server_tls_context(cert, key))
        try:
            service = start(start_service, f"https://localhost:{tls_proxy.port}", normal=1, error=1)
            problem = re.escape(ERROR_LINE + FAILED) + ".*" + UNTRUSTED
            service.out.wait_for(problem)
            seen = len(service.out.snapshot())
            service.out.wait_for(problem, start=seen)
            assert tls_proxy.requests == [] and service.proc.poll() is None
        finally:
            tls_proxy.stop()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def test_the_service_shows_no_password_at_start_or_per_registration(start_service):
    port = refused_port()
    service = start(start_service, f"HTTP://alice:s3/cret@127.0.0.1:{port}", normal=1, error=1)
    service.out.wait_for(re.escape(ERROR_LINE))
    seen = len(service.out.snapshot())
    service.out.wait_for(re.escape(ERROR_LINE), start=seen)
    output = service.out.text()
    assert f"Got proxy: http://127.0.0.1:{port}" in output
    assert "cret" not in output and "s3" not in output, output


@pytest.mark.parametrize("configured", ["0", "fixed"])
def test_the_announced_port_is_the_one_listening(start_service, proxy, configured):
    # Two users on one host, each with port 0: each instance must announce
    # its own bound port, not the configured 0 nor the other one's. A fixed
    # port is announced as configured.
    services = []
    for _ in range(2):
        port = "0" if configured == "0" else str(reserved_port())
        services.append((port, start(start_service, proxy.url, normal=600, error=600,
                                     QBH_MESSAGE_LISTEN_PORT=port)))
    requests = proxy.wait_requests(2)
    announced = sorted(json.loads(r.body)["port"] for r in requests)
    bound = sorted(str(service.port) for _, service in services)
    assert announced == bound and len(set(bound)) == 2
    if configured != "0":
        assert bound == sorted(port for port, _ in services)
    for _, service in services:
        line = service.out.wait_for(r"Registering client \{ip: [\d.]+, port: (\d+), method: http, endpoint: /notify\}")
        assert line.group(1) == str(service.port)

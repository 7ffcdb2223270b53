"""The configured intervals at their extremes: the schedule and the bind loop
wait at least a second and at most what the clock can count, so neither
turns into a stream of attempts. Run under the sanitized build too, where an
overflow in the wait arithmetic aborts the service."""

import re
import time

import pytest

from conftest import LOG_PREFIX, busy_port, refused_port
from fake_proxy import FakeProxy

INT64_MAX = str(2**63 - 1)
INT64_MIN = str(-2**63)
HUNDRED_YEARS = "876000:00:00.000000"
ATTEMPT_LINE = "Registering client "
WAIT_LINE = r"Registering in (\d+:\d\d:\d\d\.\d{6}) seconds\.\.$"
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")
WATCH = 2.5  # seconds each run is watched for


@pytest.fixture
def proxy():
    p = FakeProxy()
    yield p
    p.stop()


def count(service, text):
    return sum(text in l for l in service.out.snapshot())


@pytest.mark.parametrize("normal,error,reachable,wait,most", [
    # Huge: the first attempt's wait is capped, and nothing follows it.
    (INT64_MAX, "1", True, HUNDRED_YEARS, 1),
    ("1", INT64_MAX, False, HUNDRED_YEARS, 1),
    # Zero or less: a second apart, not back to back.
    ("1", "0", False, "0:00:01.000000", 4),
    (INT64_MIN, "1", True, "0:00:01.000000", 4),
    ("-1", "1", True, "0:00:01.000000", 4),
])
def test_schedule_attempts_stay_few(start_service, proxy, normal, error, reachable, wait, most):
    proxy_at = proxy.url if reachable else f"http://127.0.0.1:{refused_port()}"
    env = {"QBH_MESSAGE_PROXY_AT": proxy_at,
           "QBH_MESSAGE_REGISTERING_INTERVAL_NORMAL_SECS": normal,
           "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": error}
    env.update({name: None for name in PROXY_VARIABLES})
    service = start_service(env)
    # The second wait line is the first one set by a completed attempt.
    first = service.out.wait_for(WAIT_LINE)
    seen = service.out.snapshot().index(first.string) + 1
    assert service.out.wait_for(WAIT_LINE, start=seen).group(1) == wait
    time.sleep(WATCH)
    attempts = count(service, ATTEMPT_LINE)
    assert 1 <= attempts <= most, service.out.text()[-2000:]
    if reachable:
        # Each attempt's request reaches the proxy, a moment after its line.
        proxy.wait_requests(attempts)
        assert len(proxy.requests) <= count(service, ATTEMPT_LINE)
    assert service.proc.poll() is None


@pytest.mark.parametrize("error,most", [("0", 4), ("-5", 4), (INT64_MAX, 0)])
def test_bind_loop_retries_stay_few(start_service, error, most):
    blocker, port = busy_port()
    try:
        service = start_service({"QBH_MESSAGE_LISTEN_PORT": str(port),
                                 "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": error}, wait_listening=False)
        # The line names the configured value, whatever the wait used.
        service.out.wait_for(LOG_PREFIX + rf"Retrying to connect after {re.escape(error)} seconds\.\.\.$")
        if most:
            # The first retry comes a second later (on a loaded machine,
            # maybe later still); the window for counting opens with it.
            service.out.wait_for(LOG_PREFIX + r"Retrying to connect \(Try: 1\)\.\.\.$")
        time.sleep(WATCH)
        retries = count(service, "Retrying to connect (Try: ")
        assert retries <= most, service.out.text()[-2000:]
        assert service.proc.poll() is None
    finally:
        blocker.close()

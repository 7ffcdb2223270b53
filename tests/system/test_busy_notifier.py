"""A notification service that stops answering (dbusmock under SIGSTOP)
while clients keep posting: the service lets no more than its limit of bus
calls wait, refuses the rest with 503 and retry-after without touching the
bus, logs the episode once, and answers every waiting request once the
notification service runs again."""

import concurrent.futures
import http.client
import json
import os
import re
import signal

from conftest import PATIENCE, NotificationMock, Service, SessionBus, wait_until

LIMIT = 256
SEVERE = r" SEVERE Quorvane IT: Quorvane Beaconhall/User-server: "
# dbus-daemon's built-in limits (256 connections per user among them) are far
# below those of a desktop's session bus; raise them to a session's.
BUS_LIMITS = """
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_replies_per_connection">50000</limit>
"""


def post(port, title, timeout=PATIENCE):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        body = json.dumps({"app": "Busy", "icon": "", "title": title, "body": "b"})
        conn.request("POST", "/notify", body=body, headers={"content-type": "application/json"})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, json.loads(resp.read())
    finally:
        conn.close()


def test_a_stuck_notification_service_holds_at_most_the_limit():
    bus = SessionBus(config_extra=BUS_LIMITS)
    mock = svc = None
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=LIMIT)
    stopped = False
    try:
        mock = NotificationMock(bus)
        svc = Service(env={**bus.env(), "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "3600"})
        assert post(svc.port, "before")[0] == 200
        os.kill(mock.proc.pid, signal.SIGSTOP)
        stopped = True
        waiting = [pool.submit(post, svc.port, f"w{i}") for i in range(LIMIT)]
        wait_until(lambda: sum("title: w" in line for line in svc.out.snapshot()) == LIMIT, PATIENCE,
                   f"{LIMIT} requests on their way to the bus")
        # Each waiting request holds its client's connection and its own bus
        # connection, and no more than that.
        wait_until(lambda: len(os.listdir(f"/proc/{svc.proc.pid}/fd")) >= 2 * LIMIT, PATIENCE, "the bus connections")
        for title in ("refused", "refused again"):
            status, headers, reply = post(svc.port, title)
            assert status == 503, reply
            assert int(headers["retry-after"]) > 0
            assert reply["detail"].startswith("Too many notifications wait"), reply
        assert not any(f.done() for f in waiting)

        os.kill(mock.proc.pid, signal.SIGCONT)
        stopped = False
        for future in concurrent.futures.as_completed(waiting, timeout=120):
            assert future.result()[0] == 200, future.result()
        svc.out.wait_for("The notification service answers again")
        assert post(svc.port, "after")[0] == 200
        # One record for the episode, not one per refused request; only the
        # calls that were let through reached the notification service.
        assert len([line for line in svc.out.snapshot() if re.search(SEVERE, line)]) == 1
        assert len(mock.calls()) == LIMIT + 2
        assert not any("refused" in call for call in mock.calls())
    finally:
        if stopped:
            os.kill(mock.proc.pid, signal.SIGCONT)
        pool.shutdown(wait=False, cancel_futures=True)
        if svc:
            svc.stop()
        if mock:
            mock.stop()
        bus.stop()

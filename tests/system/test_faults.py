"""Faults from outside the service: the session bus dying under notifications
that wait for their reply, and running out of file descriptors under a
connection flood. Neither may hang a request or end the service, and both
must leave it serving as before once the fault is gone."""

import collections
import concurrent.futures
import fcntl
import http.client
import json
import os
import select
import signal
import socket
import subprocess
import time
import termios

import pytest

from conftest import BUILD_DIR, PATIENCE, NotificationMock, OutputReader, PYTHON, spawn, stop_process, wait_until

# A notification service that takes every Notify call and answers it only
# after the given number of milliseconds, so calls stay in flight. It exits
# with its bus.
SLOW_NOTIFIER = r"""
import sys
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)

class Slow(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        print("Notify", summary, flush=True)
        GLib.timeout_add(int(sys.argv[1]), lambda: reply(dbus.UInt32(1)))

Slow(bus, "/org/freedesktop/Notifications")
print("ready", flush=True)
GLib.MainLoop().run()
"""


def post_notify(port, title, timeout=PATIENCE):
    """One POST /notify on a fresh connection: (status, parsed reply)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        body = json.dumps({"app": "Faults", "icon": "", "title": title, "body": "b", "timeout": 1000})
        conn.request("POST", "/notify", body=body, headers={"content-type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def get_health(port, timeout=PATIENCE):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/health")
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptor_kinds(pid):
    """What the process's descriptors are, with their numbers: sockets,
    pipes, epoll sets and so on, each kind counted once per descriptor."""
    kinds = collections.Counter()
    for n in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{n}")
        except FileNotFoundError:
            continue  # closed while we looked
        # "socket:[4711]" is a socket; "anon_inode:[eventpoll]" an epoll set.
        kinds[target if target.startswith("anon_inode:") else target.split(":[")[0]] += 1
    return kinds


# Once a reader of its standard output or error falls behind (the test's own
# reader can, on a loaded machine, under the flood's error reports), the
# service keeps an epoll set for that stream to learn when it takes bytes
# again: one for each of the two streams at most, and none for a connection.
OUTPUT_WAITERS = collections.Counter({"anon_inode:[eventpoll]": 2})


def unacknowledged(client):
    """Bytes that `client` sent and the other end has not yet acknowledged,
    that is, not yet received."""
    return int.from_bytes(fcntl.ioctl(client, termios.TIOCOUTQ, b"\0\0\0\0"), "little")


def read_by_the_service(client, service_port):
    """Whether the service has read every byte that `client` sent it: none
    is on its way, and none waits in the service's end of the connection."""
    if unacknowledged(client):
        return False
    client_port = client.getsockname()[1]
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            local, remote, _, queues = line.split()[1:5]
            if int(local.split(":")[1], 16) == service_port and int(remote.split(":")[1], 16) == client_port:
                return int(queues.split(":")[1], 16) == 0
    return False


def restart_bus(bus):
    """A new dbus-daemon on the old one's socket path, as when a session bus
    comes back. Only the path stays: the server guid is a new one."""
    try:
        os.unlink(bus.socket)
    except FileNotFoundError:
        pass
    bus.proc = spawn(["dbus-daemon", "--config-file", os.path.join(bus.dir, "session.conf"), "--nofork",
                      "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    bus.address = bus.proc.stdout.readline().decode().strip()
    assert bus.address, "dbus-daemon did not come back"


def test_bus_killed_with_notifications_in_flight(session_bus, start_service):
    in_flight = 12
    notifier = spawn([PYTHON, "-c", SLOW_NOTIFIER, "60000"], env=dict(os.environ, **session_bus.env()),
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    calls = OutputReader(notifier.stdout)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=in_flight)
    try:
        calls.wait_for("^ready$")
        # The address without its guid, the way a user manager exports it, so
        # a bus that comes back on the same path is the same bus to the service.
        svc = start_service(env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={session_bus.socket}"})
        replies = [pool.submit(post_notify, svc.port, f"n{i}") for i in range(in_flight)]
        wait_until(lambda: sum(line.startswith("Notify") for line in calls.snapshot()) == in_flight, PATIENCE,
                   f"{in_flight} Notify calls waiting at the notification service")

        session_bus.proc.send_signal(signal.SIGKILL)
        session_bus.proc.wait(timeout=PATIENCE)

        done, pending = concurrent.futures.wait(replies, timeout=PATIENCE)
        assert not pending, f"{len(pending)} of {in_flight} requests still wait after the bus died"
        for future in done:
            status, reply = future.result()
            assert status == 500, reply
            assert reply["detail"].startswith("Internal error: "), reply
        wait_until(lambda: svc.out.text().count("SEVERE") >= in_flight, PATIENCE,
                   "one SEVERE record per failed request")

        # While no bus is there, a notification fails at once instead of waiting.
        status, reply = post_notify(svc.port, "no bus")
        assert status == 500 and reply["detail"].startswith("Internal error: "), reply
        assert get_health(svc.port)[0] == 200

        restart_bus(session_bus)
        mock = NotificationMock(session_bus)
        try:
            status, reply = post_notify(svc.port, "bus is back")
            assert (status, sorted(reply)) == (200, ["notification_id", "ok"]), reply
            assert len(mock.calls()) == 1 and "bus is back" in mock.calls()[0]
        finally:
            mock.stop()
        assert svc.proc.poll() is None
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
        stop_process(notifier)


def sanitized_build():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return any(line.strip().upper() in ("SANITIZE:BOOL=ON", "SANITIZE:BOOL=TRUE", "SANITIZE:BOOL=1") for line in f)
    except FileNotFoundError:
        return False


# UBSan's vptr check probes memory through a pipe: with no descriptor left it
# reports valid objects (the io_context's own services) as having an invalid
# vptr, and it reads its suppression file only then, when it cannot open it.
def read_reply(s):
    """One reply with a content-length, read from a socket that stays open."""
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < content_length(data):
        more = s.recv(65536)
        if not more:
            return data
        data += more
    return data


def content_length(data):
    head = data.partition(b"\r\n\r\n")[0]
    return next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                 if line.lower().startswith(b"content-length:")), 0)


def flood(port, pid, first_bytes, limit, queued=400):
    """Connections that each send `first_bytes`: one by one until the
    service holds `limit` descriptors, then `queued` more at once, which
    wait in the listener's queue. Silent ones make room for those in the
    queue 32 at a time, each round taking every slot it freed: until the
    queue is drained, the service has no descriptor free."""
    sockets = []
    try:
        while open_fds(pid) < limit - 1:
            assert len(sockets) < 4 * limit, "the service does not hold on to its connections"
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=PATIENCE))
            sockets[-1].sendall(first_bytes)
            time.sleep(0.005)
        for _ in range(queued):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=PATIENCE))
            sockets[-1].sendall(first_bytes)
    except BaseException:
        for s in sockets:
            s.close()
        raise
    return sockets


# Clients can hold every descriptor the service may open, silent ones and
# ones that began a request alike; the bus connection of a notification
# still gets one, held back for it from the start.
@pytest.mark.skipif(sanitized_build(), reason="UBSan's vptr check needs descriptors of its own")
@pytest.mark.parametrize("first_bytes", [b"", b"GET /health HTTP/1.1\r\n"], ids=["silent", "head begun"])
def test_a_notification_gets_through_when_clients_hold_every_descriptor(notification_mock, start_service,
                                                                         first_bytes):
    limit = 64
    # No registration attempt may take or give back a descriptor mid-test:
    # after the first one, the next is an hour away.
    env = {**notification_mock.bus.env(), "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "3600"}
    svc = start_service(env=env, prefix=["prlimit", f"--nofile={limit}:{limit}", "--"])
    pid = svc.proc.pid
    assert get_health(svc.port)[0] == 200
    wait_until(lambda: "Registering in 1:00:00.000000" in svc.out.text(), PATIENCE,
               "the first registration attempt is over")
    baseline = descriptor_kinds(pid)

    # A request from before the flood: its body comes when clients hold
    # every descriptor the service can open.
    body = json.dumps({"app": "Faults", "icon": "", "title": "no descriptors", "body": "b"}).encode()
    kept = socket.create_connection(("127.0.0.1", svc.port), timeout=PATIENCE)
    kept.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body))

    held = flood(svc.port, pid, first_bytes, limit)
    try:
        kept.sendall(body)
        reply = read_reply(kept)
        assert reply.startswith(b"HTTP/1.1 200 "), reply
        assert len(notification_mock.calls()) == 1
    finally:
        for s in held:
            s.close()
    kept.close()

    def health_answers():
        try:
            return get_health(svc.port)[0] == 200
        except OSError:
            return False

    wait_until(health_answers, PATIENCE, "GET /health answers after the flood")
    status, reply = post_notify(svc.port, "after the flood")
    assert status == 200, reply
    assert len(notification_mock.calls()) == 2
    # Every descriptor that the flood took is given back.
    wait_until(lambda: not descriptor_kinds(pid) - baseline - OUTPUT_WAITERS, PATIENCE,
               f"the service is back to its descriptors {dict(baseline)}")
    assert svc.proc.poll() is None


# Connections that wait for a request that never comes are the first to go
# when descriptors run out, whatever they sent before: nothing, the start of
# a head, a request that was answered, a head whose body never comes, or a
# notification whose body stopped arriving. A new client is served, and the
# idle ones that had to make room see their connection closed.
@pytest.mark.skipif(sanitized_build(), reason="UBSan's vptr check needs descriptors of its own")
@pytest.mark.parametrize("first_bytes", [
    b"",
    b"G",
    b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n",
    b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{",
], ids=["silent", "head begun", "kept alive", "body never comes", "body stalls"])
def test_idle_connections_make_room_when_descriptors_run_out(start_service, first_bytes):
    limit = 64
    svc = start_service(env={"QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "3600"},
                        prefix=["prlimit", f"--nofile={limit}:{limit}", "--"])
    wait_until(lambda: "Registering in 1:00:00.000000" in svc.out.text(), PATIENCE,
               "the first registration attempt is over")
    idle = []
    try:
        for _ in range(3 * limit):
            idle.append(socket.create_connection(("127.0.0.1", svc.port), timeout=PATIENCE))
            idle[-1].sendall(first_bytes)
        for _ in range(5):
            assert get_health(svc.port)[0] == 200
        # The oldest made room: they are closed from the service's side,
        # after the reply where they had one.
        readable, _, _ = select.select(idle[:limit], [], [], PATIENCE)
        assert readable
        for s in readable:
            try:
                # A notification whose body stalled is answered before the close.
                status = {b"GET": b"HTTP/1.1 200 ", b"POS": b"HTTP/1.1 408 "}.get(first_bytes[:3])
                rest = read_reply(s) if status else b""
                assert rest.startswith(status or b""), rest
                assert first_bytes[:3] != b"POS" or b"ran out of connections" in rest, rest
                assert s.recv(1) == b""
            except ConnectionResetError:
                pass
    finally:
        for s in idle:
            s.close()
    assert svc.proc.poll() is None

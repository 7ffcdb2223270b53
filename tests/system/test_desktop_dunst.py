"""A notification posted to /notify appears on a real desktop notification
daemon: dunst on a private X server (Xvfb) and a private session bus."""

import http.client
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import PATIENCE, SessionBus, kill_group, spawn

pytestmark = pytest.mark.skipif(not (shutil.which("dunst") and shutil.which("Xvfb") and shutil.which("dunstctl")),
                                reason="dunst and Xvfb are needed")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            kill_group(proc)


@pytest.fixture
def desktop():
    """Xvfb, a session bus and dunst on both; yields the environment that
    reaches them."""
    home = tempfile.mkdtemp(prefix="us-dunst-")
    read_fd, write_fd = os.pipe()
    xvfb = spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                 pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    bus = None
    dunst = None
    try:
        # Xvfb writes its display number, maybe in pieces, once it accepts
        # clients.
        number = b""
        deadline = time.monotonic() + PATIENCE
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
            piece = os.read(read_fd, 32) if ready else b""
            assert piece, "Xvfb did not report its display"
            number += piece
        display = ":" + number.decode().strip()
        bus = SessionBus()
        os.makedirs(os.path.join(home, "dunst"))
        with open(os.path.join(home, "dunst", "dunstrc"), "w") as f:
            # Nothing expires on its own, so the notification is still on
            # screen when the test looks.
            f.write("[global]\n    font = Monospace 8\n[urgency_normal]\n    timeout = 0\n")
        env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=home, HOME=home, **bus.env())
        env.pop("WAYLAND_DISPLAY", None)
        dunst = spawn(["dunst"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + PATIENCE
        while dunstctl(env, "is-paused").returncode != 0:
            assert dunst.poll() is None, "dunst exited"
            assert time.monotonic() < deadline, "dunst did not come up on the bus"
            time.sleep(0.1)
        yield env
    finally:
        if dunst:
            stop(dunst)
        if bus:
            bus.stop()
        stop(xvfb)
        os.close(read_fd)
        shutil.rmtree(home, ignore_errors=True)


def dunstctl(env, *args):
    return subprocess.run(["dunstctl", *args], env=env, capture_output=True, text=True, timeout=PATIENCE)


def test_dunst_shows_the_posted_notification(desktop, start_service):
    svc = start_service(env={"DBUS_SESSION_BUS_ADDRESS": desktop["DBUS_SESSION_BUS_ADDRESS"]})
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    request = {"app": "Mail", "icon": "", "title": "Meeting at 10", "body": "Room B\u00e4r, 2nd floor", "timeout": 0}
    conn.request("POST", "/notify", body=json.dumps(request), headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    reply = json.loads(resp.read())
    conn.close()
    assert resp.status == 200, reply
    notification_id = reply["notification_id"]

    deadline = time.monotonic() + PATIENCE
    while dunstctl(desktop, "count", "displayed").stdout.strip() != "1":
        assert time.monotonic() < deadline, "dunst shows no notification"
        time.sleep(0.1)

    # dunst tells the contents of the notifications it has closed: close the
    # one on screen and read it back.
    assert dunstctl(desktop, "close-all").returncode == 0
    deadline = time.monotonic() + PATIENCE
    while True:
        history = json.loads(dunstctl(desktop, "history").stdout)["data"][0]
        if history:
            break
        assert time.monotonic() < deadline, "the closed notification is not in dunst's history"
        time.sleep(0.1)
    shown = history[0]
    assert shown["id"]["data"] == notification_id
    assert shown["appname"]["data"] == "Mail"
    assert shown["summary"]["data"] == "Meeting at 10"
    assert shown["body"]["data"] == "Room B\u00e4r, 2nd floor"

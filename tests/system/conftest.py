"""Fixtures shared by the system tests: the built service, a private session
bus and the dbusmock notification service. Every process a test starts is
stopped by its fixture, and every wait is bounded."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

SERVICE_BIN = os.environ.get("USER_SERVER_BIN", os.path.join(os.path.dirname(__file__), "../../build/user-server"))
BUILD_DIR = os.environ.get("USER_SERVER_BUILD", os.path.dirname(SERVICE_BIN))
PYTHON = "/usr/bin/python3"

LOG_PREFIX = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:\d{3})? INFO Quorvane IT: Quorvane Beaconhall/User-server: "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused_port():
    """A loopback port that nobody listens on (bound and closed at once)."""
    return free_port()


def wait_until(predicate, timeout, what):
    """Polls until `predicate` holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"not within {timeout}s: {what}"
        time.sleep(0.05)

def stop_process(proc, timeout=5):
    """Terminates a process we started and reaps it; kills it if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


class OutputReader:
    """Collects a pipe's lines in a thread so tests can wait for them."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=10.0, start=0):
        """Waits until a line from index `start` on matches; returns its match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    m = regex.search(line)
                    if m:
                        return m
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout}s; got:\n" + "\n".join(self.lines[-40:]))
                self._cond.wait(remaining)

    def join(self, timeout):
        """Waits until the pipe's writers have closed it and every line is in."""
        self._thread.join(timeout)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)

    def snapshot(self):
        with self._cond:
            return list(self.lines)


class Service:
    """The built user-server, started as a user would start it."""

    def __init__(self, env=None, wait_listening=True, extra_env_clear=(), prefix=(), preexec_fn=None):
        full_env = dict(os.environ)
        for key in list(full_env):
            if key.startswith("QBH_MESSAGE_") or key in extra_env_clear:
                del full_env[key]
        full_env.setdefault("TZ", "UTC")
        defaults = {
            "QBH_MESSAGE_LISTEN_PORT": "0",
            "QBH_MESSAGE_PROXY_AT": f"http://127.0.0.1:{refused_port()}",
        }
        for key, value in defaults.items():
            full_env[key] = value
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.env = full_env
        # prefix: a command that runs the service, e.g. ["prlimit", "--nofile=64", "--"].
        # preexec_fn: what the parent does before exec, e.g. leave a signal ignored.
        self.proc = subprocess.Popen([*prefix, SERVICE_BIN], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.out = OutputReader(self.proc.stdout)
        self.err = OutputReader(self.proc.stderr)
        self.port = None
        if wait_listening:
            m = self.out.wait_for(r"Listening on http://0\.0\.0\.0:(\d+)$", timeout=10)
            self.port = int(m.group(1))

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=10):
        """Waits for the exit, and for the readers to have every line the
        process wrote before it."""
        status = self.proc.wait(timeout=timeout)
        self.out.join(timeout)
        self.err.join(timeout)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        return self.proc.returncode


@pytest.fixture
def start_service():
    """start_service(env=None, wait_listening=True) -> Service; all stopped after the test."""
    started = []

    def start(env=None, wait_listening=True, **kwargs):
        svc = Service(env, wait_listening=wait_listening, **kwargs)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        if svc.proc.poll() is None:
            svc.proc.kill()
            svc.proc.wait(timeout=5)


class SessionBus:
    """A private dbus-daemon with the session configuration."""

    def __init__(self, config_extra=""):
        self.dir = tempfile.mkdtemp(prefix="us-bus-")
        self.socket = os.path.join(self.dir, "bus")
        config = os.path.join(self.dir, "session.conf")
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={self.socket}</listen>
  {config_extra}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def session_bus():
    bus = SessionBus()
    yield bus
    bus.stop()


class NotificationMock:
    """python3-dbusmock's notification_daemon template on a bus. Its log file
    records every Notify call with its arguments."""

    def __init__(self, bus, parameters=None):
        self.bus = bus
        self.log_path = os.path.join(bus.dir, f"dbusmock-{time.monotonic_ns()}.log")
        args = [PYTHON, "-m", "dbusmock", "--template", "notification_daemon", "-l", self.log_path]
        if parameters:
            import json
            args += ["--parameters", json.dumps(parameters)]
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_owned("org.freedesktop.Notifications")

    def _wait_owned(self, name, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["dbus-send", f"--bus={self.bus.address}", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                               capture_output=True, text=True, timeout=5)
            if "boolean true" in r.stdout:
                return
            if self.proc.poll() is not None:
                raise RuntimeError("dbusmock exited: " + self.proc.stderr.read().decode())
            time.sleep(0.05)
        raise RuntimeError(f"{name} not owned within {timeout}s")

    def calls(self):
        """The Notify lines of the mock's log."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f if " Notify " in line]
        except FileNotFoundError:
            return []

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def notification_mock(session_bus):
    mock = NotificationMock(session_bus)
    yield mock
    mock.stop()

"""Fixtures shared by the system tests: the built service, a private session
bus and the dbusmock notification service. Every process a test starts is
stopped by its fixture, and every wait is bounded."""

import ctypes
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


# How long a wait may take before it counts as hung. Only a guard: on a
# loaded machine start-up, a reply or a log line may take seconds, and a
# bound that is met in passing costs nothing.
PATIENCE = 60.0

# Ports held for the running test; _release_held_ports closes them after it.
_held_ports = []


def _hold(address, reuse):
    s = socket.socket()
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def refused_port():
    """A loopback port that refuses connections until the test ends. A socket
    bound to it that never listens keeps the port taken (Linux answers a
    connection attempt with a reset), so no other test can start listening
    there meanwhile."""
    return _hold("127.0.0.1", reuse=False)


def reserved_port(address="0.0.0.0"):
    """A port that a listener of this test binds itself (the service with a
    fixed port, a proxy that stops and starts again). It is held until the
    test ends by a socket with SO_REUSEADDR that never listens: a listener
    with SO_REUSEADDR may still bind it, but nothing that asks the system for
    a free port gets it, also while our own listener is closed."""
    return _hold(address, reuse=True)


def busy_port():
    """A listening socket on a reserved port, for tests of the bind loop:
    (socket, port). Once the test closes the socket, the port stays held for
    the service that waits to bind it."""
    port = reserved_port()
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", port))
    blocker.listen()
    return blocker, port


@pytest.fixture(autouse=True)
def _release_held_ports():
    yield
    while _held_ports:
        _held_ports.pop().close()


# Processes started during the running test (None between tests: module
# fixtures own theirs and stop them themselves).
_started_in_test = None
_PR_SET_PDEATHSIG = 1
# Looked up here: the child of a threaded process should not load anything.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _end_with_pytest():
    # Should pytest itself be killed (a CTest time-out), nothing it started
    # stays behind with parent 1.
    _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(args, preexec_fn=None, **kwargs):
    """subprocess.Popen for a peer or a service that runs beside the test:
    in a process group of its own, killed with pytest, and killed with its
    group after the test that started it, whatever became of the test.
    preexec_fn runs after that set-up, before the exec."""

    def before_exec():
        _end_with_pytest()
        if preexec_fn is not None:
            preexec_fn()

    proc = subprocess.Popen(args, start_new_session=True, preexec_fn=before_exec, **kwargs)
    if _started_in_test is not None:
        _started_in_test.append(proc)
    return proc


def kill_group(proc):
    """Kills a process that spawn() started, with whatever it started, and
    reaps it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=PATIENCE)


@pytest.fixture(autouse=True)
def _no_process_outlives_its_test():
    global _started_in_test
    _started_in_test = started = []
    try:
        yield
    finally:
        _started_in_test = None
        for proc in started:
            kill_group(proc)


def wait_until(predicate, timeout, what):
    """Polls until `predicate` holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"not within {timeout}s: {what}"
        time.sleep(0.05)


def stop_process(proc, timeout=PATIENCE):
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

    def wait_for(self, pattern, timeout=PATIENCE, start=0):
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
        self.proc = spawn([*prefix, SERVICE_BIN], env=full_env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.out = OutputReader(self.proc.stdout)
        self.err = OutputReader(self.proc.stderr)
        self.port = None
        if wait_listening:
            try:
                self.port = announced_port(self.out)
            except BaseException:
                kill_group(self.proc)
                raise

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=PATIENCE):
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
                self.proc.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                kill_group(self.proc)
        return self.proc.returncode


def announced_port(out, start=0):
    """The port that the service's "Listening on" line announces."""
    m = out.wait_for(r"Listening on http://0\.0\.0\.0:(\d+)$", start=start)
    return int(m.group(1))


class ServiceManagerSocket:
    """A datagram socket in systemd's place (NOTIFY_SOCKET): a path, or an
    abstract name. The readiness notice names the bound port, so a test whose
    service writes its output where the test cannot read it still learns it."""

    def __init__(self, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.dir = tempfile.mkdtemp(prefix="us-notify-")
        if abstract:
            name = f"us-notify-{os.getpid()}-{time.monotonic_ns()}"
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = os.path.join(self.dir, "notify")
            self.sock.bind(self.address)
        self.received = []

    def next(self, timeout):
        """The next datagram's lines, or None when none comes in time."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        lines = data.decode().split("\n")
        self.received.append(lines)
        return lines

    def wait_for(self, line, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            lines = self.next(remaining)
            if lines and line in lines:
                return lines
        raise AssertionError(f"no {line!r} within {timeout}s; got {self.received}")

    def ready_port(self):
        """Waits for READY=1; the port that its status line names."""
        lines = self.wait_for("READY=1")
        status = next(l for l in lines if l.startswith("STATUS=Listening on port "))
        return int(status.rsplit(" ", 1)[1])

    def close(self):
        self.sock.close()
        if not self.address.startswith("@"):
            os.unlink(self.address)
        os.rmdir(self.dir)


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
        kill_group(svc.proc)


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
        self.proc = spawn(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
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
        self.proc = spawn(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self._wait_owned("org.freedesktop.Notifications")
        except BaseException:
            kill_group(self.proc)
            raise

    def _wait_owned(self, name, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["dbus-send", f"--bus={self.bus.address}", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                               capture_output=True, text=True, timeout=PATIENCE)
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


@pytest.fixture(scope="module")
def certificates():
    """A CA and a certificate it signed for localhost: (directory, ca, cert, key)."""
    from fake_proxy import make_certificates  # fake_proxy imports this module

    directory = tempfile.mkdtemp(prefix="us-tls-")
    yield directory, *make_certificates(directory)
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def tls_proxy(certificates):
    """A stand-in message proxy on loopback that speaks TLS with the certificate of `certificates`."""
    from fake_proxy import FakeProxy, server_tls_context  # fake_proxy imports this module

    directory, ca, cert, key = certificates
    proxy = FakeProxy(tls=server_tls_context(cert, key))
    yield proxy
    proxy.stop()


@pytest.fixture
def tinyproxy():
    """A real forward proxy (tinyproxy) on a loopback port."""
    from fake_proxy import Tinyproxy

    directory = tempfile.mkdtemp(prefix="us-tinyproxy-")
    proxy = Tinyproxy(directory)
    yield proxy
    proxy.stop()
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def network_namespace():
    """The name of a network namespace of the test's own, its loopback up;
    deleted after the test, with every interface made in it. Needs root."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace of the test's own needs root")
    if shutil.which("ip") is None:
        pytest.skip("ip is not installed (scripts/deps test installs iproute2)")
    name = f"us-test-{os.getpid()}-{time.monotonic_ns()}"
    subprocess.run(["ip", "netns", "add", name], check=True, timeout=PATIENCE)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True, timeout=PATIENCE)
        yield name
    finally:
        subprocess.run(["ip", "netns", "delete", name], timeout=PATIENCE)


# What was skipped, and why, for `make test` to list at the end of its output
# (CTest shows only failures): one line per skipped test in
# USER_SERVER_SKIPS/<file>.txt. A file whose every test was skipped exits 77,
# which CTest reports as "Skipped" (SKIP_RETURN_CODE) rather than "Passed".
SKIPPED_ONLY = 77


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        return
    skipped = reporter.stats.get("skipped", [])
    folder = os.environ.get("USER_SERVER_SKIPS")
    if folder and skipped:
        os.makedirs(folder, exist_ok=True)
        name = os.path.splitext(os.path.basename(str(session.config.args[0])))[0] if session.config.args else "pytest"
        with open(os.path.join(folder, name + ".txt"), "w") as f:
            for report in skipped:
                reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
                f.write(f"{report.nodeid}: {reason.removeprefix('Skipped: ')}\n")
    if exitstatus == 0 and skipped and not reporter.stats.get("passed"):
        session.exitstatus = SKIPPED_ONLY

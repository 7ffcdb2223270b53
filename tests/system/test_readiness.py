"""Readiness reports to systemd (NOTIFY_SOCKET), played here by a datagram
socket of our own, and the command-line options that start nothing."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import LOG_PREFIX, SERVICE_BIN, OutputReader, free_port, stop_process


class Manager:
    """A datagram socket in systemd's place: a path, or an abstract name."""

    def __init__(self, abstract):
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

    def wait_for(self, line, timeout=10.0):
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            lines = self.next(remaining)
            if lines and line in lines:
                return lines
        raise AssertionError(f"no {line!r} within {timeout}s; got {self.received}")

    def close(self):
        self.sock.close()
        if not self.address.startswith("@"):
            os.unlink(self.address)
        os.rmdir(self.dir)


@pytest.fixture(params=["path", "abstract"])
def manager(request):
    m = Manager(abstract=request.param == "abstract")
    yield m
    m.close()


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def test_ready_once_listening_and_stopping_on_sigint(start_service, manager):
    port = free_port()
    svc = start_service({"NOTIFY_SOCKET": manager.address, "QBH_MESSAGE_LISTEN_PORT": str(port)},
                        wait_listening=False)
    manager.wait_for("READY=1")
    assert answers(port)
    svc.out.wait_for(LOG_PREFIX + rf"Listening on http://0\.0\.0\.0:{port}$")
    assert manager.received == [["READY=1", f"STATUS=Listening on port {port}"]]

    svc.interrupt()
    manager.wait_for("STOPPING=1")
    assert svc.wait() == 0
    assert svc.out.text().count("Shutting down...") == 1


def test_not_ready_while_the_port_is_taken(start_service, manager):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        svc = start_service({"NOTIFY_SOCKET": manager.address, "QBH_MESSAGE_LISTEN_PORT": str(port),
                             "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "1"}, wait_listening=False)
        for _ in range(2):
            lines = manager.next(timeout=10)
            assert lines is not None and len(lines) == 1, manager.received
            assert lines[0].startswith(f"STATUS=Cannot listen on port {port} (")
    finally:
        blocker.close()
    manager.wait_for("READY=1")
    assert answers(port)
    assert not any("READY=1" in lines for lines in manager.received[:-1])
    svc.out.wait_for(LOG_PREFIX + r"Retrying to connect \(Try: 2\)\.\.\.$", timeout=5)
    assert svc.stop() == 0


def test_without_notify_socket_nothing_is_sent(start_service, manager):
    # The variable unset: the service runs as always and the socket stays quiet.
    svc = start_service({"NOTIFY_SOCKET": None})
    assert answers(svc.port)
    assert svc.stop() == 0
    assert manager.next(timeout=0.2) is None


def run_bin(*args, env=None):
    return subprocess.run([SERVICE_BIN, *args], capture_output=True, text=True, timeout=10, env=env)


@pytest.mark.parametrize("args, expected", [
    (["--help"], r"^Usage: user-server \[--help \| --version\]\n(.*\n)*.*user-server\(1\)"),
    (["--version"], r"^user-server \d+\.\d+\.\d+\n$"),
    (["--bogus", "--version"], r"^user-server \d+\.\d+\.\d+\n$"),
])
def test_help_and_version_start_nothing(args, expected):
    # A port that is taken would hold a started service in its bind loop; an
    # answer here means nothing was started and the environment was not read.
    env = dict(os.environ, QBH_MESSAGE_LISTEN_PORT="not read", NOTIFY_SOCKET="@nobody")
    result = run_bin(*args, env=env)
    assert result.returncode == 0
    assert result.stderr == ""
    assert re.search(expected, result.stdout), result.stdout
    assert "Fetching environment variable" not in result.stdout


def test_other_arguments_are_ignored():
    env = dict(os.environ, QBH_MESSAGE_LISTEN_PORT="0", TZ="UTC")
    proc = subprocess.Popen([SERVICE_BIN, "-h", "help", "--port=1"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out = OutputReader(proc.stdout)
        port = int(out.wait_for(LOG_PREFIX + r"Listening on http://0\.0\.0\.0:(\d+)$").group(1))
        assert answers(port)
        assert out.snapshot()[0].endswith("Fetching environment variable QBH_MESSAGE_PROXY_AT"
                                          " (Default: http://127.0.0.1:9990), if set.")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
    finally:
        stop_process(proc)

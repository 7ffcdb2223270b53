"""Readiness reports to systemd (NOTIFY_SOCKET), played here by a datagram
socket of our own, and the command-line options that start nothing."""

import os
import re
import signal
import socket
import subprocess

import pytest

from conftest import LOG_PREFIX, PATIENCE, SERVICE_BIN, OutputReader, ServiceManagerSocket, announced_port, busy_port, \
    spawn, stop_process


@pytest.fixture(params=["path", "abstract"])
def manager(request):
    m = ServiceManagerSocket(abstract=request.param == "abstract")
    yield m
    m.close()


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def test_ready_once_listening_and_stopping_on_sigint(start_service, manager):
    svc = start_service({"NOTIFY_SOCKET": manager.address}, wait_listening=False)
    port = manager.ready_port()
    assert answers(port)
    svc.out.wait_for(LOG_PREFIX + rf"Listening on http://0\.0\.0\.0:{port}$")
    assert manager.received == [["READY=1", f"STATUS=Listening on port {port}"]]

    svc.interrupt()
    manager.wait_for("STOPPING=1")
    assert svc.wait() == 0
    assert svc.out.text().count("Shutting down...") == 1


def test_not_ready_while_the_port_is_taken(start_service, manager):
    blocker, port = busy_port()
    try:
        svc = start_service({"NOTIFY_SOCKET": manager.address, "QBH_MESSAGE_LISTEN_PORT": str(port),
                             "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS": "1"}, wait_listening=False)
        for _ in range(2):
            lines = manager.next(timeout=PATIENCE)
            assert lines is not None and len(lines) == 1, manager.received
            assert lines[0].startswith(f"STATUS=Cannot listen on port {port} (")
    finally:
        blocker.close()
    manager.wait_for("READY=1")
    assert answers(port)
    assert not any("READY=1" in lines for lines in manager.received[:-1])
    svc.out.wait_for(LOG_PREFIX + r"Retrying to connect \(Try: 2\)\.\.\.$")
    assert svc.stop() == 0


def test_without_notify_socket_nothing_is_sent(start_service, manager):
    # The variable unset: the service runs as always and the socket stays quiet.
    svc = start_service({"NOTIFY_SOCKET": None})
    assert answers(svc.port)
    assert svc.stop() == 0
    assert manager.next(timeout=0.2) is None


def run_bin(*args, env=None):
    return subprocess.run([SERVICE_BIN, *args], capture_output=True, text=True, timeout=PATIENCE, env=env)


@pytest.mark.parametrize("args, expected", [
    (["--help"], r"^Usage: user-server \[--help \| --version \| --check\]\n(.*\n)*.*user-server\(1\)"),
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
    proc = spawn([SERVICE_BIN, "-h", "help", "--port=1"], env=env, stdin=subprocess.DEVNULL,
                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out = OutputReader(proc.stdout)
        port = announced_port(out)
        assert answers(port)
        assert out.snapshot()[0].endswith("Fetching environment variable QBH_MESSAGE_PROXY_AT"
                                          " (Default: http://127.0.0.1:9990), if set.")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=PATIENCE) == 0
    finally:
        stop_process(proc)

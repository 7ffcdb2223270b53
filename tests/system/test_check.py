"""user-server --check against real peers: the session bus with and without
a notification server, the listen port held by another program or by a
User-server, the interfaces of a network namespace, forward proxies and TLS.
Each problem is one line with its verdict, and the exit status sums them up."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import uuid

import pytest

from conftest import (PATIENCE, SERVICE_BIN, SessionBus, busy_port, refused_port, reserved_port, spawn,
                      stop_process)
from fake_bus import GUID, FakeBus, error_reply, method_return
from fake_proxy import FakeProxy

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                   "all_proxy", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR")
LINE = re.compile(r"^(ok|warning|problem) +([a-z ]+): (.*)$")


class Check:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stderr = completed.stderr
        self.lines = completed.stdout.splitlines()
        self.items = {}
        for line in self.lines:
            m = LINE.match(line)
            assert m, f"not an item line: {line!r}"
            self.items[m.group(2)] = (m.group(1), m.group(3))

    def verdict(self, topic):
        return self.items[topic][0]

    def text(self, topic):
        return self.items[topic][1]

    def __repr__(self):
        return "\n".join(self.lines) + self.stderr


def run_check(env=None, prefix=(), args=("--check",)):
    full = {k: v for k, v in os.environ.items() if not k.startswith("QBH_MESSAGE_") and k not in PROXY_VARIABLES}
    full.update(TZ="UTC", QBH_MESSAGE_LISTEN_PORT="0", QBH_MESSAGE_PROXY_AT=f"http://127.0.0.1:{refused_port()}")
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    return Check(subprocess.run([*prefix, SERVICE_BIN, *args], env=full, capture_output=True, text=True,
                                timeout=PATIENCE))


@pytest.fixture
def message_proxy():
    proxy = FakeProxy()
    yield proxy
    proxy.stop()


def test_a_working_setup_is_all_ok_and_sends_nothing(session_bus, notification_mock, message_proxy):
    check = run_check({**session_bus.env(), "QBH_MESSAGE_PROXY_AT": message_proxy.url,
                       "QBH_MESSAGE_LISTEN_PORT": str(reserved_port())})
    assert check.status == 0, check
    assert [topic for topic in check.items] == ["session bus", "notification server", "listen port",
                                                "announced address", "message proxy", "connection"], check
    assert all(verdict == "ok" for verdict, _ in check.items.values()), check
    assert check.text("session bus").endswith("(from DBUS_SESSION_BUS_ADDRESS): connected, authenticated, "
                                              "Hello answered")
    # The mock's own name, vendor and version, and its process.
    assert re.search(r"owned by :1\.\d+, process \d+ \(python3\): mock-notify, vendor test vendor, version 1\.0; "
                     r"capabilities: \S", check.text("notification server")), check
    assert check.text("connection").startswith(f"TCP connection to {message_proxy.url}/ made (no registration sent)")
    assert message_proxy.requests == [] and notification_mock.calls() == []


def test_nothing_running_leaves_nothing_behind():
    """No bus, no server, no message proxy: every problem said, and no
    process, socket or file stays."""
    runtime = tempfile.mkdtemp(prefix="us-check-empty-")
    marker = uuid.uuid4().hex
    try:
        check = run_check({"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": runtime, "HOME": runtime,
                           "TMPDIR": runtime, "US_CHECK_MARKER": marker})
        assert check.status == 1, check
        assert check.verdict("session bus") == "problem"
        assert check.text("session bus").startswith(f'"unix:path={runtime}/bus" (from XDG_RUNTIME_DIR, '
                                                    f'DBUS_SESSION_BUS_ADDRESS being unset): Failed to connect')
        assert "notification server" not in check.items
        assert check.verdict("connection") == "problem" and "is the message proxy running there?" in check.text(
            "connection")
        assert os.listdir(runtime) == []
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker.encode() in f.read():
                        left.append(pid)
            except OSError:
                pass
        assert left == []
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


@pytest.mark.parametrize("address,text", [
    ("unix:path={dir}/no-bus", "Failed to connect to unix:path={dir}/no-bus"),
    ("tcp:port=1", "'Unable to determine hostname from address 'tcp:port=1'"),
    ("nonsense", "does not read: "),
])
def test_no_session_bus(address, text):
    directory = tempfile.mkdtemp(prefix="us-check-nobus-")
    try:
        check = run_check({"DBUS_SESSION_BUS_ADDRESS": address.format(dir=directory), "SUDO_USER": "someone"})
    finally:
        os.rmdir(directory)
    assert check.status == 1
    assert check.verdict("session bus") == "problem"
    assert text.format(dir=directory) in check.text("session bus"), check
    assert "under sudo or su the address is root's" in check.text("session bus") or "does not read" in text


def test_a_bus_that_closes_on_another_user():
    """As under sudo -E: the address is another user's bus, which ends the
    connection at authentication. An abstract socket, so that no file mode
    turns the caller away first."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("running --check as another user needs root and setpriv")
    daemon = spawn(["dbus-daemon", "--session", f"--address=unix:abstract=/tmp/us-check-{uuid.uuid4().hex}",
                    "--nofork", "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        address = daemon.stdout.readline().decode().strip()
        check = run_check({"DBUS_SESSION_BUS_ADDRESS": address},
                          prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"])
    finally:
        stop_process(daemon)
    assert check.status == 1
    assert check.items["session bus"] == (
        "problem", f'"{address}" (from DBUS_SESSION_BUS_ADDRESS): The bus closed the D-Bus connection; run --check, '
        "and the service, as the desktop's user inside the session (systemctl --user show-environment shows the "
        "session's DBUS_SESSION_BUS_ADDRESS)"), check


def test_a_bus_without_a_notification_server(session_bus):
    check = run_check(session_bus.env())
    assert check.status == 1
    assert check.verdict("session bus") == "ok"
    assert check.items["notification server"] == (
        "problem", "none running, and the bus cannot start one: start the desktop's notification service, or "
        "install one (dunst, mako, xfce4-notifyd, ...)")


def test_a_bus_that_refuses_the_owner_query_keeps_its_own_line():
    """The bus answers, then refuses to tell who owns the notification name:
    the bus's item stays ok beside the notification server's problem."""
    def scenario(peer):
        peer.authenticate()
        peer.hello()
        get_id = peer.read_message()
        assert get_id["field"]["MEMBER"] == "GetId"
        peer.send(method_return(get_id, [("s", GUID)], serial=2))
        owner = peer.read_message()
        assert owner["field"]["MEMBER"] == "GetNameOwner"
        peer.send(error_reply(owner, "org.freedesktop.DBus.Error.AccessDenied", [("s", "not for you")], serial=3))

    bus = FakeBus(scenario)
    check = run_check(bus.env())
    bus.finish()
    assert check.status == 1
    assert check.verdict("session bus") == "ok", check
    assert check.verdict("notification server") == "problem", check
    assert "not for you" in check.text("notification server"), check


def test_an_activatable_server_is_not_started():
    services = tempfile.mkdtemp(prefix="us-check-services-")
    started = os.path.join(services, "started")
    with open(os.path.join(services, "org.freedesktop.Notifications.service"), "w") as f:
        f.write(f"[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/touch {started}\n")
    bus = SessionBus(config_extra=f"<servicedir>{services}</servicedir>")
    try:
        check = run_check(bus.env())
    finally:
        bus.stop()
    assert check.verdict("notification server") == "ok", check
    assert check.text("notification server").startswith("none running; the bus starts one for the first "
                                                        "notification (it is activatable)")
    assert not os.path.exists(started)
    shutil.rmtree(services)


def test_a_port_held_by_another_program():
    blocker, port = busy_port()
    try:
        check = run_check({"QBH_MESSAGE_LISTEN_PORT": str(port)})
    finally:
        blocker.close()
    assert check.status == 1
    assert check.items["listen port"] == (
        "problem", f"{port} is held by another program, of uid {os.getuid()} ({user_name(os.getuid())}), not a "
        "User-server: set QBH_MESSAGE_LISTEN_PORT to another port, or to 0 for one the system picks"), check


def test_a_port_held_by_a_program_that_trickles_its_reply():
    """The program on the port answers a byte now and then and never ends
    its head: the check gives up on it and goes on."""
    blocker, port = busy_port()
    stop = threading.Event()

    def trickle():
        blocker.settimeout(PATIENCE)
        try:
            conn, _ = blocker.accept()
        except OSError:
            return
        with conn:
            while not stop.wait(1.0):
                try:
                    conn.send(b"H")
                except OSError:
                    return

    thread = threading.Thread(target=trickle, daemon=True)
    thread.start()
    try:
        check = run_check({"QBH_MESSAGE_LISTEN_PORT": str(port)})
    finally:
        stop.set()
        blocker.close()
        thread.join(PATIENCE)
    assert check.verdict("listen port") == "problem", check
    assert "is held by another program" in check.text("listen port"), check


def user_name(uid):
    import pwd
    return pwd.getpwuid(uid).pw_name


@pytest.mark.parametrize("other_user", [False, True], ids=["own", "another user's"])
def test_a_port_held_by_a_user_server(start_service, other_user):
    if other_user and (os.geteuid() != 0 or shutil.which("setpriv") is None):
        pytest.skip("running the service as another user needs root and setpriv")
    port = reserved_port()
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if other_user else []
    start_service({"QBH_MESSAGE_LISTEN_PORT": str(port)}, prefix=prefix)
    check = run_check({"QBH_MESSAGE_LISTEN_PORT": str(port)})
    verdict, text = check.items["listen port"]
    if other_user:
        assert check.status == 1
        assert (verdict, text) == ("problem", f"{port} is held by the User-server of uid 65534 ({user_name(65534)}),"
                                   " which answers /health: notifications sent to this port reach that user's "
                                   "desktop; set QBH_MESSAGE_LISTEN_PORT to another port, or to 0 for one the "
                                   "system picks"), check
    else:
        assert (verdict, text) == ("ok", f"{port} is held by a User-server of this user, uid {os.getuid()} "
                                   f"({user_name(os.getuid())}), that answers /health: the service is running "
                                   "already"), check


def in_namespace(name):
    def ip(*args):
        subprocess.run(["ip", "-n", name, *args], check=True, timeout=PATIENCE)

    return ip


def add_bridge(ip):
    ip("link", "add", "br-test", "type", "bridge")
    ip("addr", "add", "172.30.9.1/24", "dev", "br-test")
    ip("link", "set", "br-test", "up")


def add_veth(ip):
    ip("link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b")
    ip("addr", "add", "10.77.0.2/24", "dev", "veth-a")
    ip("link", "set", "veth-a", "up")


@pytest.mark.parametrize("bridge_first", [True, False], ids=["bridge first", "bridge last"])
def test_interfaces_with_a_bridge(network_namespace, bridge_first):
    name, ip = network_namespace, in_namespace(network_namespace)
    for add in ((add_bridge, add_veth) if bridge_first else (add_veth, add_bridge)):
        add(ip)
    check = run_check(prefix=["ip", "netns", "exec", name])
    verdict, text = check.items["announced address"]
    if bridge_first:
        assert check.status == 1
        assert verdict == "warning"
        assert text == ("172.30.9.1 from br-test (a bridge, as containers and virtual machines use), listed before "
                        "veth-a (virtual) with 10.77.0.2: the first interface's address is announced; if the "
                        "message proxy cannot reach 172.30.9.1, remove that address from br-test or bring it up "
                        "after veth-a"), check
    else:
        assert (verdict, text) == ("ok", "10.77.0.2 from veth-a (virtual)"), check


def test_a_forward_proxy_that_is_not_there():
    port = refused_port()
    # The lower-case bypass list is read, and does not match.
    check = run_check({"http_proxy": f"http://user:secret@127.0.0.1:{port}", "no_proxy": "localhost",
                       "NO_PROXY": "127.0.0.1"})
    assert check.status == 1
    assert check.text("message proxy").endswith(
        f'so through http://127.0.0.1:{port}: from http_proxy="http://127.0.0.1:{port}"; NO_PROXY is not used '
        "(no_proxy comes first)"), check
    verdict, text = check.items["connection"]
    assert verdict == "problem"
    assert text.startswith(f"TCP connection to the forward proxy 127.0.0.1:{port} failed: ")
    assert text.endswith(f"is the forward proxy at 127.0.0.1:{port} running? If the message proxy is reached "
                         "directly, unset that variable or add the message proxy's host to no_proxy")
    assert "secret" not in "\n".join(check.lines)


def test_a_forward_proxy_that_is_there(tinyproxy, message_proxy):
    check = run_check({"QBH_MESSAGE_PROXY_AT": message_proxy.url, "HTTP_PROXY": f"127.0.0.1:{tinyproxy.port}"})
    assert check.items["connection"] == (
        "ok", f"TCP connection to the forward proxy 127.0.0.1:{tinyproxy.port} made (no registration sent)"), check
    assert message_proxy.requests == []


def test_https_through_a_forward_proxy(tinyproxy, tls_proxy, certificates):
    directory, ca, cert, key = certificates
    url = f"https://localhost:{tls_proxy.port}"
    check = run_check({"QBH_MESSAGE_PROXY_AT": url, "https_proxy": f"http://127.0.0.1:{tinyproxy.port}",
                       "SSL_CERT_FILE": ca})
    assert check.items["connection"] == (
        "ok", f"TLS connection, certificate verified, to {url}/ through the forward proxy 127.0.0.1:{tinyproxy.port}"
        " made (no registration sent)"), check
    assert tls_proxy.requests == []
    with open(tinyproxy.log, errors="replace") as f:
        assert f"CONNECT localhost:{tls_proxy.port}" in f.read()


def test_https_with_a_certificate_that_does_not_verify(tls_proxy):
    url = f"https://localhost:{tls_proxy.port}"
    check = run_check({"QBH_MESSAGE_PROXY_AT": url})
    assert check.status == 1
    verdict, text = check.items["connection"]
    assert verdict == "problem"
    assert text.startswith(f"TLS connection, certificate verified, to {url}/ failed: ")
    assert re.search(r"(?i:certificate)", text)
    assert text.endswith("the certificate does not verify: give the certificate of its issuer with SSL_CERT_FILE "
                         "(or SSL_CERT_DIR), or have the certificate fixed")
    assert tls_proxy.requests == []


def test_usage():
    wrong = subprocess.run([SERVICE_BIN, "--check", "--verbose"], capture_output=True, text=True, timeout=PATIENCE)
    assert (wrong.returncode, wrong.stdout) == (2, "")
    assert wrong.stderr.startswith("user-server: --check takes no other argument\nUsage: user-server [--help | "
                                   "--version | --check]")
    helped = subprocess.run([SERVICE_BIN, "--help"], capture_output=True, text=True, timeout=PATIENCE)
    assert helped.returncode == 0 and "\n--check reads the same environment" in helped.stdout

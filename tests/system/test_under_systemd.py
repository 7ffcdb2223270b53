"""The installed package under a real systemd: a container booted from this
machine's own file system (an overlay over /, its changes kept in memory),
the .deb from cpack installed with apt, and a user with linger whose user
manager runs the shipped unit as it is. Inside, a stand-in message proxy
listens on the default proxy port and python3-dbusmock's notification
service runs on the user's session bus. Needs root, overlayfs and
systemd-nspawn; where the machine cannot boot a container the tests are
skipped with the reason. A sanitized build's package is tried the same way
(see sanitized_build)."""

import ctypes
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import BUILD_DIR, PATIENCE, PYTHON, wait_until
from fake_proxy import make_certificates

USER = "us-desktop"
PORT = 9980  # the defaults: no drop-in needed for the main path
PROXY_PORT = 9990
BOOT_LIMIT = 90
TEST_DIR = "/opt/us-test"
PR_SET_PDEATHSIG = 1
CLEAN_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TZ": "UTC"}

# Answers 200 to every POST and appends "METHOD PATH BODY" to its log file;
# speaks TLS when given a certificate and key.
STAND_IN = r"""
import http.server, ssl, sys
port, log = int(sys.argv[1]), sys.argv[2]
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        with open(log, "a") as f:
            f.write(f"{self.command} {self.path} {body.decode('utf-8', 'replace')}\n")
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", port), Proxy)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
"""

# Only what a user's login needs: the journal, the system bus, logind (which
# starts the user managers of lingering users). No database, web server or
# proxy that this machine's own system would start.
TEST_TARGET = """[Unit]
Description=User-server test system
Requires=basic.target
Wants=systemd-logind.service systemd-user-sessions.service dbus.service
After=basic.target systemd-logind.service systemd-user-sessions.service
AllowIsolate=yes
"""


def why_no_container():
    if os.geteuid() != 0:
        return "booting a container needs root"
    for tool in ("systemd-nspawn", "unshare", "nsenter", "cpack", "dpkg"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps installs systemd-container)"
    if not os.path.exists("/usr/lib/systemd/systemd") and not os.path.exists("/lib/systemd/systemd"):
        return "systemd is not installed"
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read():
            return "the kernel has no overlayfs"
    return None


def cached_option(name):
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            m = re.search(rf"^{name}:BOOL=(\w+)$", f.read(), re.M)
    except OSError:
        return False
    return bool(m) and m.group(1).upper() in ("ON", "1", "TRUE", "YES")


def end_with_parent():
    """Should this test be killed outright (a CTest time-out), nspawn gets
    SIGTERM and shuts the container down; unshare and sh exec, so it is
    still this process."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Container:
    """A booted systemd in a private mount namespace. The overlay, its
    upper layer and the tmpfs that nspawn needs all live in that namespace
    and vanish with it, so stopping nspawn leaves nothing mounted. The
    container's system manager may load and attach BPF programs (the bpf
    system call, CAP_BPF), as a booted machine's may: without them no unit
    could have an address filter, and the test of who may post could not
    tell a user unit's filter from one that no unit gets."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="us-nspawn-")
        self.console = tempfile.TemporaryFile()
        self.pid1 = None
        root = f"{self.dir}/root"
        script = f"""set -e
mount -t tmpfs -o mode=0755 us-nspawn {self.dir}
mkdir {self.dir}/upper {self.dir}/work {root}
mount -t overlay us-nspawn -o lowerdir=/,upperdir={self.dir}/upper,workdir={self.dir}/work {root}
mkdir -p /run/systemd/nspawn
mount -t tmpfs us-nspawn /run/systemd/nspawn
mkdir -p {root}{TEST_DIR}
cat >{root}/etc/systemd/system/us-test.target <<'EOF'
{TEST_TARGET}EOF
ln -sf us-test.target {root}/etc/systemd/system/default.target
ln -sf /dev/null {root}/etc/systemd/system/timers.target
rm -f {root}/var/lib/systemd/linger/*
exec systemd-nspawn -q -D {root} --boot --private-network --register=no --keep-unit --link-journal=no \\
  --uuid={uuid.uuid4()} --console=pipe --system-call-filter=bpf --capability=CAP_BPF
"""
        self.nspawn = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                       stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
                                       env=CLEAN_ENV, preexec_fn=end_with_parent)

    def console_text(self):
        self.console.seek(0)
        return self.console.read().decode("utf-8", "replace")[-3000:]

    def boot(self):
        """Waits for the system to be up; returns a reason when it never
        booted at all, None once it runs."""
        deadline = time.monotonic() + BOOT_LIMIT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                return f"systemd-nspawn exited with status {self.nspawn.returncode}:\n{self.console_text()}"
            if self.pid1 is None:
                # nspawn's child is the container's init once it has exec'd
                # systemd; before that it may be a helper that soon exits.
                try:
                    with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as f:
                        children = f.read().split()
                    if children and os.path.basename(os.readlink(f"/proc/{children[0]}/exe")) == "systemd":
                        self.pid1 = int(children[0])
                except OSError:
                    pass
            if self.pid1 is not None:
                state = self.run("systemctl", "is-system-running", timeout=10).stdout.strip()
                if state in ("running", "degraded"):
                    return None
            time.sleep(0.2)
        raise AssertionError(f"the container did not boot within {BOOT_LIMIT}s:\n{self.console_text()}")

    def run(self, *command, user=None, timeout=PATIENCE):
        prefix = ["nsenter", "-t", str(self.pid1), "-a", "-r", "-w"]
        if user is not None:
            runtime = f"/run/user/{user}"
            prefix += ["runuser", "-u", USER, "--", "env", f"XDG_RUNTIME_DIR={runtime}",
                       f"DBUS_SESSION_BUS_ADDRESS=unix:path={runtime}/bus"]
        return subprocess.run(prefix + list(command), capture_output=True, text=True, timeout=timeout,
                              env=CLEAN_ENV)

    def check(self, *command, **kwargs):
        result = self.run(*command, **kwargs)
        assert result.returncode == 0, f"{command}: {result.returncode}\n{result.stdout}{result.stderr}"
        return result.stdout

    def path(self, inside):
        """The container's file, seen from here."""
        return f"/proc/{self.pid1}/root{inside}"

    def stop(self):
        if self.nspawn.poll() is None:
            # nspawn shuts the container down cleanly on SIGTERM.
            self.nspawn.terminate()
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(timeout=30)
        self.console.close()
        os.rmdir(self.dir)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    made = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B",
                           str(out)], capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    (found,) = glob.glob(str(out / "*.deb"))
    return found


@pytest.fixture(scope="module")
def system(request):
    """The booted container with the package installed, the user lingering
    (so the user manager runs without any login) and the stand-in proxy."""
    reason = why_no_container()
    if reason:
        pytest.skip(reason)
    deb = request.getfixturevalue("deb")
    container = Container()
    try:
        reason = container.boot()
        if reason:
            pytest.skip(f"the machine cannot boot a container: {reason}")
        shutil.copy(deb, container.path(f"{TEST_DIR}/user-server.deb"))
        with open(container.path(f"{TEST_DIR}/stand_in.py"), "w") as f:
            f.write(STAND_IN)
        # As a user installs it: apt checks the package's dependencies
        # against what this release has (all installed: nothing to fetch,
        # and the container has no network to fetch it from).
        container.installed = container.check("apt-get", "install", "--yes", "--no-install-recommends",
                                              f"{TEST_DIR}/user-server.deb")
        container.check("useradd", "--create-home", USER)
        container.uid = int(container.check("id", "-u", USER))
        container.check("systemd-run", "--unit=us-proxy", "--property=Type=exec", PYTHON,
                        f"{TEST_DIR}/stand_in.py", str(PROXY_PORT), f"{TEST_DIR}/proxy.log")
        container.check("loginctl", "enable-linger", USER)
        wait_until(lambda: container.run("systemctl", "--user", "is-system-running", user=container.uid,
                                         timeout=10).stdout.strip() in ("running", "degraded"),
                   60, "the user manager runs")
        if cached_option("SANITIZE"):
            sanitized_build(container)
        yield container
    finally:
        container.stop()


def sanitized_build(container):
    """The package of a sanitized build holds the sanitized binary: under
    the unit's system-call filter the leak check cannot stop the process to
    look at it (it needs ptrace), so it is off; ASan and UBSan reports still
    go to the journal, where the stop test looks for them."""
    dropin = container.path("/etc/systemd/user/user-server.service.d")
    os.makedirs(dropin, exist_ok=True)
    with open(f"{dropin}/sanitizer.conf", "w") as f:
        f.write("[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\nEnvironment=UBSAN_OPTIONS=print_stacktrace=1\n")


def user(system, *command, **kwargs):
    return system.run(*command, user=system.uid, **kwargs)


def user_systemctl(system, *args):
    return user(system, "systemctl", "--user", *args)


def unit_property(system, name):
    return user_systemctl(system, "show", "--value", "-p", name, "user-server.service").stdout.strip()


def health(system):
    return system.run("curl", "-sS", "-m", f"{PATIENCE:.0f}", "-o", "/dev/null", "-w", "%{http_code}",
                      f"http://127.0.0.1:{PORT}/health", timeout=2 * PATIENCE).stdout


def notify(system, body):
    return system.run("curl", "-sS", "-m", f"{PATIENCE:.0f}", "-w", "\n%{http_code}", "-H",
                      "content-type: application/json", "--data-binary", body, f"http://127.0.0.1:{PORT}/notify", timeout=2 * PATIENCE).stdout


def journal(system, *args):
    # Root's --user-unit would match root's own user manager only.
    return system.check("journalctl", "--no-pager", "-o", "cat", "_SYSTEMD_USER_UNIT=user-server.service", *args)


def test_enable_now_returns_once_health_answers(system):
    started = user_systemctl(system, "enable", "--now", "user-server.service")
    # The very next request: Type=notify holds `enable --now` until READY=1.
    code = health(system)
    status = unit_property(system, "StatusText")
    print(f"enable --now: exit {started.returncode}; /health right after: {code}; status: {status!r}")
    assert started.returncode == 0, started.stderr
    assert code == "200"
    assert status == f"Listening on port {PORT}"


def test_starts_with_the_user_manager_without_a_graphical_session(system):
    # A new user manager, and nothing ever starts graphical-session.target:
    # what Xfce, MATE and LXQt users get.
    system.check("systemctl", "restart", f"user@{system.uid}.service")
    wait_until(lambda: user_systemctl(system, "is-active", "user-server.service").stdout.strip() == "active", PATIENCE,
               "user-server is active after the user manager restarted")
    session = user_systemctl(system, "is-active", "graphical-session.target").stdout.strip()
    enabled = user_systemctl(system, "is-enabled", "user-server.service").stdout.strip()
    print(f"after a restart of the user manager: user-server active; graphical-session.target {session}; {enabled}")
    assert session == "inactive" and enabled == "enabled"
    assert health(system) == "200"


# What GNOME's and Plasma's session targets do for graphical-session.target:
# bind it to the session, so that it stops when the session ends.
DESKTOP_SESSION = """[Unit]
Description=A desktop session that starts graphical-session.target
BindsTo=graphical-session.target
Before=graphical-session.target
"""


def test_stops_with_a_graphical_session_and_starts_with_the_next(system):
    with open(system.path("/etc/systemd/user/us-desktop-session.target"), "w") as f:
        f.write(DESKTOP_SESSION)
    assert user_systemctl(system, "daemon-reload").returncode == 0

    def states():
        return tuple(user_systemctl(system, "is-active", unit).stdout.strip()
                     for unit in ("graphical-session.target", "user-server.service"))

    seen = []
    for action, expected in (("start", ("active", "active")), ("stop", ("inactive", "inactive")),
                             ("start", ("active", "active"))):
        assert user_systemctl(system, action, "us-desktop-session.target").returncode == 0
        wait_until(lambda: states() == expected, PATIENCE, f"after {action}: {expected}")
        seen.append(f"session {action}: graphical-session.target {expected[0]}, user-server {expected[1]}")
    print("; ".join(seen))
    assert health(system) == "200"


def test_a_notification_reaches_the_users_session_bus(system):
    user(system, "systemd-run", "--user", "--unit=us-notifications", "--property=Type=dbus",
         "--property=BusName=org.freedesktop.Notifications", PYTHON, "-m", "dbusmock", "--template",
         "notification_daemon", "-l", "/tmp/notifications.log", timeout=30)
    assert user_systemctl(system, "is-active", "us-notifications.service").stdout.strip() == "active"
    reply = notify(system, '{"app":"Mail","icon":"mail-unread","title":"Meeting at 10","body":"Room 4","timeout":0}')
    print(f"POST /notify: {reply.splitlines()[-1]} {reply.splitlines()[0]}")
    assert reply.endswith("\n200"), reply
    calls = [l for l in open(system.path("/tmp/notifications.log"), errors="replace") if " Notify " in l]
    assert len(calls) == 1 and '"Mail"' in calls[0] and '"Meeting at 10"' in calls[0], calls


def test_the_registration_reaches_the_proxy(system):
    log = system.path(f"{TEST_DIR}/proxy.log")
    wait_until(lambda: os.path.exists(log) and "/addClient" in open(log).read(), PATIENCE, "a registration")
    first = open(log).readline().strip()
    print(f"the stand-in proxy got: {first}")
    assert first == f'POST /addClient {{"ip":"127.0.0.1","port":"{PORT}","method":"http","endpoint":"/notify"}}'


def test_failures_are_errors_in_the_journal(system):
    # An empty object fails in sendNotification: a SEVERE record with its
    # error and stack trace.
    assert notify(system, "{}").endswith("\n500")
    wait_until(lambda: "my /notify failed" in journal(system), PATIENCE, "the failure in the journal")
    errors = journal(system, "-p", "err")
    print("journalctl -p err:\n  " + "\n  ".join(errors.splitlines()[:4]))
    assert re.search(r"^\S+ SEVERE .*: my /notify failed ", errors, re.M), errors
    assert not re.search(r"^\S+ INFO ", errors, re.M), errors
    assert re.search(r"^\S+ INFO .*: Listening on http://0\.0\.0\.0:", journal(system, "-p", "info"), re.M)


@pytest.fixture(scope="module")
def tls_stand_in(system, tmp_path_factory):
    """A stand-in proxy on https://localhost:9443 whose CA went into the
    container's system trust store the Debian way: the sandbox must keep
    that store readable."""
    ca, cert, key = make_certificates(str(tmp_path_factory.mktemp("tls")))
    shutil.copy(ca, system.path("/usr/local/share/ca-certificates/us-test.crt"))
    for name in (cert, key):
        shutil.copy(name, system.path(f"{TEST_DIR}/{os.path.basename(name)}"))
    # The TLS forward proxy of the registration tests runs inside from a copy.
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("conftest.py", "fake_proxy.py"):
        shutil.copy(os.path.join(here, name), system.path(f"{TEST_DIR}/{name}"))
    with open(system.path(f"{TEST_DIR}/tls_forward.py"), "w") as f:
        f.write(TLS_FORWARD)
    system.check("update-ca-certificates")
    system.check("systemd-run", "--unit=us-tls-stand-in", "--property=Type=exec", PYTHON, f"{TEST_DIR}/stand_in.py",
                 "9443", f"{TEST_DIR}/tls-stand-in.log", f"{TEST_DIR}/server.pem", f"{TEST_DIR}/server.key")
    return system.path(f"{TEST_DIR}/tls-stand-in.log")


# The registration tests' TLS forward proxy, printing each request line it
# is asked to forward (to its journal) and its port first.
TLS_FORWARD = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
from fake_proxy import TlsForwardProxy, server_tls_context
class Printed(list):
    def append(self, recorded):
        print(recorded.request_line, flush=True)
        super().append(recorded)
proxy = TlsForwardProxy(server_tls_context(sys.argv[2], sys.argv[3]))
proxy.requests = Printed()
print("port", proxy.port, flush=True)
threading.Event().wait()
"""


def forward_proxy(system, kind):
    """Starts a forward proxy inside; returns its address and a function
    that gives the lines of its log."""
    if kind == "http":
        with open(system.path(f"{TEST_DIR}/tinyproxy.conf"), "w") as f:
            f.write(f'Port 8888\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile "{TEST_DIR}/tinyproxy.log"\n'
                    "LogLevel Info\n")
        system.check("systemd-run", "--unit=us-tinyproxy", "--property=Type=exec", "tinyproxy", "-d", "-c",
                     f"{TEST_DIR}/tinyproxy.conf")
        return "http://127.0.0.1:8888", lambda: open(system.path(f"{TEST_DIR}/tinyproxy.log"), errors="replace")
    system.check("systemd-run", "--unit=us-tls-forward", "--property=Type=exec", PYTHON, f"{TEST_DIR}/tls_forward.py",
                 TEST_DIR, f"{TEST_DIR}/server.pem", f"{TEST_DIR}/server.key")

    def lines():
        return system.check("journalctl", "--no-pager", "-o", "cat", "-u", "us-tls-forward.service").splitlines()

    wait_until(lambda: any(l.startswith("port ") for l in lines()), PATIENCE, "the TLS forward proxy listens")
    port = next(l.split()[1] for l in lines() if l.startswith("port "))
    return f"https://localhost:{port}", lines


@pytest.mark.parametrize("kind", ["http", "https"])
def test_registration_over_https_through_a_forward_proxy(system, tls_stand_in, kind):
    proxy, proxy_log = forward_proxy(system, kind)
    dropin = system.path("/etc/systemd/user/user-server.service.d")
    os.makedirs(dropin, exist_ok=True)
    with open(f"{dropin}/proxy.conf", "w") as f:
        f.write(f"[Service]\nEnvironment=QBH_MESSAGE_PROXY_AT=https://localhost:9443\n"
                f"Environment=https_proxy={proxy}\n")
    seen = len(open(tls_stand_in).readlines()) if os.path.exists(tls_stand_in) else 0
    assert user_systemctl(system, "daemon-reload").returncode == 0
    assert user_systemctl(system, "restart", "user-server.service").returncode == 0
    wait_until(lambda: os.path.exists(tls_stand_in) and len(open(tls_stand_in).readlines()) > seen, PATIENCE,
               f"a registration over TLS through the {kind} proxy")
    tunnels = [l for l in proxy_log() if "CONNECT localhost:9443" in l]
    print(f"over https through a proxy at {proxy}, the stand-in got: {open(tls_stand_in).readlines()[seen].strip()}")
    assert tunnels


# Who may post: the address filter an administrator would reach for first,
# with the message proxy's network (here 10.99.0.0/24) and loopback allowed.
WHO_MAY_POST = "[Service]\nIPAddressDeny=any\nIPAddressAllow=localhost 10.99.0.0/24\n"


def health_from(system, source, port=PORT):
    """/health asked from one of the container's own addresses, to that
    address: the status, or "000" when nothing answered within five seconds."""
    return system.run("curl", "-sS", "-m", "5", "--interface", source, "-o", "/dev/null", "-w", "%{http_code}",
                      f"http://{source}:{port}/health", timeout=PATIENCE).stdout


def restart_user_server(system):
    """Restarts the unit with its drop-ins read again. The restarts of the
    tests before add up to the unit's start limit; reset-failed clears it."""
    assert user_systemctl(system, "daemon-reload").returncode == 0
    user_systemctl(system, "reset-failed", "user-server.service")
    assert user_systemctl(system, "restart", "user-server.service").returncode == 0


def test_a_user_units_address_filter_is_not_enforced(system):
    """A user manager cannot attach the BPF programs that IPAddressAllow= and
    IPAddressDeny= need (that takes privileges it does not have), so in a
    user unit the filter is not applied: an address outside the allowed
    network is served too. The same filter on a system service in the same
    container is the control: there it refuses. README gives the firewall
    rule that does it instead (test_who_may_post.py applies it)."""
    for address in ("10.99.0.1/32", "10.98.0.1/32"):
        system.check("ip", "addr", "add", address, "dev", "lo")
    system.check("systemd-run", "--unit=us-filtered", "--property=Type=exec", "--property=IPAddressDeny=any",
                 "--property=IPAddressAllow=127.0.0.0/8 10.99.0.0/24", PYTHON, "-m", "http.server", "--bind",
                 "0.0.0.0", str(PORT + 1))
    wait_until(lambda: health_from(system, "10.99.0.1", PORT + 1) == "404", PATIENCE, "the filtered system service")
    dropin = system.path("/etc/systemd/user/user-server.service.d")
    os.makedirs(dropin, exist_ok=True)
    filter_conf = f"{dropin}/who-may-post.conf"
    try:
        with open(filter_conf, "w") as f:
            f.write(WHO_MAY_POST)
        restart_user_server(system)
        allowed, outside = health_from(system, "10.99.0.1"), health_from(system, "10.98.0.1")
        control = health_from(system, "10.98.0.1", PORT + 1)
        version = system.check("systemctl", "--version").splitlines()[0]
        said = [l for l in system.check("journalctl", "--no-pager", "-o", "cat",
                                        f"_SYSTEMD_UNIT=user@{system.uid}.service").splitlines()
                if "BPF" in l or "firewall" in l.lower()]
        print(f"{version}: IPAddressDeny=any IPAddressAllow=localhost 10.99.0.0/24 in the user unit: from the "
              f"allowed network {allowed}, from outside it {outside}; in a system service from outside it "
              f"{control}; the user manager said: {said}")
        assert control == "000", "the system service's filter is not enforced either: no BPF in this container"
        assert allowed == "200"
        assert outside == "200", "the user unit's address filter is enforced here: README and the unit must say so"
    finally:
        os.remove(filter_conf)
        restart_user_server(system)
        system.run("systemctl", "stop", "us-filtered.service")


def test_stop_ends_with_exit_status_zero(system):
    stopped = user_systemctl(system, "stop", "user-server.service")
    result, code, status = (unit_property(system, p) for p in ("Result", "ExecMainCode", "ExecMainStatus"))
    print(f"systemctl --user stop: exit {stopped.returncode}; Result={result} ExecMainCode={code} "
          f"ExecMainStatus={status}")
    assert stopped.returncode == 0
    # ExecMainCode 1 is CLD_EXITED: the process exited, and with status 0.
    assert (result, code, status) == ("success", "1", "0")
    everything = journal(system)
    assert "Sanitizer" not in everything and "runtime error:" not in everything, everything


def test_exposure_is_at_most_two(system):
    report = user(system, "systemd-analyze", "--user", "security", "--no-pager", "user-server.service").stdout
    m = re.search(r"Overall exposure level for user-server\.service: (\d+\.\d+) (\w+)", report)
    assert m, report
    print(f"exposure: {m.group(1)} {m.group(2)}")
    assert float(m.group(1)) <= 2.0, report


def test_installing_says_how_each_user_or_the_administrator_turns_it_on(system):
    for command in ("systemctl --user enable --now user-server.service",
                    "sudo systemctl --global enable user-server.service"):
        assert command in system.installed, system.installed


# Last: the package goes.
def test_removing_the_package_stops_and_disables_the_running_instance(system):
    wants = system.path(f"/home/{USER}/.config/systemd/user/default.target.wants/user-server.service")
    user_systemctl(system, "enable", "--now", "user-server.service")
    assert health(system) == "200" and os.path.lexists(wants)
    removed = system.check("apt-get", "remove", "--yes", "user-server")
    print(removed)
    assert f"user-server: stopped the running service of user {USER}" in removed
    assert f"user-server: disabled the service for user {USER}" in removed
    # Nothing answers from the deleted binary, and no link is left dangling.
    assert health(system) == "000"
    assert not os.path.lexists(wants)
    assert user_systemctl(system, "is-active", "user-server.service").stdout.strip() == "inactive"

"""The service's output in a real systemd-journald, connected the way
systemd connects a unit's standard output: a stream socket with the
journal's header, JOURNAL_STREAM naming it. journald runs in a mount
namespace of its own, over private /run/systemd and /run/log, so the
machine's own journal (if any) is not touched; it needs root and
unshare, and the tests are skipped without them. The service runs in
journald's namespace, where it finds the journal's native socket beside
the stream, or outside it, where it has only the stream."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import SERVICE_BIN, refused_port, stop_process, wait_until

JOURNALD = "/usr/lib/systemd/systemd-journald"
IDENTIFIER = "us-journal-test"
# What the service names itself in the entries it sends to the native socket.
OWN_IDENTIFIER = os.path.basename(SERVICE_BIN)
CONTINUED = "  (continued) "

# The whole journal in tmpfs, nothing forwarded (a forged priority 0 would
# otherwise be written to every terminal), no rate limit to hide entries.
NAMESPACE = """set -e
mkdir -p /run/systemd && mount -t tmpfs us-journal /run/systemd
mkdir -p /run/log && mount -t tmpfs us-journal /run/log
mkdir -p /run/systemd/journald.conf.d
cat >/run/systemd/journald.conf.d/test.conf <<'EOF'
[Journal]
Storage=volatile
RateLimitBurst=0
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
{extra}
EOF
exec {journald}
"""


def why_no_journald():
    if os.geteuid() != 0:
        return "a private journald needs root"
    for tool in ("unshare", "journalctl", JOURNALD):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


class Journald:
    """systemd-journald in a private mount namespace. Its sockets and files
    are reached from here through /proc/<pid>/root."""

    def __init__(self, line_max):
        extra = f"LineMax={line_max}" if line_max else ""
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                      NAMESPACE.format(extra=extra, journald=JOURNALD)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.root = f"/proc/{self.proc.pid}/root"
        self.stdout_socket = f"{self.root}/run/systemd/journal/stdout"
        try:
            wait_until(lambda: self.proc.poll() is not None or os.path.exists(self.stdout_socket), 10,
                       "journald listens")
        except AssertionError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            raise RuntimeError("journald did not start: " + self.proc.stderr.read().decode())

    def stream(self):
        """A stream as systemd makes one for a unit: the header, then a
        socket that is only written. Priority 6 where a line has no level;
        levels read."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.stdout_socket)
        s.sendall(f"{IDENTIFIER}\n\n6\n1\n0\n0\n0\n".encode())
        s.shutdown(socket.SHUT_RD)
        return s

    def entries(self, whole=False):
        """The entries of the service so far. With `whole`, a read that
        journalctl did not complete fails the test with journalctl's words,
        rather than a missing entry passing for one the service lost."""
        files = glob.glob(f"{self.root}/run/log/journal/*/*.journal")
        if not files:
            assert not whole, "journald wrote no journal file"
            return []
        out = subprocess.run(["journalctl", "--no-pager", "--all", "-o", "json",
                              "--output-fields=MESSAGE,PRIORITY,SYSLOG_IDENTIFIER", *(f"--file={f}" for f in files),
                              f"SYSLOG_IDENTIFIER={IDENTIFIER}", f"SYSLOG_IDENTIFIER={OWN_IDENTIFIER}"],
                             capture_output=True, text=True, timeout=30)
        if whole:
            assert out.returncode == 0, f"journalctl {out.returncode} over {files}: {out.stderr}"
        return [json.loads(line) for line in out.stdout.splitlines()]

    def stop(self):
        stop_process(self.proc, timeout=10)
        self.proc.stderr.close()


@pytest.fixture(params=[None, "1K", "512", "79"], ids=["default LineMax", "LineMax 1K", "LineMax 512", "LineMax 79"])
def journald(request):
    reason = why_no_journald()
    if reason:
        pytest.skip(reason)
    j = Journald(request.param)
    yield j
    j.stop()


def message_text(entry):
    m = entry["MESSAGE"]
    # journalctl gives a message that is not valid UTF-8 as a list of bytes.
    return bytes(m).decode("utf-8", "replace") if isinstance(m, list) else m


@pytest.mark.parametrize("native", [True, False], ids=["native socket", "stream only"])
def test_client_text_never_begins_an_entry_nor_chooses_its_priority(journald, native, session_bus, notification_mock):
    if not native and os.path.exists("/run/systemd/journal/socket"):
        pytest.skip("outside journald's namespace the service would find this machine's journal")
    if native and shutil.which("nsenter") is None:
        pytest.skip("nsenter is not installed")
    stream = journald.stream()
    st = os.fstat(stream.fileno())
    env = {k: v for k, v in os.environ.items() if not k.startswith("QBH_MESSAGE_")}
    env.update(session_bus.env(), TZ="UTC", QBH_MESSAGE_LISTEN_PORT="0",
               QBH_MESSAGE_PROXY_AT=f"http://127.0.0.1:{refused_port()}", JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    enter = ["nsenter", f"--mount=/proc/{journald.proc.pid}/ns/mnt", "--"] if native else []
    proc = subprocess.Popen([*enter, SERVICE_BIN], env=env, stdin=subprocess.DEVNULL, stdout=stream, stderr=stream)
    stream.close()
    try:
        def listening():
            found = [e for e in journald.entries() if "Listening on http://" in message_text(e)]
            return int(message_text(found[0]).rsplit(":", 1)[1]) if found else None

        wait_until(listening, 10, "the service listens")
        port = listening()
        # Texts of "<0>" over 120 KB, shifted by one byte from one request
        # to the next: wherever a cut of journald's falls in the map line,
        # one of them puts "<0>" at the start of a piece.
        titles = ["x" * shift + "<0>" * 40_000 for shift in range(3)]
        for title in titles:
            body = json.dumps({"app": "j", "icon": "", "title": title, "body": "b"}).encode()
            with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
                conn.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                             % len(body) + body)
                assert conn.makefile("rb").readline().startswith(b"HTTP/1.1 200 ")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        # journalctl reads files that journald may still be writing: the
        # journal counts as read once its last line is in and two reads in
        # a row agree.
        reads = [None]

        def settled():
            reads[:] = [reads[-1], journald.entries()]
            return reads[0] == reads[1] and any("Shutting down..." in message_text(e) for e in reads[1])

        wait_until(settled, 10, "the last line is in the journal and two reads agree")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)

    entries = journald.entries(whole=True)
    # Every entry came the way that was open to the service.
    assert {e["SYSLOG_IDENTIFIER"] for e in entries} == {OWN_IDENTIFIER if native else IDENTIFIER}
    assert {e["PRIORITY"] for e in entries} == {"6"}
    starts = re.compile(r"^(\d{4}-\d\d-\d\dT|XDG_RUNTIME_DIR=|DBUS_SESSION_BUS_ADDRESS=|" + re.escape(CONTINUED) + ")")
    for entry in entries:
        assert starts.match(message_text(entry)), message_text(entry)[:80]
    # Each map line, put together again from its pieces, is whole.
    restored = []
    for entry in entries:
        text = message_text(entry)
        if text.startswith(CONTINUED):
            restored[-1] += text[len(CONTINUED):]
        else:
            restored.append(text)
    maps = [line.split(": The message map: // ", 1)[1] for line in restored if ": The message map: // " in line]
    wanted = [f"{{app: j, icon: , title: {title}, body: b}} //" for title in titles]
    assert maps == wanted, first_difference(maps, wanted, entries)


def first_difference(got, wanted, entries):
    """Where the first restored line parts from the one that was logged: a
    piece lost, doubled or out of place shows as the offset and the text on
    either side, beside how many entries and pieces the journal held."""
    pieces = sum(message_text(e).startswith(CONTINUED) for e in entries)
    head = f"{len(entries)} entries, {pieces} of them continued; {len(got)} map lines of {len(wanted)}"
    for index, (a, b) in enumerate(zip(got, wanted)):
        if a != b:
            at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            return (f"{head}; line {index} ({len(a)} bytes, logged {len(b)}) differs at byte {at}: "
                    f"{a[max(0, at - 40):at + 40]!r} where {b[max(0, at - 40):at + 40]!r} was logged")
    return head

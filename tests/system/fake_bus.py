"""A scripted fake session bus on a Unix (or loopback TCP) socket, for the
protocol paths a real dbus-daemon will not take: odd authentication
answers, malformed or unmatched replies, a close while a call waits.

A scenario is a function that gets a Peer for the one accepted connection
and plays the bus's side step by step; whatever it asserts fails the test
through FakeBus.finish(). After the scenario the fake bus keeps reading until
the client closes its end, and notes when that happened.
"""

import os
import shutil
import socket
import struct
import tempfile
import threading
import time

from conftest import PATIENCE

GUID = "0123456789abcdef0123456789abcdef"
STEP_TIMEOUT = 10.0

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
FIELD_NAMES = {1: "PATH", 2: "INTERFACE", 3: "MEMBER", 4: "ERROR_NAME", 5: "REPLY_SERIAL",
               6: "DESTINATION", 7: "SENDER", 8: "SIGNATURE", 9: "UNIX_FDS"}
FIELD_TYPES = {1: "o", 2: "s", 3: "s", 4: "s", 5: "u", 6: "s", 7: "s", 8: "g", 9: "u"}


class _Writer:
    """Marshals the few basic types the fake bus sends."""

    def __init__(self, big):
        self.order = ">" if big else "<"
        self.out = bytearray()

    def align(self, n):
        self.out += b"\0" * (-len(self.out) % n)

    def value(self, code, v):
        if code == "y":
            self.out.append(v)
        elif code in "bu":
            self.align(4)
            self.out += struct.pack(self.order + "I", int(v))
        elif code == "i":
            self.align(4)
            self.out += struct.pack(self.order + "i", v)
        elif code in "so":
            data = v.encode() if isinstance(v, str) else v
            self.align(4)
            self.out += struct.pack(self.order + "I", len(data)) + data + b"\0"
        elif code == "g":
            self.out += bytes([len(v)]) + v.encode() + b"\0"
        else:
            raise ValueError(code)


def message(kind, serial, fields=(), body=(), big=False, flags=0):
    """A message; fields are (code, value) with the standard field types,
    body values are (type code, value); SIGNATURE is added for a body."""
    body_writer = _Writer(big)
    for code, v in body:
        body_writer.value(code, v)
    fields = list(fields)
    if body:
        fields.append((8, "".join(code for code, _ in body)))
    w = _Writer(big)
    w.out += (b"B" if big else b"l") + bytes([kind, flags, 1])
    w.value("u", len(body_writer.out))
    w.value("u", serial)
    w.value("u", 0)  # field array length, patched below
    start = len(w.out)
    for code, v in fields:
        w.align(8)
        w.out.append(code)
        w.value("g", FIELD_TYPES[code])
        w.value(FIELD_TYPES[code], v)
    struct.pack_into(w.order + "I", w.out, 12, len(w.out) - start)
    w.align(8)
    return bytes(w.out) + bytes(body_writer.out)


def method_return(call, body=(), serial=100, big=False):
    return message(METHOD_RETURN, serial, [(5, call["serial"])], body, big)


def error_reply(call, name, body=(), serial=100, big=False):
    fields = [(5, call["serial"])]
    if name is not None:
        fields.insert(0, (4, name))
    return message(ERROR, serial, fields, body, big)


def parse_message(raw):
    """Header of a client message: byte order, type, flags, serial and the
    header fields in wire order (name, type, value)."""
    order = "<" if raw[0:1] == b"l" else ">"
    kind, flags, version = raw[1], raw[2], raw[3]
    body_len, serial, fields_len = struct.unpack_from(order + "III", raw, 4)
    fields = []
    pos = 16
    end = 16 + fields_len
    while pos < end:
        pos += -pos % 8
        code = raw[pos]
        sig_len = raw[pos + 1]
        sig = raw[pos + 2:pos + 2 + sig_len].decode()
        pos += 3 + sig_len
        if sig in ("s", "o"):
            pos += -pos % 4
            (n,) = struct.unpack_from(order + "I", raw, pos)
            value = raw[pos + 4:pos + 4 + n].decode()
            pos += 5 + n
        elif sig == "g":
            n = raw[pos]
            value = raw[pos + 1:pos + 1 + n].decode()
            pos += 2 + n
        elif sig == "u":
            pos += -pos % 4
            (value,) = struct.unpack_from(order + "I", raw, pos)
            pos += 4
        else:
            raise ValueError(f"unexpected header field type {sig}")
        fields.append((FIELD_NAMES.get(code, code), sig, value))
    header_end = end + (-end % 8)
    return {"order": raw[0:1], "type": kind, "flags": flags, "version": version, "serial": serial,
            "fields": fields, "field": {name: value for name, _, value in fields},
            "body": raw[header_end:header_end + body_len], "raw": raw}


class Peer:
    """The bus's end of one client connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""
        self.received = []  # every client message, parsed

    def _fill(self, n):
        deadline = time.monotonic() + STEP_TIMEOUT
        while len(self.buffer) < n:
            self.conn.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError(f"client closed while the fake bus waited for {n} bytes (have {self.buffer!r})")
            self.buffer += chunk

    def read(self, n):
        self._fill(n)
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_line(self):
        deadline = time.monotonic() + STEP_TIMEOUT
        while b"\r\n" not in self.buffer:
            self.conn.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError(f"client closed while the fake bus waited for a line (have {self.buffer!r})")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("ascii")

    def send(self, data):
        self.conn.sendall(data if isinstance(data, bytes) else data.encode())

    def send_line(self, line):
        self.send(line.encode() + b"\r\n" if isinstance(line, str) else line + b"\r\n")

    def read_message(self):
        head = self.read(16)
        order = "<" if head[0:1] == b"l" else ">"
        body_len, _, fields_len = struct.unpack_from(order + "III", head, 4)
        total = 16 + fields_len + (-(16 + fields_len) % 8) + body_len
        msg = parse_message(head + self.read(total - 16))
        self.received.append(msg)
        return msg

    def authenticate(self, uid=None):
        """The ordinary conversation; checks every line the client sends."""
        assert self.read(1) == b"\0", "the client must open with a NUL byte"
        assert self.read_line() == "AUTH"
        self.send_line("REJECTED EXTERNAL DBUS_COOKIE_SHA1 ANONYMOUS")
        uid = os.getuid() if uid is None else uid
        assert self.read_line() == "AUTH EXTERNAL " + str(uid).encode().hex()
        self.send_line("OK " + GUID)
        assert self.read_line() == "NEGOTIATE_UNIX_FD"
        self.send_line("AGREE_UNIX_FD")
        assert self.read_line() == "BEGIN"

    def hello(self):
        call = self.read_message()
        assert call["field"]["MEMBER"] == "Hello"
        self.send(method_return(call, [("s", ":1.7")], serial=1))
        return call

    def connect(self):
        """Authentication and Hello; returns the Notify call that follows."""
        self.authenticate()
        self.hello()
        return self.read_message()


class FakeBus:
    def __init__(self, scenario, tcp=False, path=None, abstract=None):
        self.dir = tempfile.mkdtemp(prefix="us-fakebus-")
        if abstract:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind("\0" + abstract)
            self.address = "unix:abstract=" + abstract
        elif tcp:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.address = f"tcp:host=127.0.0.1,port={self.listener.getsockname()[1]}"
        else:
            self.path = path or os.path.join(self.dir, "bus")
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.path)
            self.address = "unix:path=" + self.path
        self.listener.listen(4)
        self.scenario = scenario
        self.peer = None
        self.connections = 0
        self.error = None
        self.closed_at = None  # monotonic time the client's close was seen
        self._proc = None  # the client process, when the test sets it
        self.client_alive_at_close = None
        self.after_close = b""
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    @property
    def proc(self):
        return self._proc

    @proc.setter
    def proc(self, proc):
        self._proc = proc
        # A quick client may have closed before the test could name it; a
        # process alive now was alive then.
        if self.closed_at is not None and self.client_alive_at_close is None:
            self.client_alive_at_close = proc.poll() is None

    def _run(self):
        self.listener.settimeout(0.05)
        # The client may be a service that is still starting on a loaded
        # machine; stop() ends the wait at once when none is expected.
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                conn, _ = self.listener.accept()
                break
            except socket.timeout:
                if self._stopping.is_set() or time.monotonic() > deadline:
                    return  # no client came; finish() tells
            except OSError:
                return
        self.connections += 1
        with conn:
            self.peer = Peer(conn)
            try:
                self.scenario(self.peer)
            except BaseException as e:  # reported by finish()
                self.error = e
            try:
                self._wait_for_close(conn)
            except OSError:
                self._note_close()  # reset by the client

    def _wait_for_close(self, conn):
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                return
            if not chunk:
                self._note_close()
                return
            self.after_close += chunk

    def _note_close(self):
        self.closed_at = time.monotonic()
        if self.proc is not None:
            self.client_alive_at_close = self.proc.poll() is None

    def finish(self, timeout=PATIENCE + STEP_TIMEOUT):
        """Waits for the scenario and the client's close; raises what the
        scenario raised."""
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "fake bus still running"
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.error:
            raise self.error

    def stop(self):
        """Stops listening; returns how many clients connected."""
        self._stopping.set()
        self._thread.join(PATIENCE)
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.connections

"""A stand-in for the message proxy: a loopback HTTP (or HTTPS) server that
records every request it gets (request line, headers as sent, body, arrival
time) and answers from a script of replies. Also the other peers of the
registration tests: a tinyproxy forward proxy and an openssl-made CA."""

import gzip
import os
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import time

from conftest import PATIENCE, reserved_port, spawn, stop_process


class Reply:
    """One scripted answer. hang=True accepts the request and never answers;
    the connection is then held until the client closes it."""

    def __init__(self, status=200, body=b"", content_type=None, delay=0.0, gzip=False, hang=False, headers=()):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.content_type = content_type
        self.delay = delay
        self.gzip = gzip
        self.hang = hang
        self.headers = list(headers)


class Recorded:
    def __init__(self, request_line, headers, body, arrived):
        self.request_line = request_line
        self.method, self.target, self.version = request_line.split(" ", 2)
        self.headers = headers  # [(name, value)] as sent
        self.body = body
        self.arrived = arrived
        self.closed = None  # when the client closed the connection, for a hung reply

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None


REASONS = {200: "OK", 204: "No Content", 299: "Whatever", 300: "Multiple Choices", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 404: "Not Found", 500: "Internal Server Error"}


class _Handler(socketserver.StreamRequestHandler):
    def setup(self):
        proxy = self.server.fake
        if proxy.tls is not None:
            try:
                self.request.settimeout(5)
                self.request = proxy.tls.wrap_socket(self.request, server_side=True)
                self.request.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                proxy.handshake_failures.append(str(e))
                raise
        super().setup()

    def handle(self):
        proxy = self.server.fake
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return
            request_line = line.decode("latin-1").rstrip("\r\n")
            headers = []
            while True:
                h = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
                if not h:
                    break
                name, _, value = h.partition(":")
                headers.append((name, value.strip()))
            length = int(next((v for n, v in headers if n.lower() == "content-length"), "0"))
            body = self.rfile.read(length) if length else b""
            recorded = Recorded(request_line, headers, body, time.monotonic())
            reply = proxy._next_reply(recorded)
            if reply.hang:
                self._hold(recorded)
                return
            if reply.delay and proxy._stopping.wait(reply.delay):
                return
            self._answer(reply)

    def _hold(self, recorded):
        """Keeps the connection open without answering until the client
        closes it (or the proxy stops); notes when the client closed it."""
        sock = self.request
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not self.server.fake._stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable:
                try:
                    if not sock.recv(4096):
                        recorded.closed = time.monotonic()
                        return
                except OSError:
                    recorded.closed = time.monotonic()
                    return

    def _answer(self, reply):
        body = gzip.compress(reply.body) if reply.gzip else reply.body
        head = [f"HTTP/1.1 {reply.status} {REASONS.get(reply.status, 'Status')}", f"Content-Length: {len(body)}"]
        if reply.content_type is not None:
            head.append(f"Content-Type: {reply.content_type}")
        if reply.gzip:
            head.append("Content-Encoding: gzip")
        head += [f"{n}: {v}" for n, v in reply.headers]
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
        self.wfile.flush()


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are what some tests make


class FakeProxy:
    def __init__(self, tls=None, default=None):
        self.tls = tls
        self.requests = []
        self.handshake_failures = []
        self.default = default or Reply(200)
        self._script = []
        self._cond = threading.Condition()
        self._server = None
        # Held for the whole test, so that stop() and start() find the port
        # still free for this proxy alone.
        self.port = reserved_port("127.0.0.1")
        self.start()

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def start(self):
        """Listens (again) on the same port."""
        self._stopping = threading.Event()
        self._server = _Server(("127.0.0.1", self.port), _Handler)
        self._server.fake = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        self._server = None

    def script(self, *replies):
        """The next requests get these replies in order, later ones the default."""
        with self._cond:
            self._script = list(replies)

    def _next_reply(self, recorded):
        with self._cond:
            self.requests.append(recorded)
            self._cond.notify_all()
            return self._script.pop(0) if self._script else self.default

    def wait_requests(self, count, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{len(self.requests)} requests within {timeout}s, wanted {count}")
                self._cond.wait(remaining)
            return list(self.requests)


def make_certificates(directory, names=("DNS:localhost",)):
    """A CA and a server certificate for the given subject alternative names,
    signed by it. Returns (ca_pem, cert_pem, key_pem)."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(names) + "\nbasicConstraints=CA:FALSE\n")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Registration Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=registration test server")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


def server_tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class Tinyproxy:
    """A real forward proxy on a loopback port, in the foreground."""

    def __init__(self, directory):
        # tinyproxy binds with SO_REUSEADDR: the port is held for it.
        self.port = reserved_port("127.0.0.1")
        self.log = os.path.join(directory, "tinyproxy.log")
        config = os.path.join(directory, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogFile \"{self.log}\"\n"
                    "LogLevel Info\nMaxClients 20\nDisableViaHeader No\n")
        self.proc = spawn(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("tinyproxy did not start")
                time.sleep(0.05)

    def stop(self):
        stop_process(self.proc)


class TlsForwardProxy:
    """A forward proxy that clients reach over TLS: CONNECT tunnels and
    absolute-form requests, relayed to loopback targets. Records the head of
    each request it was asked to forward (request line and headers, as
    received inside TLS), so a test sees the proxy credentials arrive
    only encrypted."""

    def __init__(self, context):
        self.context = context
        self.requests = []  # Recorded, body left empty
        self.handshakes = 0
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(10)
                try:
                    tls = proxy.context.wrap_socket(self.request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                proxy.handshakes += 1
                try:
                    proxy._serve(tls)
                except OSError:
                    pass
                finally:
                    tls.close()

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def _serve(self, tls):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = tls.recv(4096)
            if not chunk:
                return
            head += chunk
        head, _, rest = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = [(n, v.strip()) for n, _, v in (l.partition(":") for l in lines[1:])]
        recorded = Recorded(lines[0], headers, b"", time.monotonic())
        self.requests.append(recorded)
        if recorded.method == "CONNECT":
            host, _, port = recorded.target.rpartition(":")
            upstream = socket.create_connection((host, int(port)), timeout=10)
            tls.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            # "http://host:port/path": the origin gets the path alone and no
            # proxy header.
            authority, _, path = recorded.target.split("://", 1)[1].partition("/")
            host, _, port = authority.rpartition(":")
            upstream = socket.create_connection((host, int(port or 80)), timeout=10)
            kept = [f"{n}: {v}" for n, v in headers if not n.lower().startswith("proxy-")]
            upstream.sendall(("\r\n".join([f"{recorded.method} /{path} {recorded.version}", *kept]) +
                              "\r\n\r\n").encode("latin-1") + rest)
        with upstream:
            self._relay(tls, upstream)

    @staticmethod
    def _relay(tls, upstream):
        """Both ways until either side closes; bounded by the sockets' timeouts."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready = [tls] if tls.pending() else select.select([tls, upstream], [], [], 1)[0]
            for source in ready:
                target = upstream if source is tls else tls
                try:
                    data = source.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    return
                target.sendall(data)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

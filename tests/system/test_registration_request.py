"""One registration (registerClient) against a fake message proxy, through
tests/tools/register_once: the request on the wire, the outcome for each kind
of reply, redirects, the time limit, outbound proxies and TLS."""

import base64
import ipaddress
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import BUILD_DIR, PATIENCE, refused_port
from fake_proxy import FakeProxy, Reply, TlsForwardProxy, server_tls_context

REGISTER_ONCE = os.path.join(BUILD_DIR, "register_once")
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                   "SSL_CERT_FILE", "SSL_CERT_DIR")
FAILED = "HttpException: Register failed "
# What the HTTP client's text says of a kind of failure in every libcurl
# from 7.88 on; the rest of its wording changes from version to version
# ("Couldn't connect" became "Could not connect", "target host name" became
# "target ipv4 address"), and the service passes it on as it is.
REFUSED = r"(?i:\bconnect)"
UNTRUSTED = r"(?i:certificate.*\bissuer\b|\bissuer\b.*certificate)"
WRONG_NAME = r"(?i:certificate)"


class Run:
    def __init__(self, completed):
        self.lines = completed.stdout.decode("utf-8", "replace").splitlines()
        self.results = [l[len("result "):] for l in self.lines if l.startswith("result ")]
        self.fds = [l for l in self.lines if l.startswith("fds ")]

    def logged(self, prefix):
        """Messages of the log lines that begin with prefix."""
        marker = "User-server: "
        return [l.split(marker, 1)[1] for l in self.lines if marker in l and l.split(marker, 1)[1].startswith(prefix)]


def register(proxy_at, count=1, listen_port="9980", timeout=PATIENCE, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("QBH_MESSAGE_") and k not in PROXY_VARIABLES}
    full.update({"QBH_MESSAGE_PROXY_AT": proxy_at, "QBH_MESSAGE_LISTEN_PORT": listen_port, "TZ": "UTC"})
    full.update(env)
    return Run(subprocess.run([REGISTER_ONCE, str(count)], env=full, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout))


def client_failure(run):
    """The HTTP client's text in a registration that it failed. The result
    and the log line carry it unchanged behind the service's own prefix."""
    [result] = run.results
    assert result.startswith("failed " + FAILED) and not result.startswith("failed " + FAILED + FAILED), result
    text = result[len("failed " + FAILED):]
    assert run.logged("Error while sending") == ["Error while sending registration message: " + text]
    return text


def assert_names(text, kind, address=None, port=None):
    """The client's text names the kind of failure, and the address and the
    port it concerns."""
    assert re.search(kind, text), text
    if address is not None:
        assert re.search(rf"(?<![\d.]){re.escape(address)}(?![\d.])", text), text
    if port is not None:
        assert re.search(rf"(?<!\d){port}(?!\d)", text), text


def expected_address():
    """The first IPv4 address outside 127/8 and 169.254/16 by `ip`, which
    reads the same kernel listing."""
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True, timeout=PATIENCE).stdout
    for line in out.splitlines():
        address = ipaddress.IPv4Address(line.split()[3].split("/")[0])
        if not address.is_loopback and not address.is_link_local:
            return str(address)
    return "127.0.0.1"


@pytest.fixture
def proxy():
    p = FakeProxy()
    yield p
    p.stop()


def test_request_on_the_wire(proxy):
    run = register(proxy.url)
    assert run.results == ["ok"]
    [request] = proxy.requests
    ip = expected_address() if shutil.which("ip") else json.loads(request.body)["ip"]
    body = ('{"ip":"%s","port":"9980","method":"http","endpoint":"/notify"}' % ip).encode()
    assert request.request_line == "POST /addClient HTTP/1.1"
    assert request.body == body
    assert request.header("content-type") == "application/json"
    assert request.header("content-length") == str(len(body))
    assert request.header("accept-encoding") == "gzip"
    assert request.header("host") == f"127.0.0.1:{proxy.port}"
    assert request.header("user-agent")
    assert request.header("transfer-encoding") is None
    assert request.header("authorization") is None
    assert run.logged("Registering client ") == [
        f"Registering client {{ip: {ip}, port: 9980, method: http, endpoint: /notify}} -> {proxy.url}/addClient"]


@pytest.mark.parametrize("status,body,content_type,gzipped,text", [
    (200, b"", None, False, None),
    (204, b"", None, False, None),
    (299, b"ignored \xff", "application/json", False, None),
    (300, b"", None, False, "300: "),
    (404, b"no such path", "text/plain", False, "404: no such path"),
    (500, b"", None, False, "500: "),
    # Without a charset, JSON is UTF-8 and everything else ISO-8859-1.
    (500, "caf\u00e9 \u2603".encode(), "application/json", False, "500: caf\u00e9 \u2603"),
    (500, b"caf\xe9", None, False, "500: caf\u00e9"),
    (500, b"caf\xe9", "text/plain", False, "500: caf\u00e9"),
    (500, b"caf\xc3\xa9", "text/plain; charset=UTF-8", False, "500: caf\u00e9"),
    (500, b"caf\xc3\xa9", "application/json; charset=utf-16", False, "500: caf\u00c3\u00a9"),
    (500, b"caf\xe9", "application/json; charset=l1", False, "500: caf\u00e9"),
    (503 - 3, b"gzipped \xc3\xa9", "application/json", True, "500: gzipped \u00e9"),
])
def test_status_decides_the_outcome(proxy, status, body, content_type, gzipped, text):
    proxy.script(Reply(status, body, content_type, gzip=gzipped))
    run = register(proxy.url)
    if text is None:
        assert run.results == ["ok"]
        assert run.logged("Error while sending") == []
    else:
        assert run.results == ["failed " + FAILED + FAILED + text]
        assert run.logged("Error while sending") == ["Error while sending registration message: " + FAILED + text]


@pytest.mark.parametrize("body,content_type,error", [
    (b"\xff", "application/json", "Invalid UTF-8 byte"),
    (b"caf\xc3", "text/plain; charset=utf-8", "Unfinished UTF-8 octet sequence"),
    (b"caf\xe9", "text/plain; charset=US-ASCII", "Source contains non-ASCII bytes."),
    (b"x", "text/", "Invalid media type: expected .*"),
])
def test_reply_text_that_does_not_decode(proxy, body, content_type, error):
    proxy.script(Reply(500, body, content_type))
    run = register(proxy.url)
    [result] = run.results
    assert re.fullmatch("failed " + re.escape(FAILED) + error, result), result
    assert len(run.logged("Error while sending registration message: ")) == 1


def test_refused_connection():
    port = refused_port()
    run = register(f"http://127.0.0.1:{port}")
    assert_names(client_failure(run), REFUSED, "127.0.0.1", port)


def test_trailing_slash_query_and_user_info_are_kept_as_written(proxy):
    run = register(proxy.url + "/", count=1)
    assert proxy.requests[-1].target == "//addClient"
    assert run.logged("Registering client ")[0].endswith(f" -> {proxy.url}//addClient")

    register(proxy.url + "/base?x=1")
    assert proxy.requests[-1].target == "/base?x=1/addClient"

    user_info = "us%65r:p%40ss w\u00f6rd".replace(" ", "%20").replace("\u00f6", "%C3%B6")
    run = register(f"http://{user_info}@127.0.0.1:{proxy.port}")
    assert run.results == ["ok"]
    credentials = "user:p@ss w\u00f6rd".encode()
    assert proxy.requests[-1].header("authorization") == "Basic " + base64.b64encode(credentials).decode()
    assert run.logged("Registering client ")[0].endswith(f" -> {proxy.url}/addClient")
    assert "p%40ss" not in "\n".join(run.lines)


def test_url_that_does_not_parse_sends_nothing(proxy):
    run = register(f"http://127.0.0.1:{proxy.port}/a b")
    [result] = run.results
    assert result.startswith("failed Invalid URL ") and "HttpException" not in result, result
    assert run.logged("Registering client ") == [] and run.logged("Error while") == []
    assert proxy.requests == []


@pytest.mark.parametrize("redirects,final_status,outcome", [
    (1, 200, "ok"),
    (5, 200, "ok"),
    (6, 200, "failed " + FAILED + "Redirect limit exceeded: more than 5 redirects in a row"),
    (2, 404, "failed " + FAILED + FAILED + "404: "),
])
def test_see_other_is_followed_with_get(proxy, redirects, final_status, outcome):
    replies = [Reply(303, headers=[("Location", f"/hop{i}")]) for i in range(redirects)]
    proxy.script(*replies, Reply(final_status))
    run = register(proxy.url)
    assert run.results == [outcome]
    followed = min(redirects, 5)
    assert [r.request_line for r in proxy.requests] == \
        ["POST /addClient HTTP/1.1"] + [f"GET /hop{i} HTTP/1.1" for i in range(followed)]
    for hop in proxy.requests[1:]:
        assert hop.body == b"" and hop.header("content-type") is None and hop.header("content-length") is None


@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_other_redirects_are_not_followed(proxy, status):
    proxy.script(Reply(status, headers=[("Location", "/elsewhere")]))
    run = register(proxy.url)
    assert run.results == ["failed " + FAILED + FAILED + f"{status}: "]
    assert len(proxy.requests) == 1


def test_time_limit_aborts_the_request_and_leaks_nothing(proxy):
    """The slow one: a proxy that takes the request and never answers."""
    proxy.script(Reply(hang=True), Reply(200))
    started = time.monotonic()
    run = register(proxy.url, count=2)
    timeout_text = "TimeoutException after 0:00:10.000000: Future not completed"
    assert run.results == ["failed " + FAILED + timeout_text, "ok"]
    assert run.logged("Error while sending") == ["Error while sending registration message: " + timeout_text]
    hung = proxy.requests[0]
    # Failed at the limit, and the connection was closed then, not later.
    assert hung.closed is not None and 9.5 <= hung.closed - hung.arrived <= 11.5
    assert proxy.requests[1].arrived - started < 13
    # Nothing left open by either registration.
    assert run.fds[0] == run.fds[1]


def test_descriptors_do_not_grow(proxy):
    proxy.script(Reply(500), Reply(303, headers=[("Location", "/x")]), Reply(200))
    run = register(proxy.url, count=4)
    assert len(set(run.fds)) == 1, run.fds


def via_tinyproxy(request):
    return "tinyproxy" in (request.header("via") or "")


@pytest.mark.parametrize("env,proxied", [
    ({"http_proxy": "http://127.0.0.1:{port}/ignored/path"}, True),
    ({"HTTP_PROXY": "127.0.0.1:{port}"}, True),
    ({"http_proxy": "  ", "HTTP_PROXY": "127.0.0.1:{port}"}, False),
    ({"https_proxy": "127.0.0.1:{port}"}, False),
    ({"http_proxy": "127.0.0.1:{port}", "no_proxy": "example.org, .0.0.1"}, False),
    ({"http_proxy": "127.0.0.1:{port}", "NO_PROXY": "127.0.0.1"}, False),
    ({"http_proxy": "127.0.0.1:{port}", "no_proxy": "", "NO_PROXY": "127.0.0.1"}, True),
    ({"http_proxy": "127.0.0.1:{port}", "no_proxy": "example.org,,0.0.2"}, True),
])
def test_outbound_proxy_from_the_environment(proxy, tinyproxy, env, proxied):
    env = {k: v.format(port=tinyproxy.port) for k, v in env.items()}
    run = register(proxy.url, **env)
    assert run.results == ["ok"]
    [request] = proxy.requests
    assert via_tinyproxy(request) == proxied, request.headers


def test_https_trusted_through_ssl_cert_file_or_dir(tls_proxy, certificates):
    directory, ca, cert, key = certificates
    url = f"https://localhost:{tls_proxy.port}"
    assert register(url, SSL_CERT_FILE=ca).results == ["ok"]

    ca_dir = os.path.join(directory, "cadir")
    os.makedirs(ca_dir, exist_ok=True)
    shutil.copy(ca, ca_dir)
    subprocess.run(["openssl", "rehash", ca_dir], check=True, timeout=PATIENCE)
    assert register(url, SSL_CERT_DIR=ca_dir).results == ["ok"]
    assert len(tls_proxy.requests) == 2 and tls_proxy.requests[0].request_line == "POST /addClient HTTP/1.1"


@pytest.mark.parametrize("host,trusted,problem,named", [
    ("localhost", False, UNTRUSTED, None),
    ("127.0.0.1", True, WRONG_NAME, "127.0.0.1"),
])
def test_https_refuses_a_certificate_it_cannot_verify(tls_proxy, certificates, host, trusted, problem, named):
    directory, ca, cert, key = certificates
    env = {"SSL_CERT_FILE": ca} if trusted else {}
    run = register(f"https://{host}:{tls_proxy.port}", **env)
    assert_names(client_failure(run), problem, named)
    assert tls_proxy.requests == []


def test_https_through_a_forward_proxy(tls_proxy, certificates, tinyproxy):
    directory, ca, cert, key = certificates
    run = register(f"https://localhost:{tls_proxy.port}", SSL_CERT_FILE=ca,
                   https_proxy=f"http://127.0.0.1:{tinyproxy.port}")
    assert run.results == ["ok"]
    with open(tinyproxy.log, errors="replace") as f:
        assert f"CONNECT localhost:{tls_proxy.port}" in f.read()


@pytest.mark.parametrize("proxy_at,http_proxy", [
    ("HTTP://alice:s3cret@127.0.0.1:{refused}", None),
    ("http://alice:s3/cret@127.0.0.1:{refused}", None),
    ("http://alice:s3?cret@127.0.0.1:{refused}", None),
    ("http://alice:s3#cret@127.0.0.1:{refused}", None),
    ("http://alice:s3@cret@127.0.0.1:{refused}", None),
    ("http://127.0.0.1:{refused}", "http://alice:s3/cret@127.0.0.1:{refused}"),
    ("http://127.0.0.1:{refused}", "alice:s3cret@127.0.0.1:{refused}"),
])
def test_no_form_of_a_password_reaches_the_output(proxy_at, http_proxy):
    refused = refused_port()
    env = {"http_proxy": http_proxy.format(refused=refused)} if http_proxy else {}
    run = register(proxy_at.format(refused=refused), **env)
    [result] = run.results
    assert result.startswith("failed "), result
    output = "\n".join(run.lines)
    assert "cret" not in output and "s3" not in output, output


@pytest.fixture
def tls_forward_proxy(certificates):
    directory, ca, cert, key = certificates
    p = TlsForwardProxy(server_tls_context(cert, key))
    yield p
    p.stop()


@pytest.mark.parametrize("target_tls,user_info,credentials", [
    (False, "alice:s3cret", "alice:s3cret"),
    (False, "us%40er:p%3Ass%2F", "us@er:p:ss/"),
    (True, "alice:s3/cret", "alice:s3/cret"),
])
def test_tls_proxy_gets_the_credentials_only_encrypted(proxy, tls_proxy, tls_forward_proxy, certificates,
                                                       target_tls, user_info, credentials):
    directory, ca, cert, key = certificates
    target = tls_proxy if target_tls else proxy
    url = f"https://localhost:{tls_proxy.port}" if target_tls else proxy.url
    variable = "https_proxy" if target_tls else "http_proxy"
    run = register(url, SSL_CERT_FILE=ca, **{variable: f"https://{user_info}@localhost:{tls_forward_proxy.port}"})
    assert run.results == ["ok"]
    # The one request reached the proxy inside TLS, with Basic credentials.
    [seen] = tls_forward_proxy.requests
    assert tls_forward_proxy.handshakes == 1
    assert seen.request_line == (f"CONNECT localhost:{tls_proxy.port} HTTP/1.1" if target_tls
                                 else f"POST {proxy.url}/addClient HTTP/1.1")
    assert seen.header("proxy-authorization") == "Basic " + base64.b64encode(credentials.encode()).decode()
    [arrived] = target.requests
    assert arrived.request_line == "POST /addClient HTTP/1.1" and arrived.header("proxy-authorization") is None
    password = user_info.split(":", 1)[1]
    assert password not in "\n".join(run.lines)


def test_an_untrusted_tls_proxy_gets_nothing(proxy, tls_forward_proxy):
    run = register(proxy.url, http_proxy=f"https://alice:s3cret@localhost:{tls_forward_proxy.port}")
    assert_names(client_failure(run), UNTRUSTED)
    assert tls_forward_proxy.requests == [] and proxy.requests == []

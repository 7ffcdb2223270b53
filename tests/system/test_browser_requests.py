"""A real browser against /notify: a page served from another loopback port
tries the requests that a browser sends without a preflight (a no-cors
fetch with text/plain, a text/plain form whose field forms a JSON object, a
beacon). The service must see each of them and refuse it, with no Notify at
the notification service, and still serve the next plain client."""

import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request

import pytest

from conftest import PATIENCE, spawn

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

GOOD = {"app": "Mail", "icon": "", "title": "Hi", "body": "There"}

# The form's one field: its name and value joined by "=" make a JSON object.
PAGE = """<!doctype html>
<html><head><title>attempts</title></head><body>
<iframe name="sink"></iframe>
<form id="form" method="POST" enctype="text/plain" action="TARGET" target="sink">
<input name='{"app":"Page","icon":"","title":"form","body":"b","pad":"' value='"}'>
</form>
<script>
const target = "TARGET";
const body = (title) => JSON.stringify({app: "Page", icon: "", title, body: "b"});
fetch(target, {method: "POST", mode: "no-cors", headers: {"content-type": "text/plain"}, body: body("fetch")})
  .catch(() => {});
navigator.sendBeacon(target, new Blob([body("beacon")], {type: "text/plain"}));
document.getElementById("form").submit();
</script>
</body></html>
"""


class PageServer:
    """The page's own origin: http.server on another loopback port."""

    def __init__(self, page):
        content = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("content-type", "text/html; charset=utf-8")
                self.send_header("content-length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def load_in_chromium(url, timeout=90):
    """Loads the page headless and lets its script run; returns the DOM."""
    profile = tempfile.mkdtemp(prefix="us-chromium-")
    args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", "--virtual-time-budget=5000", "--dump-dom", url]
    proc = spawn(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return out.decode("utf-8", "replace")
    finally:
        # The browser's helpers share its new session; none may outlive it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=PATIENCE)
        shutil.rmtree(profile, ignore_errors=True)


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_requests_from_a_web_page_never_reach_the_bus(notification_mock, start_service):
    svc = start_service(env=notification_mock.bus.env())
    page = PageServer(PAGE.replace("TARGET", f"{svc.base}/notify"))
    try:
        start = len(svc.out.snapshot())
        dom = load_in_chromium(page.url)
        assert 'id="form"' in dom, dom[:500]
        # fetch, beacon and form: each reached the service and was refused.
        for i in range(3):
            m = svc.out.wait_for(r"POST +\[(\d+)\] /notify$", start=start)
            start = svc.out.snapshot().index(m.string, start) + 1
            assert m.group(1) == "403", svc.out.text()
    finally:
        page.stop()
    assert notification_mock.calls() == []
    assert "SEVERE" not in svc.out.text()

    request = urllib.request.Request(f"{svc.base}/notify", data=json.dumps(GOOD).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=PATIENCE) as resp:
        reply = json.loads(resp.read())
    assert resp.status == 200 and reply["ok"] is True and isinstance(reply["notification_id"], int), reply
    assert len(notification_mock.calls()) == 1


def test_browser_headers_are_refused_without_bus_traffic(notification_mock, start_service):
    svc = start_service(env=notification_mock.bus.env())
    # What a sandboxed page or a file sends, and a browser's own marking of a
    # request that came from another site; the plain client right after.
    for headers, status in [({"Origin": "null"}, 403), ({"Sec-Fetch-Site": "cross-site"}, 403),
                            ({"Sec-Fetch-Site": "none"}, 200)]:
        request = urllib.request.Request(f"{svc.base}/notify", data=json.dumps(GOOD).encode(), method="POST",
                                         headers={"content-type": "text/plain", **headers})
        try:
            with urllib.request.urlopen(request, timeout=PATIENCE) as resp:
                got, reply, content_type = resp.status, json.loads(resp.read()), resp.headers["content-type"]
        except urllib.error.HTTPError as e:
            got, reply, content_type = e.code, json.loads(e.read()), e.headers["content-type"]
        assert (got, content_type) == (status, "application/json"), (headers, reply)
        if status == 403:
            assert reply["detail"].startswith("Requests from web pages are not accepted"), reply
    assert len(notification_mock.calls()) == 1

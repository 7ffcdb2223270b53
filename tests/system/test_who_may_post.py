"""Who may post: README's firewall rule, applied as written in a network
namespace of the test's own, lets the message proxy's network and loopback
reach the service and refuses every other address. (A user unit's
IPAddressAllow= and IPAddressDeny= are not enforced: test_under_systemd.py
shows that under each release's systemd.) Needs root and nft."""

import os
import shutil
import subprocess

import pytest

from conftest import PATIENCE

README = os.path.join(os.path.dirname(__file__), "../../README.md")
PORT = 9980  # the rule is for the default port, and the namespace is the test's own
ALLOWED = "192.0.2.10"  # inside README's example network of the message proxy
OUTSIDE = "198.51.100.10"


def readme_rule():
    """The nft input of README's `sudo nft -f - <<'EOF'` block."""
    lines = open(README, encoding="utf-8").read().split("\n")
    start = lines.index("    sudo nft -f - <<'EOF'")
    end = lines.index("    EOF", start)
    return "\n".join(line[4:] for line in lines[start + 1:end]) + "\n"


@pytest.fixture
def namespace(network_namespace):
    """The test's network namespace with an address inside the message
    proxy's network and one outside it."""
    for tool in ("nft", "curl"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/deps test installs nftables and curl)")
    for address in (ALLOWED, OUTSIDE):
        subprocess.run(["ip", "-n", network_namespace, "addr", "add", f"{address}/32", "dev", "lo"], check=True,
                       timeout=PATIENCE)
    return network_namespace


def health_from(namespace, source):
    """/health asked from one of the namespace's addresses, to that address:
    the status, or "000" when the connection was refused."""
    return subprocess.run(["ip", "netns", "exec", namespace, "curl", "-sS", "-m", "5", "--interface", source, "-o",
                           "/dev/null", "-w", "%{http_code}", f"http://{source}:{PORT}/health"],
                          capture_output=True, text=True, timeout=PATIENCE)


def test_the_readme_rule_lets_only_the_proxys_network_post(namespace, start_service):
    start_service({"QBH_MESSAGE_LISTEN_PORT": str(PORT)}, prefix=["ip", "netns", "exec", namespace])
    before = {source: health_from(namespace, source).stdout for source in ("127.0.0.1", ALLOWED, OUTSIDE)}
    assert before == {"127.0.0.1": "200", ALLOWED: "200", OUTSIDE: "200"}
    subprocess.run(["ip", "netns", "exec", namespace, "nft", "-f", "-"], input=readme_rule(), text=True, check=True,
                   timeout=PATIENCE)
    assert health_from(namespace, "127.0.0.1").stdout == "200"
    assert health_from(namespace, ALLOWED).stdout == "200"
    refused = health_from(namespace, OUTSIDE)
    # A reset: refused at once (curl's 7, "could not connect"), not left to
    # time out (28).
    assert (refused.returncode, refused.stdout) == (7, "000"), refused.stderr

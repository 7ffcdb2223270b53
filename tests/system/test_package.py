"""The Debian package as `cpack -G DEB` makes it from the build: lintian
finds nothing to object to, the manual page renders, the changelog belongs
to this version, and systemd accepts the user unit."""

import glob
import gzip
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD_DIR, SERVICE_BIN


# What cpack itself runs to make the package (CPACK_DEBIAN_PACKAGE_SHLIBDEPS,
# CPACK_STRIP_FILES). Without them it fails with a message that does not say
# which is missing.
CPACK_TOOLS = {"file": "file", "dpkg-shlibdeps": "dpkg-dev", "strip": "binutils", "dpkg-deb": "dpkg"}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    missing = [f"{tool} (Debian package {package})" for tool, package in CPACK_TOOLS.items()
               if shutil.which(tool) is None]
    assert not missing, "cpack -G DEB needs: " + ", ".join(missing)
    out = tmp_path_factory.mktemp("deb")
    made = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1, debs
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", debs[0], str(root)], check=True, timeout=60)
    return debs[0], root


def test_lintian_pedantic_has_no_errors_or_warnings(package):
    deb, _ = package
    result = subprocess.run(["lintian", "--pedantic", deb], capture_output=True, text=True, timeout=600)
    tags = result.stdout.splitlines()
    assert not [t for t in tags if t.startswith(("E:", "W:"))], result.stdout + result.stderr


def test_the_manual_page_renders_without_warnings(package):
    _, root = package
    page = root / "usr/share/man/man1/user-server.1.gz"
    result = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, MANWIDTH="80", LANG="C.UTF-8"))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    for section in ("SYNOPSIS", "ENVIRONMENT", "HTTP INTERFACE", "LOG OUTPUT", "SIGNALS", "EXIT STATUS", "FILES",
                    "EXAMPLES", "QBH_MESSAGE_REGISTERING_INTERVAL_ERROR_SECS", "NOTIFY_SOCKET"):
        assert section in result.stdout, section


def test_the_changelog_names_the_version_of_the_binary(package):
    _, root = package
    version = subprocess.run([SERVICE_BIN, "--version"], capture_output=True, text=True, timeout=10).stdout.split()[1]
    with gzip.open(root / "usr/share/doc/user-server/changelog.gz", "rt") as f:
        assert f.readline().startswith(f"user-server ({version}) ")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_accepts_the_installed_unit(package, tmp_path):
    _, root = package
    unit = (root / "usr/lib/systemd/user/user-server.service").read_text()
    assert "ExecStart=/usr/bin/user-server\n" in unit
    # Verify checks that the program exists, so point it into the unpacked tree.
    copy = tmp_path / "user-server.service"
    copy.write_text(unit.replace("ExecStart=/usr/bin/", f"ExecStart={root}/usr/bin/"))
    # The user manager that verify starts binds sockets under the runtime
    # folder, and a Unix socket path has room for 107 bytes: pytest's own
    # temporary folder (it holds the user's name and the test's) can be
    # longer than that, so the runtime folder is a short one of its own.
    with tempfile.TemporaryDirectory(prefix="us-") as runtime:
        result = subprocess.run(["systemd-analyze", "--user", "verify", str(copy)], capture_output=True, text=True,
                                timeout=60, env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
    assert result.returncode == 0 and result.stderr == "", result.stderr

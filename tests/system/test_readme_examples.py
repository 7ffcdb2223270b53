"""The curl examples of README.md, run as written (only the port differs)
against the service on a private bus with the dbusmock notification service;
each reply must read as the README shows it."""

import os
import re
import subprocess

import pytest

from conftest import PATIENCE

README = os.path.join(os.path.dirname(__file__), "../../README.md")


def examples():
    """(command, expected output) for every indented `$ curl` block."""
    found = []
    lines = open(README, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("    $ curl "):
            command = [lines[i][6:]]
            while command[-1].endswith("\\"):
                i += 1
                command.append(lines[i].strip())
            expected = []
            i += 1
            # A blank line inside the block separates a reply's head from its body.
            while i < len(lines) and (lines[i].startswith("    ") or lines[i] == "" and i + 1 < len(lines)
                                      and lines[i + 1].startswith("    ") and not lines[i + 1].startswith("    $ ")):
                expected.append(lines[i][4:])
                i += 1
            found.append(("\n".join(command), expected))
        i += 1
    return found


def line_pattern(line):
    """A line of expected output as a regex: a trailing "..." stands for the
    rest of the line (a date), the notification id for any number."""
    if line.endswith("..."):
        return re.escape(line[:-3]) + r"[^\n]*"
    return re.sub(r'(notification_id"?:)\d+', r"\1\\d+", re.escape(line))


def test_the_readme_has_the_examples():
    commands = [c for c, _ in examples()]
    assert any("/health" in c for c in commands) and any("/notify" in c for c in commands)


@pytest.mark.parametrize("command, expected", examples(), ids=lambda v: v.split("\n")[0] if isinstance(v, str) else None)
def test_readme_example(command, expected, session_bus, notification_mock, start_service):
    svc = start_service(session_bus.env())
    command = command.replace("127.0.0.1:9980", f"127.0.0.1:{svc.port}")
    result = subprocess.run(["bash", "-c", command.replace("curl ", f"curl --max-time {PATIENCE:.0f} ", 1)],
                            capture_output=True, text=True, timeout=2 * PATIENCE)
    assert result.returncode == 0, result.stderr
    output = result.stdout.replace("\r\n", "\n")
    if not output.endswith("\n"):
        output += "\n"
    regex = "".join(line_pattern(line) + r"\n" for line in expected)
    assert re.fullmatch(regex, output), output
    if "/notify" in command:
        assert len(notification_mock.calls()) == 1

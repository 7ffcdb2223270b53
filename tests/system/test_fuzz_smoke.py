"""Every libFuzzer target builds and runs briefly on its seed corpus without
a finding. The long runs are `make fuzz`."""

import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SECONDS = os.environ.get("FUZZ_SMOKE_SECONDS", "10")


@pytest.mark.skipif(shutil.which("clang++") is None, reason="clang is needed for libFuzzer")
def test_every_fuzz_target_runs_without_a_finding():
    targets = sorted(f[:-4] for f in os.listdir(os.path.join(ROOT, "fuzz")) if f.endswith(".cpp"))
    assert targets
    r = subprocess.run([os.path.join(ROOT, "fuzz", "run"), SECONDS], cwd=ROOT, capture_output=True, text=True,
                       timeout=600)
    summary = r.stdout.split("Fuzzing summary", 1)[-1]
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    for target in targets:
        m = re.search(rf"^{re.escape(target)} +(\d+) runs .* nothing found$", summary, re.M)
        assert m and int(m.group(1)) > 0, f"{target} did not run:\n{summary}"

"""The fleet benchmarks' quick runs complete and print their figures.

No timing is asserted: only that each program runs to its end against a
redis-server of its own and reports what it measured.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# Each starts a redis-server and runs a benchmark program to its end.
pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(shutil.which("redis-server") is None, reason="needs Debian's redis-server"),
    pytest.mark.skipif(
        any(importlib.util.find_spec(name) is None for name in ("redis", "numpy", "velmora.fleet")),
        reason="needs velmora.fleet, redis and numpy",
    ),
]

BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"


@pytest.mark.parametrize(("program", "expected"), [
    ("fleet_route.py", ["Fleet/Router p50", "W = 24: p50", "W = 200: p50"]),
    ("fleet_learner.py", ["learner/s", "Redis only/s", "W = 24: learner: revision",
                          "W = 200: learner: revision"]),
    ("fleet_staleness.py", ["staleness:", "p99", "goal p99"]),
    ("fleet_redis_rate.py", ["no persistence", "AOF everysec", "AOF always"]),
])
def test_quick_run_prints_its_figures(program, expected, tmp_path):
    result = subprocess.run([sys.executable, str(BENCHMARKS / program), "--quick"], cwd=tmp_path,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    assert "skipped" not in result.stdout, result.stdout
    for text in expected:
        assert text in result.stdout, result.stdout

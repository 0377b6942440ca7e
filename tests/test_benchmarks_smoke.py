"""The benchmark suite's quick run completes against the installed package."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

# Each runs a benchmark program to its end.
pytestmark = pytest.mark.slow

RUN = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"


def test_quick_benchmark_run_prints_its_tables(tmp_path):
    pytest.importorskip("numpy")
    result = subprocess.run([sys.executable, str(RUN), "--quick"], cwd=tmp_path,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "NumPy baseline check: same choices as the engine" in out
    lines = out.splitlines()
    assert any(line.startswith("size") and "NumPy/pull" in line and "pull/bandit_id" in line
               for line in lines), out
    for size in ("small", "medium", "large"):
        assert any(line.startswith(size) and line.rstrip().endswith("×") for line in lines), out


def test_the_writer_benchmark_runs_to_its_end(tmp_path):
    # Its ratios are the benchmark's to print (scripts/bench.sh), never a
    # test's to assert: a loaded machine moves them.
    script = RUN.parent / "sync_writer.py"
    result = subprocess.run([sys.executable, str(script), "--quick"], cwd=tmp_path,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    rows = {line.split()[0]: line.split() for line in result.stdout.splitlines()[2:]}
    assert {"small", "medium", "large"} <= set(rows), result.stdout
    assert all(rows[size][-2].endswith("×") for size in ("small", "medium", "large"))


def test_the_route_benchmark_runs_to_its_end(tmp_path):
    script = RUN.parent / "route.py"
    result = subprocess.run([sys.executable, str(script), "--quick"], cwd=tmp_path,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    rows = [line for line in result.stdout.splitlines() if line.startswith(("4 arms", "50 arms"))]
    assert len(rows) == 2 and all("×" in row for row in rows), result.stdout

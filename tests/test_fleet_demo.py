"""The fleet demo runs end to end and leaves no process behind.

Runs examples/fleet/run_demo.py (Redis, the learner command, uvicorn with
two workers and the load) for a few seconds, as scripts/demo.sh --fleet
does. Every process it starts inherits a marker in its environment, so a
scan of /proc finds any that outlives the demo, after a normal end and
after a Ctrl-C in the middle of the load.
"""

import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

# Each starts a redis-server, a learner and a web service with workers.
pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(shutil.which("redis-server") is None, reason="needs Debian's redis-server"),
    pytest.mark.skipif(
        any(importlib.util.find_spec(name) is None
            for name in ("redis", "starlette", "uvicorn", "velmora.fleet")),
        reason="needs velmora.fleet, redis, starlette and uvicorn (the demo extra)",
    ),
]

DEMO = Path(__file__).resolve().parents[1] / "examples" / "fleet" / "run_demo.py"
MARK = "VELMORA_FLEET_DEMO_TEST"


def processes_marked(mark):
    """Pids of the processes whose environment carries MARK=mark."""
    needle = f"{MARK}={mark}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environment = (entry / "environ").read_bytes()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        if needle in environment.split(b"\0"):
            found.append(int(entry.name))
    return found


def wait_until_none_marked(mark, seconds=10.0):
    deadline = time.monotonic() + seconds
    while (left := processes_marked(mark)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


def start_demo(tmp_path, *arguments):
    mark = uuid.uuid4().hex
    process = subprocess.Popen(
        [sys.executable, "-P", str(DEMO), "--workers", "2", "--rate", "100", *arguments],
        cwd=tmp_path, env={**os.environ, MARK: mark, "PYTHONDONTWRITEBYTECODE": "1"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    return process, mark


def test_demo_prints_the_counts_and_stops_everything_it_started(tmp_path):
    process, mark = start_demo(tmp_path, "--seconds", "4")
    try:
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 0, err
    for heading in ("== convergence", "== revision lag", "== counts"):
        assert heading in out, out
    counts = {}
    for line in out.split("== counts", 1)[1].splitlines():
        label, _, value = line.strip().rpartition("  ")
        if label:
            counts[label.strip()] = value.strip()
    routed = int(counts["decisions routed"].replace(",", ""))
    sent = int(counts["rewards sent"].replace(",", ""))
    assert routed > 0 and 0 < sent <= routed, out
    assert counts["HTTP errors seen by the load"] == "0", out
    # The ratings reach other workers than the routing one, as the demo claims.
    assert int(counts["of them at another worker than the one that routed"].replace(",", "")) > 0
    assert counts["rewards folded into the posterior (observations)"] != "n/a", out
    assert not wait_until_none_marked(mark), "processes left behind"


def test_ctrl_c_during_the_load_stops_everything(tmp_path):
    process, mark = start_demo(tmp_path, "--seconds", "60")
    try:
        # Wait until the load runs, i.e. every process is up.
        assert process.stderr is not None
        for line in process.stderr:
            if line.startswith("== load"):
                break
        else:
            pytest.fail(f"the demo never started its load: {process.communicate()}")
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode != 0
    assert not wait_until_none_marked(mark), "processes left behind"

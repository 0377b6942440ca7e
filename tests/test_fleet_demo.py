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
        process.communicate()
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
        # Each started process gets 10 s to stop before it is killed; a
        # loaded machine may need all of them.
        process.communicate(timeout=120)
    finally:
        process.kill()
        process.communicate()  # closes the pipes, also after a timeout
    assert process.returncode != 0
    assert not wait_until_none_marked(mark), "processes left behind"


@pytest.fixture
def service(tmp_path):
    """The demo's service (uvicorn, one worker) on a published bandit; its URL."""
    sys.path.insert(0, str(DEMO.parent))
    try:
        from local_redis import free_port, local_redis
    finally:
        sys.path.pop(0)
    import tomllib

    from velmora.fleet import Fleet, FleetLearner

    bandit_file = DEMO.parent / "bandit.toml"
    settings = tomllib.loads(bandit_file.read_text())
    with local_redis() as server:
        learner = FleetLearner(Fleet(server.url, bandit_id=settings["bandit_id"]),
                               name=settings["name"], arms=settings["arms"],
                               reward_window=60.0, refit_interval=0.1)
        learner.run_once()
        port = free_port()
        log = (tmp_path / "service.log").open("wb")
        process = subprocess.Popen(
            [sys.executable, "-P", "-m", "uvicorn", "--app-dir", str(DEMO.parent), "service:app",
             "--host", "127.0.0.1", "--port", str(port), "--log-level", "warning"],
            env={**os.environ, "VELMORA_FLEET_REDIS": server.url,
                 "VELMORA_FLEET_BANDIT": str(bandit_file)},
            stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 30
            while call(port, "GET", "/stats") is None:
                assert process.poll() is None, (tmp_path / "service.log").read_text()
                assert time.monotonic() < deadline, "the service did not start"
                time.sleep(0.1)
            yield port
        finally:
            process.terminate()
            process.wait(timeout=10)
            log.close()
            learner.close()


def call(port, method, path, body=None):
    """(status, JSON answer), or None while nothing listens."""
    import http.client
    import json

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request(method, path, body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    except ConnectionRefusedError:
        return None
    finally:
        connection.close()


@pytest.mark.parametrize(("path", "body", "message"), [
    ("/reward", '{"decision_id": "x", "reward": NaN}', "finite"),
    ("/reward", '{"decision_id": "x", "reward": Infinity}', "finite"),
    ("/reward", '{"decision_id": "x", "reward": "0.5"}', "reward must be a number"),
    ("/reward", '{"decision_id": 7, "reward": 0.5}', "decision_id must be a string"),
    ("/reward", '{"reward": 0.5}', "missing 'decision_id'"),
    ("/reward", '[1, 2]', "must be a JSON object"),
    ("/reward", '{"decision_id": ', "not JSON"),
    ("/route", '{"exclude_ids": [1, 2, 3, 4, 5]}', "All arms excluded or inactive"),
    ("/route", '{"query_length": -1}', ""),
])
def test_service_answers_a_bad_request_with_400_and_the_reason(service, path, body, message):
    status, answer = call(service, "POST", path, body)
    assert status == 400, answer
    assert message in answer["error"]
    # The worker goes on serving.
    status, answer = call(service, "POST", "/route", "{}")
    assert status == 200 and answer["revision"] >= 1 and answer["decision_id"]


def test_service_routes_and_takes_the_reward_of_its_decision(service):
    status, decision = call(service, "POST", "/route", '{"query_length": 420}')
    assert status == 200 and decision["arm_id"] in {1, 2, 3, 4, 5}
    status, answer = call(service, "POST", "/reward",
                          f'{{"decision_id": "{decision["decision_id"]}", "reward": 0.75}}')
    assert status == 200 and answer["recorded"] == decision["decision_id"]
    status, stats = call(service, "GET", "/stats")
    assert status == 200 and stats["routes"] >= 1 and stats["worker"] == answer["worker"]

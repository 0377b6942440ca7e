"""The fleet demo: Redis, a learner, a web service of several workers and a load, on loopback.

Starts a redis-server of its own (in a temporary folder, on a free port),
the learner command (`python -m velmora.fleet learner`), the web service of
service.py under uvicorn with several worker processes, and the load of
load.py, whose ratings arrive seconds late at other workers than the one
that routed. It runs for a bounded time, then prints how the traffic moved
to the best arm, how far the workers' revisions lagged behind the learner's,
and the counts of decisions, rewards, folds and drops. It stops everything
it started, also on Ctrl-C, SIGTERM or a failure.

    bash scripts/demo.sh --fleet --seconds 60
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
import tomllib
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from types import FrameType
from typing import Any, TextIO

HERE = Path(__file__).resolve().parent
# Run with -P (so the installed velmora is the one imported), this folder is
# not on the path by itself; its neighbours are.
sys.path.insert(0, str(HERE))

from load import (MONITOR_SECONDS, LoadReport, LoadSettings, arm_qualities,  # noqa: E402
                  convergence, run_load, serving_delays)
from local_redis import free_port, local_redis  # noqa: E402

from velmora.fleet import Fleet  # noqa: E402

BANDIT_FILE = HERE / "bandit.toml"
# How long a started process may take to be ready, and to stop, in seconds.
READY_SECONDS = 30.0
STOP_SECONDS = 10.0
# One count of a LearnerStats text: name=integer.
_STAT = re.compile(r"(\w+)=(-?\d+)\b")


def _stop(process: subprocess.Popen[bytes], name: str) -> None:
    """SIGTERM to the process's group, then SIGKILL if it has not gone."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        print(f"== {name} did not stop within {STOP_SECONDS:.0f} s: killed", file=sys.stderr)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        process.wait()


@contextmanager
def _started(command: list[str], name: str, log: Path, env: dict[str, str]) -> Iterator[
        subprocess.Popen[bytes]]:
    # A session of its own: the terminal's Ctrl-C reaches only this script,
    # which then stops the group in order.
    with log.open("wb") as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        yield process
    finally:
        _stop(process, name)


def _tail(log: Path, lines: int = 20) -> str:
    text = log.read_text(errors="replace") if log.exists() else ""
    return "\n".join(text.splitlines()[-lines:])


def _wait_for_document(url: str, learner: subprocess.Popen[bytes], log: Path) -> int:
    """Until the learner has published its first document; its revision."""
    fleet = Fleet(url, bandit_id=_bandit_id())
    deadline = time.monotonic() + READY_SECONDS
    while (revision := fleet.published_revision()) == 0:
        if learner.poll() is not None:
            raise RuntimeError(f"the learner exited with {learner.returncode}:\n{_tail(log)}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"the learner published nothing within {READY_SECONDS:.0f} s")
        time.sleep(0.1)
    fleet.client.close()
    return revision


def _bandit_id() -> int:
    with BANDIT_FILE.open("rb") as file:
        bandit_id = tomllib.load(file)["bandit_id"]
    if not isinstance(bandit_id, int):
        raise ValueError(f"{BANDIT_FILE}: bandit_id must be an integer")
    return bandit_id


def _wait_for_service(port: int, workers: int,
                      processes: list[tuple[str, subprocess.Popen[bytes], Path]]) -> None:
    """Until every worker process of the service answers (each has its document)."""
    deadline = time.monotonic() + READY_SECONDS
    answered: set[int] = set()
    while len(answered) < workers:
        for name, process, log in processes:
            if process.poll() is not None:
                raise RuntimeError(f"the {name} exited with {process.returncode}:\n{_tail(log)}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{len(answered)} of {workers} service workers answered within "
                               f"{READY_SECONDS:.0f} s")
        # A new connection each time: the kernel hands it to whichever
        # worker accepts first, so in the end every one is asked.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        try:
            connection.request("GET", "/stats")
            response = connection.getresponse()
            if response.status == 200:
                answered.add(int(json.loads(response.read())["worker"]))
                continue
        except (OSError, http.client.HTTPException, ValueError, KeyError):
            pass
        finally:
            connection.close()
        time.sleep(0.1)


def _worker_total(report: LoadReport, *keys: str) -> int | None:
    """The sum over workers of the first of `keys` that their stats have."""
    total, found = 0, False
    for stats in report.worker_stats.values():
        for key in keys:
            value = stats.get(key)
            if isinstance(value, int):
                total, found = total + value, True
                break
    return total if found else None


def learner_counts(log: Path) -> dict[str, int]:
    """The counts of the learner command's last stats line ("learner stopped:
    LearnerStats(...)", logged when it stops), by name."""
    counts: dict[str, int] = {}
    text = log.read_text(errors="replace") if log.exists() else ""
    for line in text.splitlines():
        _, found, stats = line.partition("learner stopped: ")
        if found:
            counts = {name: int(value) for name, value in _STAT.findall(stats)}
    return counts


def _count(value: object) -> str:
    return f"{value:,}" if isinstance(value, int) else "n/a"


def _sum(*values: int | None) -> int | None:
    return None if any(v is None for v in values) else sum(v for v in values if v is not None)


def print_report(report: LoadReport, learner: dict[str, int], out: TextIO) -> None:
    qualities = arm_qualities(BANDIT_FILE)
    best = max(qualities, key=qualities.__getitem__)
    print(f"\n== convergence: traffic share of the best arm (arm {best}, hidden quality "
          f"{qualities[best]:.2f}; the next best {sorted(qualities.values())[-2]:.2f})", file=out)
    for start, end, routes, share in convergence(report, best, 6):
        bar = "#" * round(share * 40)
        print(f"  {start:5.1f} - {end:5.1f} s  {routes:6,d} routes  {share:6.1%}  {bar}", file=out)

    print("\n== revision lag: how far each worker's document trails the published one", file=out)
    print(f"  revisions published during the load: {len(report.published_at):,}", file=out)
    for pid in sorted(report.worker_stats):
        stats = report.worker_stats[pid]
        print(f"  worker {pid}: serving revision {stats.get('revision', 'n/a')} at the end, "
              f"at most {report.worst_lag.get(pid, 'n/a')} revisions behind", file=out)
    delays = serving_delays(report)
    if delays:
        def ms(q: float) -> str:
            return f"{delays[min(len(delays) - 1, int(q * len(delays)))] * 1e3:.0f} ms"
        print(f"  publication to serving, over {len(delays):,} (worker, revision) pairs: "
              f"p50 {ms(0.5)}, p99 {ms(0.99)}, max {delays[-1] * 1e3:.0f} ms "
              f"(sampled every {MONITOR_SECONDS * 1e3:.0f} ms)", file=out)

    print("\n== counts", file=out)
    routes = len(report.routes)
    rows = [
        ("decisions routed", routes),
        ("decisions logged to Redis by the workers", _worker_total(report, "decisions_logged")),
        ("rewards sent", report.ratings_sent),
        ("  of them at another worker than the one that routed", report.ratings_at_other_worker),
        ("rewards sent a second time (must not be folded)", report.ratings_twice),
        ("rewards refused by the service", report.ratings_refused),
        ("rewards joined to their decision by the learner", learner.get("joined")),
        ("rewards folded into the posterior (observations)", learner.get("observations")),
        ("rewards dropped by the learner: duplicate", learner.get("duplicate")),
        ("rewards dropped by the learner: unknown decision", learner.get("unknown")),
        ("rewards dropped by the learner: expired", learner.get("expired")),
        ("rewards dropped by the learner: out of range or unplaceable",
         _sum(learner.get("out_of_range"), learner.get("unplaceable"))),
        ("decisions still waiting for a reward", learner.get("pending_decisions")),
        ("events dropped by the workers (buffer full)", _worker_total(report, "events_dropped")),
        ("documents refused by the workers", _worker_total(report, "documents_refused")),
        ("learner folds (steps that folded rewards in)", learner.get("folds")),
        ("learner checkpoints", learner.get("checkpoints")),
        ("last revision published", max((stats.get("published_revision", 0)
                                         for stats in report.worker_stats.values()), default=None)),
        ("HTTP errors seen by the load", report.http_errors),
    ]
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"  {label:<{width}}  {_count(value):>9}", file=out)
    served = sorted(report.workers_routing.items())
    print(f"  routes per worker: {', '.join(f'{pid}: {n:,}' for pid, n in served)}", file=out)


def _raise_on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="how long the load routes requests (default 60)")
    parser.add_argument("--workers", type=int, default=4, help="web worker processes (default 4)")
    parser.add_argument("--rate", type=float, default=300.0,
                        help="routed requests per second (default 300)")
    parser.add_argument("--seed", type=int, default=1, help="the simulated users' seed")
    args = parser.parse_args()
    if args.seconds <= 0 or args.workers < 1 or args.rate <= 0:
        parser.error("--seconds and --rate must be positive, --workers at least 1")
    signal.signal(signal.SIGTERM, _raise_on_sigterm)
    # A shell starts background jobs with SIGINT ignored, and Python then
    # keeps it so: take Ctrl-C (or a SIGINT from a supervisor) in any case.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    with ExitStack() as stack:
        redis = stack.enter_context(local_redis(appendfsync="everysec"))
        print(f"== redis-server on 127.0.0.1:{redis.port} (AOF, appendfsync everysec), "
              f"in {redis.folder}", file=sys.stderr)
        env = {**os.environ, "VELMORA_FLEET_REDIS": redis.url,
               "VELMORA_FLEET_BANDIT": str(BANDIT_FILE), "PYTHONUNBUFFERED": "1"}
        learner_log = redis.folder / "learner.log"
        learner = stack.enter_context(_started(
            [sys.executable, "-P", "-m", "velmora.fleet", "learner", "--redis", redis.url,
             "--bandit", str(BANDIT_FILE)], "learner", learner_log, env))
        print(f"== learner (pid {learner.pid}): python -m velmora.fleet learner", file=sys.stderr)
        revision = _wait_for_document(redis.url, learner, learner_log)
        print(f"== the learner published revision {revision}", file=sys.stderr)
        port = free_port()
        service_log = redis.folder / "service.log"
        service = stack.enter_context(_started(
            [sys.executable, "-P", "-m", "uvicorn", "--app-dir", str(HERE), "service:app",
             "--host", "127.0.0.1", "--port", str(port), "--workers", str(args.workers),
             "--log-level", "warning", "--no-access-log",
             # The load keeps its connections to each worker open between calls.
             "--timeout-keep-alive", "120"], "service", service_log, env))
        print(f"== service (pid {service.pid}): uvicorn, {args.workers} workers, "
              f"http://127.0.0.1:{port}", file=sys.stderr)
        try:
            _wait_for_service(port, args.workers, [("learner", learner, learner_log),
                                                  ("service", service, service_log)])
        except RuntimeError:
            print(f"-- learner log:\n{_tail(learner_log)}\n-- service log:\n{_tail(service_log)}",
                  file=sys.stderr)
            raise
        print(f"== load: {args.rate:.0f} requests/s for {args.seconds:.0f} s; ratings 0.5-3 s "
              "late, at another worker", file=sys.stderr)
        fleet = Fleet(redis.url, bandit_id=_bandit_id())
        report = run_load(f"http://127.0.0.1:{port}", BANDIT_FILE,
                          LoadSettings(seconds=args.seconds, rate=args.rate, seed=args.seed),
                          workers=args.workers, published_revision=fleet.published_revision)
        fleet.client.close()
        # The last ratings reach the learner within a refit or two.
        time.sleep(1.5)
        _stop(service, "service")
        _stop(learner, "learner")
        print_report(report, learner_counts(learner_log), sys.stdout)
        print("\n== stopped the service, the learner and redis-server", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Staleness: from a reward to a document that includes it being served by every worker.

A learner runs `run(stop=...)` with a refit interval R in this process;
four FleetWorkers run in processes of their own, each reporting the moment
(CLOCK_MONOTONIC, shared by all processes) at which it first serves each
revision. For every sample a decision is logged, then, at a random phase of
the learner's cycle, its reward is recorded with `record_reward`; the
sample is the time from that call to the moment the last worker serves the
first revision whose fold includes the reward. The goal: p99 at most
R + 50 ms.

    python benchmarks/fleet_staleness.py [--quick]
"""

import argparse
import os
import random
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from fleet_setup import (fleet_available, following_worker, learner_for, local_redis,  # noqa: E402
                         percentile, stop_on_sigterm)

WIDTH = 24
WORKERS = 4
POLL_SECONDS = 0.001
GOAL_MARGIN = 0.050


def worker_main(url, seed):
    """One worker process: prints "revision time_ns" whenever it serves a newer revision."""
    from velmora.fleet import Fleet

    worker = following_worker(Fleet(url, bandit_id=WIDTH), seed=seed)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    seen = 0
    try:
        while not done.is_set():
            revision = worker.revision
            if revision > seen:
                seen = revision
                print(revision, time.monotonic_ns(), flush=True)
            time.sleep(POLL_SECONDS)
    finally:
        worker.close()


class WorkerProcess:
    def __init__(self, url, seed):
        self.first_seen = {}  # revision -> monotonic ns
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--worker", url, str(seed)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            revision, at = map(int, line.split())
            with self.lock:
                self.first_seen.setdefault(revision, at)

    def serving_since(self, revision):
        """When it first served `revision` or a later one, or None."""
        with self.lock:
            times = [at for r, at in self.first_seen.items() if r >= revision]
        return min(times) if times else None

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def sample(fleet, learner, router, workers, phases, refit_interval):
    from velmora.fleet import record_reward

    decision = router.route(420)
    router.flush(10.0)  # the decision is logged before its reward comes
    time.sleep(phases.uniform(0.0, refit_interval))
    before = learner.stats()
    start = time.monotonic_ns()
    record_reward(fleet, decision.decision_id, 0.5)
    limit = time.monotonic() + 10 * refit_interval + 10
    while True:
        now = learner.stats()
        if now.observations > before.observations:
            break
        if time.monotonic() > limit:
            raise RuntimeError("the learner did not fold the reward")
        time.sleep(0.0005)
    # A snapshot taken between a fold and its publication still names the
    # revision before: the including one is at least the next.
    including = max(now.revision, before.revision + 1)
    while True:
        seen = [w.serving_since(including) for w in workers]
        if all(at is not None for at in seen):
            return (max(seen) - start) / 1e9
        if time.monotonic() > limit:
            raise RuntimeError(f"not every worker served revision {including}")
        time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run; figures indicative only")
    parser.add_argument("--worker", nargs=2, metavar=("URL", "SEED"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker_main(args.worker[0], int(args.worker[1]))
        return 0
    missing = fleet_available()
    if missing:
        print(f"fleet staleness benchmark skipped: {missing}")
        return 0
    from velmora.fleet import Fleet

    stop_on_sigterm()
    refit_interval, samples = (0.1, 6) if args.quick else (0.25, 80)
    phases = random.Random(11)
    with local_redis() as server:
        fleet = Fleet(server.url, bandit_id=WIDTH)
        learner = learner_for(fleet, WIDTH, refit_interval=refit_interval)
        stop = threading.Event()
        running = threading.Thread(target=learner.run, kwargs={"stop": stop}, daemon=True)
        running.start()
        workers = [WorkerProcess(server.url, seed) for seed in range(WORKERS)]
        router = following_worker(fleet, seed=99)
        try:
            deadline = time.monotonic() + 30
            while not all(w.serving_since(1) for w in workers):
                if time.monotonic() > deadline:
                    raise RuntimeError("the workers did not start")
                time.sleep(0.01)
            figures = sorted(sample(fleet, learner, router, workers, phases, refit_interval)
                             for _ in range(samples))
        finally:
            router.close()
            for worker in workers:
                worker.stop()
            stop.set()
            running.join(timeout=10)
    p50, p99, worst = percentile(figures, 50), percentile(figures, 99), figures[-1]
    goal = refit_interval + GOAL_MARGIN
    print(f"staleness: reward to a document that includes it served by all {WORKERS} workers, "
          f"W = {WIDTH}, refit_interval {refit_interval * 1e3:.0f} ms, {samples} rewards")
    print(f"  p50 {p50 * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms, worst {worst * 1e3:.1f} ms; "
          f"goal p99 ≤ refit_interval + 50 ms = {goal * 1e3:.0f} ms: "
          f"{'met' if p99 <= goal else 'NOT met'} (p99 / goal {p99 / goal:.2f}×)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

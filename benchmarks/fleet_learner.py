"""Learner throughput: rewarded decisions joined, folded and acknowledged per second.

At W = 24 and W = 200, a FleetWorker logs decisions and a reward for each
into a redis-server of the benchmark's own (on the same machine), a step of
STEP decisions at a time; after each step one FleetLearner, in this process
on one core, runs `run_once` until it has folded the step, checkpointing
and publishing. Only `run_once` is timed. Beside it, for the same events
(logged under a second bandit): the Redis-only rate, reading both streams
with XREAD in batches and trimming what was read with XTRIM MINID, as the
learner acknowledges, without joining, folding or checkpointing; it is what
Redis and the client allow at most. The goals: at least 20,000/s at W = 24
and 5,000/s at W = 200. The first and the last step's rates show whether
the learner slows down as the decisions within its window pile up.

    python benchmarks/fleet_learner.py [--quick]
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from fleet_setup import (WIDTHS, fleet_available, following_worker, learner_for,  # noqa: E402
                         local_redis, print_table, stop_on_sigterm)

GOALS = {24: 20_000, 200: 5_000}
# Decisions routed between two waits for the worker's flusher, so that its
# bounded buffer never overflows.
CHUNK = 1000
BASELINE_BATCH = 1000
# The reward window of the demo's bandit, in seconds: every decision
# rewarded within it is remembered, and checkpointed, by the learner.
REWARD_WINDOW = 600.0


def log_events(worker, count, rewards):
    """Routes `count` decisions and records a reward for each."""
    for start in range(0, count, CHUNK):
        for _ in range(min(CHUNK, count - start)):
            decision = worker.route(rewards.randrange(1, 5000))
            worker.record(decision, rewards.gauss(0.5, 0.3))
        worker.flush(30.0)


class RedisOnly:
    """What Redis allows for the same events: XREAD of both streams in
    batches from the last position, then XTRIM MINID of what was read (the
    learner's acknowledgement), with no joining, folding or checkpoint."""

    def __init__(self, fleet):
        self.client = fleet.client
        self.positions = {fleet.decisions_key: "0-0", fleet.rewards_key: "0-0"}
        self.entries = 0

    def drain(self):
        """Reads and trims all that is there; the seconds it took."""
        start = time.perf_counter()
        kept = {}
        while True:
            reply = self.client.xread(self.positions, count=BASELINE_BATCH)
            if not reply:
                break
            for key, batch in reply:
                key = key.decode() if isinstance(key, bytes) else key
                for entry_id, fields in batch:
                    kept[entry_id] = fields
                self.positions[key] = batch[-1][0]
                self.entries += len(batch)
            pipe = self.client.pipeline(transaction=False)
            for key, position in self.positions.items():
                if position != "0-0":
                    pipe.xtrim(key, minid=position)
            pipe.execute()
        return time.perf_counter() - start


def fold_all(learner, expected, timeout=600.0):
    """`run_once` until `expected` rewards are folded; (seconds, calls)."""
    start = time.perf_counter()
    deadline = time.monotonic() + timeout
    folded = passes = 0
    while folded < expected:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the learner folded {folded} of {expected} in {timeout:.0f} s")
        folded += learner.run_once()
        passes += 1
    return time.perf_counter() - start, passes


def bench_width(width, count, step):
    import random

    import redis

    from velmora.fleet import Fleet

    with local_redis() as server:
        client = redis.Redis.from_url(server.url)
        fleet = Fleet(client, bandit_id=width)
        # The same events once more, under another bandit, for Redis alone.
        alone = Fleet(client, bandit_id=width + 1_000_000)
        learner = learner_for(fleet, width, reward_window=REWARD_WINDOW)
        learner_for(alone, width, reward_window=REWARD_WINDOW)
        worker, other = following_worker(fleet, seed=3), following_worker(alone, seed=3)
        baseline = RedisOnly(alone)
        learner_s = redis_s = 0.0
        passes = 0
        steps = []
        try:
            for start in range(0, count, step):
                n = min(step, count - start)
                log_events(worker, n, random.Random(start))
                log_events(other, n, random.Random(start))
                dropped = worker.stats().events_dropped + other.stats().events_dropped
                if dropped:
                    raise RuntimeError(f"the workers dropped {dropped} events while logging")
                seconds, calls = fold_all(learner, n)
                learner_s += seconds
                passes += calls
                redis_s += baseline.drain()
                steps.append(n / seconds)
        finally:
            worker.close()
            other.close()
        return count / learner_s, count / redis_s, baseline.entries, passes, steps, learner.stats()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run; figures indicative only")
    args = parser.parse_args()
    missing = fleet_available()
    if missing:
        print(f"fleet learner benchmark skipped: {missing}")
        return 0
    stop_on_sigterm()
    counts = {24: 2_000, 200: 1_000} if args.quick else {24: 60_000, 200: 20_000}
    step = 1_000 if args.quick else 5_000
    print("learner throughput: rewarded decisions joined, folded and acknowledged per second, "
          f"one learner on one core, redis-server on the same machine, steps of {step:,}, "
          f"reward_window {REWARD_WINDOW:.0f} s")
    header = ("W", "decisions", "learner/s", "first step", "last step", "Redis only/s",
              "learner/Redis", "goal", "met", "run_once calls", "stream entries")
    rows, notes = [], []
    for width in WIDTHS:
        rate, baseline, entries, passes, steps, stats = bench_width(width, counts[width], step)
        rows.append((width, f"{counts[width]:,}", f"{rate:,.0f}", f"{steps[0]:,.0f}",
                     f"{steps[-1]:,.0f}", f"{baseline:,.0f}", f"{rate / baseline:.2f}×",
                     f"{GOALS[width]:,}", "yes" if rate >= GOALS[width] else "NO", passes,
                     f"{entries:,}"))
        notes.append(f"W = {width}: learner: revision {stats.revision}, observations "
                     f"{stats.observations:,}, joined {stats.joined:,}, checkpoints "
                     f"{stats.checkpoints}, lease lost {stats.lease_lost}")
    print_table(header, rows)
    for note in notes:
        print(note)
    return 0


if __name__ == "__main__":
    sys.exit(main())

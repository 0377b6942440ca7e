"""Learner throughput: rewarded decisions joined, folded and acknowledged per second.

At W = 24 and W = 200, a FleetWorker logs N decisions and a reward for each
into a redis-server of the benchmark's own (on the same machine); then one
FleetLearner, in this process on one core, runs `run_once` until it has
folded all N, checkpointing and publishing as it goes. Beside it, for the
same events (logged under a second bandit): the Redis-only rate, reading
both streams with XREAD in batches and trimming what was read with XTRIM
MINID, as the learner acknowledges, without joining, folding or
checkpointing; it is what Redis and the client allow at most. The goals: at least
20,000/s at W = 24 and 5,000/s at W = 200.

    python benchmarks/fleet_learner.py [--quick]
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from fleet_setup import (WIDTHS, fleet_available, following_worker, learner_for,  # noqa: E402
                         local_redis)

GOALS = {24: 20_000, 200: 5_000}
# Decisions routed between two waits for the worker's flusher, so that its
# bounded buffer never overflows.
CHUNK = 1000
BASELINE_BATCH = 1000


def log_events(fleet, count):
    """Routes `count` decisions and records a reward for each; returns the worker's stats."""
    import random

    rewards = random.Random(5)
    worker = following_worker(fleet, seed=3)
    try:
        for start in range(0, count, CHUNK):
            for _ in range(min(CHUNK, count - start)):
                decision = worker.route(rewards.randrange(1, 5000))
                worker.record(decision, rewards.gauss(0.5, 0.3))
            worker.flush(30.0)
    finally:
        worker.close()
    return worker.stats()


def redis_only_rate(fleet, expected):
    """What Redis allows for the same events: XREAD of both streams in
    batches from the last position, then XTRIM MINID of what was read (the
    learner's acknowledgement), with no joining, folding or checkpoint; per
    rewarded decision."""
    client = fleet.client
    start = time.perf_counter()
    entries = 0
    positions = {fleet.decisions_key: "0-0", fleet.rewards_key: "0-0"}
    kept = {}
    while True:
        reply = client.xread(positions, count=BASELINE_BATCH)
        if not reply:
            break
        for key, batch in reply:
            key = key.decode() if isinstance(key, bytes) else key
            for entry_id, fields in batch:
                kept[entry_id] = fields
            positions[key] = batch[-1][0]
            entries += len(batch)
        pipe = client.pipeline(transaction=False)
        for key, position in positions.items():
            if position != "0-0":
                pipe.xtrim(key, minid=position)
        pipe.execute()
    return expected / (time.perf_counter() - start), entries


def learner_rate(learner, expected, timeout=600.0):
    """Rewards folded per second by `run_once` calls until all `expected` are in."""
    start = time.perf_counter()
    deadline = time.monotonic() + timeout
    folded = passes = 0
    while folded < expected:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the learner folded {folded} of {expected} in {timeout:.0f} s")
        folded += learner.run_once()
        passes += 1
    return expected / (time.perf_counter() - start), passes


def bench_width(width, count):
    import redis

    from velmora.fleet import Fleet

    with local_redis() as server:
        client = redis.Redis.from_url(server.url)
        fleet = Fleet(client, bandit_id=width)
        learner = learner_for(fleet, width)
        dropped = log_events(fleet, count).events_dropped
        # The same events once more, under another bandit, for Redis alone.
        alone = Fleet(client, bandit_id=width + 1_000_000)
        learner_for(alone, width)
        log_events(alone, count)
        expected = count - dropped
        baseline, entries = redis_only_rate(alone, expected)
        rate, passes = learner_rate(learner, expected)
        return rate, baseline, entries, passes, dropped, learner.stats()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run; figures indicative only")
    args = parser.parse_args()
    missing = fleet_available()
    if missing:
        print(f"fleet learner benchmark skipped: {missing}")
        return 0
    counts = {24: 2_000, 200: 1_000} if args.quick else {24: 50_000, 200: 20_000}
    print("learner throughput: rewarded decisions joined, folded and acknowledged per second, "
          "one learner on one core, redis-server on the same machine")
    header = ("W", "decisions", "learner/s", "Redis only/s", "learner/Redis", "goal", "met",
              "run_once calls", "stream entries")
    rows, notes = [], []
    for width in WIDTHS:
        rate, baseline, entries, passes, dropped, stats = bench_width(width, counts[width])
        rows.append((width, f"{counts[width]:,}", f"{rate:,.0f}", f"{baseline:,.0f}",
                     f"{rate / baseline:.2f}×", f"{GOALS[width]:,}",
                     "yes" if rate >= GOALS[width] else "NO", passes, f"{entries:,}"))
        if dropped:
            notes.append(f"W = {width}: the worker dropped {dropped} events while logging")
        notes.append(f"W = {width}: learner stats {stats}")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(str(cell).rjust(w) for cell, w in zip(row, widths)))
    for note in notes:
        print(note)
    return 0


if __name__ == "__main__":
    sys.exit(main())

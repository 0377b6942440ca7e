"""FleetWorker.route against Router.route and the bare BanditEngine.pull: p50 and p99.

All three serve the same arms (W = 24 and W = 200) with the same posterior;
the worker follows a document a learner published to a redis-server of the
benchmark's own, and its background flusher logs the decisions meanwhile,
as it does in service. Every call is timed on its own; the contenders take
turns in rounds of many calls, in an order that rotates, so the machine's
drifts touch them alike. The collector stays on, as in a service. The goals:
FleetWorker.route's p50 at most 1.5x Router.route's, its p99 at most 2x.

    python benchmarks/fleet_route.py [--quick]
"""

import argparse
import os
import sys
from itertools import repeat
from time import perf_counter_ns

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from fleet_setup import (QUERY_LENGTH, WIDTHS, arms_of_width, fleet_available,  # noqa: E402
                         following_worker, learner_for, local_redis, percentile, print_table,
                         stop_on_sigterm)

GOAL_P50, GOAL_P99 = 1.5, 2.0


def timed_calls(fn, argument, n, into):
    """Times n calls fn(argument), one by one, appending each in ns to `into`."""
    clock, append = perf_counter_ns, into.append
    for _ in repeat(None, n):
        start = clock()
        fn(argument)
        append(clock() - start)


def bench_width(url, width, rounds, calls):
    from velmora import BanditEngine, Router
    from velmora.fleet import Fleet

    fleet = Fleet(url, bandit_id=width)
    learner_for(fleet, width)
    worker = following_worker(fleet, seed=1)
    try:
        router = Router(bandit_id=width, name=f"bench-{width}", arms=arms_of_width(width), seed=1,
                        avg_latency_last_n=500.0)
        engine = BanditEngine(router.document, seed=1)
        contenders = [("BanditEngine.pull", engine.pull), ("Router.route", router.route),
                      ("FleetWorker.route", worker.route)]
        samples = {name: [] for name, _ in contenders}
        for name, fn in contenders:  # warm up
            timed_calls(fn, QUERY_LENGTH, calls, [])
        for k in range(rounds):
            shift = k % len(contenders)
            for name, fn in contenders[shift:] + contenders[:shift]:
                timed_calls(fn, QUERY_LENGTH, calls, samples[name])
        stats = worker.stats()
    finally:
        worker.close()
    figures = {}
    for name, values in samples.items():
        values.sort()
        figures[name] = (percentile(values, 50), percentile(values, 99))
    return figures, stats


def us(ns):
    return f"{ns / 1e3:.1f} µs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run; figures indicative only")
    args = parser.parse_args()
    missing = fleet_available()
    if missing:
        print(f"fleet route benchmark skipped: {missing}")
        return 0
    stop_on_sigterm()
    rounds, calls = (5, 200) if args.quick else (40, 2500)
    print(f"FleetWorker.route against Router.route and BanditEngine.pull, q = {QUERY_LENGTH}, "
          f"{rounds * calls:,} calls each")
    header = ("W", "arms", "pull p50", "p99", "Router p50", "p99", "Fleet p50", "p99",
              "Fleet/Router p50", "p99", "Fleet/pull p50", "p99")
    rows = []
    verdicts = []
    with local_redis() as server:
        for width in WIDTHS:
            figures, stats = bench_width(server.url, width, rounds, calls)
            pull, router, fleet = (figures[n] for n in ("BanditEngine.pull", "Router.route",
                                                        "FleetWorker.route"))
            p50, p99 = fleet[0] / router[0], fleet[1] / router[1]
            rows.append((width, WIDTHS[width][2], us(pull[0]), us(pull[1]), us(router[0]),
                         us(router[1]), us(fleet[0]), us(fleet[1]), f"{p50:.2f}×", f"{p99:.2f}×",
                         f"{fleet[0] / pull[0]:.2f}×", f"{fleet[1] / pull[1]:.2f}×"))
            verdicts.append(f"W = {width}: p50 {p50:.2f}× (goal ≤ {GOAL_P50}×: "
                            f"{'met' if p50 <= GOAL_P50 else 'NOT met'}), p99 {p99:.2f}× "
                            f"(goal ≤ {GOAL_P99}×: {'met' if p99 <= GOAL_P99 else 'NOT met'})")
            verdicts.append(f"  the worker then: {stats.decisions_logged:,} decisions logged, "
                            f"{stats.events_buffered:,} waiting, {stats.events_dropped:,} dropped")
    print_table(header, rows)
    for line in verdicts:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

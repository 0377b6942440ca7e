"""What the fleet benchmarks share: arms of a given width, a published bandit, percentiles.

Every fleet benchmark starts its own redis-server (examples/fleet/local_redis.py)
on a free loopback port, so none touches a Redis the user runs.
"""

import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples" / "fleet"))

from local_redis import local_redis  # noqa: E402,F401  (re-exported for the benchmarks)

# The two widths the sizing figures are given at: (models, prompts, arms).
WIDTHS = {24: (6, 6, 12), 200: (50, 50, 50)}
QUERY_LENGTH = 420


def arms_of_width(width):
    """Arms whose feature width (3 x models + prompts) is `width` (24 or 200)."""
    models, prompts, count = WIDTHS[width]
    assert 3 * models + prompts == width
    return [
        {
            "arm_id": 101 + k,
            "model_name": f"model-{k % models:02d}",
            "model_provider": "alpha",
            "system_prompt": f"Prompt {(k // models + k) % prompts}: answer accurately.",
            "avg_latency_last_n": 300.0 + 10.0 * k,
        }
        for k in range(max(count, models, prompts))
    ]


def learner_for(fleet, width, *, refit_interval=3600.0, reward_window=3600.0):
    """A learner of `width`-wide arms on `fleet` that has published its first document.

    Its lease outlasts any one `run_once` of the benchmarks, so that a slow
    machine never hands the lease over half-way.
    """
    from velmora.fleet import FleetLearner

    learner = FleetLearner(fleet, name=f"bench-{width}", arms=arms_of_width(width),
                           avg_latency_last_n=500.0, reward_window=reward_window,
                           refit_interval=refit_interval, lease_s=120.0)
    learner.run_once()
    return learner


def stop_on_sigterm():
    """SIGTERM ends the run as Ctrl-C does, so `finally` blocks stop redis-server."""
    import signal

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)


def following_worker(fleet, seed):
    """A FleetWorker; its constructor waits for the bandit's document."""
    from velmora.fleet import FleetWorker

    return FleetWorker(fleet, seed=seed)


def print_table(header, rows):
    """Rows under a header, each column right-aligned to its widest cell."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(str(cell).rjust(w) for cell, w in zip(row, widths)))


def percentile(sorted_values, q):
    """The q-th percentile (0..100) of sorted values, nearest rank."""
    if not sorted_values:
        return math.nan
    rank = max(1, math.ceil(q / 100 * len(sorted_values)))
    return sorted_values[rank - 1]


def fleet_available():
    """None if velmora.fleet and redis-server are there, else why not."""
    import importlib.util
    import shutil

    if importlib.util.find_spec("velmora.fleet") is None:
        return "velmora.fleet is not installed"
    if importlib.util.find_spec("redis") is None:
        return "the redis client is not installed"
    if shutil.which("redis-server") is None:
        return "redis-server is not installed"
    return None

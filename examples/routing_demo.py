"""A simulated routing service that lets velmora pick language-model configurations.

The service offers six configurations (three models x two system prompts).
Each has a hidden true quality, which depends on the model, the prompt and the
length of the query, and a latency. Requests arrive with varied query lengths;
some come from a free tier that may not use the large model. For every request
a `velmora.Router` picks a configuration by Thompson sampling, the simulation
draws a reward (quality plus noise, minus a latency penalty), and the router
records it. Every hundred requests (--refit-every) the service does what a
real deployment does: it folds the rewards into the Bayesian linear model and
hands the engine a new sync document with the latest latencies.

It prints the traffic share of each configuration and the cumulative regret as
it goes, and at the end how many decisions per second `pull()` makes on its
own. Everything but the timing is reproducible from --seed.

With --drift the provider of the mid-sized model makes it worse half-way
through (its quality drops by 0.12), and the run is made twice: by a router
that keeps every reward, and by one given a half-life (--half-life, in
seconds of the wall clock between refits), which forgets the evidence of an
arm whose rewards have moved. It prints how many requests each takes until
the configuration that was best gets under 10 % of the traffic, and the
regret of each after the change. The half-life's run
depends a little on timing: its forgetting is spread over the refits that
fall within four half-lives of an alarm.

    python examples/routing_demo.py --seed 7 --plot routing.png
    python examples/routing_demo.py --drift
"""

from __future__ import annotations

import argparse
import math
import time
from collections import deque
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from velmora import BanditEngine, Router

FloatArray = NDArray[np.float64]

BANDIT_ID = 42
BANDIT_NAME = "support-router"

# What a millisecond of latency costs, in units of answer quality (0.08 a second).
LATENCY_PENALTY_PER_MS = 0.08 / 1000.0
# Standard deviation of the quality a grader reports around the true value.
QUALITY_NOISE = 0.25
# Share of requests from the free tier, which may not use the large model.
FREE_TIER_SHARE = 0.2
# With --drift: what the mid-sized model's quality loses half-way through.
DRIFT_DROP = 0.2
DRIFTING_MODEL = "orca-mid"
# The old best must fall below this share of the last FOLLOW_WINDOW requests.
FOLLOW_SHARE = 0.1
FOLLOW_WINDOW = 500


@dataclass(frozen=True)
class Model:
    name: str
    provider: str
    short: str
    base_quality: float
    # Change of quality per unit of ln(query length): small models lose the
    # thread on long queries, large ones make use of the extra context.
    length_slope: float
    latency_ms: float
    free_tier: bool


@dataclass(frozen=True)
class Prompt:
    text: str
    short: str
    quality_bonus: float
    # Longer answers take longer to generate.
    latency_factor: float


@dataclass(frozen=True)
class Configuration:
    arm_id: int
    model: Model
    prompt: Prompt

    @property
    def label(self) -> str:
        return f"{self.model.short}/{self.prompt.short}"


MODELS = (
    Model("wren-small", "aviary", "small", 0.60, -0.020, 400.0, True),
    Model("orca-mid", "abyssal", "mid", 0.55, 0.012, 900.0, True),
    Model("orca-large", "abyssal", "large", 0.52, 0.030, 2400.0, False),
)
PROMPTS = (
    Prompt("Answer concisely.", "concise", 0.00, 1.00),
    Prompt("Think step by step, then answer.", "steps", 0.05, 1.20),
)

# Arm ids deliberately out of document order: the engine numbers feature
# columns by ascending arm_id (the router's FeatureLayout does the same).
CONFIGURATIONS = (
    Configuration(31, MODELS[0], PROMPTS[0]),
    Configuration(12, MODELS[0], PROMPTS[1]),
    Configuration(45, MODELS[1], PROMPTS[0]),
    Configuration(7, MODELS[1], PROMPTS[1]),
    Configuration(28, MODELS[2], PROMPTS[0]),
    Configuration(19, MODELS[2], PROMPTS[1]),
)


class HiddenWorld:
    """The truth the engine never sees: expected quality and latency.

    Each method returns one row per query and one column per configuration.
    """

    def __init__(self, configurations: Sequence[Configuration]) -> None:
        self.configurations = tuple(configurations)

    def quality(self, query_lengths: FloatArray) -> FloatArray:
        terms = np.log(np.maximum(query_lengths, 1.0))
        columns = [
            c.model.base_quality + c.prompt.quality_bonus + c.model.length_slope * terms
            for c in self.configurations
        ]
        return np.stack(columns, axis=1)

    def latency_ms(self, query_lengths: FloatArray) -> FloatArray:
        # Reading a long query takes a little longer too.
        stretch = 1.0 + query_lengths / 3000.0
        columns = [
            c.model.latency_ms * c.prompt.latency_factor * stretch for c in self.configurations
        ]
        return np.stack(columns, axis=1)


class LatencyTracker:
    """Average latency of the last n requests, per arm and for the whole bandit."""

    def __init__(self, per_arm: int = 100, overall: int = 500) -> None:
        self.per_arm_window = per_arm
        self.by_arm: dict[int, deque[float]] = {}
        self.overall: deque[float] = deque(maxlen=overall)

    def record(self, arm_id: int, latency_ms: float) -> None:
        self.by_arm.setdefault(arm_id, deque(maxlen=self.per_arm_window)).append(latency_ms)
        self.overall.append(latency_ms)

    def arm_average(self, arm_id: int) -> float | None:
        window = self.by_arm.get(arm_id)
        return sum(window) / len(window) if window else None

    def bandit_average(self) -> float | None:
        return sum(self.overall) / len(self.overall) if self.overall else None


def arm_records(
    configurations: Sequence[Configuration], latencies: LatencyTracker
) -> list[dict[str, object]]:
    """The arms as a sync document lists them, with the latest latencies (ms)."""
    return [
        {
            "arm_id": c.arm_id,
            "model_name": c.model.name,
            "model_provider": c.model.provider,
            "system_prompt": c.prompt.text,
            "avg_latency_last_n": latencies.arm_average(c.arm_id),
        }
        for c in configurations
    ]


@dataclass
class History:
    """What the chart needs: shares per window and regret per request."""

    window: int
    window_ends: list[int] = field(default_factory=list)
    shares: list[FloatArray] = field(default_factory=list)
    choices: list[int] = field(default_factory=list)
    regret: list[float] = field(default_factory=list)
    random_regret: list[float] = field(default_factory=list)
    followed: int | None = None  # with --drift: requests until the old best is left
    regret_after: float = 0.0  # with --drift: regret from the change on


def draw_query_lengths(rng: np.random.Generator, n: int) -> NDArray[np.int64]:
    # Mostly a few hundred characters, with a long tail of pasted documents.
    lengths = rng.lognormal(mean=math.log(220.0), sigma=1.0, size=n)
    return np.clip(np.rint(lengths), 1, 8000).astype(np.int64)


def print_header() -> None:
    labels = "".join(f"{c.label:>14}" for c in CONFIGURATIONS)
    print(f"{'requests':>9}{labels}{'regret':>10}{'per req':>9}")


def print_progress(done: int, shares: FloatArray, cumulative: float, recent: float) -> None:
    cells = "".join(f"{100.0 * s:>13.1f}%" for s in shares)
    print(f"{done:>9}{cells}{cumulative:>10.1f}{recent:>9.4f}")


def run(args: argparse.Namespace, half_life_s: float | None = None) -> History:
    rng = np.random.default_rng(args.seed)
    world = HiddenWorld(CONFIGURATIONS)

    n = args.requests
    query_lengths = draw_query_lengths(rng, n)
    free_tier = rng.random(n) < FREE_TIER_SHARE
    quality_noise = rng.normal(0.0, QUALITY_NOISE, size=n)
    latency_spread = 0.25
    latency_noise = rng.lognormal(-(latency_spread**2) / 2.0, latency_spread, size=n)  # mean 1

    # Mean quality, latency and reward per request and configuration; what
    # each request could have earned from the configurations open to it.
    quality = world.quality(query_lengths.astype(np.float64))
    change = n // 2 if args.drift else n
    for k, config in enumerate(CONFIGURATIONS):
        if config.model.name == DRIFTING_MODEL:
            quality[change:, k] -= DRIFT_DROP
    latency = world.latency_ms(query_lengths.astype(np.float64))
    expected = quality - LATENCY_PENALTY_PER_MS * latency
    allowed = np.ones_like(expected, dtype=bool)
    for k, config in enumerate(CONFIGURATIONS):
        if not config.model.free_tier:
            allowed[free_tier, k] = False
    open_rewards = np.where(allowed, expected, -np.inf)
    best_open = open_rewards.max(axis=1)
    mean_open = np.where(allowed, expected, 0.0).sum(axis=1) / allowed.sum(axis=1)

    excluded_on_free_tier = [c.arm_id for c in CONFIGURATIONS if not c.model.free_tier]
    latencies = LatencyTracker()
    router = Router(
        bandit_id=BANDIT_ID,
        name=BANDIT_NAME,
        arms=arm_records(CONFIGURATIONS, latencies),
        seed=args.seed,
        prior_precision=1.0,  # a prior standard deviation of 1 for every weight
        noise_variance=QUALITY_NOISE**2,
        optimization_mode=args.mode,
        half_life_s=half_life_s,
    )

    print(
        f"velmora routing demo: {len(CONFIGURATIONS)} configurations, {n} requests, "
        f"refit every {args.refit_every}, mode {args.mode!r}, seed {args.seed}"
    )
    print(f"feature layout: {router.layout.width} columns")
    if args.drift:
        forgetting = "none" if half_life_s is None else f"{half_life_s:g} s"
        print(f"drift: {DRIFTING_MODEL} loses {DRIFT_DROP} of quality at request {change}; "
              f"half-life {forgetting}")
    print(
        f"traffic share of each configuration per {args.report_every} requests; "
        "regret: cumulative, and per request in that block"
    )
    print_header()

    history = History(window=args.refit_every)
    window_counts = np.zeros(len(CONFIGURATIONS))
    report_counts = np.zeros(len(CONFIGURATIONS))
    cumulative_regret = 0.0
    report_regret = 0.0
    for t in range(n):
        query_length = int(query_lengths[t])
        exclude = excluded_on_free_tier if free_tier[t] else None
        decision = router.route(query_length, exclude)
        k = decision.arm_index

        latency_ms = float(latency[t, k] * latency_noise[t])
        observed = float(quality[t, k] + quality_noise[t]) - LATENCY_PENALTY_PER_MS * latency_ms
        router.record(decision, observed)
        latencies.record(decision.arm_id, latency_ms)

        regret = float(best_open[t] - expected[t, k])
        cumulative_regret += regret
        report_regret += regret
        history.choices.append(k)
        history.regret.append(regret)
        history.random_regret.append(float(best_open[t] - mean_open[t]))
        window_counts[k] += 1
        report_counts[k] += 1

        done = t + 1
        if done % args.refit_every == 0 or done == n:
            history.window_ends.append(done)
            history.shares.append(window_counts / window_counts.sum())
            window_counts = np.zeros(len(CONFIGURATIONS))
            # Folds the recorded rewards into the posterior and pushes one
            # document with it and the latest latencies (refit() alone would
            # keep the latencies of the last document).
            router.set_arms(arm_records(CONFIGURATIONS, latencies), latencies.bandit_average())
        if done % args.report_every == 0 or done == n:
            recent = report_regret / report_counts.sum()
            print_progress(done, report_counts / report_counts.sum(), cumulative_regret, recent)
            report_counts = np.zeros(len(CONFIGURATIONS))
            report_regret = 0.0

    if args.drift:
        history.followed = follow_time(expected, history.choices, change)
        history.regret_after = float(sum(history.regret[change:]))
        summarize(expected[change:], history, cumulative_regret, args.report_every)
    else:
        summarize(expected, history, cumulative_regret, args.report_every)
    benchmark_pull(router.engine, query_lengths, args.bench_pulls)
    return history


def follow_time(expected: FloatArray, choices: list[int], change: int) -> int | None:
    """Requests after `change` until the best configuration before it gets
    under FOLLOW_SHARE of the last FOLLOW_WINDOW requests, or None within the run."""
    old_best = int(np.argmax(expected[:change].mean(axis=0)))
    hits = np.cumsum(np.asarray(choices[change:]) == old_best)
    if hits.size < FOLLOW_WINDOW:
        return None
    share = (hits[FOLLOW_WINDOW - 1 :] - np.concatenate([[0], hits[:-FOLLOW_WINDOW]]))
    reached = np.flatnonzero(share < FOLLOW_SHARE * FOLLOW_WINDOW)
    return None if reached.size == 0 else int(reached[0]) + FOLLOW_WINDOW


def summarize(
    expected: FloatArray, history: History, cumulative_regret: float, last: int
) -> None:
    mean_reward = expected.mean(axis=0)
    best = int(np.argmax(mean_reward))
    recent = history.choices[-last:]
    final_share = recent.count(best) / len(recent)
    random_total = sum(history.random_regret)
    print()
    print("hidden mean reward per configuration (never shown to the engine):")
    for k, config in enumerate(CONFIGURATIONS):
        marker = "  <- best" if k == best else ""
        print(f"  {config.label:<14} arm {config.arm_id:>2}  {mean_reward[k]:.3f}{marker}")
    print(
        f"best configuration {CONFIGURATIONS[best].label}: "
        f"{100.0 * final_share:.1f}% of the last {len(recent)} requests"
    )
    print(
        f"cumulative regret {cumulative_regret:.1f}, "
        f"against {random_total:.1f} for routing uniformly at random"
    )


def benchmark_pull(engine: BanditEngine, query_lengths: NDArray[np.int64], pulls: int) -> None:
    if pulls <= 0:
        return
    lengths = [int(q) for q in np.resize(query_lengths, pulls)]
    pull = engine.pull
    start = time.perf_counter()
    for query_length in lengths:
        pull(query_length)
    elapsed = time.perf_counter() - start
    print(
        f"pull() alone: {pulls / elapsed:,.0f} decisions/s "
        f"({1e6 * elapsed / pulls:.2f} us each, {pulls} calls, Python loop included)"
    )


def plot(history: History, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Each window's share is drawn over the requests it covers.
    ends = np.array([0, *history.window_ends])
    shares = np.array([history.shares[0], *history.shares])
    starts = ends[:-1]
    regret = np.array(history.regret)
    random_regret = np.array(history.random_regret)
    per_window = [regret[a:b].mean() for a, b in zip(starts, ends[1:])]
    random_per_window = [random_regret[a:b].mean() for a, b in zip(starts, ends[1:])]

    figure, (top, middle, bottom) = plt.subplots(
        3, 1, figsize=(10, 10), sharex=True, gridspec_kw={"height_ratios": [3, 2, 2]}
    )
    top.stackplot(ends, shares.T, labels=[c.label for c in CONFIGURATIONS], step="post")
    top.set_ylabel(f"traffic share per {history.window} requests")
    top.set_ylim(0.0, 1.0)
    top.set_xlim(0, ends[-1])
    top.legend(
        loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=6, fontsize="small", frameon=False
    )
    figure.suptitle("velmora: Thompson-sampling routing among six configurations")

    middle.plot(np.arange(1, regret.size + 1), np.cumsum(regret), color="tab:red")
    middle.set_ylabel("cumulative regret")
    middle.set_ylim(bottom=0.0)

    bottom.step(ends[1:], per_window, where="pre", color="tab:red", label="velmora")
    bottom.step(
        ends[1:],
        random_per_window,
        where="pre",
        color="tab:gray",
        linestyle="--",
        label="uniform random",
    )
    bottom.set_ylabel("mean regret per request")
    bottom.set_xlabel("requests")
    bottom.set_ylim(bottom=0.0)
    bottom.legend(loc="center right")

    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    print(f"chart written to {path}")


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--seed", type=int, default=7, help="seed of the whole run (default 7)")
    parser.add_argument("--requests", type=int, default=10000, help="requests to route")
    parser.add_argument("--refit-every", type=int, default=100, help="requests between syncs")
    parser.add_argument("--report-every", type=int, default=1000, help="requests per line")
    parser.add_argument(
        "--mode",
        default="base",
        choices=["base", "maximize", "explore"],
        help="optimization_mode of the sync documents",
    )
    parser.add_argument("--bench-pulls", type=int, default=200000, help="pulls timed at the end")
    parser.add_argument("--plot", metavar="PNG", help="write a chart of share and regret")
    parser.add_argument(
        "--drift",
        action="store_true",
        help="make the best configuration worse half-way, and run with and without a half-life",
    )
    parser.add_argument(
        "--half-life",
        type=float,
        default=0.0005,
        help="with --drift: the router's half_life_s, in wall-clock seconds (default 0.0005, "
        "a quarter of the demo's few milliseconds between refits)",
    )
    args = parser.parse_args(argv)
    if args.requests < 1 or args.refit_every < 1 or args.report_every < 1:
        parser.error("--requests, --refit-every and --report-every must be positive")
    return args


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    if not args.drift:
        history = run(args)
        if args.plot:
            plot(history, args.plot)
        return
    pulls, args.bench_pulls = args.bench_pulls, 0
    keeping = run(args)
    print()
    args.bench_pulls = pulls
    forgetting = run(args, half_life_s=args.half_life)
    if args.plot:
        plot(forgetting, args.plot)
    print()
    print(f"after the change: requests until the old best gets under {FOLLOW_SHARE:.0%} of "
          f"the last {FOLLOW_WINDOW}, and the regret from the change on")
    for label, history in (("without a half-life", keeping),
                           (f"with half_life_s={args.half_life:g}", forgetting)):
        followed = history.followed
        text = "not within the run" if followed is None else f"{followed} requests"
        print(f"  {label:<28} {text:>20}, regret {history.regret_after:.1f}")


if __name__ == "__main__":
    main()

"""Following a change of the best configuration: forgetting policies compared.

A simulation of the README's kind: three configurations whose mean reward
depends on ln(query length), plus Gaussian noise of a known σ. Requests
arrive one a second of simulated time and the learner refits every 100. At
request CHANGE the best configuration loses 0.15 and drops below another.
Each policy runs twice per seed, with that change and without any, and the
table gives, as the mean and standard deviation over the seeds:

- follow: requests after the change until the new best takes 90 % of the
  traffic over the last 500 (censored at the end of the run: "> n");
- regret after the change, summed over the requests from the change on;
- regret without drift, over the whole run in which nothing changes;
- the last two columns as ratios to no forgetting in the same seeds
  (follow: no forgetting's over the policy's, "sooner").

Compared: no forgetting; fixed half-lives of 2,000, 5,000 and 15,000
requests (stabilised forgetting at every refit); a refit from the last
N rewards only; MABWiser's LinTS refitted with partial_fit (its ridge
prior and noise set to match the model's), as it comes and with its own
random stream per arm; no forgetting and change-triggered forgetting in
the "maximize" mode (half the exploration); and velmora's change-triggered
forgetting, the recommended setting, last. Seeds run in parallel (at most 4
processes). After the table, the regret without drift is compared pair by
pair over the seeds; a gap of a few units needs a hundred seeds or more to
stand out of the noise (--first-seed 101 --seeds 128: seeds that no
setting here was chosen on).

    python benchmarks/drift.py [--quick] [--seeds N] [--first-seed S] [--write-docs]
"""

from __future__ import annotations

import argparse
import json
import math
import multiprocessing
import os
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread setting it must see)

from velmora import BanditEngine, BayesianLinearModel, FeatureLayout, sync_document  # noqa: E402
from velmora.forgetting import ChangeTriggeredForgetting  # noqa: E402

NOISE = 0.25  # σ of a reward around its mean
PRIOR_PRECISION = 1.0
REFIT_EVERY = 100
WINDOW = 500  # requests over which the new best's share is measured
SHARE = 0.9
DROP = 0.15  # what the best configuration loses at the change
# Mean reward = base + slope · ln(query length), per configuration.
BASES = (0.60, 0.40, 0.30)
SLOPES = (-0.020, 0.010, 0.018)
LABELS = ("small", "mid", "large")
FIXED_HALF_LIVES = (2_000, 5_000, 15_000)
SLIDING_WINDOW = 5_000
# The policy's one setting, in seconds (one request a second here).
POLICY_HALF_LIFE_S = 25.0
DOCS = Path(__file__).resolve().parents[1] / "docs"
# What --write-docs replaces in docs/service.md lies between these.
TABLE_START = "<!-- drift table: written by benchmarks/drift.py --write-docs -->"
TABLE_END = "<!-- end of the drift table -->"


@dataclass(frozen=True)
class Scenario:
    requests: int
    change: int


FULL = Scenario(requests=60_000, change=20_000)
QUICK = Scenario(requests=9_000, change=3_000)


def arms() -> list[dict[str, object]]:
    return [
        {"arm_id": 10 + k, "model_name": f"model-{label}", "model_provider": "sim",
         "system_prompt": "Answer the question."}
        for k, label in enumerate(LABELS)
    ]


def world(seed: int, scenario: Scenario, drift: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Query lengths, the mean reward per request and arm, and the noise."""
    rng = np.random.default_rng([seed, 20])
    n = scenario.requests
    lengths = np.clip(np.rint(rng.lognormal(math.log(220.0), 1.0, n)), 1, 8000).astype(np.int64)
    terms = np.log(lengths.astype(np.float64))
    means = np.stack([b + s * terms for b, s in zip(BASES, SLOPES)], axis=1)
    if drift:
        means[scenario.change:, 0] -= DROP
    noise = rng.normal(0.0, NOISE, n)
    return lengths, means, noise


def velmora_run(seed: int, scenario: Scenario, drift: bool, policy: tuple) -> np.ndarray:
    kind, value, mode = policy
    lengths, means, noise = world(seed, scenario, drift)
    layout = FeatureLayout(arms())
    model = BayesianLinearModel(layout.width, prior_precision=PRIOR_PRECISION,
                                noise_variance=NOISE**2,
                                half_life=value if kind == "fixed" else None)

    def document(m: BayesianLinearModel) -> str:
        return sync_document(bandit_id=1, name="drift", arms=layout.arms, model=m,
                             optimization_mode=mode)

    engine = BanditEngine(document(model), seed=seed)
    forgetting = (ChangeTriggeredForgetting(value[0], noise_variance=NOISE**2, **value[1])
                  if kind == "triggered" else None)
    recent_rows: list[np.ndarray] = []
    recent_rewards: list[float] = []
    choices = np.empty(scenario.requests, dtype=np.int64)
    loads = json.loads
    for start in range(0, scenario.requests, REFIT_EVERY):
        stop = min(start + REFIT_EVERY, scenario.requests)
        rows, rewards, keys = [], [], []
        for t in range(start, stop):
            q = int(lengths[t])
            k = loads(engine.pull(q))["arm_index"]
            choices[t] = k
            rows.append(layout.row(k, q))
            rewards.append(float(means[t, k] + noise[t]))
            keys.append(k)
        X, y = np.stack(rows), np.array(rewards)
        elapsed = float(stop - start)  # seconds: one request a second
        if kind == "window":
            recent_rows.extend(rows)
            recent_rewards.extend(rewards)
            del recent_rows[:-value], recent_rewards[:-value]
            model = BayesianLinearModel(layout.width, prior_precision=PRIOR_PRECISION,
                                        noise_variance=NOISE**2)
            model.observe_many(np.stack(recent_rows), np.array(recent_rewards))
        else:
            model = model.copy()
            if kind == "fixed":
                model.forget(elapsed)
            elif forgetting is not None:
                forgetting.observe(model, X, y, keys)
                model = forgetting.forget(model, elapsed)
            model.observe_many(X, y)
        engine.update_from_sync(document(model))
    return choices


def mabwiser_run(seed: int, scenario: Scenario, drift: bool, independent: bool) -> np.ndarray:
    from mabwiser.mab import MAB, LearningPolicy
    from mabwiser.utils import create_rng

    lengths, means, noise = world(seed, scenario, drift)
    terms = np.log(lengths.astype(np.float64))
    ones = np.ones(scenario.requests)
    # The non-zero entries of each arm's row in the engine's layout (model,
    # prompt, query term, relative latency): the same features, the same
    # prior. Sampling N(β̂, α² A⁻¹) with A = XᵀX + l2 I is the model's
    # posterior for α = σ and l2 = λσ²; LinTS keeps one model per arm.
    contexts = np.stack([ones, ones, terms, ones], axis=1)
    bandit = MAB(arms=[0, 1, 2], seed=seed,
                 learning_policy=LearningPolicy.LinTS(alpha=NOISE,
                                                      l2_lambda=PRIOR_PRECISION * NOISE**2))
    choices = np.empty(scenario.requests, dtype=np.int64)
    rng = np.random.default_rng([seed, 30])
    for start in range(0, scenario.requests, REFIT_EVERY):
        stop = min(start + REFIT_EVERY, scenario.requests)
        if start == 0:
            picked = rng.integers(0, 3, stop - start)  # no model yet
        else:
            picked = np.asarray(bandit.predict(contexts[start:stop]), dtype=np.int64)
        choices[start:stop] = picked
        rewards = means[np.arange(start, stop), picked] + noise[start:stop]
        if start == 0:
            bandit.fit(picked.tolist(), rewards, contexts[start:stop])
            if independent:
                # Each fit deep-copies one random state into every arm's model,
                # so all arms draw the same normals for a context (their scores
                # move together). Give each arm its own stream: the textbook
                # sampler, independent across arms, as the engine's joint draw is.
                for k, arm_model in bandit._imp.arm_to_model.items():
                    arm_model.rng = create_rng(seed * 1_000 + 31 * (k + 1))
        else:
            bandit.partial_fit(picked.tolist(), rewards, contexts[start:stop])
    return choices


@dataclass(frozen=True)
class Contender:
    label: str
    # ("none" | "fixed" | "window" | "triggered", value, optimization_mode)
    # or ("mabwiser", independent draws per arm)
    policy: tuple


def contenders(policy_half_life: float, settings: dict[str, float]) -> list[Contender]:
    policy = (policy_half_life, settings)
    triggered = (f"change-triggered, half_life_s={policy_half_life:g}"
                 + "".join(f", {k}={v:g}" for k, v in settings.items()))
    return [
        Contender("no forgetting", ("none", None, "base")),
        *(Contender(f"half-life {h:,}", ("fixed", float(h), "base")) for h in FIXED_HALF_LIVES),
        Contender(f"last {SLIDING_WINDOW:,} rewards", ("window", SLIDING_WINDOW, "base")),
        Contender("MABWiser LinTS", ("mabwiser", False)),
        Contender("MABWiser LinTS, own draws per arm", ("mabwiser", True)),
        Contender("no forgetting, maximize", ("none", None, "maximize")),
        Contender(f"{triggered}, maximize", ("triggered", policy, "maximize")),
        Contender(triggered, ("triggered", policy, "base")),
    ]


def one_run(task: tuple) -> tuple:
    index, seed, scenario, drift, policy = task
    started = time.perf_counter()
    if policy[0] == "mabwiser":
        choices = mabwiser_run(seed, scenario, drift, policy[1])
    else:
        choices = velmora_run(seed, scenario, drift, policy)
    _, means, _ = world(seed, scenario, drift)
    regret = means.max(axis=1) - means[np.arange(scenario.requests), choices]
    return index, seed, drift, choices, regret, time.perf_counter() - started


def follow_time(choices: np.ndarray, best: int, change: int) -> int | None:
    """Requests after the change until `best` holds SHARE of the last WINDOW."""
    hits = np.cumsum(choices[change:] == best)
    if hits.size < WINDOW:
        return None
    share = (hits[WINDOW - 1:] - np.concatenate([[0], hits[:-WINDOW]])) / WINDOW
    reached = np.flatnonzero(share >= SHARE)
    return None if reached.size == 0 else int(reached[0]) + WINDOW


def mean_sd(values: list[float]) -> tuple[float, float]:
    return statistics.fmean(values), (statistics.stdev(values) if len(values) > 1 else 0.0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run: short, two seeds")
    parser.add_argument("--seeds", type=int, help="seeds to run (default 8, quick 2)")
    parser.add_argument("--first-seed", type=int, default=1,
                        help="the first seed (default 1; settings are chosen on others)")
    parser.add_argument("--half-life", type=float, default=POLICY_HALF_LIFE_S,
                        help="the change-triggered policy's half_life_s")
    for name in ("shift", "threshold", "hold_half_lives"):
        parser.add_argument(f"--{name.replace('_', '-')}", type=float,
                            help=f"the policy's {name} (default: the policy's own)")
    parser.add_argument("--write-docs", action="store_true",
                        help="write the table into docs/service.md and the plot to docs/drift.png")
    parser.add_argument("--processes", type=int, default=4)
    args = parser.parse_args()
    scenario = QUICK if args.quick else FULL
    seeds = list(range(args.first_seed, args.first_seed + (args.seeds or (2 if args.quick else 8))))
    settings = {name: getattr(args, name) for name in ("shift", "threshold", "hold_half_lives")
                if getattr(args, name) is not None}
    field = contenders(args.half_life, settings)
    tasks = [(i, seed, scenario, drift, c.policy)
             for i, c in enumerate(field) for seed in seeds for drift in (True, False)]
    started = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(min(4, max(1, args.processes))) as pool:
        results = pool.map(one_run, tasks, chunksize=1)
    wall = time.perf_counter() - started

    post = np.arange(scenario.change, scenario.requests)
    new_best = int(np.argmax(world(seeds[0], scenario, True)[1][post].mean(axis=0)))
    horizon = scenario.requests - scenario.change
    follow: dict[int, dict[int, int | None]] = {i: {} for i in range(len(field))}
    after: dict[int, dict[int, float]] = {i: {} for i in range(len(field))}
    still: dict[int, dict[int, float]] = {i: {} for i in range(len(field))}
    shares: dict[int, list[np.ndarray]] = {i: [] for i in range(len(field))}
    for index, seed, drift, choices, regret, _ in results:
        if drift:
            follow[index][seed] = follow_time(choices, new_best, scenario.change)
            after[index][seed] = float(regret[scenario.change:].sum())
            picks = (choices == new_best).astype(np.float64)
            kernel = np.ones(WINDOW) / WINDOW
            shares[index].append(np.convolve(picks, kernel, mode="valid"))
        else:
            still[index][seed] = float(regret.sum())

    def follows(i: int, seed: int) -> int:
        value = follow[i][seed]
        return horizon if value is None else value

    rows = []
    for i, contender in enumerate(field):
        f = [follows(i, s) for s in seeds]
        censored = any(follow[i][s] is None for s in seeds)
        fm, fs = mean_sd(f)
        am, asd = mean_sd([after[i][s] for s in seeds])
        sm, ssd = mean_sd([still[i][s] for s in seeds])
        sooner = mean_sd([follows(0, s) / follows(i, s) for s in seeds])
        price = mean_sd([still[i][s] / still[0][s] for s in seeds])
        rows.append((
            contender.label,
            ("> " if censored else "") + f"{fm:,.0f} ± {fs:,.0f}",
            f"{am:,.1f} ± {asd:,.1f}",
            f"{sm:,.1f} ± {ssd:,.1f}",
            ("≥ " if any(follow[0][s] is None for s in seeds) else "")
            + f"{sooner[0]:.1f}× ± {sooner[1]:.1f}",
            f"{price[0]:.2f}× ± {price[1]:.2f}",
        ))
    headers = ("policy", "follow (requests)", "regret after change", "regret without drift",
               "follows sooner", "regret without drift / none")
    table = markdown_table(headers, rows)
    print(f"drift: {len(seeds)} seeds, {scenario.requests:,} requests, change at "
          f"{scenario.change:,}, refit every {REFIT_EVERY}; mean ± sd over seeds; "
          f"{wall:.0f} s on {min(4, args.processes)} processes")
    print(table)
    goal_check(field, seeds, follows, still, after)
    if args.write_docs:
        write_docs(table, field, shares, scenario, seeds)


def goal_check(field, seeds, follows, still, after) -> None:
    policy = len(field) - 1
    mab = next(i for i, c in enumerate(field) if c.policy == ("mabwiser", False))
    sooner = statistics.fmean(follows(0, s) / follows(policy, s) for s in seeds)
    price = statistics.fmean(still[policy][s] / still[0][s] for s in seeds)
    print(f"goals: the policy follows {sooner:.1f}× sooner than no forgetting (goal ≥ 10×) "
          f"at {price:.2f}× its regret without drift (goal ≤ 1.2×)")
    # The recommended setting, then the same policy with half the exploration.
    for ours_index in (policy, policy - 1):
        print(f"  {field[ours_index].label} against MABWiser LinTS:")
        for what, values in (("follow (requests)", lambda i, s: follows(i, s)),
                             ("regret without drift", lambda i, s: still[i][s])):
            ours = [values(ours_index, s) for s in seeds]
            theirs = [values(mab, s) for s in seeds]
            wins = sum(a < b for a, b in zip(ours, theirs))
            print(f"    {what}: {statistics.fmean(ours):,.1f} against "
                  f"{statistics.fmean(theirs):,.1f}, lower in {wins} of {len(seeds)} seeds")
    # Where a gap in regret without drift comes from: paired over the seeds,
    # since every contender meets the same queries and noise in a seed.
    own = next(i for i, c in enumerate(field) if c.policy == ("mabwiser", True))
    print("  regret without drift, paired differences (mean ± standard error over seeds):")
    for a, b in ((0, mab), (own, mab), (0, own), (policy - 1, mab)):
        gaps = [still[a][s] - still[b][s] for s in seeds]
        error = statistics.stdev(gaps) / math.sqrt(len(gaps)) if len(gaps) > 1 else 0.0
        print(f"    {field[a].label} − {field[b].label}: "
              f"{statistics.fmean(gaps):+.1f} ± {error:.1f}")


def markdown_table(headers, rows) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def write_docs(table, field, shares, scenario, seeds) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axis = plt.subplots(figsize=(10, 5))
    for i, contender in enumerate(field):
        curve = np.mean(shares[i], axis=0)
        x = np.arange(WINDOW, WINDOW + curve.size)
        axis.plot(x, curve, label=contender.label, linewidth=1.2)
    axis.axvline(scenario.change, color="black", linestyle=":", linewidth=1)
    axis.axhline(SHARE, color="gray", linestyle="--", linewidth=0.8)
    axis.set_xlabel("requests")
    axis.set_ylabel(f"share of the new best over the last {WINDOW}")
    axis.set_ylim(0.0, 1.0)
    axis.set_title(f"the best configuration drops at request {scenario.change:,} "
                   f"(mean of {len(seeds)} seeds)")
    axis.legend(fontsize="small", loc="center right")
    figure.tight_layout()
    figure.savefig(DOCS / "drift.png", dpi=100)
    plt.close(figure)
    page = DOCS / "service.md"
    text = page.read_text(encoding="utf-8")
    start, end = text.index(TABLE_START) + len(TABLE_START), text.index(TABLE_END)
    page.write_text(text[:start] + "\n" + table + "\n" + text[end:], encoding="utf-8")
    print(f"wrote {DOCS / 'drift.png'} and the table in {page}", file=sys.stderr)


if __name__ == "__main__":
    main()

"""The model's part of a refit against the NumPy accumulator a user would write.

Per refit of n rewards at width W, each contender starts from the same
posterior (2,000 rewards already in) and returns the document's mean and
factor:

- model: `BayesianLinearModel.copy()`, `observe_many(X, y)`, then `theta` and
  `cholesky`: the square-root information fold, L = R^-1 and theta = L z,
  under the model's own one-thread BLAS limit;
- accumulator: Λ + XᵀX / σ² and b + Xᵀy / σ², then `np.linalg.cholesky(Λ)`,
  the document's factor L = C⁻ᵀ with `np.linalg.inv` and θ = L Lᵀ b, once with
  NumPy's default BLAS threads and once under a one-thread limit;
- accumulator, triangular: the same with the fastest NumPy triangular
  inverse there is (the model's own, by blocks), the floor of this approach.

The rows are a layout's (one-hot model and prompt, query term, latency).
Ratios are per reward, which per refit is the same: model time over
accumulator time, medians of paired repetitions (benchmarks/timing.py). The
goal: model / accumulator (one thread) at most 3 at W = 24, 200, 900 and
n = 1, 100, 10,000. Then the same at W = 200 with other processes busy on
the cores (`--load`, default every core, niced), where NumPy's default
threads are slowest.

    python benchmarks/refit.py [--quick] [--load N]
"""

import argparse
import math
import os
import subprocess
import sys
from time import perf_counter_ns

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

from timing import Contender, measure, paired_ratio
from velmora import BayesianLinearModel, FeatureLayout
from velmora.bayesian_linear_model import _inverse_lower

GOAL = 3.0
PRIOR, NOISE = 1.0, 0.25
HISTORY = 2000


def layout_of_width(width):
    """k models and k prompts, one arm each: W = 4k (24 -> 6, 200 -> 50), or
    the nearest multiple of four."""
    k = max(1, round(width / 4))
    arms = [{"arm_id": i, "model_name": f"m{i}", "model_provider": "p",
             "system_prompt": f"prompt {i}", "avg_latency_last_n": 100.0 + 10 * i}
            for i in range(k)]
    return FeatureLayout(arms, 400.0)


def rows_of(layout, n, rng):
    arms = rng.integers(len(layout.arms), size=n)
    lengths = rng.integers(1, 20_000, size=n)
    X = np.stack([layout.row(int(a), int(q)) for a, q in zip(arms, lengths)])
    y = 0.01 * arms + 0.05 * np.log(lengths) + rng.normal(scale=0.5, size=n)
    return X, y


def self_timed(fn, one_thread=False):
    """A loop of n calls of fn, under a one-thread BLAS limit set once per
    sample when asked (setting it per call would cost the baseline time)."""
    def run(n):
        with threadpool_limits(limits=1 if one_thread else None, user_api="blas"):
            start = perf_counter_ns()
            for _ in range(n):
                fn()
            return perf_counter_ns() - start
    return run


def contenders_for(width, n, rng):
    layout = layout_of_width(width)
    W = layout.width
    X0, y0 = rows_of(layout, HISTORY, rng)
    X, y = rows_of(layout, n, rng)
    model = BayesianLinearModel(W, prior_precision=PRIOR, noise_variance=NOISE)
    model.observe_many(X0, y0)
    precision = PRIOR * np.eye(W) + X0.T @ X0 / NOISE
    information = X0.T @ y0 / NOISE

    def fold():
        twin = model.copy()
        twin.observe_many(X, y)
        return twin.theta, twin.cholesky

    def accumulate(inverse):
        def run():
            A = precision + X.T @ X / NOISE
            b = information + X.T @ y / NOISE
            C = np.linalg.cholesky(A)
            L = inverse(C).T
            return L @ (L.T @ b), L
        return run

    plain = accumulate(np.linalg.inv)
    triangular = accumulate(_inverse_lower)

    # The same posterior either way, or the comparison means nothing.
    theta, L = fold()
    expected, factor = plain()
    assert np.allclose(theta, expected, rtol=1e-7, atol=1e-9), (W, n)
    assert np.allclose(L @ L.T, factor @ factor.T, rtol=1e-7, atol=1e-12), (W, n)
    return W, [Contender("model", self_timed(fold)),
               Contender("accumulator, 1 thread", self_timed(plain, one_thread=True)),
               Contender("accumulator, default threads", self_timed(plain)),
               Contender("accumulator, triangular, 1 thread",
                         self_timed(triangular, one_thread=True))]


def blas_threads():
    return ", ".join(f"{p.get('internal_api')} {p.get('num_threads')} threads"
                     for p in threadpool_info() if p.get("user_api") == "blas") or "no BLAS"


def table(cases, repetitions, sample_ns, rng):
    print(f"{'W':>4} {'n':>6} | {'model':>9} {'acc 1t':>9} {'acc nt':>9} {'acc tri':>9} (ms/refit)"
          f" | {'model/acc 1t':>12} {'model/acc nt':>12} {'model/acc tri':>13}")
    verdicts = []
    for width, n in cases:
        W, contenders = contenders_for(width, n, rng)
        measure(contenders, repetitions, sample_ns)
        model, single, threads, tri = contenders
        ratios = [paired_ratio(model, other) for other in (single, threads, tri)]
        print(f"{W:>4} {n:>6} | " + " ".join(f"{c.median_ns / 1e6:>9.3f}" for c in contenders)
              + f" | {ratios[0]:>12.2f} {ratios[1]:>12.2f} {ratios[2]:>13.2f}")
        verdicts.append((W, n, ratios[0]))
    return verdicts


def busy_processes(count):
    """`count` niced processes that spin until killed."""
    code = "import os\nos.nice(19)\nwhile True:\n    pass\n"
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run: small sizes, few samples")
    parser.add_argument("--load", type=int, default=os.cpu_count() or 1,
                        help="busy processes for the run under load (0: none)")
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    if args.quick:
        repetitions, sample_ns = 3, 20_000_000
        cases = [(24, 1), (24, 100), (200, 1), (200, 100)]
        loaded = [(200, 100)]
    else:
        repetitions, sample_ns = 7, 200_000_000
        cases = [(w, n) for w in (24, 200, 900) for n in (1, 100, 10_000)]
        loaded = [(200, 1), (200, 100), (200, 500), (900, 500)]
    print(f"numpy {np.__version__}, {blas_threads()}, {os.cpu_count()} cores")
    print("model: copy + observe_many + theta + cholesky; acc: XᵀX, Xᵀy, cholesky, inv, θ")
    verdicts = table(cases, repetitions, sample_ns, rng)

    if args.load > 0:
        print(f"\nunder load: {args.load} busy processes (nice 19)")
        spinners = busy_processes(args.load)
        try:
            table(loaded, repetitions, sample_ns, rng)
        finally:
            for process in spinners:
                process.kill()
            for process in spinners:
                process.wait()

    worst = max(verdicts, key=lambda v: v[2])
    met = all(ratio <= GOAL for _, _, ratio in verdicts)
    print(f"\ngoal model/accumulator (1 thread) <= {GOAL:g} per reward: "
          f"{'met' if met else 'NOT met'}; worst {worst[2]:.2f} at W={worst[0]}, n={worst[1]}")
    if not math.isfinite(worst[2]):
        sys.exit(1)


if __name__ == "__main__":
    main()

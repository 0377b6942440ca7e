"""Router.route against the bare pull it wraps, and against Vowpal Wabbit.

Per call, interleaved in one run: `engine.pull` of a twin engine (the
floor: what route must wrap), `Router.route`, `route` with the chosen
arm's id read (what every caller does), `route` with the scores and the
feature row read too, and, where the package is installed, Vowpal
Wabbit's `--cb_explore_adf` predict on examples parsed beforehand: the
production contextual-bandit learner a service would use instead. Prints
medians and paired ratios to the pull. `--quick` is a smoke run.
"""

import argparse
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from timing import Contender, call_loop, measure, paired_ratio  # noqa: E402

from velmora import BanditEngine, Router  # noqa: E402

QUERY_LENGTH = 420


def arms_for(count, models, prompts):
    return [{"arm_id": k, "model_name": f"model-{k % models}", "model_provider": "p",
             "system_prompt": f"prompt {k % prompts}", "avg_latency_last_n": 300.0 + k}
            for k in range(count)]


# (name, arms, models, prompts): W = 3 models + prompts.
SHAPES = [("4 arms", 4, 2, 2), ("50 arms, W = 200", 50, 50, 50)]


def read_arm(router):
    def run(n):
        from time import perf_counter_ns
        route = router.route
        start = perf_counter_ns()
        for _ in range(n):
            route(QUERY_LENGTH).arm_id
        return perf_counter_ns() - start
    return run


def read_everything(router):
    def run(n):
        from time import perf_counter_ns
        route = router.route
        start = perf_counter_ns()
        for _ in range(n):
            decision = route(QUERY_LENGTH)
            decision.arm_id, decision.scores, decision.features
        return perf_counter_ns() - start
    return run


def vowpal_wabbit(arms, width):
    """VW's predict on one pre-parsed multi-line example, or None without VW."""
    try:
        import vowpalwabbit
    except ImportError:
        return None
    workspace = vowpalwabbit.Workspace(f"--cb_explore_adf --quiet -b {max(width.bit_length() + 4, 10)}")
    lines = [f"shared |q length:{QUERY_LENGTH}"] + [
        f"|a {arm['model_name']} {arm['system_prompt'].replace(' ', '_')} latency:{arm['avg_latency_last_n']}"
        for arm in arms]
    examples = workspace.parse(lines, vowpalwabbit.LabelType.CONTEXTUAL_BANDIT)

    def run(n):
        from time import perf_counter_ns
        predict = workspace.predict
        start = perf_counter_ns()
        for _ in range(n):
            predict(examples)
        return perf_counter_ns() - start
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run")
    args = parser.parse_args()
    repetitions, sample_ns = (5, 2e6) if args.quick else (31, 2e7)
    print(f"Router.route against its pull; medians of {repetitions} interleaved samples")
    header = ("shape", "pull", "route", "route/pull", "+arm_id/pull", "+all/pull", "VW/pull")
    print(f"{header[0]:<18}" + "".join(f"{h:>14}" for h in header[1:]))
    for name, count, models, prompts in SHAPES:
        arms = arms_for(count, models, prompts)
        router = Router(bandit_id=1, name="bench", arms=arms, seed=1, avg_latency_last_n=350.0)
        twin = BanditEngine(router.document, seed=1)
        contenders = [Contender("pull", call_loop(twin.pull, QUERY_LENGTH)),
                      Contender("route", call_loop(router.route, QUERY_LENGTH)),
                      Contender("arm", read_arm(router)),
                      Contender("all", read_everything(router))]
        vw = vowpal_wabbit(arms, router.layout.width)
        if vw is not None:
            contenders.append(Contender("vw", vw))
        measure(contenders, repetitions, sample_ns)
        pull = contenders[0]
        cells = [f"{pull.median_ns / 1e3:.2f} µs", f"{contenders[1].median_ns / 1e3:.2f} µs"]
        cells += [f"{paired_ratio(c, pull):.2f}×" for c in contenders[1:4]]
        cells.append(f"{paired_ratio(contenders[4], pull):.2f}×" if vw is not None else "n/a")
        print(f"{name:<18}" + "".join(f"{c:>14}" for c in cells))
    if "vowpalwabbit" not in sys.modules:
        print("Vowpal Wabbit is not installed here (the bench extra installs it): left out")


if __name__ == "__main__":
    main()

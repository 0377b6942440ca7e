"""update_from_sync against orjson.loads and json.loads of the same text.

Documents of about 0.5, 1, 2 and 5 MB shaped as benchmarks/documents.py
makes them (a nested lower-triangular factor in shortest round-trip digits
with 0.0 above the diagonal, arms with long prompts). orjson and json only
parse; the engine parses and builds its whole state. Contenders take turns
within each repetition (benchmarks/timing.py); the figures are medians per
call and the ratios medians of per-repetition ratios. The goal: at 5 MB,
update_from_sync at least 2.5 times faster than orjson.loads.

    python benchmarks/reader_vs_orjson.py [--quick]
"""

import argparse
import json

import orjson

from documents import Size, make_text
from timing import Contender, call_loop, measure, paired_ratio
from velmora import BanditEngine

# k models, k prompts and k arms: a width of 4k.
WIDTHS = {"0.5 MB": 50, "1 MB": 71, "2 MB": 100, "5 MB": 158}
GOAL = 2.5


def size_of(label, k):
    return Size(label, k, k, tuple((i, i) for i in range(k)), inactive=max(1, k // 10))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run: two sizes, few samples")
    args = parser.parse_args()
    repetitions, sample_ns = (3, 20_000_000) if args.quick else (15, 100_000_000)
    labels = ["0.5 MB", "5 MB"] if args.quick else list(WIDTHS)

    print(f"{'size':>8} {'MB':>6} | {'update':>9} {'orjson':>9} {'json':>9} (ms)"
          f" | {'orjson/update':>13} {'json/update':>11}")
    verdicts = []
    for label in labels:
        text = make_text(size_of(label, WIDTHS[label]))
        engine = BanditEngine(text, seed=1)
        assert orjson.loads(text) == json.loads(text)
        update = Contender("update_from_sync", call_loop(engine.update_from_sync, text))
        fast = Contender("orjson.loads", call_loop(orjson.loads, text))
        plain = Contender("json.loads", call_loop(json.loads, text))
        measure([update, fast, plain], repetitions, sample_ns)
        faster = paired_ratio(fast, update)
        print(f"{label:>8} {len(text) / 1e6:6.2f} | {update.median_ns / 1e6:9.3f}"
              f" {fast.median_ns / 1e6:9.3f} {plain.median_ns / 1e6:9.3f}"
              f"      | {faster:13.2f} {paired_ratio(plain, update):11.2f}")
        if label == "5 MB":
            verdicts.append(faster >= GOAL)
    print(f"goal: orjson.loads / update_from_sync at least {GOAL} at 5 MB:"
          f" {'met' if all(verdicts) else 'NOT met'}")


if __name__ == "__main__":
    main()

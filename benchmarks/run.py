"""Benchmarks of velmora side by side with what a caller would use instead.

Measures, in one run and interleaved: pull() against the same decision in
NumPy and against the floor of any call into the module (a property read)
and of making a result string; construction and update_from_sync() against
only parsing the same text with json and orjson; and the engine's memory.
Prints tables of per-call medians and ratios. `--quick` is a smoke run.
"""

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
from importlib import metadata
from pathlib import Path

# One BLAS thread, like the engine: at these sizes more threads gain nothing,
# and on a busy machine they make the baseline's figures swing widely.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread setting it must see)

from documents import SIZE_BY_NAME, SIZES, active_arm_ids, make_document
from memory import footprint_per_engine, growth_over, state_estimate_bytes
from numpy_baseline import NumpyRouter
from timing import Contender, bandit_id_loop, call_loop, empty_loop, measure, paired_ratio
from velmora import BanditEngine

try:
    import orjson
except ImportError:  # the test environment has no orjson
    orjson = None

QUERY_LENGTH = 420
UNKNOWN_ID = 999_999
PULL_TABLE_HEADER = ("size", "arms", "W", "pull", "NumPy", "NumPy/pull", "excl. NumPy/pull",
                     "NumPy+orjson/pull", "pull/bandit_id", "pull/str build")


def format_ns(ns):
    if ns is None or math.isnan(ns):
        return "n/a"
    if ns < 100:
        return f"{ns:.1f} ns"
    if ns < 1e4:
        return f"{ns / 1e3:.2f} µs"
    if ns < 1e6:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns / 1e6:.2f} ms"


def format_bytes(n, signed=False):
    if n is None:
        return "n/a"
    sign = ("-" if n < 0 else "+" if n > 0 else "") if signed else ""
    n = abs(n)
    if n < 1024:
        return f"{sign}{n:.0f} B"
    if n < 1024 * 1024:
        return f"{sign}{n / 1024:.1f} KiB"
    return f"{sign}{n / (1024 * 1024):.2f} MiB"


def growth(before, after):
    return format_bytes(None if before is None else after - before, signed=True)


def times(x):
    return "n/a" if x is None else f"{x:.1f}×" if x >= 10 else f"{x:.2f}×"


def print_table(headers, rows):
    cells = [list(map(str, headers))] + [list(map(str, row)) for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]
    for n, row in enumerate(cells):
        first = row[0].ljust(widths[0])
        rest = "  ".join(cell.rjust(width) for cell, width in zip(row[1:], widths[1:]))
        print(f"{first}  {rest}")
        if n == 0:
            print("-" * (sum(widths) + 2 * (len(widths) - 1)))


def print_contenders(title, contenders):
    print(f"\n{title}")
    print_table(("contender", "per call", "± (IQR/2)", "calls/sample"),
                [(c.name, format_ns(c.median_ns), f"{100 * c.spread:.1f}%", c.calls)
                 for c in contenders])


def environment_line():
    blas = "?"
    try:
        blas = np.show_config(mode="dicts")["Build Dependencies"]["blas"]["name"]
    except Exception:  # the configuration layout is not a stable interface
        pass
    try:
        from threadpoolctl import threadpool_info
        pools = [f"{p.get('internal_api')} {p.get('architecture')} {p.get('num_threads')} threads"
                 for p in threadpool_info() if p.get("user_api") == "blas"]
        blas = ", ".join(pools) or blas
    except ImportError:
        pass
    if "threads" not in blas:
        blas += f", OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}"
    parts = [f"Python {platform.python_version()}",
             f"velmora {metadata.version('velmora')}",
             f"numpy {np.__version__} ({blas})",
             f"orjson {orjson.__version__}" if orjson else "orjson not installed",
             platform.machine()]
    return ", ".join(parts)


def check_baseline(doc):
    """The NumPy router makes the engine's decision: with a zero factor both
    sample theta itself, so the choice and (to rounding) the scores agree."""
    d = doc["dimensions"]
    text = json.dumps(dict(doc, cholesky=[[0.0] * d for _ in range(d)]))
    excluded = [active_arm_ids(doc)[0], UNKNOWN_ID]
    for exclude_ids in (None, excluded):
        ours = json.loads(BanditEngine(text).pull(QUERY_LENGTH, exclude_ids))
        theirs = json.loads(NumpyRouter(text).pull(QUERY_LENGTH, exclude_ids))
        same = (ours["arm_index"], ours["arm_id"], sorted(ours["scores"])) == (
            theirs["arm_index"], theirs["arm_id"], sorted(theirs["scores"]))
        close = all(math.isclose(ours["scores"][k], theirs["scores"][k], rel_tol=1e-12, abs_tol=1e-12)
                    for k in ours["scores"])
        if not (same and close):
            raise SystemExit(f"NumPy baseline disagrees with the engine:\n{ours}\n{theirs}")


def bench_pull(size, doc, repetitions, sample_ns):
    text = json.dumps(doc)
    engine = BanditEngine(text, seed=1)
    router = NumpyRouter(text, seed=1)
    excluded = [active_arm_ids(doc)[0], UNKNOWN_ID]
    # The string floor: making a new str of the result's length from bytes,
    # as the engine does with its text. str(s) or "%s" % s of an existing
    # str may hand back the same object and would measure nothing.
    result_bytes = engine.pull(QUERY_LENGTH).encode()
    string_floor = Contender(f"bytes.decode, {len(result_bytes)} B", call_loop(result_bytes.decode))
    contenders = [
        Contender("pull(q)", call_loop(engine.pull, QUERY_LENGTH)),
        Contender("pull(q, 2 excluded)", call_loop(engine.pull, QUERY_LENGTH, excluded)),
        Contender("NumPy pull(q)", call_loop(router.pull, QUERY_LENGTH)),
        Contender("NumPy pull(q, 2 excluded)", call_loop(router.pull, QUERY_LENGTH, excluded)),
    ]
    if orjson:
        fast = NumpyRouter(text, seed=1, dumps=lambda obj: orjson.dumps(obj).decode())
        contenders.append(Contender("NumPy+orjson pull(q)", call_loop(fast.pull, QUERY_LENGTH)))
    contenders += [
        Contender("engine.bandit_id", bandit_id_loop(engine)),
        string_floor,
        Contender("empty loop", empty_loop()),
    ]
    measure(contenders, repetitions, sample_ns)
    print_contenders(f"pull, {size.name}: {size.arms} arms ({size.inactive} inactive), W = {size.width}, "
                     f"q = {QUERY_LENGTH}", contenders)
    by_name = {c.name: c for c in contenders}
    pull, numpy_pull = by_name["pull(q)"], by_name["NumPy pull(q)"]
    fast_pull = by_name.get("NumPy+orjson pull(q)")
    return (size.name, size.arms, size.width, format_ns(pull.median_ns), format_ns(numpy_pull.median_ns),
            times(paired_ratio(numpy_pull, pull)),
            times(paired_ratio(by_name["NumPy pull(q, 2 excluded)"], by_name["pull(q, 2 excluded)"])),
            times(paired_ratio(fast_pull, pull)) if fast_pull else "n/a",
            times(paired_ratio(pull, by_name["engine.bandit_id"])),
            times(paired_ratio(pull, string_floor)))


def native_floor_loop(native, text_path, quick):
    """A self-timing contender: one run of the native benchmark on the
    document, which times the floor's parts itself; returns their sum in ns
    and keeps the parts."""
    parts = {}

    def run(n):
        command = [str(native), "--floor-json", str(text_path)] + (["--quick"] if quick else [])
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        figures = json.loads(out.splitlines()[-1])
        for key in ("normals_ns", "factor_ns", "digits_ns", "ln_ns", "pull_ns"):
            parts.setdefault(key, []).append(figures[key])
        parts["kernel"] = figures["kernel"]
        return n * (figures["normals_ns"] + figures["factor_ns"] + figures["digits_ns"]
                    + figures["ln_ns"])
    return run, parts


def bench_floor(size, doc, repetitions, sample_ns, native, quick, folder):
    """The pull seen from Python against its floor: a property read (the call
    floor) plus the native benchmark's normals, contiguous L z, shortest
    digits and query-term logarithm of the same document, interleaved in one
    run."""
    text = json.dumps(doc)
    path = Path(folder) / f"{size.name}.json"
    path.write_text(text, encoding="utf-8")
    engine = BanditEngine(text, seed=1)
    floor_run, parts = native_floor_loop(native, path, quick)
    pull = Contender("pull(q)", call_loop(engine.pull, QUERY_LENGTH))
    read = Contender("engine.bandit_id", bandit_id_loop(engine))
    floor = Contender("normals + L z + digits (native)", floor_run, calibrated=False)
    measure([pull, read, floor], repetitions, sample_ns)
    ratios = [p / (r + f) for p, r, f in zip(pull.per_call_ns, read.per_call_ns, floor.per_call_ns)]
    median = statistics.median
    return (size.name, size.arms, size.width, format_ns(pull.median_ns), format_ns(read.median_ns),
            format_ns(median(parts["normals_ns"])), format_ns(median(parts["factor_ns"])),
            format_ns(median(parts["digits_ns"])), format_ns(median(parts["ln_ns"])),
            format_ns(read.median_ns + floor.median_ns), times(median(ratios)),
            times(paired_ratio(pull, read)), parts["kernel"])


def bench_sync(size, doc, repetitions, sample_ns):
    text = json.dumps(doc)
    engine = BanditEngine(text)
    router = NumpyRouter(text)
    contenders = [
        Contender("BanditEngine(text)", call_loop(BanditEngine, text)),
        Contender("update_from_sync(text)", call_loop(engine.update_from_sync, text)),
        Contender("json.loads(text)", call_loop(json.loads, text)),
    ]
    if orjson:
        contenders.append(Contender("orjson.loads(text)", call_loop(orjson.loads, text)))
    contenders.append(Contender("NumPy router sync(text)", call_loop(router.sync, text)))
    measure(contenders, repetitions, sample_ns)
    print_contenders(f"sync document, {size.name}: {len(text) / 1024:.1f} KiB of JSON", contenders)
    c = {x.name: x for x in contenders}
    construct, update, loads = c["BanditEngine(text)"], c["update_from_sync(text)"], c["json.loads(text)"]
    fast = c.get("orjson.loads(text)")
    return (size.name, f"{len(text) / 1024:.1f} KiB", format_ns(update.median_ns),
            format_ns(loads.median_ns), format_ns(fast.median_ns) if fast else "n/a",
            times(paired_ratio(update, loads)), times(paired_ratio(update, fast)) if fast else "n/a",
            times(paired_ratio(construct, loads)), times(paired_ratio(construct, fast)) if fast else "n/a",
            times(paired_ratio(c["NumPy router sync(text)"], update)))


def bench_memory(engines, pulls, updates):
    large_doc = make_document(SIZE_BY_NAME["large"])
    large_text = json.dumps(large_doc)
    print("\nmemory")

    def pulled_engine():
        engine = BanditEngine(large_text)
        engine.pull(QUERY_LENGTH)  # its working arrays are part of its size
        return engine
    rss, heap = footprint_per_engine(pulled_engine, engines)
    router = NumpyRouter(large_text)
    router_bytes = sum(a.nbytes for a in (router._scaled_cholesky, router._theta, router._features))
    print(f"  large engine, {engines} alive: {format_bytes(rss)} RSS and {format_bytes(heap)} of "
          f"heap per engine; estimate from its data {format_bytes(state_estimate_bytes(large_doc))}; "
          f"the NumPy router's arrays {format_bytes(router_bytes)}")

    small_pull = BanditEngine(json.dumps(make_document(SIZE_BY_NAME["small"])), seed=5).pull
    before, after = growth_over(lambda: small_pull(QUERY_LENGTH), pulls, warmup=10_000)
    print(f"  {pulls:,} pulls, small: RSS {format_bytes(before)} before, {format_bytes(after)} after, "
          f"growth {growth(before, after)}")

    large_engine = BanditEngine(large_text, seed=5)

    def update_then_pull():
        large_engine.update_from_sync(large_text)
        large_engine.pull(QUERY_LENGTH)
    before, after = growth_over(update_then_pull, updates, warmup=5)
    print(f"  {updates:,} updates + pulls, large: RSS growth {growth(before, after)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    parser.add_argument("--repetitions", type=int, help="interleaved repetitions (default 15)")
    parser.add_argument("--sample-ms", type=float, help="duration of one sample (default 20)")
    parser.add_argument("--native-floor", type=Path,
                        help="the native bench_pull program, to report each pull against its floor")
    args = parser.parse_args(argv)
    repetitions = args.repetitions or (3 if args.quick else 15)
    sample_ns = (args.sample_ms or (1.0 if args.quick else 20.0)) * 1e6
    engines, pulls, updates = (10, 20_000, 10) if args.quick else (100, 1_000_000, 200)

    print("velmora benchmarks" + (" (quick: figures are indicative only)" if args.quick else ""))
    print(environment_line())
    print(f"{repetitions} interleaved repetitions, samples of about {sample_ns / 1e6:g} ms; "
          "medians per call; ratios are medians of per-repetition ratios")

    # Memory first: later runs leave freed heap resident, which new engines
    # would reuse and so hide from the RSS figures.
    bench_memory(engines, pulls, updates)

    documents = {size.name: make_document(size) for size in SIZES}
    for size in SIZES:
        check_baseline(documents[size.name])
    print("\nNumPy baseline check: same choices as the engine on zero-spread documents")

    pull_rows = [bench_pull(size, documents[size.name], repetitions, sample_ns) for size in SIZES]
    sync_rows = [bench_sync(size, documents[size.name], repetitions, sample_ns) for size in SIZES]
    floor_rows = []
    if args.native_floor:
        with tempfile.TemporaryDirectory() as folder:
            floor_rows = [bench_floor(size, documents[size.name], repetitions, sample_ns,
                                      args.native_floor, args.quick, folder) for size in SIZES]

    print("\nsummary: pull (speed-ups are NumPy time / pull time; floors are pull time / floor time:")
    print("bandit_id is the cheapest call into the module, str build a bytes.decode of the result's length)")
    print_table(PULL_TABLE_HEADER, pull_rows)
    if floor_rows:
        print("\nsummary: pull against its floor (a bandit_id read, plus normals, L z at the contiguous "
              "rate, the\nshortest digits of the scores and ln q, timed by benchmarks/native/bench_pull "
              "in the same run)")
        print_table(("size", "arms", "W", "pull", "bandit_id", "normals", "L z", "digits", "ln q",
                     "floor", "pull/floor", "pull/bandit_id", "kernel"), floor_rows)
    else:
        print("\n(pull against its floor: run through scripts/bench.sh, which builds the native "
              "benchmark)")
    print("\nsummary: sync document (update and construction time / parse-only time)")
    print_table(("size", "text", "update", "json.loads", "orjson.loads", "update/json", "update/orjson",
                 "construct/json", "construct/orjson", "NumPy sync/update"), sync_rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())

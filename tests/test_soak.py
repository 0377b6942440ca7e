"""Soak: every entry point, its error paths included, run over and over
must keep the process's memory and the reference counts of the objects
passed in flat. The normal suite runs a short form; VELMORA_SOAK=long
(the nox session `soak`) runs a million pulls and exports and a hundred thousand
constructions and updates."""

import gc
import os
import sys

import pytest

from conftest import arm, sync_json
from argument_doubles import IdSequence as Exclusions, Index, resident_bytes
from failed_allocation import pull_without_memory
from velmora import BanditEngine

# Tens of thousands of calls per workload.
pytestmark = pytest.mark.slow

LONG = os.environ.get("VELMORA_SOAK") == "long"
UNDER_ASAN = bool(os.environ.get("VELMORA_UNDER_ASAN"))
# (iterations of the cheap workloads, of the constructing ones)
MANY, FEWER = (1_000_000, 100_000) if LONG else (100_000, 20_000)
WARM_UP = 2_000
ALLOWED_GROWTH = 1024 * 1024

DOC_A = sync_json(name="alpha", avg_latency_last_n=50.0)
DOC_B = sync_json([arm(7, "m1", "p", "x", avg_latency_last_n=20.0, is_active=False),
                   arm(8, "m2", "p", "y"), arm(9, "m1", "q", "x\n\u00e9")],
                  bandit_id=-3, name="beta")
INVALID = [DOC_A[:-1], "{}", "", "[1, 2]", DOC_A.replace('"theta"', '"theta": null, "x"'),
           sync_json(arms=[]), sync_json(name="\ud83d\ude00 ok")[:-30]]


class Passed:
    """The objects handed to the engine, so that their reference counts can
    be watched."""

    def __init__(self):
        self.seed = 2**40 + 1
        self.query_length = Index(2**33)
        self.item = Index(8)
        self.exclude_list = [1, self.item, 2**31 - 1, -(2**31)]
        self.exclude_tuple = (9, self.item)
        self.exclude_sequence = Exclusions(self.item, 7)
        self.bad_list = [1, self.item, 2**31]
        self.bad_item = 2.5
        self.text = "12"

    def counts(self):
        return {name: sys.getrefcount(value) for name, value in vars(self).items()}


def pulls(engine, passed):
    def step(i):
        kind = i % 4
        if kind == 0:
            engine.pull()
        elif kind == 1:
            engine.pull(passed.query_length, passed.exclude_list)
        elif kind == 2:
            engine.pull(query_length=i, exclude_ids=passed.exclude_tuple)
        else:
            engine.pull(exclude_ids=passed.exclude_sequence)
    return step


def exports(engine, passed):
    def step(i):
        engine.get_arms_json()
        (engine.bandit_id, engine.bandit_name, engine.dimensions, engine.num_arms)
    return step


def constructions(engine, passed):
    def step(i):
        if i % 3 == 0:
            BanditEngine(DOC_B, passed.seed).pull(passed.query_length)
        else:
            try:
                BanditEngine(INVALID[i % len(INVALID)], seed=passed.seed)
            except ValueError:
                pass
            else:
                raise AssertionError("an invalid document was accepted")
    return step


def updates(engine, passed):
    def step(i):
        kind = i % 4
        if kind < 2:
            engine.update_from_sync(DOC_A if kind else DOC_B)
        else:
            try:
                engine.update_from_sync(INVALID[i % len(INVALID)])
            except ValueError:
                pass
            else:
                raise AssertionError("an invalid document was accepted")
    return step


def refused_calls(engine, passed):
    """Binding and conversion failures: each raises before the engine works."""
    calls = [
        (TypeError, lambda: engine.pull(1, passed.exclude_list, 3)),
        (TypeError, lambda: engine.pull(limit=passed.seed)),
        (TypeError, lambda: engine.pull(None, query_length=passed.seed)),
        (OverflowError, lambda: engine.pull(query_length=-passed.seed)),
        (TypeError, lambda: engine.pull(query_length=passed.bad_item)),
        (TypeError, lambda: engine.pull(exclude_ids=passed.text)),
        (TypeError, lambda: engine.pull(exclude_ids={passed.seed})),
        (OverflowError, lambda: engine.pull(exclude_ids=passed.bad_list)),
        (TypeError, lambda: engine.pull(exclude_ids=[passed.item, passed.bad_item])),
        (TypeError, lambda: engine.update_from_sync()),
        (TypeError, lambda: engine.update_from_sync(passed.exclude_list)),
        (TypeError, lambda: engine.get_arms_json(passed.seed)),
        (TypeError, lambda: BanditEngine(b"{}")),
        (TypeError, lambda: BanditEngine(DOC_A, passed.bad_item)),
        (TypeError, lambda: BanditEngine(DOC_A, seed=passed.seed, x=1)),
        (OverflowError, lambda: BanditEngine(DOC_A, seed=2**64 + passed.seed)),
        (UnicodeEncodeError, lambda: BanditEngine("\ud800" + DOC_A)),
        (AttributeError, lambda: setattr(engine, "bandit_id", passed.seed)),
    ]

    def step(i):
        error, call = calls[i % len(calls)]
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError(f"call {i % len(calls)} did not fail")
    return step


def borrow_conflicts(engine, passed):
    """Calls back into the engine from a conversion that holds it."""
    class CallsBack:
        def __index__(self):
            for call in (engine.pull, engine.get_arms_json, lambda: engine.bandit_name):
                try:
                    call()
                except RuntimeError:
                    pass
            return 5

    calls_back = CallsBack()

    def step(i):
        engine.pull(calls_back, passed.exclude_tuple)
    return step


def internal_failures(engine, passed):
    internal_error = type(pull_without_memory(engine))

    def step(i):
        assert type(pull_without_memory(engine)) is internal_error
    return step


WORKLOADS = {
    "pulls": (pulls, MANY),
    "exports": (exports, MANY),
    "constructions": (constructions, FEWER),
    "updates": (updates, FEWER),
    "refused_calls": (refused_calls, FEWER),
    "borrow_conflicts": (borrow_conflicts, FEWER),
    "internal_failures": (internal_failures, FEWER),
}


@pytest.mark.parametrize("workload", WORKLOADS)
def test_memory_and_reference_counts_stay_flat(workload):
    make, iterations = WORKLOADS[workload]
    engine = BanditEngine(DOC_A, seed=1)
    passed = Passed()
    step = make(engine, passed)
    for i in range(WARM_UP):
        step(i)
    gc.collect()
    counts, blocks = passed.counts(), sys.getallocatedblocks()
    # A leak grows the process on every run of the workload; a neighbour in
    # the process (a thread pool waking up, an arena being trimmed) does so
    # once. So the resident growth is the least of two runs.
    grown = None
    for _ in range(2):
        resident = resident_bytes()
        for i in range(iterations):
            step(i)
        gc.collect()
        run = resident_bytes() - resident
        grown = run if grown is None else min(grown, run)
        if grown < ALLOWED_GROWTH:
            break
    grown_blocks = sys.getallocatedblocks() - blocks
    print(f"soak {workload}: {iterations} iterations, resident {grown / 1024:+.0f} KiB, "
          f"interpreter blocks {grown_blocks:+d}")
    assert passed.counts() == counts
    # The interpreter's small-object allocator counts every live object
    # (it reports 0 throughout when PYTHONMALLOC=malloc bypasses it).
    assert grown_blocks < 100
    if not UNDER_ASAN:  # the sanitizer's quarantine holds freed memory back
        assert grown < ALLOWED_GROWTH

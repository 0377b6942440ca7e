"""Repeated calls, failing and succeeding, keep no references and no memory:
reference counts of everything passed in stay put, and neither the
interpreter's allocated blocks nor the process's resident set grow."""

import gc
import os
import sys

import pytest

from conftest import arm, sync_json
from argument_doubles import Index, resident_bytes
from failed_allocation import pull_without_memory
from velmora import BanditEngine

DOC = sync_json()
# The sanitizer's quarantine holds freed memory back, so the resident set
# says nothing there; reference counts still do.
UNDER_ASAN = bool(os.environ.get("VELMORA_UNDER_ASAN"))

WARMUP = 2_000
ITERATIONS = 20_000
# Each leaked Python object is at least one allocated block, so a leak per
# call grows the count by 20,000; a steady loop moves it by a handful (free
# lists and caches settling).
BLOCK_SLACK = 100
# The smallest native leak, one malloc chunk of 32 bytes per call, grows the
# resident set by about 900 KiB over 20,000 calls; after the warm-up a steady
# loop does not grow it at all, so a quarter of that leaves room for noise.
RSS_SLACK = 256 * 1024


def assert_steady(action, *watched):
    for _ in range(WARMUP):
        action()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    blocks = sys.getallocatedblocks()
    rss = resident_bytes()
    for _ in range(ITERATIONS):
        action()
    rss_growth = resident_bytes() - rss
    gc.collect()
    block_growth = sys.getallocatedblocks() - blocks
    assert [sys.getrefcount(obj) for obj in watched] == counts
    assert block_growth < BLOCK_SLACK
    if not UNDER_ASAN:
        assert rss_growth < RSS_SLACK, f"resident set grew by {rss_growth} bytes"


def failing(call, error):
    def action():
        try:
            call()
        except error:
            return
        raise AssertionError("the call did not fail")

    return action


class Ids:
    """A sequence that can run a hook while it is iterated."""

    def __init__(self, ids, hook=None):
        self.ids = ids
        self.hook = hook

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, position):
        return self.ids[position]

    def __iter__(self):
        if self.hook is not None:
            self.hook()
        return iter(self.ids)


ENGINE = BanditEngine(DOC, seed=1)
BYTES = b"{}"
FLOAT = 2.5
EXCLUDE_STR = "12"
EXCLUDE_SET = {1, 2}
WIDE_ITEM = [1, 2**31]
HUGE_ITEM = [2**70]
FLOAT_ITEM = [1, 1.0]
SURROGATE = DOC[:-1] + ', "note": "\ud800"}'
CAUSE = KeyError("root")
CAUSED_TYPE_ERROR = TypeError("no integer")
CAUSED_TYPE_ERROR.__cause__ = CAUSE
CAUSED_INDEX = Index(CAUSED_TYPE_ERROR)
VALUE_ERROR_INDEX = Index(ValueError("no"))
NO_ARMS = sync_json(arms=[])
MISMATCHED = sync_json(dimensions=3)
SHORT_THETA = sync_json(theta=[1.0])
BROKEN_ITERATION = Ids([1, 2], hook=lambda: (_ for _ in ()).throw(LookupError("x")))


FAILING_FORMS = {
    # binding
    "new-missing": (lambda: BanditEngine(), TypeError, []),
    "new-too-many": (lambda: BanditEngine(DOC, 1, 2), TypeError, [DOC]),
    "new-unexpected": (lambda: BanditEngine(DOC, colour=DOC), TypeError, [DOC]),
    "new-multiple": (lambda: BanditEngine(DOC, bandit_json=DOC), TypeError, [DOC]),
    "pull-too-many": (lambda: ENGINE.pull(1, EXCLUDE_SET, 3), TypeError, [EXCLUDE_SET]),
    "pull-unexpected": (lambda: ENGINE.pull(limit=EXCLUDE_SET), TypeError, [EXCLUDE_SET]),
    "pull-multiple": (lambda: ENGINE.pull(None, query_length=FLOAT), TypeError, [FLOAT]),
    "update-missing": (lambda: ENGINE.update_from_sync(), TypeError, []),
    "update-too-many": (lambda: ENGINE.update_from_sync(DOC, DOC), TypeError, [DOC]),
    "update-multiple": (lambda: ENGINE.update_from_sync(DOC, bandit_json=DOC), TypeError, [DOC]),
    # conversion
    "new-bytes": (lambda: BanditEngine(BYTES), TypeError, [BYTES]),
    "new-surrogate": (lambda: BanditEngine(SURROGATE), UnicodeEncodeError, [SURROGATE]),
    "new-float-seed": (lambda: BanditEngine(DOC, FLOAT), TypeError, [DOC, FLOAT]),
    "new-negative-seed": (lambda: BanditEngine(DOC, -1), OverflowError, [DOC]),
    "new-caused-index": (lambda: BanditEngine(DOC, CAUSED_INDEX), TypeError, [CAUSED_INDEX, CAUSED_TYPE_ERROR, CAUSE]),
    "update-bytes": (lambda: ENGINE.update_from_sync(BYTES), TypeError, [BYTES]),
    "update-surrogate": (lambda: ENGINE.update_from_sync(SURROGATE), UnicodeEncodeError, [SURROGATE]),
    "pull-float-length": (lambda: ENGINE.pull(FLOAT), TypeError, [FLOAT]),
    "pull-huge-length": (lambda: ENGINE.pull(2**64), OverflowError, []),
    "pull-caused-index": (lambda: ENGINE.pull(CAUSED_INDEX), TypeError, [CAUSED_INDEX, CAUSED_TYPE_ERROR, CAUSE]),
    "pull-value-error-index": (lambda: ENGINE.pull(VALUE_ERROR_INDEX), ValueError, [VALUE_ERROR_INDEX]),
    "pull-str-ids": (lambda: ENGINE.pull(exclude_ids=EXCLUDE_STR), TypeError, [EXCLUDE_STR]),
    "pull-set-ids": (lambda: ENGINE.pull(exclude_ids=EXCLUDE_SET), TypeError, [EXCLUDE_SET]),
    "pull-wide-item": (lambda: ENGINE.pull(exclude_ids=WIDE_ITEM), OverflowError, [WIDE_ITEM, WIDE_ITEM[1]]),
    "pull-huge-item": (lambda: ENGINE.pull(exclude_ids=HUGE_ITEM), OverflowError, [HUGE_ITEM, HUGE_ITEM[0]]),
    "pull-float-item": (lambda: ENGINE.pull(exclude_ids=FLOAT_ITEM), TypeError, [FLOAT_ITEM, FLOAT_ITEM[1]]),
    "pull-broken-iteration": (lambda: ENGINE.pull(exclude_ids=BROKEN_ITERATION), LookupError, [BROKEN_ITERATION]),
    # documents
    "new-empty": (lambda: BanditEngine(""), ValueError, []),
    "new-missing-field": (lambda: BanditEngine("{}"), ValueError, []),
    "new-no-arms": (lambda: BanditEngine(NO_ARMS), ValueError, [NO_ARMS]),
    "new-truncated": (lambda: BanditEngine(DOC[:-2]), ValueError, []),
    "update-empty": (lambda: ENGINE.update_from_sync(""), ValueError, []),
    "update-no-arms": (lambda: ENGINE.update_from_sync(NO_ARMS), ValueError, [NO_ARMS]),
    "update-truncated": (lambda: ENGINE.update_from_sync(DOC[:-2]), ValueError, []),
    "new-width-mismatch": (lambda: BanditEngine(MISMATCHED), ValueError, [MISMATCHED]),
    "update-width-mismatch": (lambda: ENGINE.update_from_sync(MISMATCHED), ValueError, [MISMATCHED]),
    "update-short-theta": (lambda: ENGINE.update_from_sync(SHORT_THETA), ValueError, [SHORT_THETA]),
    "pull-all-excluded": (lambda: ENGINE.pull(exclude_ids=[1, 2]), ValueError, []),
}


@pytest.mark.parametrize("name", FAILING_FORMS)
def test_failing_form_keeps_nothing(name):
    call, error, passed = FAILING_FORMS[name]
    assert_steady(failing(call, error), ENGINE, BanditEngine, DOC, *passed)


def test_refused_holds_keep_nothing():
    engine = BanditEngine(DOC, seed=1)
    refusals = [
        failing(lambda: engine.bandit_name, RuntimeError),
        failing(lambda: engine.get_arms_json(), RuntimeError),
        failing(lambda: engine.pull(), RuntimeError),
        failing(lambda: engine.update_from_sync(DOC), RuntimeError),
    ]

    def hook():
        for refusal in refusals:
            refusal()

    ids = Ids([5], hook=hook)
    assert_steady(lambda: engine.pull(exclude_ids=ids), engine, ids, DOC)


def test_refusal_escaping_a_pull_keeps_nothing():
    engine = BanditEngine(DOC, seed=1)
    ids = Ids([5], hook=lambda: engine.num_arms)
    assert_steady(failing(lambda: engine.pull(exclude_ids=ids), RuntimeError), engine, ids)
    assert engine.num_arms == 2


def test_internal_errors_keep_nothing():
    engine = BanditEngine(DOC)
    assert_steady(lambda: pull_without_memory(engine), engine)


SEED = Index(3)
LENGTH = Index(40)
EXCLUDED = (1,)
LATENCY_DOC = sync_json([arm(1, prompt="A", avg_latency_last_n=30.0), arm(2, "large", prompt="B")])

SUCCEEDING_FORMS = {
    "construct": (lambda: BanditEngine(DOC), [DOC]),
    "construct-seeded": (lambda: BanditEngine(bandit_json=DOC, seed=SEED), [DOC, SEED]),
    "update": (lambda: ENGINE.update_from_sync(LATENCY_DOC), [LATENCY_DOC]),
    "pull": (lambda: ENGINE.pull(), []),
    "pull-with-arguments": (lambda: ENGINE.pull(LENGTH, exclude_ids=EXCLUDED), [LENGTH, EXCLUDED]),
    "get_arms_json": (lambda: ENGINE.get_arms_json(), []),
    "properties": (lambda: (ENGINE.bandit_id, ENGINE.bandit_name, ENGINE.dimensions, ENGINE.num_arms), []),
}


@pytest.mark.parametrize("name", SUCCEEDING_FORMS)
def test_succeeding_form_keeps_nothing(name):
    call, passed = SUCCEEDING_FORMS[name]
    assert_steady(call, ENGINE, BanditEngine, DOC, *passed)

"""A short run through every entry point of the engine, its failure paths
included, for memory checkers: scripts/valgrind.sh runs it under memcheck.
Not a test module; it exits 0 when every call behaved as expected."""

import json
import sys
import unittest

from argument_doubles import Index
from failed_allocation import pull_without_memory
from sync_documents import arm, sync_json, width_of

from velmora import BanditEngine


def document(arms, **fields):
    return sync_json(arms, **{"theta": [0.1] * width_of(arms), **fields})


DOC_A = document([arm(1, "small", "alpha", "A", avg_latency_last_n=10.0),
                  arm(2, "large", "alpha", "B")], avg_latency_last_n=20.0)
DOC_B = document([arm(7, "m\u00e9", "p", "x\n", is_active=False), arm(8, "m2", "p", "y"),
                  arm(8, "m2", "q", "y", avg_latency_last_n=3.0)],
                 bandit_id=-9, name="beta", optimization_mode="explore")
SHORT_THETA = document([arm(1, "small", "alpha", "A")], theta=[1.0], cholesky=[[1.0]])
INVALID = ["", "{}", "null", DOC_A[:-1], DOC_A + "x", document([]), SHORT_THETA,
           DOC_A.replace('"theta"', '"theta": 1, "x"'), '{"cholesky": ' + "[" * 200,
           '{"junk": ' + "[" * 5000 + "]" * 5000 + "}"]


def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


class FailingIteration:
    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, index):
        if index < 3:
            return index
        raise KeyError(index)


def main(rounds):
    engine = BanditEngine(DOC_A, seed=3)

    class CallsBack:
        def __index__(self):
            expect(RuntimeError, engine.pull)
            expect(RuntimeError, engine.get_arms_json)
            expect(RuntimeError, lambda: engine.bandit_name)
            return 4

    try:
        internal_error = type(pull_without_memory(engine))
    except unittest.SkipTest:
        internal_error = None
    assert internal_error is None or not issubclass(internal_error, Exception)

    for i in range(rounds):
        BanditEngine(DOC_B, seed=i).pull(i, [7])
        for text in INVALID:
            expect(ValueError, lambda: BanditEngine(text))
            expect(ValueError, lambda: engine.update_from_sync(text))
        engine.update_from_sync(DOC_B if i % 2 else DOC_A)
        json.loads(engine.pull())
        engine.pull(Index(2**40), (Index(7), 1, -(2**31)))
        engine.pull(query_length=CallsBack(), exclude_ids=(0,))
        expect(ValueError, lambda: engine.pull(exclude_ids=range(-10, 10)))
        json.loads(engine.get_arms_json())
        (engine.bandit_id, engine.bandit_name, engine.dimensions, engine.num_arms)
        if internal_error is not None:
            assert type(pull_without_memory(engine)) is internal_error

        expect(TypeError, lambda: engine.pull(1, [2], 3))
        expect(TypeError, lambda: engine.pull(limit=3))
        expect(TypeError, lambda: engine.pull(None, query_length=5))
        expect(OverflowError, lambda: engine.pull(query_length=-1))
        expect(TypeError, lambda: engine.pull(query_length=2.5))
        expect(TypeError, lambda: engine.pull(exclude_ids="12"))
        expect(TypeError, lambda: engine.pull(exclude_ids={1, 2}))
        expect(OverflowError, lambda: engine.pull(exclude_ids=[1, 2**31]))
        expect(TypeError, lambda: engine.pull(exclude_ids=[1, 1.0]))
        expect(KeyError, lambda: engine.pull(exclude_ids=FailingIteration()))
        expect(TypeError, lambda: engine.update_from_sync())
        expect(TypeError, lambda: engine.update_from_sync(b"{}"))
        expect(TypeError, lambda: BanditEngine(b"{}"))
        expect(TypeError, lambda: BanditEngine(DOC_A, 1.5))
        expect(TypeError, lambda: BanditEngine(DOC_A, seed=1, extra=2))
        expect(OverflowError, lambda: BanditEngine(DOC_A, seed=2**64))
        expect(UnicodeEncodeError, lambda: BanditEngine("\ud800"))
        expect(AttributeError, lambda: setattr(engine, "num_arms", 3))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 20))

"""Router: the service loop of route, record, refit and set_arms."""

import copy
import inspect
import os
import itertools
import pickle
from pathlib import Path
import json
import math
import threading

import numpy as np
import pytest

from velmora import BanditEngine, Decision, Router


def arm(arm_id, model, prompt, latency=None, **extra):
    return {"arm_id": arm_id, "model_name": model, "model_provider": "p",
            "system_prompt": prompt, "avg_latency_last_n": latency, **extra}


ARMS = [arm(31, "small", "concise", 400.0), arm(12, "small", "steps", 480.0),
        arm(45, "large", "concise", 900.0), arm(7, "large", "steps", 1100.0)]


def router(**changes):
    arguments = {"bandit_id": 42, "name": "support", "arms": ARMS, "seed": 5,
                 "noise_variance": 0.09, "avg_latency_last_n": 700.0}
    arguments.update(changes)
    return Router(**arguments)


def test_decisions_describe_what_the_engine_chose():
    r = router()
    twin = BanditEngine(r.document, seed=5)
    for query_length in (None, 0, 350, 2**64 - 1):
        decision = r.route(query_length)
        expected = json.loads(twin.pull(query_length))
        assert (decision.arm_index, decision.arm_id) == (expected["arm_index"], expected["arm_id"])
        assert decision.scores == {int(k): v for k, v in expected["scores"].items()}
        assert decision.revision == 1 and decision.layout is r.layout
        assert decision.features.tolist() == r.layout.row(decision.arm_index, query_length).tolist()
    for name in ("arm_id", "scores", "features", "revision", "layout", "decision_id"):
        with pytest.raises(AttributeError):
            setattr(decision, name, 3)
    with pytest.raises(TypeError):
        decision.scores[decision.arm_id] = 1e9
    with pytest.raises(ValueError):
        decision.features[0] = 2.0
    assert isinstance(decision, Decision) and decision != r.route(5)


def test_route_arguments_are_checked_as_the_engine_checks_them():
    r = router()
    assert r.route(exclude_ids={31, 12}).arm_id in (45, 7)
    assert r.route(exclude_ids=(k for k in (31, 45, 7))).arm_id == 12
    assert r.route(exclude_ids=np.array([31, 12, 45])).arm_id == 7
    with pytest.raises(ValueError, match="^All arms excluded or inactive$"):
        r.route(exclude_ids=[31, 12, 45, 7])
    with pytest.raises(TypeError, match="not a str"):
        r.route(exclude_ids="31")
    with pytest.raises(TypeError):
        r.route(exclude_ids=[1.5])
    assert r.route(exclude_ids=[2**31, -(2**31) - 1, 2**70]).arm_id in (31, 12, 45, 7)
    with pytest.raises(OverflowError):
        r.route(-1)
    with pytest.raises(TypeError):
        r.route(2.5)
    with pytest.raises(TypeError, match="decision must be a Decision"):
        r.record({"arm_id": 31}, 1.0)
    for reward in (math.nan, math.inf):
        with pytest.raises(ValueError, match="reward must be finite"):
            r.record(r.route(), reward)
    assert r.pending_rewards == 0


class RouterSubclass(Router):
    """Its routes all take the general path: the C route serves Router alone."""

    __slots__ = ()


# Each a route call that takes the general path on a Router, but for the first.
ROUTE_CALLS = {
    "positional": lambda r, n: r.route(n),
    "keyword": lambda r, n: r.route(query_length=n),
    "no exclusions given": lambda r, n: r.route(n, None),
    "empty exclusions": lambda r, n: r.route(n, exclude_ids=[]),
    "an index type": lambda r, n: r.route(None if n is None else np.uint64(n)),
    "unbound": lambda r, n: Router.route(r, n),
}


@pytest.mark.parametrize("call", ROUTE_CALLS.values(), ids=ROUTE_CALLS.keys())
@pytest.mark.parametrize("kind", [Router, RouterSubclass])
def test_every_way_of_calling_route_makes_the_same_decisions(kind, call):
    fast, other = router(seed=9), kind(bandit_id=42, name="support", arms=ARMS, seed=9,
                                       noise_variance=0.09, avg_latency_last_n=700.0)
    for k, query_length in enumerate((None, 0, 1, 420, 2**63, 2**64 - 1)):
        a, b = fast.route(query_length), call(other, query_length)
        assert type(a) is type(b) is Decision
        assert (a.arm_index, a.arm_id, a.revision, a.query_length, a.scores) == (
            b.arm_index, b.arm_id, b.revision, b.query_length, b.scores)
        assert type(b.query_length) is type(query_length) or b.query_length is None
        assert a.features.tobytes() == b.features.tobytes()
        assert b.decision_id.startswith(other._token) and not b._recorded
        fast.record(a, 0.1 * k)
        other.record(b, 0.1 * k)
    assert fast.refit() == other.refit() and fast.document == other.document
    assert not other._lock.locked()


def test_route_keeps_its_signature_and_documentation_and_refuses_strangers():
    parameters = inspect.signature(Router.route).parameters
    assert list(parameters) == ["self", "query_length", "exclude_ids"]
    assert [p.default for p in list(parameters.values())[1:]] == [None, None]
    assert Router.route.__doc__.startswith("Choose an arm for one request.")
    with pytest.raises(TypeError):
        Router.route(object(), 1)
    with pytest.raises(TypeError):
        router().route(1, None, 2)
    with pytest.raises(TypeError):
        router().route(1, exclusions=[31])
    # A router whose construction never ran has no engine to pull.
    with pytest.raises(AttributeError):
        Router.__new__(Router).route(1)


def test_the_same_seed_gives_the_same_decisions():
    a, b = router(seed=123), router(seed=123)
    for k in range(30):
        da, db = a.route(10 * k), b.route(10 * k)
        assert (da.arm_index, da.scores) == (db.arm_index, db.scores)
        a.record(da, 0.1 * k)
        b.record(db, 0.1 * k)
        if k % 10 == 9:
            assert a.refit() == b.refit()
            assert a.document == b.document


def true_reward(arm_id, query_length):
    # The large model makes use of long queries; "large/steps" is best overall.
    base = {31: 0.55, 12: 0.60, 45: 0.50, 7: 0.58}[arm_id]
    slope = {31: -0.02, 12: -0.02, 45: 0.03, 7: 0.03}[arm_id]
    return base + slope * math.log(max(query_length, 1))


def test_the_router_learns_the_best_arm():
    rng = np.random.default_rng(7)
    r = router(seed=7)
    lengths = np.clip(np.rint(rng.lognormal(math.log(220.0), 1.0, size=4000)), 1, 8000).astype(int)
    means = np.array([[true_reward(a["arm_id"], q) for a in ARMS] for q in lengths])
    best = int(np.argmax(means.mean(axis=0)))
    assert ARMS[best]["arm_id"] == 7
    chosen = []
    for t, query_length in enumerate(lengths.tolist()):
        decision = r.route(query_length)
        chosen.append(decision.arm_index)
        r.record(decision, float(means[t, decision.arm_index] + rng.normal(scale=0.3)))
        if t % 100 == 99:
            assert r.refit() == 2 + t // 100
    last = chosen[-1000:]
    assert last.count(best) / len(last) > 0.85
    assert set(chosen[:200]) == {0, 1, 2, 3}  # it explored to find it
    assert r.model.observations == len(lengths) and r.pending_rewards == 0


def test_refit_pushes_a_new_document_each_time():
    r = router()
    first = r.document
    decision = r.route(100)
    r.record(decision, 1.5)
    assert r.pending_rewards == 1
    assert r.refit() == 2 and r.revision == 2
    assert r.pending_rewards == 0 and r.model.observations == 1
    assert r.document != first
    doc = json.loads(r.document)
    assert doc["theta"] == r.model.theta.tolist() and doc["cholesky"] == r.model.cholesky.tolist()
    assert r.engine.dimensions == r.layout.width and r.engine.bandit_id == 42
    assert r.refit() == 3  # nothing new: the same posterior, a new revision
    assert r.route().revision == 3


def test_a_reward_the_model_cannot_hold_is_dropped_alone():
    r = router(noise_variance=1e-2)
    good = [r.route(50) for _ in range(9)]
    for decision in good:
        r.record(decision, 0.5)
    r.record(r.route(50), 1e308)  # a posterior beyond the double range
    assert r.refit() == 2
    assert (r.model.observations, r.discarded_rewards, r.pending_rewards) == (9, 1, 0)
    assert np.isfinite(r.model.theta).all()


def test_a_failed_refit_changes_nothing(monkeypatch):
    r = router()
    decision = r.route(50)
    r.record(decision, 1.0)
    document, model = r.document, r.model

    def refuse(**arguments):
        raise MemoryError

    monkeypatch.setattr("velmora.router.sync_document", refuse)
    for call in (r.refit, lambda: r.set_arms(ARMS + [arm(1, "x", "y")])):
        with pytest.raises(MemoryError):
            call()
        assert (r.revision, r.document, r.pending_rewards) == (1, document, 1)
        assert r.model.theta.tolist() == model.theta.tolist()
        assert r.layout.arm_ids == (31, 12, 45, 7)
        assert r.route(50).revision == 1
    monkeypatch.undo()
    assert r.refit() == 2 and r.model.observations == 1


def test_set_arms_remaps_and_keeps_every_reward_it_can_place():
    r = router()
    early = [r.route(100 * k + 1) for k in range(20)]
    for k, decision in enumerate(early[:10]):
        r.record(decision, 0.1 * k)
    old_layout, old_model = r.layout, r.model
    # Arm 7's model "large" goes away with arms 45 and 7, a new model comes.
    new_arms = [arm(31, "small", "concise", 380.0), arm(12, "small", "steps", 500.0),
                arm(3, "medium", "steps", 650.0)]
    assert r.set_arms(new_arms, 600.0) == 2
    assert r.pending_rewards == 0 and r.model.observations == 10  # folded before the remap
    assert r.layout.arm_ids == (31, 12, 3) and r.engine.num_arms == 3
    assert json.loads(r.engine.get_arms_json())[2]["model_name"] == "medium"

    # Existing arms keep their posterior-mean scores (for the latencies they
    # were scored with, which row_from carries over).
    folded = old_model
    rows = np.stack([d.features for d in early[:10]])
    folded.observe_many(rows, 0.1 * np.arange(10))
    for k in (0, 1):
        old_row = old_layout.row(k, 700)
        new_row = r.layout.row_from(old_layout, old_row)
        assert math.isclose(new_row @ r.model.theta, old_row @ folded.theta, rel_tol=1e-12)

    # Late rewards for decisions of the old layout: those of "small" arms
    # move to the new columns, those of "large" ones cannot be placed.
    late = early[10:]
    for decision in late:
        r.record(decision, 1.0)
    placeable = sum(1 for d in late if d.arm_id in (31, 12))
    assert r.refit() == 3
    assert r.model.observations == 10 + placeable
    assert r.discarded_rewards == len(late) - placeable
    assert 0 < placeable < len(late)


def test_set_arms_with_the_same_columns_only_changes_latencies_and_activity():
    r = router()
    decision, early = r.route(300), r.route(300)
    r.record(decision, 0.5)
    changed = [{**a, "avg_latency_last_n": 100.0, "is_active": a["arm_id"] != 31} for a in ARMS]
    assert r.set_arms(changed, 200.0) == 2
    assert r.layout.relative_latencies == (0.5, 0.5, 0.5, 0.5)
    assert r.model.observations == 1
    assert all(r.route(300, [12, 45]).arm_id == 7 for _ in range(5))
    # A decision of the previous layout is filed under the same columns.
    r.record(early, 0.5)
    r.refit()
    assert r.model.observations == 2 and r.discarded_rewards == 0


def test_refused_arms_leave_the_router_as_it_was():
    r = router()
    document = r.document
    for bad, error in [([], ValueError), ([{"arm_id": 1}], ValueError),
                       ([{**ARMS[0], "arm_id": "x"}], TypeError)]:
        with pytest.raises(error):
            r.set_arms(bad)
    with pytest.raises(TypeError):
        r.set_arms(ARMS, avg_latency_last_n="slow")
    assert (r.revision, r.document) == (1, document)


@pytest.mark.parametrize("changes, error", [
    ({"arms": []}, ValueError), ({"bandit_id": 2**63}, ValueError), ({"name": None}, TypeError),
    ({"seed": -1}, OverflowError), ({"prior_precision": 0.0}, ValueError),
    ({"noise_variance": math.nan}, ValueError), ({"optimization_mode": 1}, TypeError),
    ({"avg_latency_last_n": math.inf}, ValueError),
    ({"arms": [{**ARMS[0], "avg_latency_last_n": -5.0}]}, ValueError),
    ({"arms": [{**ARMS[0], "avg_latency_last_n": 1e308}], "avg_latency_last_n": 1e-308},
     ValueError),
    ({"reward_range": (1.0, 0.0)}, ValueError), ({"reward_range": (0.0, math.inf)}, ValueError),
    ({"reward_range": 1.0}, TypeError),
])
def test_construction_is_checked(changes, error):
    with pytest.raises(error):
        router(**changes)


def test_threads_route_and_record_while_another_refits():
    r = router(seed=11)
    wide = ARMS + [arm(60, "medium", "concise", 700.0)]
    workers, requests = 8, 300
    errors, recorded = [], []
    stop = threading.Event()

    def serve(worker):
        rng = np.random.default_rng(worker)
        last_revision, kept = 0, 0
        try:
            for _ in range(requests):
                query_length = int(rng.integers(0, 5000))
                decision = r.route(query_length, [12] if rng.random() < 0.3 else None)
                layout = decision.layout
                assert decision.revision >= last_revision
                last_revision = decision.revision
                assert layout.arm_ids[decision.arm_index] == decision.arm_id
                assert decision.features.tolist() == layout.row(decision.arm_index,
                                                                query_length).tolist()
                r.record(decision, float(rng.normal()))
                kept += 1
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)
        recorded.append(kept)

    def learn():
        refits = 0
        try:
            while not stop.is_set():
                r.refit()
                refits += 1
                if refits % 5 == 0:  # columns come and go
                    r.set_arms(wide if refits % 10 == 0 else ARMS, 700.0)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=serve, args=(k,)) for k in range(workers)]
    learner = threading.Thread(target=learn)
    learner.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    learner.join()
    assert not errors, errors
    assert r.revision > 10, "the learner must have pushed documents while requests ran"
    r.refit()
    assert sum(recorded) == workers * requests
    assert r.model.observations + r.discarded_rewards == workers * requests
    assert r.pending_rewards == 0


def test_published_pairs_each_revision_with_its_own_document():
    r = router(seed=3)
    documents = {1: r.document}
    errors, stop = [], threading.Event()

    def refit():
        try:
            for k in range(150):
                r.record(r.route(k), 0.1 * k)
                revision = r.refit()
                documents[revision] = r.published.document
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)
        finally:
            stop.set()

    def read(seen):
        while not stop.is_set():
            seen.append(r.published)

    seen = [[] for _ in range(4)]
    readers = [threading.Thread(target=read, args=(s,)) for s in seen]
    writer = threading.Thread(target=refit)
    for thread in (*readers, writer):
        thread.start()
    for thread in (*readers, writer):
        thread.join()
    assert not errors, errors
    pairs = [p for s in seen for p in s]
    assert len({p.revision for p in pairs}) > 3
    assert all(p.document == documents[p.revision] for p in pairs)
    assert all(p.layout is r.layout for p in pairs)  # set_arms never ran
    revision, document, layout = r.published
    assert (revision, document, layout) == (r.revision, r.document, r.layout)


def test_set_arms_keeps_the_bandit_latency_unless_told_otherwise():
    r = router()
    assert r.layout.relative_latencies == (400 / 700, 480 / 700, 900 / 700, 1100 / 700)
    r.set_arms(ARMS)
    assert r.layout.avg_latency_last_n == 700.0
    assert json.loads(r.document)["avg_latency_last_n"] == 700.0
    r.set_arms(ARMS, 350.0)
    assert r.layout.relative_latencies[0] == 400 / 350
    r.set_arms(ARMS, None)
    assert r.layout.avg_latency_last_n is None
    assert r.layout.relative_latencies == (1.0, 1.0, 1.0, 1.0)


@pytest.mark.parametrize("mode", ["Maximize", "explor", "bogus", "base ", ""])
def test_only_the_three_optimization_modes_are_accepted(mode):
    from velmora import sync_document

    message = r"optimization_mode must be one of 'base', 'maximize', 'explore'"
    with pytest.raises(ValueError, match=message):
        router(optimization_mode=mode)
    with pytest.raises(ValueError, match=message):
        sync_document(bandit_id=1, name="b", arms=ARMS, model=router().model,
                      optimization_mode=mode)
    for good in ("base", "maximize", "explore"):
        assert json.loads(router(optimization_mode=good).document)["optimization_mode"] == good


def test_a_decision_earns_one_reward_from_the_router_that_made_it():
    r, other = router(), router()
    decision = r.route(10)
    r.record(decision, 1.0)
    for again in (decision, copy.copy(decision), copy.deepcopy(decision)):
        with pytest.raises(ValueError, match="recorded already"):
            r.record(again, 1.0)
    with pytest.raises(ValueError, match="not made by this router"):
        other.record(other_decision := r.route(10), 1.0)
    r.record(other_decision, 2.0)  # refused elsewhere, so still unrecorded here
    with pytest.raises(ValueError, match="not made by this router"):
        r.record(pickle.loads(pickle.dumps(r.route(10))), 1.0)
    assert r.pending_rewards == 2 and other.pending_rewards == 0
    r.refit()
    with pytest.raises(ValueError, match="recorded already"):
        r.record(decision, 1.0)  # folded, and still only once
    assert r.model.observations == 2
    ids = {r.route().decision_id for _ in range(1000)} | {other.route().decision_id}
    assert len(ids) == 1001 and all(isinstance(i, str) for i in ids)


def test_the_router_keeps_nothing_per_decision():
    import tracemalloc

    r = router()
    for _ in range(2000):  # warm up every cache
        r.route(5)
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for _ in range(6000):
        r.record(r.route(5), 0.5)
        r.refit() if r.pending_rewards >= 1000 else None
    r.refit()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert grown < 200_000, grown


def test_rewards_outside_the_reward_range_are_refused_and_change_nothing():
    r = router(reward_range=(0.0, 1.0))
    assert r.reward_range == (0.0, 1.0)
    decision = r.route(20)
    for reward in (1e300, -1e-9, 1.0000000001):
        with pytest.raises(ValueError, match=r"outside the reward_range \[0.0, 1.0\]"):
            r.record(decision, reward)
    assert r.pending_rewards == 0
    r.record(decision, 1.0)  # the edge is inside, and the decision was not used up
    assert r.pending_rewards == 1
    unbounded = router()
    unbounded.record(unbounded.route(), 1e300)
    assert unbounded.reward_range is None and unbounded.pending_rewards == 1


def test_an_arm_beyond_the_engines_exclusion_range_cannot_be_excluded_silently():
    wide = [arm(2**40, "small", "concise"), arm(-(2**31) - 1, "large", "steps"), arm(3, "small", "steps")]
    r = router(arms=wide)
    for arm_id in (2**40, -(2**31) - 1):
        with pytest.raises(ValueError, match=f"arm {arm_id} cannot be excluded.*2147483647"):
            r.route(exclude_ids=[3, arm_id])
    assert r.route(exclude_ids=[2**41, 2**31]).arm_id in (2**40, -(2**31) - 1, 3)
    assert r.route(exclude_ids=[2**41, 2**40 + 1, 3]).arm_id != 3


def test_engine_internal_error_is_the_type_the_engine_raises():
    import velmora

    class Failing:
        def __index__(self):
            raise velmora.EngineInternalError("from a caller's __index__")

    engine = router().engine
    with pytest.raises(velmora.EngineInternalError, match="from a caller's __index__") as caught:
        engine.pull(Failing())
    assert type(caught.value) is velmora.EngineInternalError
    assert issubclass(velmora.EngineInternalError, BaseException)
    assert not issubclass(velmora.EngineInternalError, Exception)
    assert "EngineInternalError" in dir(velmora)
    assert velmora._engine.__all__ == ["BanditEngine"]
    assert not hasattr(velmora._engine, "EngineInternalError")


def test_engine_internal_error_names_the_engines_type_when_the_engine_made_it_first():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import json, velmora
        from failed_allocation import pull_without_memory
        doc = {"bandit_id": 1, "name": "b", "theta": [0.0] * 4, "cholesky": [0.0] * 16,
               "dimensions": 4, "arms": [{"arm_id": 1, "model_name": "m",
               "model_provider": "p", "system_prompt": "s"}]}
        error = pull_without_memory(velmora.BanditEngine(json.dumps(doc)))
        try:
            raise error
        except velmora.EngineInternalError:
            print("caught")
    """)
    tests = str(Path(__file__).parent)
    result = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True,
                            text=True, check=False, env={**os.environ, "PYTHONPATH": tests})
    assert result.stdout.strip() == "caught", result.stderr


class Ledger:
    """A router and the rewards recorded on it, to check the count after failures."""

    def __init__(self):
        self.router = router(seed=17)
        self.recorded = 0

    def record(self, reward=0.25):
        self.router.record(self.router.route(120), reward)
        self.recorded += 1

    def check(self):
        r = self.router
        assert not r._lock.locked() and not r._fit_lock.locked(), "a lock was left held"
        folded = r.model.observations
        assert self.recorded == folded + r.discarded_rewards + r.pending_rewards
        revision, document, layout = r.published
        assert r.engine.dimensions == layout.width == r.model.width
        assert json.loads(document)["theta"] == r.model.theta.tolist()


def sweep_failed_allocations(ledger, prepare, call, limit, monkeypatch):
    """Fail the n-th allocation of `call` for n = 0, 1, ... and check the ledger
    after each; returns how many calls failed. `prepare` runs before each
    call, with every allocation allowed, and returns the call's argument.

    orjson (writing the document) and NumPy's `ix_` (in `remap`) crash on
    3.12.1 when an allocation fails inside them, so both run with the hooks
    off: they work on copies, so a failure in them is one before the commit.
    The sweep runs once over the allocations before the document is
    written, and once over those after it.
    """
    import velmora.router
    from failed_allocation import _testcapi, allocation_fails
    from velmora import BayesianLinearModel

    after = []

    def unhooked(function):
        def run(*arguments, **keywords):
            _testcapi.remove_mem_hooks()
            try:
                return function(*arguments, **keywords)
            finally:
                if after:
                    _testcapi.set_nomemory(after[0], after[0] + 1)
        return run

    monkeypatch.setattr(velmora.router, "sync_document", unhooked(velmora.router.sync_document))
    monkeypatch.setattr(BayesianLinearModel, "remap", unhooked(BayesianLinearModel.remap))
    failed = 0
    for phase in ("before", "after"):
        for number in range(limit):
            argument = prepare()
            after[:] = [number] if phase == "after" else []
            try:
                with allocation_fails(number if phase == "before" else 10**9):
                    call(argument)
            except (MemoryError, SystemError):
                failed += 1
            except BaseException as error:  # the engine's internal error on a failed result
                if type(error).__name__ != "EngineInternalError":
                    raise
                failed += 1
            after.clear()
            if isinstance(argument, Decision) and argument._recorded:
                ledger.recorded += 1
            ledger.check()
    return failed


@pytest.mark.parametrize("operation", ["route", "record", "refit", "set_arms"])
def test_a_failed_allocation_leaves_the_router_whole(operation, monkeypatch):
    ledger = Ledger()
    for _ in range(21):
        ledger.record()
    r = ledger.router
    wide = ARMS + [arm(60, "medium", "concise", 700.0)]
    turn = [0]

    def prepare():
        if operation == "record":
            return r.route(40)
        ledger.record()
        turn[0] ^= 1
        return wide if turn[0] else ARMS

    def call(argument):
        if operation == "route":
            r.route(300, [12])
        elif operation == "record":
            r.record(argument, 0.5)
        elif operation == "refit":
            r.refit()
        else:
            r.set_arms(argument)

    failed = sweep_failed_allocations(
        ledger, prepare, call, 300 if operation in ("route", "record") else 600, monkeypatch)
    assert failed > 0
    ledger.record()
    r.refit()  # and it still works
    ledger.check()
    assert r.pending_rewards == 0

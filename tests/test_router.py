"""Router: the service loop of route, record, refit and set_arms."""

import dataclasses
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
    with pytest.raises(dataclasses.FrozenInstanceError):
        decision.arm_id = 3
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
    with pytest.raises(OverflowError):
        r.route(exclude_ids=[2**31])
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
    decision = r.route(300)
    r.record(decision, 0.5)
    changed = [{**a, "avg_latency_last_n": 100.0, "is_active": a["arm_id"] != 31} for a in ARMS]
    assert r.set_arms(changed, 200.0) == 2
    assert r.layout.relative_latencies == (0.5, 0.5, 0.5, 0.5)
    assert r.model.observations == 1
    assert all(r.route(300, [12, 45]).arm_id == 7 for _ in range(5))
    # A decision of the previous layout is filed under the same columns.
    r.record(decision, 0.5)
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

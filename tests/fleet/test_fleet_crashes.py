"""kill -9 of the learner at random and at named points, and of redis-server
under AOF with appendfsync always: nothing lost, nothing folded twice,
revisions only rise."""

from __future__ import annotations

import random
import signal
import threading
import time

import numpy as np
import orjson
import pytest
import redis
from .fleet_scenario import ARMS, BANDIT_ID, ReferenceFold, bandit_file, learner, same_posterior

from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.feature_layout import FeatureLayout
from velmora.fleet import Fleet, FleetWorker, record_reward
from velmora.fleet.chunked_posterior import FOLD_CHUNK, ChunkedPosterior
from velmora.forgetting import ChangeTriggeredForgetting, arm_keys

pytestmark = pytest.mark.slow

WIDER = [*ARMS, {"arm_id": 14, "model_name": "mid", "model_provider": "cloud",
                 "system_prompt": "steps"}]


class RevisionWatch:
    """Samples what each worker serves, and what is published, until stopped."""

    def __init__(self, fleet: Fleet, workers: list[FleetWorker]) -> None:
        self.served: list[list[int]] = [[] for _ in workers]
        self.published: list[int] = []
        self._stop = threading.Event()

        def sample() -> None:
            while not self._stop.wait(0.005):
                for seen, worker in zip(self.served, workers):
                    seen.append(worker.revision)
                try:
                    self.published.append(fleet.published_revision())
                except redis.RedisError:
                    pass

        self._thread = threading.Thread(target=sample, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


def joined_so_far(fleet: Fleet) -> int:
    data = fleet.client.hget(fleet.checkpoint_key, "join")
    return 0 if data is None else int(orjson.loads(data)["counts"][0])


def checkpointed_model(fleet: Fleet) -> BayesianLinearModel:
    stored = orjson.loads(fleet.client.hget(fleet.checkpoint_key, "model"))
    return ChunkedPosterior.from_data(stored).published()


def wait_for(condition, timeout_s: float = 120.0) -> None:
    # A guard against a hang, not a timing: the bound is far beyond any wait.
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("the condition was never reached")
        time.sleep(0.02)


def test_a_learner_killed_again_and_again_ends_as_one_never_killed(
        redis_server, processes, tmp_path):
    rng = random.Random(19)
    fleet = Fleet(redis_server.url, bandit_id=BANDIT_ID)
    path = bandit_file(tmp_path, ARMS)
    log = tmp_path / "learner.log"
    # The first learner dies right after its first checkpoint, unannounced.
    processes.learner(redis_server.url, path, crash_at="after-checkpoint:1", log=log).wait(30)
    assert fleet.published()[0] == 1
    workers = [FleetWorker(fleet, seed=s, poll_s=0.05) for s in (1, 2)]
    watch = RevisionWatch(fleet, workers)
    layout = FeatureLayout(ARMS)
    expected = ReferenceFold(layout.width)
    expected_joined = 0
    routed_revisions: list[list[int]] = [[], []]
    kills = 0

    def kill_at_random(crash_at: str | None = None) -> None:
        nonlocal kills
        child = processes.learner(redis_server.url, path, crash_at=crash_at, log=log)
        if crash_at is None:
            time.sleep(rng.uniform(0.3, 1.0))  # start-up takes about 0.3 s
            child.kill()
        assert child.wait(30) == -signal.SIGKILL
        kills += 1

    def run_until_joined(count: int) -> None:
        tokens = int(fleet.client.get(fleet.fence_key) or 0)
        child = processes.learner(redis_server.url, path, log=log)
        # Holding the lease, it is past its start-up and handles SIGTERM.
        wait_for(lambda: int(fleet.client.get(fleet.fence_key) or 0) > tokens)
        wait_for(lambda: joined_so_far(fleet) >= count)
        child.send_signal(signal.SIGTERM)
        assert child.wait(30) == 0

    try:
        for wave in range(4):
            if wave == 2:
                # New arms: die inside set_arms, then once more at random.
                old = layout
                path = bandit_file(tmp_path, WIDER)
                kill_at_random("set-arms:1")
                before = fleet.published()[0]
                run_until_joined(expected_joined)
                assert fleet.published()[0] == before + 1
                layout = FeatureLayout(WIDER)
                expected.remap(old, layout)
                wait_for(lambda: all(w.revision == before + 1 for w in workers))
            decisions = []
            for n in range(1200):
                worker = n % 2
                decision = workers[worker].route(query_length=rng.randrange(1, 4000))
                routed_revisions[worker].append(decision.revision)
                decisions.append(decision)
            assert all(w.flush() for w in workers)
            rewarded = rng.sample(decisions, 900)
            # A quarter of the rewards before each death: a fold is then
            # under way at each named point.
            for quarter, crash_at in enumerate(["fold:1", "after-checkpoint:1", None, None]):
                for decision in rewarded[quarter * 225:(quarter + 1) * 225]:
                    reward = rng.gauss(1.0 if decision.arm_id == 12 else 0.0, 0.5)
                    record_reward(fleet, decision.decision_id, reward)
                    expected.observe(layout.row_from(decision.layout, decision.features), reward)
                for decision in rng.sample(rewarded[:(quarter + 1) * 225], 12):
                    record_reward(fleet, decision.decision_id, 9.0)  # duplicates
                kill_at_random(crash_at)
            expected_joined += len(rewarded)
            run_until_joined(expected_joined)
    finally:
        watch.stop()
        for worker in workers:
            worker.close()

    assert kills == 17
    final = checkpointed_model(fleet)
    assert final.observations == expected_joined
    assert same_posterior(final, expected.model())
    counts = orjson.loads(fleet.client.hget(fleet.checkpoint_key, "join"))["counts"]
    assert counts[:2] == [expected_joined, 4 * 4 * 12]  # joined, duplicate
    for seen in [*watch.served, watch.published, *routed_revisions]:
        assert seen == sorted(seen)
    assert all(seen[-1] > seen[0] for seen in watch.served)
    fleet.close()


def test_redis_killed_under_appendfsync_always_keeps_every_returned_reward(aof_redis_server):
    fleet = Fleet(aof_redis_server.url, bandit_id=BANDIT_ID)
    active = learner(fleet, ARMS)
    active.run_once()
    with FleetWorker(fleet, seed=1) as worker:
        decisions = [worker.route(query_length=n) for n in range(20000)]
        assert worker.flush(timeout_s=30)
    returned: list[str] = []
    failed = threading.Event()

    def reward_all() -> None:
        for decision in decisions:
            try:
                record_reward(fleet, decision.decision_id, 1.0)
            except redis.RedisError:
                failed.set()
                return
            returned.append(decision.decision_id)

    writer = threading.Thread(target=reward_all)
    writer.start()
    wait_for(lambda: len(returned) >= 300)
    aof_redis_server.kill()
    writer.join(30)
    assert failed.is_set() and 300 <= len(returned) < len(decisions)
    aof_redis_server.start()
    stored = {fields[b"i"].decode() for _, fields in fleet.client.xrange(fleet.rewards_key)}
    assert set(returned) <= stored
    # The one call cut off may or may not have reached the file.
    assert len(stored) - len(returned) in (0, 1)
    # A new learner, once the old one has given its lease back: the lease
    # itself outlived the restart too.
    active.close()
    active = learner(fleet, ARMS)
    active.run_once()
    assert active.stats().observations == len(stored)
    fleet.close()


class ForgettingReference:
    """The joined rewards folded in chunks of FOLD_CHUNK with the change-triggered
    policy run where each chunk closes, timed by the decisions' times."""

    def __init__(self, layout: FeatureLayout, half_life_s: float) -> None:
        self.layout = layout
        self.policy = ChangeTriggeredForgetting(half_life_s, noise_variance=1.0)
        self.base = BayesianLinearModel(layout.width)
        self.rows: list = []
        self.rewards: list[float] = []
        self.made: list[int] = []
        self.clock_ms: int | None = None
        # The learner names a layout's columns by how many changes of arms
        # came before it.
        self.generation = 0

    def remap(self, new: FeatureLayout) -> None:
        if self.rows:
            self.base, self.clock_ms = self._fold(self.policy, self.base)
            self.rows, self.rewards, self.made = [], [], []
        self.base = self.base.remap(self.layout, new)
        self.layout = new
        self.generation += 1

    def observe(self, row, reward: float, made_ms: int) -> None:
        self.rows.append(row)
        self.rewards.append(reward)
        self.made.append(made_ms)
        if len(self.rows) == FOLD_CHUNK:
            self.base, self.clock_ms = self._fold(self.policy, self.base)
            self.rows, self.rewards, self.made = [], [], []

    def _fold(self, policy, model):
        X, y = np.stack(self.rows), np.array(self.rewards)
        policy.observe(model, X, y, arm_keys(X, self.layout), self.generation)
        newest = max(self.made)
        elapsed = 0.0 if self.clock_ms is None else max(newest - self.clock_ms, 0) / 1000.0
        model = policy.forget(model, elapsed)
        model.observe_many(X, y)
        return model, newest if self.clock_ms is None else max(newest, self.clock_ms)

    def model(self) -> BayesianLinearModel:
        if not self.rows:
            return self.base.copy()
        return self._fold(self.policy.copy(), self.base.copy())[0]


def test_with_a_half_life_a_learner_killed_again_and_again_ends_as_one_never_killed(
        redis_server, processes, tmp_path):
    rng = random.Random(20)
    half_life_s = 0.5
    fleet = Fleet(redis_server.url, bandit_id=BANDIT_ID)
    path = bandit_file(tmp_path, ARMS, half_life_s=half_life_s)
    log = tmp_path / "learner.log"
    processes.learner(redis_server.url, path, crash_at="after-checkpoint:1", log=log).wait(30)
    worker = FleetWorker(fleet, seed=5, poll_s=0.05)
    layout = FeatureLayout(ARMS)
    expected = ForgettingReference(layout, half_life_s)
    plain = ReferenceFold(layout.width)
    joined = 0

    def run_until(condition) -> None:
        tokens = int(fleet.client.get(fleet.fence_key) or 0)
        child = processes.learner(redis_server.url, path, log=log)
        # Holding the lease, it is past its start-up and handles SIGTERM.
        wait_for(lambda: int(fleet.client.get(fleet.fence_key) or 0) > tokens)
        wait_for(condition)
        child.send_signal(signal.SIGTERM)
        assert child.wait(30) == 0

    try:
        for wave, crash_points in enumerate([("fold:1", None), ("after-checkpoint:1", None),
                                             ("fold:1", None)]):
            if wave == 2:
                # New arms, and a death inside set_arms.
                path = bandit_file(tmp_path, WIDER, half_life_s=half_life_s)
                child = processes.learner(redis_server.url, path, crash_at="set-arms:1",
                                          log=log)
                assert child.wait(30) == -signal.SIGKILL
                # The change of arms lands before any reward of the wave.
                before = fleet.published()[0]
                run_until(lambda: fleet.published()[0] > before)
                wait_for(lambda: worker.revision > before)
                layout = FeatureLayout(WIDER)
                expected.remap(layout)
                plain.remap(FeatureLayout(ARMS), layout)
            decisions = [worker.route(query_length=rng.randrange(1, 4000)) for _ in range(700)]
            assert worker.flush()
            rewarded = rng.sample(decisions, 600)
            # Arm 12 is best at first, then worst: the change test fires.
            best = 1.0 if wave == 0 else -1.0
            for half, crash_at in enumerate(crash_points):
                for decision in rewarded[half * 300:(half + 1) * 300]:
                    reward = rng.gauss(best if decision.arm_id == 12 else 0.0, 0.5)
                    record_reward(fleet, decision.decision_id, reward)
                    made = int(decision.decision_id.split("-")[0], 16)
                    row = layout.row_from(decision.layout, decision.features)
                    expected.observe(row, reward, made)
                    plain.observe(row, reward)
                child = processes.learner(redis_server.url, path, crash_at=crash_at, log=log)
                if crash_at is None:
                    time.sleep(rng.uniform(0.3, 1.0))
                    child.kill()
                assert child.wait(30) == -signal.SIGKILL
            joined += len(rewarded)
            run_until(lambda: joined_so_far(fleet) >= joined)
    finally:
        worker.close()

    stored = orjson.loads(fleet.client.hget(fleet.checkpoint_key, "model"))
    final = ChunkedPosterior.from_data(stored)
    assert final.policy is not None and final.policy.alarms >= 1 and final.generation == 1
    assert stored["policy"] == orjson.loads(orjson.dumps(expected.policy.to_data()))
    assert (final.clock_ms, final.millis) == (expected.clock_ms, expected.made)
    assert final.published().observations == joined
    assert same_posterior(final.published(), expected.model())
    assert not same_posterior(final.published(), plain.model())  # it did forget
    fleet.close()

"""FleetLearner: the join of late rewards from anywhere, bad rewards, the
lease between two learners, set_arms and the command's clean stop."""

from __future__ import annotations

import math
import multiprocessing
import random
import re
import signal
import time

import pytest
from .fleet_scenario import (ARMS, BANDIT_ID, FOLD_CHUNK, ReferenceFold, bandit_file, learner, made_millis, reference_fold,
                            reward_entries, same_posterior, worker_process)

from velmora.feature_layout import FeatureLayout
from velmora.fleet import Fleet, FleetWorker, record_reward


@pytest.fixture
def fleet(redis_server):
    with Fleet(redis_server.url, bandit_id=BANDIT_ID) as fleet:
        yield fleet


@pytest.mark.slow
def test_late_rewards_sent_to_other_workers_are_joined_once_in_the_window(fleet, redis_server):
    window_s = 2.0
    first = learner(fleet, ARMS, reward_window=window_s)
    first.run_once()
    context = multiprocessing.get_context("spawn")
    pipes, children = [], []
    try:
        for seed in range(3):
            mine, theirs = context.Pipe()
            child = context.Process(target=worker_process,
                                    args=(redis_server.url, seed, 150, theirs))
            child.start()
            pipes.append(mine)
            children.append(child)
        made = [pipe.recv() for pipe in pipes]
        decisions = {d[0]: (d[1], d[2]) for batch in made for d in batch}
        by_worker = [[d[0] for d in batch] for batch in made]
        rng = random.Random(4)

        def send(rewards_per_worker):
            for pipe, batch in zip(pipes, rewards_per_worker):
                pipe.send(batch)
            assert [pipe.recv() for pipe in pipes] == ["recorded"] * len(pipes)

        # In time: each reward goes to another worker than the one that
        # decided, some twice, and some straight from a process with no engine.
        on_time = [[], [], []]
        for w, ids in enumerate(by_worker):
            for decision_id in rng.sample(ids, 100):
                reward = rng.gauss(0.5, 1.0)
                on_time[(w + 1) % 3].append((decision_id, reward))
                if rng.random() < 0.1:
                    on_time[(w + 2) % 3].append((decision_id, reward + 1.0))
        send(on_time)
        direct = [i for ids in by_worker for i in ids[-20:]]
        for decision_id in direct:
            record_reward(fleet, decision_id, 2.0)
        # Late: past the window of every decision.
        time.sleep(window_s + 0.2)
        late = [[(i, 1.0) for i in rng.sample(ids, 10)] for ids in by_worker]
        send(late)
        for pipe in pipes:
            pipe.send(None)
        stats = [pipe.recv() for pipe in pipes]
        assert sum(s.events_dropped for s in stats) == 0
    finally:
        for child in children:
            child.join(30)
            if child.is_alive():
                child.kill()
                child.join()

    rewards = reward_entries(fleet)
    window_ms = round(window_s * 1000)
    within = {i for i, _, arrived in rewards if arrived - made_millis(i) <= window_ms}
    late_count = sum(len(batch) for batch in late)
    assert all(arrived - made_millis(i) > window_ms for i, _, arrived in rewards[-late_count:])

    first.run_once()
    expected = ReferenceFold(FeatureLayout(ARMS).width)
    count = reference_fold(expected, FeatureLayout(ARMS), decisions, rewards, window_ms)
    assert count == len(within) > FOLD_CHUNK  # a complete chunk and an open one
    result = first.stats()
    assert result.observations == len(within) == result.joined
    assert same_posterior(first.model, expected.model())
    assert result.expired == sum(
        1 for i, _, arrived in rewards if arrived - made_millis(i) > window_ms)
    assert result.duplicate == len(rewards) - len(within) - result.expired


def routed(fleet, count, **worker_options):
    with FleetWorker(fleet, seed=3, **worker_options) as worker:
        decisions = [worker.route(query_length=n) for n in range(count)]
        assert worker.flush()
    return decisions


def test_bad_rewards_are_counted_and_never_folded(fleet):
    active = learner(fleet, ARMS, reward_window=0.5)
    active.run_once()
    decisions = routed(fleet, 4)
    for bad in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match="reward must be finite"):
            record_reward(fleet, decisions[0].decision_id, bad)
    with pytest.raises(TypeError):
        record_reward(fleet, decisions[0].decision_id, "1.0")
    with pytest.raises(ValueError, match="empty"):
        record_reward(fleet, "", 1.0)
    assert fleet.client.xlen(fleet.rewards_key) == 0

    record_reward(fleet, decisions[0].decision_id, 1.0)
    record_reward(fleet, decisions[0].decision_id, 5.0)  # duplicate
    record_reward(fleet, "no-such-decision", 1.0)  # unknown
    record_reward(fleet, "18c3a0b2f11-00ff00ff00ff00ff-1", 1.0)  # made in 2023: expired
    assert active.run_once() == 1
    time.sleep(0.6)
    record_reward(fleet, decisions[1].decision_id, 1.0)  # expired
    record_reward(fleet, decisions[0].decision_id, 1.0)  # duplicate, and expired
    active.run_once()
    stats = active.stats()
    assert (stats.observations, stats.joined, stats.duplicate, stats.unknown, stats.expired) == (
        1, 1, 1, 1, 3)
    # The two never rewarded were forgotten once their window passed.
    assert stats.pending_decisions == 0 and stats.unrewarded == 3


def test_reward_range_counts_rewards_outside_it(fleet):
    active = learner(fleet, ARMS, reward_range=(0.0, 1.0))
    active.run_once()
    decisions = routed(fleet, 3)
    for decision, reward in zip(decisions, (0.5, 1e300, -0.1)):
        record_reward(fleet, decision.decision_id, reward)
    active.run_once()
    stats = active.stats()
    assert (stats.observations, stats.out_of_range) == (1, 2)


def test_one_learner_folds_and_the_standby_takes_over_after_the_lease(fleet):
    a = learner(fleet, ARMS, lease_s=0.5)
    b = learner(fleet, ARMS, lease_s=0.5)
    a.run_once()
    first = routed(fleet, 20)
    for decision in first[:10]:
        record_reward(fleet, decision.decision_id, 1.0)
    assert b.run_once() == 0 and a.run_once() == 10
    assert b.run_once() == 0
    assert a.stats().active and not b.stats().active
    # a stops renewing (as if dead); within the lease time b takes over and
    # goes on from a's checkpoint.
    for decision in first[10:]:
        record_reward(fleet, decision.decision_id, 0.0)
    # How soon b takes over is the lease's business; the bound only stops a hang.
    deadline = time.monotonic() + 60
    while b.run_once() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    stats = b.stats()
    assert stats.active and stats.observations == 20 and stats.joined == 20
    assert stats.revision == 3
    # a wakes up: its lease is gone, so it publishes nothing.
    published = fleet.published()
    record_reward(fleet, routed(fleet, 1)[0].decision_id, 1.0)
    assert a.run_once() == 0
    assert not a.stats().active and a.stats().lease_lost == 1
    assert fleet.published() == published
    assert b.run_once() == 1


def test_a_new_learner_resumes_the_bandit_and_never_restarts_at_revision_one(fleet):
    first = learner(fleet, ARMS)
    first.run_once()
    for decision in routed(fleet, 5):
        record_reward(fleet, decision.decision_id, 1.0)
    first.run_once()
    model = first.model
    first.close()
    second = learner(fleet, ARMS)
    assert second.run_once() == 0
    assert second.stats().revision == 2 and same_posterior(second.model, model)


def test_set_arms_remaps_and_places_rewards_of_decisions_made_before_it(fleet):
    active = learner(fleet, ARMS, avg_latency_last_n=2.0)
    active.run_once()
    before = routed(fleet, 30)
    wider = [*ARMS, {"arm_id": 14, "model_name": "mid", "model_provider": "cloud",
                     "system_prompt": "brief"}]
    revision = active.set_arms(wider)
    assert revision == 2
    document_layout = FeatureLayout.from_document(fleet.published()[1])
    assert document_layout.avg_latency_last_n == 2.0  # kept when left out
    assert document_layout.width == FeatureLayout(wider).width
    for decision in before:
        record_reward(fleet, decision.decision_id, 1.0)
    active.run_once()
    old, new = FeatureLayout(ARMS, 2.0), FeatureLayout(wider, 2.0)
    expected = ReferenceFold(old.width)
    expected.remap(old, new)
    for decision in before:
        expected.observe(new.row_from(old, decision.features), 1.0)
    assert same_posterior(active.model, expected.model())
    assert active.set_arms(wider, avg_latency_last_n=None) == 4
    assert FeatureLayout.from_document(fleet.published()[1]).avg_latency_last_n is None


@pytest.mark.parametrize("mode", ["Maximize", "explor", "bogus"])
def test_optimization_mode_must_be_one_of_the_three(fleet, mode):
    with pytest.raises(ValueError, match="'base', 'maximize', 'explore'"):
        learner(fleet, ARMS, optimization_mode=mode)


def test_the_command_logs_its_folds_and_stops_cleanly_on_sigterm(
        fleet, redis_server, processes, tmp_path):
    path = bandit_file(tmp_path, ARMS)
    log = tmp_path / "learner.log"
    child = processes.learner(redis_server.url, path, log=log)
    deadline = time.monotonic() + 20
    while fleet.published() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    for decision in routed(fleet, 8):
        record_reward(fleet, decision.decision_id, 1.0)
    while fleet.published()[0] < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    child.send_signal(signal.SIGTERM)
    assert child.wait(20) == 0
    text = log.read_text()
    # The eight may arrive over more than one step.
    folded = [int(n) for n in re.findall(r"folded (\d+) rewards", text)]
    assert sum(folded) == 8 and "published revision 2" in text
    assert not fleet.client.exists(fleet.lease_key)  # given back for a standby


@pytest.mark.parametrize("suffix, text", [
    (".toml", 'bandit_id = 7\nname = "b"\nreward_window = 60\nrefit_interval = 0.5\n'
              'reward_range = [0.0, 1.0]\n[[arms]]\narm_id = 1\nmodel_name = "m"\n'
              'model_provider = "p"\nsystem_prompt = "s"\n'),
    (".json", '{"bandit_id": 7, "name": "b", "reward_window": 60, "refit_interval": 0.5, '
              '"reward_range": [0.0, 1.0], "arms": [{"arm_id": 1, "model_name": "m", '
              '"model_provider": "p", "system_prompt": "s"}]}'),
])
def test_bandit_files_in_toml_and_json_give_the_same_learner(tmp_path, redis_server, suffix,
                                                             text):
    from velmora.fleet.learner_command import learner_from_settings, read_bandit_file

    path = tmp_path / f"bandit{suffix}"
    path.write_text(text, encoding="utf-8")
    settings = read_bandit_file(path)
    assert settings["arms"][0]["model_name"] == "m" and settings["reward_window"] == 60
    learner_from_settings(redis_server.url, settings)._fleet.close()


def test_the_command_refuses_a_bandit_file_without_its_settings(tmp_path, redis_server):
    from velmora.fleet.learner_command import main

    path = tmp_path / "bandit.toml"
    path.write_text('bandit_id = 7\nname = "b"\n', encoding="utf-8")
    assert main(["learner", "--redis", redis_server.url, "--bandit", str(path)]) == 2


def test_the_checkpoint_refuses_a_token_that_no_longer_holds_the_lease(fleet):
    from velmora.fleet.checkpoint import Checkpoint

    a = learner(fleet, ARMS, lease_s=0.3)
    a.run_once()
    stale = Checkpoint(fleet).load()
    old_token = a.stats().token
    time.sleep(0.4)  # a's lease runs out, and b takes it
    b = learner(fleet, ARMS, lease_s=5.0)
    b.run_once()
    before = fleet.client.hgetall(fleet.checkpoint_key)
    stale.revision += 1
    stale.document = "a document no one may see"
    # Neither the held lease nor an expired one taken since can be used.
    assert not Checkpoint(fleet).store(stale, old_token, 300, {"x": "r"})
    b.close()
    assert not Checkpoint(fleet).store(stale, old_token, 300, {"x": "r"})
    assert fleet.client.hgetall(fleet.checkpoint_key) == before
    assert not fleet.client.hexists(fleet.join_key, "x")


def test_a_reward_ahead_of_its_decision_waits_across_a_restart(fleet):
    first = learner(fleet, ARMS)
    first.run_once()
    # The worker holds its decisions back: the reward gets to Redis first.
    with FleetWorker(fleet, seed=1, batch_size=1000, flush_interval_s=60.0) as worker:
        decisions = [worker.route(query_length=5) for _ in range(3)]
        record_reward(fleet, decisions[0].decision_id, 0.25)
        record_reward(fleet, decisions[0].decision_id, 0.75)  # duplicate of an orphan
        assert first.run_once() == 0
        assert (first.stats().orphan_rewards, first.stats().duplicate) == (1, 1)
        first.close()
        assert worker.flush()
    second = learner(fleet, ARMS)
    assert second.run_once() == 1
    stats = second.stats()
    assert (stats.joined, stats.orphan_rewards, stats.pending_decisions) == (1, 0, 2)
    expected = ReferenceFold(FeatureLayout(ARMS).width)
    expected.observe(decisions[0].features, 0.25)
    assert same_posterior(second.model, expected.model())

"""FleetLearner(half_life_s=...) on a drifting simulation: decisions made from
the published documents and logged straight into the streams, with decision
times one simulated second apart."""

from __future__ import annotations

import json
import math
import time

import numpy as np
import pytest
from .fleet_scenario import learner, same_posterior

from velmora._engine import BanditEngine
from velmora.fleet import Fleet

SIGMA = 0.25
ARMS = [{"arm_id": 10 + k, "model_name": f"m{k}", "model_provider": "p",
         "system_prompt": "Answer."} for k in range(3)]
# Mean reward = base + slope · ln(query length); arm 0 is best until it drops.
BASES, SLOPES, DROP = (0.60, 0.40, 0.30), (-0.020, 0.010, 0.018), 0.15
REFIT_EVERY = 100


def simulated_run(url: str, bandit_id: int, half_life_s: float | None, *, drift: bool,
                  requests: int = 5000, change: int = 3000, seed: int = 9):
    """The arm chosen for each request, and the learner's final model."""
    rng = np.random.default_rng(seed)
    with Fleet(url, bandit_id=bandit_id) as fleet:
        active = learner(fleet, ARMS, noise_variance=SIGMA**2, half_life_s=half_life_s,
                         reward_window=30.0)
        active.run_once()
        revision, document = fleet.published()
        engine = BanditEngine(document, seed=seed)
        start_ms = time.time_ns() // 1_000_000
        chosen = []
        for first in range(0, requests, REFIT_EVERY):
            pipe = fleet.client.pipeline(transaction=False)
            for t in range(first, first + REFIT_EVERY):
                q = int(np.clip(np.rint(rng.lognormal(math.log(220.0), 1.0)), 1, 8000))
                k = json.loads(engine.pull(q))["arm_index"]
                chosen.append(k)
                mean = BASES[k] + SLOPES[k] * math.log(q)
                if drift and k == 0 and t >= change:
                    mean -= DROP
                made = start_ms + 1000 * t
                decision_id = f"{made:x}-00000000000000{bandit_id:02x}-{t:x}"
                pipe.xadd(fleet.decisions_key,
                          {"i": decision_id, "r": str(revision), "a": str(k), "q": str(q)})
                # The rating comes half a simulated second later.
                pipe.xadd(fleet.rewards_key,
                          {"i": decision_id, "v": repr(mean + rng.normal(0.0, SIGMA))},
                          id=f"{made + 500}-0")
            pipe.execute()
            assert active.run_once() == REFIT_EVERY
            revision, document = fleet.published()
            engine.update_from_sync(document)
        model = active.model
        active.close()
    return np.array(chosen), model


def requests_to_follow(chosen: np.ndarray, change: int = 3000, window: int = 300) -> int | None:
    """Requests after the change until arm 1 holds 90 % of the last `window`."""
    after = chosen[change:] == 1
    for end in range(window, after.size + 1):
        if after[end - window:end].mean() >= 0.9:
            return end
    return None


@pytest.mark.slow
def test_a_learner_with_a_half_life_follows_a_change_that_one_without_it_does_not(
        redis_server):
    chosen, _ = simulated_run(redis_server.url, 1, half_life_s=100.0, drift=True)
    followed = requests_to_follow(chosen)
    assert followed is not None and followed <= 1000, followed
    chosen, _ = simulated_run(redis_server.url, 2, half_life_s=None, drift=True)
    assert requests_to_follow(chosen) is None


@pytest.mark.slow
def test_while_rewards_are_stationary_a_half_life_changes_nothing(redis_server):
    chosen, model = simulated_run(redis_server.url, 3, half_life_s=100.0, drift=False)
    plain_chosen, plain = simulated_run(redis_server.url, 4, half_life_s=None, drift=False)
    assert np.array_equal(chosen, plain_chosen)
    assert same_posterior(model, plain)


def test_a_learner_resuming_with_another_half_life_goes_on_with_its_own(redis_server):
    # None, then a half-life over an open chunk written without one, then
    # another half-life, then none again: each resumes the posterior and
    # folds on (a chunk closes in the second step), and the checkpoint keeps
    # the policy of the learner in force.
    from .fleet_scenario import ARMS as FOUR_ARMS

    from velmora.fleet import FleetWorker, record_reward

    with Fleet(redis_server.url, bandit_id=5) as fleet:
        first = learner(fleet, FOUR_ARMS)
        first.run_once()
        first.close()
        with FleetWorker(fleet, seed=2, poll_s=0.05) as worker:
            folded = 0
            for step, half_life_s in enumerate([None, 60.0, 30.0, None]):
                active = learner(fleet, FOUR_ARMS, half_life_s=half_life_s)
                active.run_once()
                decisions = [worker.route(query_length=n + 1) for n in range(150)]
                assert worker.flush()
                for decision in decisions:
                    record_reward(fleet, decision.decision_id, 0.5 if step % 2 else -0.5)
                assert active.run_once() == 150
                folded += 150
                policy = json.loads(fleet.client.hget(fleet.checkpoint_key, "model")).get(
                    "policy")
                assert (None if policy is None else float(policy["half_life_s"])) == half_life_s
                assert active.model.observations == folded
                active.close()

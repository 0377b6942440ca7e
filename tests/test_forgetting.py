"""Forgetting: the stabilised step, the residual change test, the per-arm
policy, and Router(half_life_s=...) following a change of the best arm."""

import math

import numpy as np
import orjson
import pytest

import velmora.router
from velmora import BayesianLinearModel, FeatureLayout, Router
from velmora.change_detection import ResidualBatch, ResidualCusum
from velmora.forgetting import (
    ChangeTriggeredForgetting,
    arm_keys,
    residual_batches,
    retention_after,
)

SIGMA = 0.25
ARMS = [{"arm_id": 10 + k, "model_name": f"m{k}", "model_provider": "p",
         "system_prompt": "Answer."} for k in range(3)]
# Mean reward = base + slope · ln(query length); arm 0 is best until it drops.
BASES, SLOPES, DROP = (0.60, 0.40, 0.30), (-0.020, 0.010, 0.018), 0.15


def information_form(model):
    precision = np.linalg.inv(model.covariance)
    return precision, precision @ model.theta


def trained_model(seed=3, width=5, n=200):
    rng = np.random.default_rng(seed)
    model = BayesianLinearModel(width, prior_precision=2.0, noise_variance=0.5)
    X = rng.normal(size=(n, width))
    model.observe_many(X, X @ rng.normal(size=width) + rng.normal(0.0, 0.7, n))
    return model


def test_withdrawing_evidence_is_the_closed_form_and_keeps_the_count():
    model = trained_model()
    precision, information = information_form(model)
    rng = np.random.default_rng(2)
    rows = rng.normal(size=(40, 2))
    part = 0.7 * rows.T @ rows / 0.5
    taken = 0.7 * rows.T @ rng.normal(size=40) / 0.5
    twin = model.copy()
    twin.withdraw(part, taken, columns=[3, 1])
    expected_precision = precision.copy()
    expected_precision[np.ix_([3, 1], [3, 1])] -= part
    expected_information = information.copy()
    expected_information[[3, 1]] -= taken
    got_precision, got_information = information_form(twin)
    np.testing.assert_allclose(got_precision, expected_precision, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(got_information, expected_information, rtol=1e-9, atol=1e-9)
    assert twin.observations == model.observations == 200


def test_withdrawing_more_than_the_evidence_is_refused_and_changes_nothing():
    model = trained_model()
    before = model.to_bytes()
    with pytest.raises(ValueError, match="exceeds the evidence held"):
        model.withdraw(np.array([[1e6]]), np.zeros(1), columns=[2])
    with pytest.raises(ValueError, match="distinct"):
        model.withdraw(np.eye(2), np.zeros(2), columns=[2, 2])
    with pytest.raises(ValueError, match="shapes"):
        model.withdraw(np.eye(2), np.zeros(3), columns=[0, 1])
    assert model.to_bytes() == before


def test_retention_is_one_for_no_time_or_an_infinite_half_life():
    assert retention_after(0.0, 10.0) == 1.0 and retention_after(5.0, math.inf) == 1.0
    assert retention_after(10.0, 10.0) == 0.5 and retention_after(1e6, 1.0) == 0.0


@pytest.mark.parametrize("call, message", [
    (lambda: retention_after(-1.0, 10.0), "elapsed_s must be at least 0"),
    (lambda: retention_after(1.0, 0.0), "half_life_s must be above zero"),
    (lambda: ChangeTriggeredForgetting(0.0, noise_variance=1.0), "half_life_s must be above"),
    (lambda: ChangeTriggeredForgetting(5.0, noise_variance=1.0).forget(trained_model(), -1.0),
     "elapsed_s must be at least 0"),
    (lambda: ResidualCusum(1.0).update("a", ResidualBatch(0.0, 0.0, 3)), "variance must be"),
    (lambda: ResidualCusum(1.0).update("a", ResidualBatch(0.0, 1.0, 0)), "size must be"),
    (lambda: Router(bandit_id=1, name="r", arms=ARMS, half_life_s=-3.0), "half_life_s must"),
])
def test_bad_arguments_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_residual_batches_sum_each_arms_residuals_with_their_exact_variance():
    model = trained_model()
    rng = np.random.default_rng(8)
    X, y = rng.normal(size=(7, 5)), rng.normal(size=7)
    keys = ["a", "b", "a", "a", "b", "c", "a"]
    batches = residual_batches(model, X, y, keys)
    for key in "abc":
        take = [i for i, k in enumerate(keys) if k == key]
        rows = X[take]
        covariance = 0.5 * np.eye(len(take)) + rows @ model.covariance @ rows.T
        assert batches[key].size == len(take)
        assert batches[key].total == pytest.approx(float((y[take] - rows @ model.theta).sum()))
        assert batches[key].variance == pytest.approx(float(covariance.sum()), rel=1e-12)


class Simulation:
    """Three arms on the engine's feature rows, refitted every 100 rewards."""

    def __init__(self, seed, policy=None):
        self.rng = np.random.default_rng(seed)
        self.layout = FeatureLayout(ARMS)
        self.model = BayesianLinearModel(self.layout.width, noise_variance=SIGMA**2)
        self.policy = policy
        self.log = []  # (rows, rewards, arms) of every batch

    def refit(self, drop=0.0, n=100):
        # Uniform traffic, so that every arm is tested every batch.
        arms = self.rng.integers(0, 3, n)
        lengths = np.clip(np.rint(self.rng.lognormal(math.log(220.0), 1.0, n)), 1, 8000)
        rows = np.stack([self.layout.row(int(k), int(q)) for k, q in zip(arms, lengths)])
        means = np.array([BASES[k] + SLOPES[k] * math.log(q) - (drop if k == 0 else 0.0)
                          for k, q in zip(arms, lengths)])
        rewards = means + self.rng.normal(0.0, SIGMA, n)
        self.log.append((rows, rewards, arms))
        fired = False
        if self.policy is not None:
            fired = self.policy.observe(self.model, rows, rewards, arms.tolist())
            self.model = self.policy.forget(self.model, 100.0)
        model = self.model.copy()
        model.observe_many(rows, rewards)
        self.model = model
        return fired


def test_the_change_test_stays_quiet_on_stationary_rewards():
    policy = ChangeTriggeredForgetting(25.0, noise_variance=SIGMA**2)
    plain, watched = Simulation(11), Simulation(11, policy)
    for _ in range(1000):  # 100,000 rewards, about 33,000 per arm
        plain.refit()
        assert not watched.refit()
    assert policy.alarms == 0 and not policy.forgetting
    # Nothing was forgotten: the same posterior bit for bit.
    np.testing.assert_array_equal(watched.model.theta, plain.model.theta)
    np.testing.assert_array_equal(watched.model.cholesky, plain.model.cholesky)


@pytest.mark.parametrize("drop", [DROP, -DROP, 0.5 * DROP])
def test_the_change_test_fires_soon_after_an_arm_moves(drop):
    policy = ChangeTriggeredForgetting(25.0, noise_variance=SIGMA**2)
    simulation = Simulation(4, policy)
    for _ in range(100):
        assert not simulation.refit()
    # About 33 rewards of the arm per refit; a shift of 0.6 σ crosses 16 nats
    # after about 90 of them, one of 0.3 σ after about 600.
    limit = 4 if abs(drop) == DROP else 60
    fired_at = next((k for k in range(limit) if simulation.refit(drop)), None)
    assert fired_at is not None, policy
    assert policy.alarms == 1


def test_an_alarm_forgets_only_the_evidence_of_the_arm_that_moved():
    # The policy's bookkeeping against a model fitted from scratch on the other
    # arms' rewards plus the moved arm's rewards weighted by the retention.
    policy = ChangeTriggeredForgetting(25.0, noise_variance=SIGMA**2, hold_half_lives=4.0)
    simulation = Simulation(5, policy)
    batches = simulation.log
    for _ in range(30):
        simulation.refit()
    while not simulation.refit(drop=1.0):
        pass
    assert policy.alarms == 1
    rows = np.concatenate([b[0] for b in batches])
    rewards = np.concatenate([b[1] for b in batches])
    keys = np.concatenate([b[2] for b in batches])
    # The last batch was folded in after the forgetting step and keeps its weight.
    last = np.zeros(keys.size, dtype=bool)
    last[-batches[-1][2].size:] = True
    weights = np.where((keys == 0) & ~last, 2.0**-4, 1.0)
    expected = BayesianLinearModel(simulation.layout.width, noise_variance=SIGMA**2)
    scaled = np.sqrt(weights)
    expected.observe_many(rows * scaled[:, None], rewards * scaled)
    np.testing.assert_allclose(simulation.model.theta, expected.theta, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(simulation.model.covariance, expected.covariance,
                               rtol=1e-8, atol=1e-12)


def test_a_change_of_columns_restarts_the_per_arm_evidence():
    policy = ChangeTriggeredForgetting(25.0, noise_variance=SIGMA**2)
    simulation = Simulation(6, policy)
    for _ in range(5):
        simulation.refit()
    while not simulation.refit(drop=1.0):
        pass
    wider = FeatureLayout([*ARMS, {"arm_id": 20, "model_name": "m9", "model_provider": "p",
                                   "system_prompt": "Answer."}])
    model = simulation.model.remap(simulation.layout, wider)
    rows = np.stack([wider.row(3, 50)] * 4)
    policy.observe(model, rows, np.full(4, 0.5), [3] * 4, wider.column_keys)
    assert policy.forget(model, 100.0) is model  # the old arms' evidence is gone


def stored(policy):
    return ChangeTriggeredForgetting.from_data(orjson.loads(orjson.dumps(policy.to_data())))


def test_a_stored_policy_goes_on_bit_for_bit_as_the_one_it_was_stored_from():
    # Stored mid-hold, between observe and forget (batches staged), with the
    # layout's column keys and tuple keys: the restored twin forgets and
    # tests exactly as the original.
    policy = ChangeTriggeredForgetting(25.0, noise_variance=SIGMA**2)
    simulation = Simulation(8, policy)
    for _ in range(5):
        simulation.refit()
    layout = simulation.layout
    rng = np.random.default_rng(4)
    models = [simulation.model, simulation.model.copy()]
    policies = [policy, None]
    for step in range(8):
        arms = rng.integers(0, 3, 100)
        lengths = rng.integers(1, 4000, 100)
        rows = np.stack([layout.row(int(k), int(q)) for k, q in zip(arms, lengths)])
        rewards = rows @ np.ones(layout.width) * 0.05 - np.where(arms == 0, 1.0, 0.0) \
            + rng.normal(0.0, SIGMA, 100)
        if step == 0:
            policies[1] = stored(policy)
        fired = [p.observe(m, rows, rewards, arm_keys(rows, layout), layout.column_keys)
                 for p, m in zip(policies, models)]
        assert fired[0] == fired[1]
        if step == 3:
            policies[1] = stored(policies[1])  # with its batches staged
        for k in range(2):
            models[k] = policies[k].forget(models[k], 10.0).copy()
            models[k].observe_many(rows, rewards)
        assert policies[0].to_data() == policies[1].to_data()
    assert policy.alarms >= 1 and policy.forgetting
    assert models[0].to_bytes() == models[1].to_bytes()
    np.testing.assert_array_equal(models[0].theta, models[1].theta)


def test_a_policy_with_a_key_it_cannot_store_says_so():
    policy = ChangeTriggeredForgetting(25.0, noise_variance=SIGMA**2)
    model = BayesianLinearModel(2)
    policy.observe(model, np.ones((1, 2)), np.ones(1), [frozenset({1})])
    with pytest.raises(TypeError, match="frozenset"):
        policy.to_data()


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def routed_share(monkeypatch, half_life_s, requests=4000, change=2500, seed=9):
    """Requests after the change until the new best holds 90 % of the last 300
    (None if never), and the documents of the run, in a simulated clock of one
    request a second."""
    clock = Clock()
    monkeypatch.setattr(velmora.router, "monotonic", clock)
    rng = np.random.default_rng(seed)
    r = Router(bandit_id=3, name="drift", arms=ARMS, seed=seed, noise_variance=SIGMA**2,
               half_life_s=half_life_s)
    chosen, documents = [], []
    for t in range(requests):
        q = int(np.clip(np.rint(rng.lognormal(math.log(220.0), 1.0)), 1, 8000))
        decision = r.route(q)
        k = decision.arm_index
        mean = BASES[k] + SLOPES[k] * math.log(q) - (DROP if k == 0 and t >= change else 0.0)
        r.record(decision, mean + rng.normal(0.0, SIGMA))
        chosen.append(k)
        clock.now += 1.0
        if (t + 1) % 100 == 0:
            r.refit()
            documents.append(r.document)
    after = np.array(chosen[change:]) == 1
    window = 300
    for end in range(window, after.size + 1):
        if after[end - window:end].mean() >= 0.9:
            return end, documents
    return None, documents


def test_a_router_with_a_half_life_follows_a_change_that_one_without_it_does_not(monkeypatch):
    followed, _ = routed_share(monkeypatch, half_life_s=25.0)
    assert followed is not None and followed <= 1000, followed
    never, _ = routed_share(monkeypatch, half_life_s=None)
    assert never is None


def test_a_half_life_changes_nothing_while_rewards_are_stationary(monkeypatch):
    # No change (the drop comes after the run): every document is the same
    # text as without a half-life, and so is every decision.
    _, plain = routed_share(monkeypatch, None, requests=3000, change=3000)
    _, watched = routed_share(monkeypatch, 25.0, requests=3000, change=3000)
    _, default = routed_share(monkeypatch, None, requests=3000, change=3000)
    assert watched == plain == default


def test_router_half_life_survives_a_change_of_arms(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(velmora.router, "monotonic", clock)
    r = Router(bandit_id=3, name="drift", arms=ARMS, seed=1, noise_variance=SIGMA**2,
               half_life_s=10.0)
    assert r.half_life_s == 10.0 and Router(bandit_id=3, name="d", arms=ARMS).half_life_s is None
    for reward in (0.5, -3.0):  # the second block moves every arm far
        for _ in range(200):
            r.record(r.route(100), reward + 0.01 * np.sin(clock.now))
            clock.now += 1.0
        r.refit()
    r.set_arms([*ARMS, {"arm_id": 20, "model_name": "m9", "model_provider": "p",
                        "system_prompt": "Answer."}])
    for _ in range(50):
        r.record(r.route(100), 0.4)
        clock.now += 1.0
    revision = r.refit()
    assert revision == 5 and np.isfinite(r.model.theta).all()


@pytest.mark.slow
def test_the_drift_benchmarks_quick_run_prints_its_table(tmp_path):
    pytest.importorskip("mabwiser")
    import os
    import subprocess
    import sys
    from pathlib import Path

    script = Path(__file__).resolve().parents[1] / "benchmarks" / "drift.py"
    result = subprocess.run([sys.executable, "-P", str(script), "--quick"], cwd=tmp_path,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    for label in ("no forgetting", "half-life 2,000", "last 5,000 rewards", "MABWiser LinTS",
                  "change-triggered"):
        assert any(line.startswith(f"| {label}") for line in result.stdout.splitlines()), \
            result.stdout
    assert "goals:" in result.stdout

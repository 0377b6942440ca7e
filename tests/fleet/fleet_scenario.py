"""What several fleet tests share: a bandit, its learner and the reference fold."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np

from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.feature_layout import FeatureLayout
from velmora.fleet import Fleet, FleetLearner, FleetWorker
from velmora.fleet.chunked_posterior import FOLD_CHUNK

BANDIT_ID = 7

ARMS = [
    {"arm_id": 10, "model_name": "small", "model_provider": "local", "system_prompt": "brief"},
    {"arm_id": 11, "model_name": "small", "model_provider": "local", "system_prompt": "steps"},
    {"arm_id": 12, "model_name": "large", "model_provider": "cloud", "system_prompt": "brief"},
    {"arm_id": 13, "model_name": "large", "model_provider": "cloud", "system_prompt": "steps"},
]



def learner(fleet: Fleet, arms, **settings) -> FleetLearner:
    options = {"reward_window": 60.0, "refit_interval": 0.05, "lease_s": 1.0}
    options.update(settings)
    return FleetLearner(fleet, name="fleet-test", arms=arms, **options)


def bandit_file(folder: Path, arms, **settings) -> Path:
    data = {"bandit_id": BANDIT_ID, "name": "fleet-test", "arms": arms,
            "reward_window": 60.0, "refit_interval": 0.05, "lease_s": 0.5}
    data.update(settings)
    path = folder / "bandit.json"
    path.write_text(json.dumps(data), encoding="utf-8")
    return path


def reward_entries(fleet: Fleet) -> list[tuple[str, float, int]]:
    """(decision id, reward, arrival in ms) of every reward in the stream, in
    stream order."""
    return [(fields[b"i"].decode(), float(fields[b"v"]), int(entry_id.split(b"-")[0]))
            for entry_id, fields in fleet.client.xrange(fleet.rewards_key)]


def made_millis(decision_id: str) -> int:
    return int(decision_id.split("-")[0], 16)


def worker_process(url: str, seed: int, decisions: int, connection) -> None:
    """A worker in its own process: route, report, then record what it is sent."""
    with Fleet(url, bandit_id=BANDIT_ID) as fleet, FleetWorker(fleet, seed=seed) as worker:
        made = []
        for n in range(decisions):
            decision = worker.route(query_length=(n * 7919) % 5000)
            made.append((decision.decision_id, decision.arm_index,
                         (n * 7919) % 5000, decision.revision))
        assert worker.flush()
        connection.send(made)
        while (batch := connection.recv()) is not None:
            for decision_id, reward in batch:
                worker.record(decision_id, reward)
            assert worker.flush()
            connection.send("recorded")
        connection.send(worker.stats())


class ReferenceFold:
    """One BayesianLinearModel fed the joined rewards in order, in the
    learner's batches: every FOLD_CHUNK rewards from the first, then the rest."""

    def __init__(self, width: int) -> None:
        self.base = BayesianLinearModel(width)
        self.rows: list[np.ndarray] = []
        self.rewards: list[float] = []

    def observe(self, row, reward: float) -> None:
        self.rows.append(np.asarray(row, dtype=np.float64))
        self.rewards.append(reward)
        if len(self.rows) == FOLD_CHUNK:
            self._close()

    def _close(self) -> None:
        if self.rows:
            self.base.observe_many(np.stack(self.rows), np.array(self.rewards))
        self.rows, self.rewards = [], []

    def remap(self, old: FeatureLayout, new: FeatureLayout) -> None:
        self._close()
        self.base = self.base.remap(old, new)

    def model(self) -> BayesianLinearModel:
        model = self.base.copy()
        if self.rows:
            model.observe_many(np.stack(self.rows), np.array(self.rewards))
        return model


def reference_fold(reference: ReferenceFold, layout: FeatureLayout,
                   decisions: dict[str, tuple[int, int | None]],
                   rewards: list[tuple[str, float, int]], window_ms: int) -> int:
    """Fold the first reward within the window of each known decision, in
    order; `decisions` maps an id to (arm_index, query_length). Returns how
    many."""
    seen: set[str] = set()
    for decision_id, reward, arrived in rewards:
        if arrived - made_millis(decision_id) > window_ms:
            continue
        if decision_id in decisions and decision_id not in seen:
            seen.add(decision_id)
            arm_index, query_length = decisions[decision_id]
            reference.observe(layout.row(arm_index, query_length), reward)
    return len(seen)


def same_posterior(a: BayesianLinearModel, b: BayesianLinearModel) -> bool:
    """The same state bit for bit, and so the same theta and factor."""
    return a.to_bytes() == b.to_bytes() and np.array_equal(a.theta, b.theta)

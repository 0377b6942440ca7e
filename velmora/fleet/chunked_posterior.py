"""The learner's posterior, folded in fixed chunks of the joined rewards.

Joined rewards are numbered from the bandit's first; rewards k·C to
(k+1)·C − 1 are folded into the base model as one batch (`observe_many`),
and the rewards of the chunk not yet complete are kept as rows and folded
into a copy for each document. So the posterior is a function of the joined
rewards and their order alone, bit for bit, however the learner's steps cut
the sequence (a learner killed and restarted cuts it elsewhere), while
folding costs what a batch costs rather than a rank-one update per reward.

With a `ChangeTriggeredForgetting` policy, the policy runs where a chunk
closes: the chunk is tested against the base, the base forgotten over the
time the chunk's decisions moved the clock, then the chunk folded in. The
published copy runs a copy of the policy on the open chunk and commits
nothing, so the base and the policy stay a function of the sequence too.
"""

from __future__ import annotations

import base64
from collections.abc import Hashable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.change_detection import key_data, key_from
from velmora.feature_layout import FeatureLayout
from velmora.forgetting import ChangeTriggeredForgetting

# Rewards per chunk: large enough that a batch is far cheaper per reward
# than rank-one updates, small enough that refolding the open chunk for each
# document stays cheap.
FOLD_CHUNK = 256


def fold_batch(model: BayesianLinearModel, rows: list[NDArray[np.float64]],
               rewards: list[float]) -> int:
    """Fold rows and rewards into `model` in one batch; returns how many the
    model refused (when the batch overflows, row by row, so one bad value
    costs only itself)."""
    if not rows:
        return 0
    try:
        model.observe_many(np.stack(rows), np.array(rewards))
        return 0
    except ValueError:
        refused = 0
        for row, reward in zip(rows, rewards):
            try:
                model.observe(row, reward)
            except ValueError:
                refused += 1
        return refused


class ChunkedPosterior:
    """A base model of complete chunks and the rows of the open chunk.

    Parameters
    ----------
    base : BayesianLinearModel
        Every complete chunk folded in.
    rows, rewards : lists
        The open chunk: fewer than `FOLD_CHUNK` rows of the base's width.
    policy : ChangeTriggeredForgetting or None
        The forgetting applied where a chunk closes; None keeps every reward.
    keys, millis : lists
        With a policy: the change test's key of each open row and the time
        its decision was made, in milliseconds since the epoch.
    clock_ms : int or None
        The policy's clock: the newest decision time of the closed chunks,
        in milliseconds; None before the first.
    generation : int
        Counts the changes of layout, which restart the policy's per-arm
        evidence (its columns moved).
    """

    def __init__(self, base: BayesianLinearModel,
                 rows: list[NDArray[np.float64]] | None = None,
                 rewards: list[float] | None = None, *,
                 policy: ChangeTriggeredForgetting | None = None,
                 keys: list[Hashable] | None = None,
                 millis: list[int] | None = None,
                 clock_ms: int | None = None,
                 generation: int = 0) -> None:
        self.base = base
        self.rows = [] if rows is None else rows
        self.rewards = [] if rewards is None else rewards
        self.policy = policy
        self.keys = [] if keys is None else keys
        self.millis = [] if millis is None else millis
        self.clock_ms = clock_ms
        self.generation = generation

    def copy(self) -> ChunkedPosterior:
        return ChunkedPosterior(
            self.base.copy(), list(self.rows), list(self.rewards),
            policy=None if self.policy is None else self.policy.copy(),
            keys=list(self.keys), millis=list(self.millis), clock_ms=self.clock_ms,
            generation=self.generation)

    def add(self, row: NDArray[np.float64], reward: float, key: Hashable = None,
            millis: int = 0) -> int:
        """Take one joined reward (with a policy, its arm's key and its
        decision's time in milliseconds); returns the rewards the model
        refused when this one completed a chunk."""
        self.rows.append(row)
        self.rewards.append(reward)
        if self.policy is not None:
            self.keys.append(key)
            self.millis.append(millis)
        if len(self.rows) < FOLD_CHUNK:
            return 0
        return self.close_chunk()

    def _forgotten(self, policy: ChangeTriggeredForgetting,
                   model: BayesianLinearModel) -> tuple[BayesianLinearModel, int | None]:
        """Run `policy` on the open chunk against `model`: the model to fold
        the chunk into, and the clock after it."""
        if not self.rows:
            return model, self.clock_ms
        policy.observe(model, np.stack(self.rows), np.array(self.rewards), self.keys,
                       self.generation)
        newest = max(self.millis)
        if self.clock_ms is None:
            return policy.forget(model, 0.0), newest
        elapsed_s = max(newest - self.clock_ms, 0) / 1000.0
        return policy.forget(model, elapsed_s), max(newest, self.clock_ms)

    def close_chunk(self) -> int:
        """Fold the open chunk into the base now (before a change of arms)."""
        if self.policy is not None:
            self.base, self.clock_ms = self._forgotten(self.policy, self.base)
        refused = fold_batch(self.base, self.rows, self.rewards)
        self.rows, self.rewards, self.keys, self.millis = [], [], [], []
        return refused

    def published(self) -> BayesianLinearModel:
        """The base with the open chunk folded in: what a document carries."""
        model = self.base.copy()
        if self.policy is not None:
            model, _ = self._forgotten(self.policy.copy(), model)
        fold_batch(model, self.rows, self.rewards)
        return model

    def remap(self, old: FeatureLayout, new: FeatureLayout) -> ChunkedPosterior:
        """The posterior in the columns of `new`; the open chunk is closed first."""
        closed = self.copy()
        closed.close_chunk()
        return ChunkedPosterior(closed.base.remap(old, new), policy=closed.policy,
                                clock_ms=closed.clock_ms, generation=closed.generation + 1)

    def to_data(self) -> dict[str, Any]:
        rows = np.array(self.rows, dtype="<f8").reshape(len(self.rows), self.base.width)
        data: dict[str, Any] = {
            "base": base64.b64encode(self.base.to_bytes()).decode("ascii"),
            "rows": base64.b64encode(rows.tobytes()).decode("ascii"),
            "rewards": self.rewards}
        if self.policy is not None:
            data.update(policy=self.policy.to_data(),
                        keys=[key_data(key) for key in self.keys], millis=self.millis,
                        clock_ms=self.clock_ms, generation=self.generation)
        return data

    @classmethod
    def from_data(cls, data: dict[str, Any]) -> ChunkedPosterior:
        base = BayesianLinearModel.from_bytes(base64.b64decode(data["base"]))
        flat = np.frombuffer(base64.b64decode(data["rows"]), dtype="<f8").astype(np.float64)
        rows = list(flat.reshape(-1, base.width)) if flat.size else []
        posterior = cls(base, [row.copy() for row in rows], [float(r) for r in data["rewards"]])
        if "policy" in data:
            posterior.policy = ChangeTriggeredForgetting.from_data(data["policy"])
            posterior.keys = [key_from(key) for key in data["keys"]]
            posterior.millis = [int(m) for m in data["millis"]]
            clock = data["clock_ms"]
            posterior.clock_ms = None if clock is None else int(clock)
            posterior.generation = int(data["generation"])
        return posterior

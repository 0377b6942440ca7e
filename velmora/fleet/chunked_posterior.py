"""The learner's posterior, folded in fixed chunks of the joined rewards.

Joined rewards are numbered from the bandit's first; rewards k·C to
(k+1)·C − 1 are folded into the base model as one batch (`observe_many`),
and the rewards of the chunk not yet complete are kept as rows and folded
into a copy for each document. So the posterior is a function of the joined
rewards and their order alone, bit for bit, however the learner's steps cut
the sequence (a learner killed and restarted cuts it elsewhere), while
folding costs what a batch costs rather than a rank-one update per reward.
"""

from __future__ import annotations

import base64
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.feature_layout import FeatureLayout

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
    """

    def __init__(self, base: BayesianLinearModel,
                 rows: list[NDArray[np.float64]] | None = None,
                 rewards: list[float] | None = None) -> None:
        self.base = base
        self.rows = [] if rows is None else rows
        self.rewards = [] if rewards is None else rewards

    def copy(self) -> ChunkedPosterior:
        return ChunkedPosterior(self.base.copy(), list(self.rows), list(self.rewards))

    def add(self, row: NDArray[np.float64], reward: float) -> int:
        """Take one joined reward; returns the rewards the model refused when
        this one completed a chunk."""
        self.rows.append(row)
        self.rewards.append(reward)
        if len(self.rows) < FOLD_CHUNK:
            return 0
        return self.close_chunk()

    def close_chunk(self) -> int:
        """Fold the open chunk into the base now (before a change of arms)."""
        refused = fold_batch(self.base, self.rows, self.rewards)
        self.rows, self.rewards = [], []
        return refused

    def published(self) -> BayesianLinearModel:
        """The base with the open chunk folded in: what a document carries."""
        model = self.base.copy()
        fold_batch(model, self.rows, self.rewards)
        return model

    def remap(self, old: FeatureLayout, new: FeatureLayout) -> ChunkedPosterior:
        """The posterior in the columns of `new`; the open chunk is closed first."""
        closed = self.copy()
        closed.close_chunk()
        return ChunkedPosterior(closed.base.remap(old, new))

    def to_data(self) -> dict[str, Any]:
        rows = np.array(self.rows, dtype="<f8").reshape(len(self.rows), self.base.width)
        return {"base": base64.b64encode(self.base.to_bytes()).decode("ascii"),
                "rows": base64.b64encode(rows.tobytes()).decode("ascii"),
                "rewards": self.rewards}

    @classmethod
    def from_data(cls, data: dict[str, Any]) -> ChunkedPosterior:
        base = BayesianLinearModel.from_bytes(base64.b64decode(data["base"]))
        flat = np.frombuffer(base64.b64decode(data["rows"]), dtype="<f8").astype(np.float64)
        rows = list(flat.reshape(-1, base.width)) if flat.size else []
        return cls(base, [row.copy() for row in rows], [float(r) for r in data["rewards"]])

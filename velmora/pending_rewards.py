"""The rewards a `Router` has recorded and not yet folded into its model.

Each reward is kept as three doubles (arm index, query term, reward) in one
flat array, with the layout its decision was made under noted once per run
of rewards that share it. Appending a reward is one resize and one copy,
which either happens or not; folding builds all rows of a run at once.
"""

from __future__ import annotations

from array import array
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from velmora.feature_layout import FeatureLayout

_FIELDS = 3


class Rows(NamedTuple):
    """Pending rewards as rows of one layout."""

    rows: NDArray[np.float64]
    rewards: NDArray[np.float64]
    dropped: int


class PendingRewards:
    """An append-only queue of rewards, copied rather than changed in place."""

    __slots__ = ("_values", "_runs")

    def __init__(self) -> None:
        self._values = array("d")
        # (first reward, layout) for each run of rewards that share a layout.
        self._runs: list[tuple[int, FeatureLayout]] = []

    def __len__(self) -> int:
        return len(self._values) // _FIELDS

    def append(self, layout: FeatureLayout, arm_index: int, query_term: float, reward: float) -> None:
        """Queue one reward; on failure the queue is as it was."""
        entry = array("d", (arm_index, query_term, reward))
        count = len(self._values) // _FIELDS
        if not self._runs or self._runs[-1][1] is not layout:
            # A run that stays empty because the append below fails is harmless.
            self._runs.append((count, layout))
        self._values += entry

    def snapshot(self) -> PendingRewards:
        """A copy of the queue as it is now."""
        copy = PendingRewards()
        copy._values = self._values[:]
        copy._runs = self._runs[:]
        return copy

    def after(self, count: int) -> PendingRewards:
        """A new queue of the rewards after the first `count`."""
        rest = PendingRewards()
        rest._values = self._values[count * _FIELDS :]
        rest._runs = [
            (max(start - count, 0), layout)
            for k, (start, layout) in enumerate(self._runs)
            if k + 1 == len(self._runs) or self._runs[k + 1][0] > count
        ]
        return rest

    def rows_in(self, layout: FeatureLayout) -> Rows:
        """Every reward's row written in `layout`'s columns, in order; a
        reward whose arm's model or prompt `layout` lacks is dropped."""
        values = np.frombuffer(self._values, dtype=np.float64).reshape(-1, _FIELDS)
        total = values.shape[0]
        parts: list[NDArray[np.float64]] = []
        rewards: list[NDArray[np.float64]] = []
        for k, (start, source) in enumerate(self._runs):
            end = self._runs[k + 1][0] if k + 1 < len(self._runs) else total
            if end <= start:
                continue
            run = values[start:end]
            rows, kept = layout.rows_from(source, run[:, 0].astype(np.intp), run[:, 1])
            parts.append(rows)
            rewards.append(run[kept, 2])
        if not parts:
            return Rows(np.zeros((0, layout.width)), np.zeros(0), total)
        stacked = parts[0] if len(parts) == 1 else np.concatenate(parts)
        folded = rewards[0] if len(rewards) == 1 else np.concatenate(rewards)
        return Rows(stacked, np.ascontiguousarray(folded), total - stacked.shape[0])

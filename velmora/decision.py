"""One routing decision, with what its reward must be filed under.

A decision keeps the pull result text it came from and reads its fields
from it when they are first asked for: a request that only needs the arm
pays for no scores dict and no feature row. Its fields live in a small C
base (`velmora._numerics.DecisionCore`), so that making one costs a tenth
of the pull it describes.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import orjson
from numpy.typing import NDArray

from velmora._numerics import DecisionCore

if TYPE_CHECKING:
    from velmora.feature_layout import FeatureLayout

class Published(NamedTuple):
    """The state a `Router` serves, read in one step: what to publish."""

    revision: int
    """The document's revision: 1 for the first, one more for each push."""
    document: str
    """The sync document, as JSON text: what other workers apply."""
    layout: FeatureLayout
    """The feature layout of the document's arms."""


class Decision(DecisionCore):
    """The arm a `Router` (or a fleet worker) chose for one request.

    Attributes
    ----------
    arm_id : int
        The chosen arm's `arm_id`.
    arm_index : int
        Its position in the arms of the document in force, from 0.
    scores : mapping of int to float, read-only
        The sampled score of every candidate arm (active, not excluded), by
        `arm_id`; NaN stands for a score the engine reported as null.
    features : ndarray of float64, shape (width,), read-only
        The row the engine scored for the chosen arm, bit for bit: what a
        reward is regressed on.
    revision : int
        The revision of the document the decision was made under.
    layout : FeatureLayout
        The layout `features` follow.
    query_length : int or None
        The query length the pull was given.
    decision_id : str
        The key a reward is filed under, unique to this decision.

    Notes
    -----
    Decisions are made by `Router.route` and `decision_from_pull`, never
    directly. Every attribute is read-only; `arm_id` and `arm_index` are
    read from the pull result, and `scores` and `features` built, when first
    asked for. Decisions compare by identity: two requests are two
    decisions. A copy (`copy.copy`, `copy.deepcopy`) is the decision itself,
    so that a copy cannot earn a second reward.
    """

    __slots__ = ()

    @property
    def scores(self) -> Mapping[int, float]:
        """Every candidate arm's sampled score, by `arm_id`, read-only; NaN
        where the engine wrote null."""
        try:
            return self._scores
        except AttributeError:
            pass
        members = orjson.loads(self._text)["scores"]
        scores = MappingProxyType({
            int(arm_id): math.nan if score is None else float(score)
            for arm_id, score in members.items()
        })
        self._scores = scores
        return scores

    @property
    def features(self) -> NDArray[np.float64]:
        """The row the engine scored for the chosen arm, shape (width,),
        read-only."""
        try:
            return self._features
        except AttributeError:
            pass
        features = self.layout.row(self.arm_index, self.query_length)
        features.setflags(write=False)
        self._features = features
        return features

    def __copy__(self) -> Decision:
        return self

    def __deepcopy__(self, memo: object) -> Decision:
        return self

    def __reduce__(self) -> tuple[object, ...]:
        # An unpickled decision is a stranger to every router: its owner
        # token is a new object.
        return (_unpickled, (self._text, self.revision, self.layout, self.query_length,
                             self.decision_id))

    def __repr__(self) -> str:
        return (
            f"Decision(arm_id={self.arm_id}, arm_index={self.arm_index}, "
            f"revision={self.revision}, decision_id={self.decision_id!r})"
        )


def _unpickled(
    text: str, revision: int, layout: FeatureLayout, query_length: int | None, decision_id: str
) -> Decision:
    return Decision(text, (revision, None, layout), query_length, object(), decision_id)


def decision_from_pull(
    text: str,
    *,
    revision: int,
    layout: FeatureLayout,
    query_length: int | None,
    decision_id: str,
) -> Decision:
    """The `Decision` that a pull result `text` describes.

    Parameters
    ----------
    text : str
        What `BanditEngine.pull` returned.
    revision : int
        The revision of the document the pull was made under.
    layout : FeatureLayout
        The layout of that document.
    query_length : int or None
        The value passed to that pull.
    decision_id : str
        The decision's key, unique.

    Returns
    -------
    Decision
        Its fields are read from `text` when first asked for.

    Raises
    ------
    TypeError
        `text` or `decision_id` is not a str.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be a pull result str, not {type(text).__name__}")
    if not isinstance(decision_id, str):
        raise TypeError(f"decision_id must be a str, not {type(decision_id).__name__}")
    return Decision(text, (revision, None, layout), query_length, None, decision_id)

"""One routing decision, with what its reward must be filed under.

A decision keeps the pull result text it came from and reads its fields
from it when they are first asked for: a request that only needs the arm
pays for no scores dict and no feature row.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import orjson
from numpy.typing import NDArray

if TYPE_CHECKING:
    from velmora.feature_layout import FeatureLayout

# The pull result starts with its two integers, always in this form.
_HEAD = '{"arm_index":'
_ID_KEY = ',"arm_id":'


class Published(NamedTuple):
    """The state a `Router` serves, read in one step: what to publish."""

    revision: int
    """The document's revision: 1 for the first, one more for each push."""
    document: str
    """The sync document, as JSON text: what other workers apply."""
    layout: FeatureLayout
    """The feature layout of the document's arms."""


class Decision:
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
    decision_id : str
        The key a reward is filed under, unique to this decision.

    Notes
    -----
    Decisions are made by `Router.route` and `decision_from_pull`, never
    directly. They compare by identity: two requests are two decisions. A
    copy (`copy.copy`, `copy.deepcopy`) is the decision itself, so that a
    copy cannot earn a second reward.
    """

    __slots__ = (
        "_text",
        "_revision",
        "_layout",
        "_query_length",
        "_owner",
        "_serial",
        "_id",
        "_arm",
        "_scores",
        "_features",
        "_recorded",
    )

    def __init__(
        self,
        text: str,
        revision: int,
        layout: FeatureLayout,
        query_length: int | None,
        owner: object,
        serial: int,
        decision_id: str | None,
    ) -> None:
        self._text = text
        self._revision = revision
        self._layout = layout
        self._query_length = query_length
        self._owner = owner
        self._serial = serial
        self._id = decision_id
        self._arm: tuple[int, int] | None = None
        self._scores: Mapping[int, float] | None = None
        self._features: NDArray[np.float64] | None = None
        self._recorded = False

    def _head(self) -> tuple[int, int]:
        arm = self._arm
        if arm is None:
            text = self._text
            if not text.startswith(_HEAD):
                raise ValueError(f"not a pull result: {text[:40]!r}")
            comma = text.index(_ID_KEY, len(_HEAD))
            end = text.index(",", comma + len(_ID_KEY))
            arm = (int(text[len(_HEAD) : comma]), int(text[comma + len(_ID_KEY) : end]))
            self._arm = arm
        return arm

    @property
    def arm_index(self) -> int:
        """The chosen arm's position in the document's arms, from 0."""
        return self._head()[0]

    @property
    def arm_id(self) -> int:
        """The chosen arm's `arm_id`."""
        return self._head()[1]

    @property
    def scores(self) -> Mapping[int, float]:
        """Every candidate arm's sampled score, by `arm_id`, read-only; NaN
        where the engine wrote null."""
        scores = self._scores
        if scores is None:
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
        features = self._features
        if features is None:
            features = self._layout.row(self._head()[0], self._query_length)
            features.setflags(write=False)
            self._features = features
        return features

    @property
    def revision(self) -> int:
        """The revision of the document the decision was made under."""
        return self._revision

    @property
    def layout(self) -> FeatureLayout:
        """The layout `features` follow."""
        return self._layout

    @property
    def query_length(self) -> int | None:
        """The query length the pull was given, or None."""
        return self._query_length

    @property
    def decision_id(self) -> str:
        """The key a reward is filed under, unique to this decision."""
        decision_id = self._id
        if decision_id is None:
            decision_id = f"{self._owner}-{self._serial}"
            self._id = decision_id
        return decision_id

    def __copy__(self) -> Decision:
        return self

    def __deepcopy__(self, memo: object) -> Decision:
        return self

    def __repr__(self) -> str:
        return (
            f"Decision(arm_id={self.arm_id}, arm_index={self.arm_index}, "
            f"revision={self._revision}, decision_id={self.decision_id!r})"
        )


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
    return Decision(text, revision, layout, query_length, None, 0, decision_id)

"""One routing decision, with what its reward must be filed under."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from velmora.feature_layout import FeatureLayout


@dataclass(frozen=True, eq=False, slots=True)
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
        The row the engine scored for the chosen arm: what a reward is
        regressed on.
    revision : int
        The revision of the document the decision was made under.
    layout : FeatureLayout
        The layout `features` follow.
    decision_id : str
        The key a reward is filed under, unique to this decision.

    Decisions compare by identity: two requests are two decisions.
    """

    arm_id: int
    arm_index: int
    scores: Mapping[int, float]
    features: NDArray[np.float64]
    revision: int
    layout: FeatureLayout = field(repr=False)
    decision_id: str = ""


def decision_from_pull(
    text: str,
    *,
    revision: int,
    layout: FeatureLayout,
    query_length: int | None,
    decision_id: str,
) -> Decision:
    """The `Decision` that a pull result `text` describes.

    `layout` must be the layout of the document the pull was made under and
    `query_length` the value passed to that pull.
    """
    import json
    import math
    from types import MappingProxyType

    result = json.loads(text)
    arm_index: int = result["arm_index"]
    scores = MappingProxyType({
        int(arm_id): math.nan if score is None else float(score)
        for arm_id, score in result["scores"].items()
    })
    features = layout.row(arm_index, query_length)
    features.setflags(write=False)
    return Decision(
        arm_id=result["arm_id"],
        arm_index=arm_index,
        scores=scores,
        features=features,
        revision=revision,
        layout=layout,
        decision_id=decision_id,
    )

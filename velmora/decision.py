"""One routing decision, with what its reward must be filed under.

`Decision` is the arm a `Router` (or a fleet worker) chose for one request.
It is a small C type (made in `velmora._numerics`, so that a route costs
little more than its pull) with these read-only attributes:

- `arm_id` (int): the chosen arm's `arm_id`;
- `arm_index` (int): its position in the arms of the document in force,
  from 0;
- `scores` (mapping of int to float, read-only): the sampled score of every
  candidate arm (active, not excluded), by `arm_id`; NaN stands for a score
  the engine reported as null;
- `features` (ndarray of float64, shape (width,), read-only): the row the
  engine scored for the chosen arm, bit for bit: what a reward is regressed
  on;
- `revision` (int): the revision of the document the decision was made
  under; `layout` (FeatureLayout): the layout `features` follow;
- `query_length` (int or None): what the pull was given;
- `decision_id` (str): the key a reward is filed under, unique.

A decision keeps the pull result text it came from: `arm_id` and
`arm_index` are read from it, and `scores` and `features` built, when first
asked for, so a request that only needs the arm pays for neither. Decisions
are made by `Router.route` and `decision_from_pull`, compare by identity,
and a copy (`copy.copy`, `copy.deepcopy`) is the decision itself, so that a
copy cannot earn a second reward; an unpickled one belongs to no router.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import orjson
from numpy.typing import NDArray

from velmora._numerics import Decision, set_decision_readers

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


def _scores_of(decision: Decision) -> Mapping[int, float]:
    members = orjson.loads(decision._text)["scores"]
    return MappingProxyType({
        int(arm_id): math.nan if score is None else float(score)
        for arm_id, score in members.items()
    })


def _features_of(decision: Decision) -> NDArray[np.float64]:
    features = decision.layout.row(decision.arm_index, decision.query_length)
    features.setflags(write=False)
    return features


set_decision_readers(_scores_of, _features_of)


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


__all__ = ["Decision", "Published", "decision_from_pull"]

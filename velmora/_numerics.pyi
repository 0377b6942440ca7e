"""The engine's correctly rounded numerics, for the service half."""

from collections.abc import Callable, Mapping
from typing import Self, SupportsIndex, final

import numpy as np
from numpy.typing import NDArray

from velmora.feature_layout import FeatureLayout

def ln(x: float, /) -> float:
    """The natural logarithm of x, correctly rounded, as the engine takes it."""

def query_term(query_length: SupportsIndex | None, /) -> float:
    """ln(max(query_length, 1)) as a pull computes it; 0.0 for None."""

def engine_internal_error() -> type[BaseException]:
    """The engine's internal-error exception type, created on first need."""

def decide(
    acquire: Callable[[], object],
    release: Callable[[], object],
    pull: Callable[..., str],
    holder: object,
    query_length: int | None,
    excluded: list[int] | None,
    owner: object,
    /,
) -> Decision:
    """Pull under the lock and make the decision: the hot path of Router.route."""

def route_method(router_type: type, general: Callable[..., Decision], /) -> object:
    """Router.route in C for the common call; every other call goes to general."""

def set_decision_readers(
    scores_of: Callable[[Decision], Mapping[int, float]],
    features_of: Callable[[Decision], NDArray[np.float64]],
    /,
) -> None:
    """The functions that build a decision's scores and feature row on first read."""

def mark_recorded(decision: Decision, /) -> bool:
    """Mark a decision recorded; False if it already was."""

@final
class Decision:
    """One routing decision; velmora.decision documents it."""

    def __new__(
        cls,
        text: str,
        published: tuple[int, str | None, FeatureLayout],
        query_length: int | None,
        owner: object,
        decision_id: str | None = None,
        /,
    ) -> Self: ...
    @property
    def _text(self) -> str: ...
    @property
    def _owner(self) -> object: ...
    @property
    def _serial(self) -> int: ...
    @property
    def _recorded(self) -> bool: ...
    @property
    def arm_index(self) -> int:
        """The chosen arm's position in the document's arms, from 0."""
    @property
    def arm_id(self) -> int:
        """The chosen arm's arm_id."""
    @property
    def scores(self) -> Mapping[int, float]:
        """Every candidate arm's sampled score, by arm_id, read-only; NaN where the engine wrote null."""
    @property
    def features(self) -> NDArray[np.float64]:
        """The row the engine scored for the chosen arm, bit for bit, shape (width,), read-only."""
    @property
    def revision(self) -> int:
        """The revision of the document the decision was made under."""
    @property
    def layout(self) -> FeatureLayout:
        """The layout the decision's features follow."""
    @property
    def query_length(self) -> int | None:
        """The query length the pull was given, or None."""
    @property
    def decision_id(self) -> str:
        """The key a reward is filed under, unique to this decision."""
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: object, /) -> Self: ...

"""Python module entry point."""

from collections.abc import Sequence
from typing import Self, SupportsIndex, final

__all__ = ["BanditEngine"]

@final
class BanditEngine:
    """Python-facing BanditEngine. Holds all Bayesian state for one bandit.

    Usage:
        from velmora._engine import BanditEngine
        engine = BanditEngine('{"bandit_id": 1, ...}')
        result_json = engine.pull(query_length=100)"""

    def __new__(cls, bandit_json: str, seed: SupportsIndex | None = None) -> Self: ...
    def pull(
        self,
        query_length: SupportsIndex | None = None,
        exclude_ids: Sequence[SupportsIndex] | None = None,
    ) -> str:
        """Pure math pull — returns JSON string { arm_index, arm_id, scores }."""

    def update_from_sync(self, bandit_json: str) -> None:
        """Update state from new sync response JSON."""

    def get_arms_json(self) -> str:
        """Get the arm metadata as JSON array string."""

    @property
    def bandit_id(self) -> int:
        """Get the bandit ID."""

    @property
    def bandit_name(self) -> str:
        """Get the bandit name."""

    @property
    def dimensions(self) -> int:
        """Get dimensions."""

    @property
    def num_arms(self) -> int:
        """Get number of arms (all, including inactive)."""

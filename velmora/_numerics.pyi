"""The engine's correctly rounded numerics, for the service half."""

from typing import SupportsIndex

def ln(x: float, /) -> float:
    """The natural logarithm of x, correctly rounded, as the engine takes it."""

def query_term(query_length: SupportsIndex | None, /) -> float:
    """ln(max(query_length, 1)) as a pull computes it; 0.0 for None."""

def engine_internal_error() -> type[BaseException]:
    """The engine's internal-error exception type, created on first need."""

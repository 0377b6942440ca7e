"""Checks of the scalar values callers hand to the service-side helpers.

Each check returns the value in the form the engine reads (a Python int in
the signed 64-bit range, a float, a UTF-8-encodable str) or raises
`TypeError` for a value of the wrong kind and `ValueError` for one outside
its range, naming the value so that the message points at the caller's
mistake. Nothing here needs NumPy.
"""

from __future__ import annotations

import math
import numbers
import operator
from typing import Literal, TypeAlias, TypeGuard, get_args

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# The exploration modes the engine knows; it reads any other text as "base",
# so the service half refuses it rather than guess what a typo meant.
# Spelled as a union of one-value literals, which is how type checkers read
# Literal["base", "maximize", "explore"], so that stubtest sees the same.
OptimizationMode: TypeAlias = Literal["base"] | Literal["maximize"] | Literal["explore"]
OPTIMIZATION_MODES: tuple[str, ...] = tuple([get_args(mode)[0] for mode in get_args(OptimizationMode)])


def _kind(value: object) -> str:
    return type(value).__name__


def check_int64(value: object, what: str) -> int:
    """`value` as an int in the signed 64-bit range (bool is refused)."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {_kind(value)}") from None
    if not INT64_MIN <= number <= INT64_MAX:
        raise ValueError(f"{what} {number} is outside the signed 64-bit range")
    return number


def check_text(value: object, what: str) -> str:
    """`value` as a str that UTF-8 can encode (no lone surrogates)."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {_kind(value)}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"{what} is not valid text: a lone surrogate at index {error.start}"
        ) from None
    return value


def check_flag(value: object, what: str) -> bool:
    """`value` as a bool; only True and False are flags, as in JSON."""
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be True or False, not {_kind(value)}")
    return value


def check_real(value: object, what: str) -> float:
    """`value` (a real number other than a bool) as a float, any value."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {_kind(value)}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{what} is too large for a double") from None


def check_optional_real(value: object, what: str) -> float | None:
    """None, or `value` as a float (see `check_real`)."""
    return None if value is None else check_real(value, what)


def check_finite(value: object, what: str) -> float:
    """`value` as a finite float."""
    number = check_real(value, what)
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, not {number!r}")
    return number


def check_positive(value: object, what: str) -> float:
    """`value` as a finite float above zero."""
    number = check_finite(value, what)
    if not number > 0.0:
        raise ValueError(f"{what} must be above zero, not {number!r}")
    return number


def _is_mode(value: str) -> TypeGuard[OptimizationMode]:
    return value in OPTIMIZATION_MODES


def check_optimization_mode(value: object, what: str = "optimization_mode") -> OptimizationMode:
    """`value` as one of the three modes: "base", "maximize" or "explore".

    The comparison is exact, as the engine's: "Maximize" is refused.
    """
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {_kind(value)}")
    if not _is_mode(value):
        names = ", ".join([repr(mode) for mode in OPTIMIZATION_MODES])
        raise ValueError(f"{what} must be one of {names}, not {value!r}")
    return value


def check_latency(value: object, what: str) -> float | None:
    """None, or `value` as a finite float not below zero (a latency)."""
    if value is None:
        return None
    number = check_real(value, what)
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite or None, not {number!r}")
    if number < 0.0:
        raise ValueError(f"{what} must not be negative, not {number!r}")
    return number


def check_reward_range(value: object) -> tuple[float, float] | None:
    """None, or `value` as a pair (low, high) of finite floats, low <= high."""
    if value is None:
        return None
    low: object
    high: object
    try:
        low, high = value  # type: ignore[misc]
    except (TypeError, ValueError):
        raise TypeError(
            f"reward_range must be a pair (low, high) or None, not {_kind(value)}"
        ) from None
    low_value = check_finite(low, "reward_range low")
    high_value = check_finite(high, "reward_range high")
    if not low_value <= high_value:
        raise ValueError(f"reward_range low {low_value!r} is above high {high_value!r}")
    return (low_value, high_value)

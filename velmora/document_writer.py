"""Sync documents written from a posterior held in NumPy arrays.

The text is what `BanditEngine` reads: compact JSON, members in the
document's order, `theta` and the factor (as nested rows) in the shortest
digits that read back as the same doubles. orjson writes the arrays
straight from their buffers, which keeps writing a document as cheap as the
engine reading it; `json.dumps` of `.tolist()` costs about ten times that.
"""

from __future__ import annotations

import math

from collections.abc import Iterable
from typing import Protocol

import numpy as np
import orjson
from numpy.typing import ArrayLike, NDArray

from velmora.arm_records import ArmInput, read_arms
from velmora.feature_layout import check_latencies, feature_width
from velmora.value_checks import (
    OptimizationMode,
    check_int64,
    check_optimization_mode,
    check_optional_real,
    check_text,
)


class Posterior(Protocol):
    """What a sync document needs of a model: `BayesianLinearModel` is one."""

    @property
    def theta(self) -> ArrayLike:
        """The posterior mean, shape (W,)."""
        ...

    @property
    def cholesky(self) -> ArrayLike:
        """A factor L of the posterior covariance, L Lᵀ = covariance, shape (W, W)."""
        ...


def _finite_array(values: ArrayLike, what: str, shape: tuple[int, ...]) -> NDArray[np.float64]:
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{what} must hold real numbers, not {array.dtype}")
    if array.shape != shape:
        raise ValueError(f"{what} must have shape {shape}, not {array.shape}")
    array = np.ascontiguousarray(array, dtype=np.float64)
    finite = np.isfinite(array)
    if not finite.all():
        at = tuple([int(i) for i in np.argwhere(~finite)[0]])
        place = at[0] if len(at) == 1 else at
        raise ValueError(
            f"{what} must be finite: entry {place} is {float(array[at])!r}, which JSON cannot carry"
        )
    return array


def sync_document(
    *,
    bandit_id: int,
    name: str,
    arms: Iterable[ArmInput],
    model: Posterior,
    optimization_mode: OptimizationMode = "base",
    avg_latency_last_n: float | None = None,
) -> str:
    """The sync document of a bandit, as JSON text for `BanditEngine`.

    Parameters
    ----------
    bandit_id : int
        The bandit's id, in the signed 64-bit range.
    name : str
        The bandit's name.
    arms : iterable of mappings
        The arms in document order, each with the keys of a sync document's
        arm (`arm_id`, `model_name`, `model_provider`, `system_prompt`, and
        optionally `is_prompt_templated`, `is_active`, `avg_latency_last_n`).
    model : Posterior
        `theta` of shape (W,) and `cholesky` of shape (W, W), W being the
        arms' feature width (`FeatureLayout(arms).width`); a
        `BayesianLinearModel` or anything with those two attributes.
    optimization_mode : {"base", "maximize", "explore"}
        "base", "maximize" (half the exploration) or "explore" (1.5 times).
        The engine reads any other text as "base"; here it is refused.
    avg_latency_last_n : float or None
        The bandit's average latency, in the unit of the arms' latencies;
        finite. Every arm's is finite and not negative.

    Returns
    -------
    str
        Compact JSON: `bandit_id`, `name`, `theta`, `cholesky` as W rows of
        W numbers, `dimensions` = W, `optimization_mode`,
        `avg_latency_last_n`, `arms` with all seven members each.

    Raises
    ------
    TypeError
        A value of the wrong kind, `model` among them (no `theta` or
        `cholesky`).
    ValueError
        An `optimization_mode` other than the three, a negative latency, an
        arm latency whose ratio to the bandit's overflows a double, no arms, an id outside the signed 64-bit range, text with a lone
        surrogate, a model whose shapes do not fit the arms' width
        ("dimensions D do not match the feature width W"), or a NaN or an
        infinity anywhere: JSON has no form for them, and a document that
        the engine refuses or reads otherwise must not be published.
    """
    bandit = check_int64(bandit_id, "bandit_id")
    bandit_name = check_text(name, "name")
    mode = check_optimization_mode(optimization_mode)
    bandit_latency = check_optional_real(avg_latency_last_n, "avg_latency_last_n")
    if bandit_latency is not None and not math.isfinite(bandit_latency):
        raise ValueError(f"avg_latency_last_n must be finite or None, not {bandit_latency!r}")
    fields = read_arms(arms)
    check_latencies(fields, bandit_latency)
    width = feature_width(fields)
    try:
        theta_source, cholesky_source = model.theta, model.cholesky
    except AttributeError:
        raise TypeError(
            f"model must have theta and cholesky (a BayesianLinearModel), "
            f"not {type(model).__name__}"
        ) from None
    theta_values = np.asarray(theta_source)
    if theta_values.ndim != 1:
        raise ValueError(f"theta must have shape (W,), not {theta_values.shape}")
    if theta_values.shape[0] != width:
        raise ValueError(
            f"dimensions {theta_values.shape[0]} do not match the feature width {width}"
        )
    theta = _finite_array(theta_values, "theta", (width,))
    cholesky = _finite_array(cholesky_source, "cholesky", (width, width))
    document = {
        "bandit_id": bandit,
        "name": bandit_name,
        "theta": theta,
        "cholesky": cholesky,
        "dimensions": width,
        "optimization_mode": mode,
        "avg_latency_last_n": bandit_latency,
        "arms": [arm.as_record() for arm in fields],
    }
    return orjson.dumps(document, option=orjson.OPT_SERIALIZE_NUMPY).decode("utf-8")

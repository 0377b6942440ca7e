"""The Bayesian linear model of rewards whose posterior the engine samples.

Reward = x . beta + noise, with the prior beta ~ N(0, I / prior_precision)
and Gaussian noise of variance `noise_variance`. The model keeps a
triangular factor of the posterior precision and updates it in place as
observations arrive, so folding in a reward never refactors from the data:
O(width^2) per observation, and memory independent of their number.

The factor is kept as a lower-triangular R with precision = R^T R. Its
inverse is then lower-triangular too and is exactly the Cholesky factor of
the covariance that a sync document carries: L = R^-1, L L^T = covariance.
"""

from __future__ import annotations

import math
import operator
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from velmora.value_checks import check_finite, check_positive

if TYPE_CHECKING:
    from velmora.feature_layout import FeatureLayout


# Below this many rows a batch is cheaper as rank-one updates than as one
# orthogonal triangularisation of the stacked factor.
_BATCH_ROWS = 8

# The first bytes of `to_bytes`; the digit is the format's version.
_STATE_MAGIC = b"VMBLM001"


def _real_array(values: ArrayLike, what: str) -> NDArray[np.float64]:
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{what} must hold real numbers, not {array.dtype}")
    return np.array(array, dtype=np.float64)  # a copy the caller cannot touch


def _all_finite(array: NDArray[np.float64], what: str) -> None:
    if not np.isfinite(array).all():
        at = tuple(int(i) for i in np.argwhere(~np.isfinite(array))[0])
        place = at[0] if len(at) == 1 else at
        raise ValueError(f"{what} must be finite: entry {place} is {float(array[at])!r}")


def _read_only(array: NDArray[np.float64]) -> NDArray[np.float64]:
    array.setflags(write=False)
    return array


def _rank_one_update(factor: NDArray[np.float64], v: NDArray[np.float64]) -> None:
    """factor^T factor += v v^T, in place, for lower-triangular `factor`.

    Givens rotations from the last index to the first; a zero entry of v
    needs no rotation (c = 1, s = 0 exactly), which skips the tail of a
    sparse feature row.
    """
    for k in range(v.shape[0] - 1, -1, -1):
        vk = float(v[k])
        if vk == 0.0:
            continue
        diagonal = float(factor[k, k])
        r = math.hypot(diagonal, vk)
        c, s = r / diagonal, vk / diagonal
        factor[k, k] = r
        if k:
            row = factor[k, :k]
            row += s * v[:k]
            row /= c
            head = v[:k]
            head *= c
            head -= s * row


def _block_update(factor: NDArray[np.float64], rows: NDArray[np.float64]) -> NDArray[np.float64]:
    """A lower-triangular R' with R'^T R' = factor^T factor + rows^T rows.

    One Householder triangularisation of [factor; rows] with the columns
    reversed gives an upper-triangular T; reversing T's rows and columns
    makes it lower-triangular, and flipping the signs of rows with a
    negative diagonal keeps R'^T R' while making the diagonal positive.
    """
    stacked = np.vstack([factor, rows])[:, ::-1]
    upper = np.linalg.qr(stacked, mode="r")
    lower = np.ascontiguousarray(upper[::-1, ::-1])
    lower *= np.where(np.diagonal(lower) < 0.0, -1.0, 1.0)[:, None]
    return np.tril(lower)


def _inverse_lower(factor: NDArray[np.float64]) -> NDArray[np.float64]:
    # The inverse of a lower-triangular matrix is lower-triangular; tril
    # clears what rounding may leave above the diagonal.
    return np.tril(np.linalg.inv(factor))


class BayesianLinearModel:
    """Gaussian posterior of linear reward weights, updated one reward at a time.

    Parameters
    ----------
    width : int
        The number of weights, W: a `FeatureLayout`'s `width`.
    prior_precision : float
        λ > 0 of the prior N(0, I / λ), in 1 / (reward unit per feature
        unit)²: 1 / λ is the prior variance of every weight.
    noise_variance : float
        σ² > 0, the variance of a reward around x · β, in reward units
        squared.

    Notes
    -----
    The posterior after rewards y for rows X is N(θ, Σ) with precision
    Σ⁻¹ = λ I + XᵀX / σ² and mean θ = Σ Xᵀy / σ². The model is not safe
    for concurrent mutation; `Router` serialises its use.
    """

    __slots__ = ("_width", "_prior_precision", "_noise_variance", "_factor", "_scaled_xy",
                 "_count", "_posterior")

    def __init__(
        self, width: int, *, prior_precision: float = 1.0, noise_variance: float = 1.0
    ) -> None:
        if isinstance(width, bool):
            raise TypeError("width must be an integer, not bool")
        self._width = operator.index(width)
        if self._width < 1:
            raise ValueError(f"width must be at least 1, not {self._width}")
        self._prior_precision = check_positive(prior_precision, "prior_precision")
        self._noise_variance = check_positive(noise_variance, "noise_variance")
        self._factor: NDArray[np.float64] = math.sqrt(self._prior_precision) * np.eye(self._width)
        self._scaled_xy: NDArray[np.float64] = np.zeros(self._width)  # Xᵀy / σ²
        self._count = 0
        self._posterior: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None

    @classmethod
    def from_posterior(
        cls,
        theta: ArrayLike,
        cholesky: ArrayLike,
        *,
        prior_precision: float = 1.0,
        noise_variance: float = 1.0,
    ) -> BayesianLinearModel:
        """A model whose current posterior is N(`theta`, `cholesky` `cholesky`ᵀ).

        Parameters
        ----------
        theta : array_like, shape (W,)
            The posterior mean, in reward units per feature unit.
        cholesky : array_like, shape (W, W)
            The lower-triangular Cholesky factor of the posterior covariance,
            with a positive diagonal (as a sync document carries it).
        prior_precision, noise_variance : float
            As for the constructor: the prior of columns that a later `remap`
            adds, and the noise of later observations.

        Raises
        ------
        ValueError
            Wrong shapes, a non-finite entry, an entry above the diagonal or
            a diagonal entry that is not above zero.
        """
        mean = _real_array(theta, "theta")
        factor = _real_array(cholesky, "cholesky")
        if mean.ndim != 1:
            raise ValueError(f"theta must have shape (W,), not {mean.shape}")
        width = mean.shape[0]
        if factor.shape != (width, width):
            raise ValueError(f"cholesky must have shape {(width, width)}, not {factor.shape}")
        _all_finite(mean, "theta")
        _all_finite(factor, "cholesky")
        if np.any(np.triu(factor, 1) != 0.0):
            raise ValueError("cholesky must be lower-triangular")
        if not np.all(np.diagonal(factor) > 0.0):
            raise ValueError("cholesky must have a diagonal above zero")
        model = cls(width, prior_precision=prior_precision, noise_variance=noise_variance)
        model._set_posterior(mean, factor)
        return model

    def _set_posterior(self, mean: NDArray[np.float64], cholesky: NDArray[np.float64]) -> None:
        factor = _inverse_lower(cholesky)
        self._factor = factor
        self._scaled_xy = factor.T @ (factor @ mean)
        # The posterior given is exact; keep it rather than its round trip.
        self._posterior = (_read_only(mean.copy()), _read_only(cholesky.copy()))

    @property
    def width(self) -> int:
        """W, the number of weights."""
        return self._width

    @property
    def prior_precision(self) -> float:
        """λ of the prior N(0, I / λ), in 1 / (reward unit per feature unit)²."""
        return self._prior_precision

    @property
    def noise_variance(self) -> float:
        """σ², the variance of a reward around its mean, in reward units squared."""
        return self._noise_variance

    @property
    def observations(self) -> int:
        """How many rewards have been folded in, those before a `remap` included."""
        return self._count

    def copy(self) -> BayesianLinearModel:
        """An independent model with the same posterior."""
        twin = BayesianLinearModel(
            self._width, prior_precision=self._prior_precision, noise_variance=self._noise_variance
        )
        twin._factor = self._factor.copy()
        twin._scaled_xy = self._scaled_xy.copy()
        twin._count = self._count
        twin._posterior = self._posterior  # read-only arrays, safe to share
        return twin

    def to_bytes(self) -> bytes:
        """The whole state, exactly: `from_bytes` gives back an equal model.

        A checkpoint for a learner that must resume bit for bit.
        """
        header = np.array([self._width, self._count], dtype="<i8").tobytes()
        scalars = np.array([self._prior_precision, self._noise_variance], dtype="<f8").tobytes()
        return (_STATE_MAGIC + header + scalars
                + self._factor.astype("<f8").tobytes() + self._scaled_xy.astype("<f8").tobytes())

    @classmethod
    def from_bytes(cls, data: bytes) -> BayesianLinearModel:
        """The model that `to_bytes` wrote.

        Raises
        ------
        ValueError
            Bytes that no model wrote, or of another format version.
        """
        view = memoryview(bytes(data))
        if bytes(view[:8]) != _STATE_MAGIC or len(view) < 40:
            raise ValueError("not a BayesianLinearModel state")
        width, count = (int(v) for v in np.frombuffer(view[8:24], dtype="<i8"))
        prior, noise = (float(v) for v in np.frombuffer(view[24:40], dtype="<f8"))
        if width < 1 or count < 0 or len(view) != 40 + 8 * (width * width + width):
            raise ValueError("not a BayesianLinearModel state")
        model = cls(width, prior_precision=prior, noise_variance=noise)
        body = np.frombuffer(view[40:], dtype="<f8").astype(np.float64)
        model._factor = body[: width * width].reshape(width, width).copy()
        model._scaled_xy = body[width * width:].copy()
        model._count = count
        return model

    def _row(self, x: ArrayLike) -> NDArray[np.float64]:
        row = _real_array(x, "x")
        if row.shape != (self._width,):
            raise ValueError(f"x must have shape ({self._width},), not {row.shape}")
        _all_finite(row, "x")
        return row

    def observe(self, x: ArrayLike, reward: float) -> None:
        """Fold in one reward: a rank-one update of the precision factor.

        Parameters
        ----------
        x : array_like, shape (W,)
            The feature row the reward was observed under, as
            `FeatureLayout.row` gives it.
        reward : float
            The observed reward, in the caller's reward unit.

        Raises
        ------
        ValueError
            A wrong shape, a non-finite value, or values so large that the
            posterior would overflow; the model is then unchanged.
        """
        row = self._row(x)
        value = check_finite(reward, "reward")
        with np.errstate(over="ignore", invalid="ignore"):
            factor = self._factor.copy()
            _rank_one_update(factor, row * (1.0 / math.sqrt(self._noise_variance)))
            scaled_xy = self._scaled_xy + row * (value / self._noise_variance)
        self._commit(factor, scaled_xy, 1)

    def observe_many(self, X: ArrayLike, rewards: ArrayLike) -> None:
        """Fold in a batch of rewards, as `observe` would one after another.

        Parameters
        ----------
        X : array_like, shape (n, W)
            One feature row per reward.
        rewards : array_like, shape (n,)
            The rewards, in the caller's reward unit.

        Raises
        ------
        ValueError
            Wrong shapes, a non-finite value, or values so large that the
            posterior would overflow; the model is then unchanged.

        Notes
        -----
        A batch of 8 rows or more is folded by one Householder
        triangularisation of the stacked factor and rows, O((W + n) W²):
        O(W²) per row once n reaches W, and far faster than row by row.
        """
        rows = _real_array(X, "X")
        values = _real_array(rewards, "rewards")
        if rows.ndim != 2 or rows.shape[1] != self._width:
            raise ValueError(f"X must have shape (n, {self._width}), not {rows.shape}")
        if values.shape != (rows.shape[0],):
            raise ValueError(f"rewards must have shape ({rows.shape[0]},), not {values.shape}")
        _all_finite(rows, "X")
        _all_finite(values, "rewards")
        n = rows.shape[0]
        if n == 0:
            return
        scale = 1.0 / math.sqrt(self._noise_variance)
        with np.errstate(over="ignore", invalid="ignore"):
            if n < _BATCH_ROWS:
                factor = self._factor.copy()
                for row in rows:
                    _rank_one_update(factor, row * scale)
            else:
                factor = _block_update(self._factor, rows * scale)
            scaled_xy = self._scaled_xy + rows.T @ values / self._noise_variance
        self._commit(factor, scaled_xy, n)

    def _commit(
        self, factor: NDArray[np.float64], scaled_xy: NDArray[np.float64], count: int
    ) -> None:
        # Finite inputs can still overflow the state; refuse rather than
        # hold a posterior no document can carry.
        if not (np.isfinite(factor).all() and np.isfinite(scaled_xy).all()):
            raise ValueError("the observation overflows the posterior: rewards or features "
                             "too large for double precision")
        self._factor, self._scaled_xy = factor, scaled_xy
        self._count += count
        self._posterior = None

    def _current(self) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        if self._posterior is None:
            cholesky = _inverse_lower(self._factor)
            theta = cholesky @ (cholesky.T @ self._scaled_xy)
            self._posterior = (_read_only(theta), _read_only(cholesky))
        return self._posterior

    @property
    def theta(self) -> NDArray[np.float64]:
        """θ, the posterior mean: ndarray of float64, shape (W,), read-only,
        in reward units per feature unit."""
        return self._current()[0]

    @property
    def cholesky(self) -> NDArray[np.float64]:
        """L, lower-triangular with a positive diagonal and L Lᵀ = covariance:
        ndarray of float64, shape (W, W), read-only."""
        return self._current()[1]

    @property
    def covariance(self) -> NDArray[np.float64]:
        """Σ, the posterior covariance: a new ndarray of float64, shape (W, W)."""
        cholesky = self._current()[1]
        return cholesky @ cholesky.T

    def remap(self, old_layout: FeatureLayout, new_layout: FeatureLayout) -> BayesianLinearModel:
        """The model in another layout's columns, for a changed list of arms.

        A column of `new_layout` that means what a column of `old_layout`
        means (the same model configuration's model, query or latency
        column, or the same prompt's column) keeps its posterior, jointly
        with the other kept columns; a column that `new_layout` lacks is
        marginalised out; a new column gets the prior N(0, 1 / λ),
        independent of the rest.

        Parameters
        ----------
        old_layout : FeatureLayout
            The layout this model's columns follow; its width must be W.
        new_layout : FeatureLayout
            The layout of the returned model.

        Returns
        -------
        BayesianLinearModel
            A new model of width `new_layout.width`; this one is unchanged.
        """
        if old_layout.width != self._width:
            raise ValueError(
                f"old_layout has width {old_layout.width}, the model has width {self._width}"
            )
        if old_layout.column_keys == new_layout.column_keys:
            return self.copy()
        old_position = {key: i for i, key in enumerate(old_layout.column_keys)}
        source = [old_position.get(key, -1) for key in new_layout.column_keys]
        kept_new = np.array([j for j, i in enumerate(source) if i >= 0], dtype=np.intp)
        kept_old = np.array([i for i in source if i >= 0], dtype=np.intp)
        added = np.array([j for j, i in enumerate(source) if i < 0], dtype=np.intp)

        theta, cholesky = self._current()
        width = new_layout.width
        mean = np.zeros(width)
        mean[kept_new] = theta[kept_old]
        covariance = np.zeros((width, width))
        kept_rows = cholesky[kept_old]
        kept = kept_rows @ kept_rows.T
        covariance[np.ix_(kept_new, kept_new)] = (kept + kept.T) / 2.0
        covariance[added, added] = 1.0 / self._prior_precision

        model = BayesianLinearModel(
            width, prior_precision=self._prior_precision, noise_variance=self._noise_variance
        )
        model._set_posterior(mean, np.linalg.cholesky(covariance))
        model._count = self._count
        return model

    def __repr__(self) -> str:
        return (
            f"BayesianLinearModel(width {self._width}, {self._count} observations, "
            f"prior_precision {self._prior_precision!r}, noise_variance {self._noise_variance!r})"
        )

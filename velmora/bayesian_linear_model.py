"""The Bayesian linear model of rewards whose posterior the engine samples.

Reward = x . beta + noise, with the prior beta ~ N(0, I / prior_precision)
and Gaussian noise of variance `noise_variance`. The posterior is kept in
square-root information form (Bierman's square-root information filter):
a lower-triangular R with R^T R = precision and the vector z = R^-T b,
where b = X^T y / noise_variance, so that theta = R^-1 z.

A fold whose new R is well-conditioned (cond(R) <= 1e4) goes through the
new precision and its Cholesky factor, as fast as a NumPy accumulator and
as accurate as the problem allows. Beyond that, and for forgetting and
remapping, R and z move by the same orthogonal transformations, never by
forming the precision, so theta loses digits like cond(R) =
sqrt(cond(precision)) instead of cond(precision).

The inverse of R is lower-triangular too and is exactly the Cholesky
factor of the covariance that a sync document carries: L = R^-1,
L L^T = covariance. Every change computes L and theta at once and is
refused, leaving the model as it was, when R is too ill-conditioned for
them to be trusted.
"""

from __future__ import annotations

import contextlib
import importlib
import math
import operator
import threading
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from velmora.value_checks import check_finite, check_positive, check_real

if TYPE_CHECKING:
    from velmora.feature_layout import FeatureLayout


# From this many rows on, a batch is triangularised on its own before it
# meets R (see `_reduce_rows`).
_BATCH_ROWS = 8

# From this width on, a small batch is folded by Givens rotations, O(W²)
# per row; below it one small QR costs less than the loop of rotations.
_GIVENS_WIDTH = 128

# Rows of a large batch folded per triangularisation: bounds the memory of
# a fold of millions of rewards without costing speed.
_CHUNK_ROWS = 4096

# Diagonal blocks of the triangular inverse; the rest is matrix products.
_INVERSE_BLOCK = 64

# The largest cond(R) (1-norm, an upper estimate) whose mean and factor are
# trusted: theta = R^-1 z then keeps about 1e-6 relative accuracy, since its
# error grows like cond(R) times the double epsilon, 2.2e-16.
CONDITION_LIMIT = 2.0**32

# From this width, or this many matrix entries of a batch, a fold runs under
# a one-thread BLAS limit: smaller products never start threads, and
# setting the limit costs time.
_ONE_THREAD_WIDTH = 48
_ONE_THREAD_ENTRIES = 16384

# A batch of 8 rows or more, or any batch below W = 128, is first
# folded through its Gram matrix, as an accumulator would, and kept when the
# new R has cond(R) up to this: θ then keeps about cond(R)² ε relative
# accuracy, 2e-8 at most, which for noisy rewards is the problem's own
# sensitivity. Otherwise, or when that Cholesky factorisation fails, the
# batch is folded by orthogonal transformations, whose error grows like
# cond(R) ε where rewards fit closely (identical rows, tiny noise).
_GRAM_CONDITION = 1e4

# The first bytes of `to_bytes`; the digits are the format's version.
_STATE_MAGIC = b"VMBLM002"
_HEADER_BYTES = 8 + 8 * 3 + 8 * 3  # magic, (width, count, flags), 3 floats

_FLAG_PINNED = 1  # the posterior is the one `from_posterior` was given


def _real_array(values: ArrayLike, what: str) -> NDArray[np.float64]:
    """`values` as float64, a copy when the model keeps it."""
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{what} must hold real numbers, not {array.dtype}")
    return np.array(array, dtype=np.float64)  # a copy the caller cannot touch


def _read_real_array(values: ArrayLike, what: str) -> NDArray[np.float64]:
    """`values` as float64, without a copy: for arrays the model only reads."""
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{what} must hold real numbers, not {array.dtype}")
    return array.astype(np.float64, copy=False)


def _all_finite(array: NDArray[np.float64], what: str) -> None:
    if not np.isfinite(array).all():
        at = tuple(int(i) for i in np.argwhere(~np.isfinite(array))[0])
        place = at[0] if len(at) == 1 else at
        raise ValueError(f"{what} must be finite: entry {place} is {float(array[at])!r}")


def _read_only(array: NDArray[np.float64]) -> NDArray[np.float64]:
    array.setflags(write=False)
    return array


class _OneBlasThread:
    """A process-wide one-thread BLAS limit, shared by concurrent folds.

    BLAS thread counts belong to the process, so two folds on two threads
    must not each restore what the other set: the first to enter sets the
    limit and the last to leave restores the count it found. Without
    threadpoolctl (it comes with the `learn` extra) nothing is limited.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._users = 0
        self._controller: Any = None
        self._limit: Any = None

    def enter(self) -> None:
        with self._lock:
            if self._users == 0:
                if self._controller is None:
                    try:
                        # By name: threadpoolctl carries no type information.
                        threadpoolctl = importlib.import_module("threadpoolctl")
                    except ImportError:
                        self._controller = False
                    else:
                        self._controller = threadpoolctl.ThreadpoolController()
                if self._controller is not False:
                    self._limit = self._controller.limit(limits=1, user_api="blas")
            self._users += 1

    def leave(self) -> None:
        with self._lock:
            self._users -= 1
            if self._users == 0 and self._limit is not None:
                limit, self._limit = self._limit, None
                limit.restore_original_limits()


_BLAS_LIMIT = _OneBlasThread()


@contextlib.contextmanager
def _one_blas_thread(width: int, entries: int = 0) -> Iterator[None]:
    """Run the body with BLAS limited to one thread, for sizes that need it.

    The products of a fold are too small to gain from threads, and on a busy
    machine threaded BLAS makes them tens of times slower.
    """
    if width < _ONE_THREAD_WIDTH and entries < _ONE_THREAD_ENTRIES:
        yield
        return
    _BLAS_LIMIT.enter()
    try:
        yield
    finally:
        _BLAS_LIMIT.leave()


def _givens_fold(
    factor: NDArray[np.float64], z: NDArray[np.float64], v: NDArray[np.float64], eta: float
) -> None:
    """[factor z; v eta] -> [factor' z'; 0 e] by Givens rotations, in place.

    `factor` is lower-triangular; the rotations run from the last index to
    the first, each zeroing one entry of v against a diagonal entry, with
    |c|, |s| <= 1 so that no step cancels large terms. A zero entry of v
    needs no rotation, which skips the tail of a sparse feature row.
    """
    for k in range(v.shape[0] - 1, -1, -1):
        vk = float(v[k])
        if vk == 0.0:
            continue
        diagonal = float(factor[k, k])
        r = math.hypot(diagonal, vk)
        c, s = diagonal / r, vk / r
        factor[k, k] = r
        zk = float(z[k])
        z[k] = c * zk + s * eta
        eta = c * eta - s * zk
        if k:
            row = factor[k, :k].copy()
            head = v[:k]
            factor[k, :k] = c * row + s * head
            head *= c
            head -= s * row


def _reversed(block: NDArray[np.float64], scale: float = 1.0) -> NDArray[np.float64]:
    """[A b] -> scale [A with its columns reversed, b], for `_lower_of`."""
    width = block.shape[1] - 1
    work = np.empty_like(block)
    np.multiply(block[:, width - 1::-1], scale, out=work[:, :width])
    np.multiply(block[:, width], scale, out=work[:, width])
    return work


def _lower_of(
    upper: NDArray[np.float64], width: int
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """R lower-triangular and z from the triangularised [A reversed, b].

    Reversing the upper-triangular U's rows and columns makes it
    lower-triangular; flipping the signs of rows with a negative diagonal
    (z's entries with them) keeps R^T R = A^T A and R^T z = A^T b.
    """
    # NumPy returns U with exact zeros below the diagonal.
    factor = np.ascontiguousarray(upper[width - 1::-1, width - 1::-1])
    z = upper[width - 1::-1, width].copy()
    signs = np.where(np.diagonal(factor) < 0.0, -1.0, 1.0)
    factor *= signs[:, None]
    z *= signs
    return factor, z


def _triangularise(
    stacked: NDArray[np.float64], width: int
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """R lower-triangular and z from one orthogonal reduction of `stacked`.

    `stacked` is [A b] with A of shape (m, W), m >= W: the result has
    R^T R = A^T A and R^T z = A^T b, from one Householder
    triangularisation of [A reversed, b].
    """
    return _lower_of(np.linalg.qr(_reversed(stacked), mode="r"), width)


def _reduce_rows(
    head: NDArray[np.float64], rows: NDArray[np.float64], values: NDArray[np.float64],
    scale: float,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The triangularisation of [head; scale [rows values]], `head` = [R z].

    The rows are triangularised on their own first, chunk by chunk, the
    triangles merged pairwise as a binary counter, and the result merged
    with `head` last. Keeping the rows apart from R until then is about a
    hundred times more accurate for the direction that rows scaled by a tiny
    noise variance do not reach (measured with identical rows), rounding
    grows with the logarithm of the number of chunks, and memory stays one
    chunk and a few triangles.
    """
    width = head.shape[0]
    size = max(_CHUNK_ROWS, 2 * width)
    pieces: list[tuple[int, NDArray[np.float64]]] = []
    for start in range(0, rows.shape[0], size):
        chunk = np.empty((min(size, rows.shape[0] - start), width + 1))
        np.multiply(rows[start:start + size, ::-1], scale, out=chunk[:, :width])
        np.multiply(values[start:start + size], scale, out=chunk[:, width])
        upper = np.linalg.qr(chunk, mode="r")
        level = 0
        while pieces and pieces[-1][0] == level:
            upper = np.linalg.qr(np.vstack([pieces.pop()[1], upper]), mode="r")
            level += 1
        pieces.append((level, upper))
    merged = np.vstack([_reversed(head)] + [upper for _, upper in reversed(pieces)])
    return _lower_of(np.linalg.qr(merged, mode="r"), width)


_STRICT_UPPER: dict[int, NDArray[np.bool_]] = {}


def _strict_upper(width: int) -> NDArray[np.bool_]:
    """The mask above the diagonal, for widths up to `_INVERSE_BLOCK`."""
    mask = _STRICT_UPPER.get(width)
    if mask is None:
        mask = np.triu(np.ones((width, width), dtype=bool), 1)
        mask.setflags(write=False)
        _STRICT_UPPER[width] = mask  # at most _INVERSE_BLOCK of them
    return mask


def _inverse_lower(factor: NDArray[np.float64]) -> NDArray[np.float64]:
    """The inverse of a lower-triangular matrix, lower-triangular itself.

    By row blocks: X[i, i] = T[i, i]^-1 and X[i, :i] = -X[i, i] T[i, :i]
    X[:i, :i], so nearly all the work is matrix products, about 2/3 W^3
    flops against 2 W^3 for a general inverse.
    """
    width = factor.shape[0]
    if width <= _INVERSE_BLOCK:
        inverse: NDArray[np.float64] = np.linalg.inv(factor)
        inverse[_strict_upper(width)] = 0.0  # pivoting may leave rounding there
        return inverse
    inverse = np.zeros_like(factor)
    for start in range(0, width, _INVERSE_BLOCK):
        stop = min(start + _INVERSE_BLOCK, width)
        block = np.linalg.inv(factor[start:stop, start:stop])
        block[_strict_upper(stop - start)] = 0.0
        inverse[start:stop, start:stop] = block
        if start:
            inverse[start:stop, :start] = -block @ (factor[start:stop, :start]
                                                    @ inverse[:start, :start])
    return inverse


def _posterior_of(
    factor: NDArray[np.float64], z: NDArray[np.float64]
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(theta, L) of a state, or ValueError when they cannot be trusted."""
    if not (np.diagonal(factor) > 0.0).all():  # also NaN: inv would raise
        if not (np.isfinite(factor).all() and np.isfinite(z).all()):
            raise ValueError("the observation overflows the posterior: rewards or features "
                             "too large for double precision")
        raise ValueError("the posterior precision is singular to double precision")
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        try:
            cholesky = _inverse_lower(factor)
        except np.linalg.LinAlgError:  # an exact zero pivot, after underflow
            raise ValueError("the posterior precision is singular to double precision") \
                from None
        theta = cholesky @ z
        # Non-finite entries of R, z or L make this or theta non-finite.
        condition = (float(np.abs(factor).sum(axis=0).max())
                     * float(np.abs(cholesky).sum(axis=0).max()))
    if math.isfinite(condition) and condition <= CONDITION_LIMIT \
            and np.isfinite(theta).all():
        return _read_only(theta), _read_only(cholesky)
    if not (np.isfinite(factor).all() and np.isfinite(z).all()):
        raise ValueError("the observation overflows the posterior: rewards or features "
                         "too large for double precision")
    if not (np.diagonal(factor) > 0.0).all():
        raise ValueError("the posterior precision is singular to double precision")
    if math.isfinite(condition) and condition > CONDITION_LIMIT or math.isinf(condition):
        raise ValueError(
            f"the posterior is too ill-conditioned to trust: cond(R) is about {condition:.3g}, "
            f"above {CONDITION_LIMIT:.3g}; use a larger noise_variance or prior_precision, "
            "or forget old rewards"
        )
    raise ValueError("the posterior leaves the double range: rewards or features "
                     "too large, or noise_variance or prior_precision too small")


def _gram_fold(
    factor: NDArray[np.float64], z: NDArray[np.float64], rows: NDArray[np.float64],
    values: NDArray[np.float64], weight: float,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64],
           NDArray[np.float64]] | None:
    """(R', z', θ', L' = R'⁻¹) from the new precision RᵀR + weight XᵀX, or
    None when R' would be too ill-conditioned for this to be accurate.

    With J the reversal, the Cholesky factor C of J Λ J gives the
    lower-triangular R' = J Cᵀ J with R'ᵀR' = Λ; then z' = R'⁻ᵀ b.
    """
    precision = factor.T @ factor
    precision += weight * (rows.T @ rows)
    information = factor.T @ z + weight * (rows.T @ values)
    try:
        lower = np.linalg.cholesky(precision[::-1, ::-1])
    except np.linalg.LinAlgError:
        return None
    new_factor = np.ascontiguousarray(lower.T[::-1, ::-1])
    try:
        inverse = _inverse_lower(new_factor)
    except np.linalg.LinAlgError:
        return None
    # NaN or an infinity anywhere fails this comparison too.
    condition = (float(np.abs(new_factor).sum(axis=0).max())
                 * float(np.abs(inverse).sum(axis=0).max()))
    if not condition <= _GRAM_CONDITION:
        return None
    new_z = inverse.T @ information
    theta = inverse @ new_z
    if not np.isfinite(theta).all():
        return None
    return new_factor, new_z, _read_only(theta), _read_only(inverse)


def _column_mask(columns: Sequence[int] | None, width: int) -> NDArray[np.bool_]:
    mask = np.zeros(width, dtype=bool)
    if columns is None:
        mask[:] = True
        return mask
    for column in columns:
        if isinstance(column, bool):
            raise TypeError("columns must hold integers, not bool")
        index = operator.index(column)
        if not 0 <= index < width:
            raise ValueError(f"column {index} is outside 0 .. {width - 1}")
        mask[index] = True
    return mask


class BayesianLinearModel:
    """Gaussian posterior of linear reward weights, in square-root information form.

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
    half_life : float or None
        How long the information of a reward takes to halve under `forget`,
        in the unit of the `elapsed` the caller passes (`Router` uses
        seconds). None or math.inf: never forget.

    Notes
    -----
    The posterior after rewards y for rows X is N(θ, Σ) with precision
    Λ = Σ⁻¹ = λ I + XᵀX / σ² and mean θ = Σ b, b = Xᵀy / σ². The model keeps
    a lower-triangular R with RᵀR = Λ and z = R⁻ᵀ b, and gives θ = R⁻¹ z and
    the document's factor L = R⁻¹. A change whose result has cond(R) above
    `CONDITION_LIMIT` (2³², where θ would keep fewer than about six correct
    digits) raises `ValueError` and leaves the model as it was.

    The model is not safe for concurrent mutation; `Router` serialises its
    use.
    """

    __slots__ = ("_width", "_prior_precision", "_noise_variance", "_half_life", "_factor",
                 "_z", "_count", "_posterior", "_pinned")

    def __init__(
        self,
        width: int,
        *,
        prior_precision: float = 1.0,
        noise_variance: float = 1.0,
        half_life: float | None = None,
    ) -> None:
        if isinstance(width, bool):
            raise TypeError("width must be an integer, not bool")
        self._width = operator.index(width)
        if self._width < 1:
            raise ValueError(f"width must be at least 1, not {self._width}")
        self._prior_precision = check_positive(prior_precision, "prior_precision")
        self._noise_variance = check_positive(noise_variance, "noise_variance")
        self._half_life = math.inf
        if half_life is not None:
            self._half_life = check_real(half_life, "half_life")
            if not self._half_life > 0.0:
                raise ValueError(f"half_life must be above zero, not {self._half_life!r}")
        root = math.sqrt(self._prior_precision)
        self._factor: NDArray[np.float64] = root * np.eye(self._width)
        self._z: NDArray[np.float64] = np.zeros(self._width)
        self._count = 0
        self._posterior: tuple[NDArray[np.float64], NDArray[np.float64]] = (
            _read_only(np.zeros(self._width)), _read_only(np.eye(self._width) / root))
        self._pinned = False  # the posterior is one from_posterior was given

    def _like(self, width: int) -> BayesianLinearModel:
        return BayesianLinearModel(width, prior_precision=self._prior_precision,
                                   noise_variance=self._noise_variance,
                                   half_life=self.half_life)

    @classmethod
    def from_posterior(
        cls,
        theta: ArrayLike,
        cholesky: ArrayLike,
        *,
        prior_precision: float = 1.0,
        noise_variance: float = 1.0,
        half_life: float | None = None,
    ) -> BayesianLinearModel:
        """A model whose current posterior is N(`theta`, `cholesky` `cholesky`ᵀ).

        Parameters
        ----------
        theta : array_like, shape (W,)
            The posterior mean, in reward units per feature unit.
        cholesky : array_like, shape (W, W)
            Any factor F of the posterior covariance, F Fᵀ = Σ, such as a
            sync document carries: lower-triangular or not, with diagonal
            entries of either sign. It is triangularised (a QR of Fᵀ); a
            lower-triangular factor with a positive diagonal is kept as is.
        prior_precision, noise_variance, half_life : float
            As for the constructor: the prior of columns that a later `remap`
            adds and `forget` moves toward, the noise of later observations,
            and the half-life of forgetting.

        Raises
        ------
        ValueError
            Wrong shapes, a non-finite entry, a singular factor, or one too
            ill-conditioned to trust (see the class notes).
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
        model = cls(width, prior_precision=prior_precision, noise_variance=noise_variance,
                    half_life=half_life)
        if np.any(np.triu(factor, 1) != 0.0) or not np.all(np.diagonal(factor) > 0.0):
            # F = Uᵀ Qᵀ for Fᵀ = Q U, so Uᵀ, signs made positive, is the
            # lower-triangular Cholesky factor of F Fᵀ.
            lower = np.linalg.qr(factor.T, mode="r").T
            lower *= np.where(np.diagonal(lower) < 0.0, -1.0, 1.0)
            factor = np.tril(lower)
        if not np.all(np.diagonal(factor) > 0.0):
            raise ValueError("cholesky is singular: the covariance it gives has no inverse")
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            try:
                precision_factor = _inverse_lower(factor)
            except np.linalg.LinAlgError:
                raise ValueError("cholesky is singular: the covariance it gives has no "
                                 "inverse") from None
            z = precision_factor @ mean
        _posterior_of(precision_factor, z)  # refuses a state it cannot trust
        model._factor, model._z = precision_factor, z
        # The posterior given is exact; keep it rather than its round trip.
        model._posterior = (_read_only(mean), _read_only(factor))
        model._pinned = True
        return model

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
    def half_life(self) -> float | None:
        """The half-life of `forget`, in the caller's unit of `elapsed`; None
        (also for a half-life of math.inf given) when the model never forgets."""
        return None if math.isinf(self._half_life) else self._half_life

    @property
    def observations(self) -> int:
        """How many rewards have been folded in, those before a `remap` or a
        `forget` included."""
        return self._count

    def copy(self) -> BayesianLinearModel:
        """An independent model with the same state."""
        twin = object.__new__(BayesianLinearModel)
        twin._width = self._width
        twin._prior_precision = self._prior_precision
        twin._noise_variance = self._noise_variance
        twin._half_life = self._half_life
        twin._factor = self._factor.copy()
        twin._z = self._z.copy()
        twin._count = self._count
        twin._posterior = self._posterior  # read-only arrays, safe to share
        twin._pinned = self._pinned
        return twin

    def to_bytes(self) -> bytes:
        """The whole state, exactly: `from_bytes` gives back an equal model.

        Returns
        -------
        bytes
            A versioned checkpoint (little-endian): width, count, flags, λ,
            σ², the half-life (math.inf for none), R, z, θ and L. A learner
            that resumes from it goes on bit for bit.
        """
        flags = _FLAG_PINNED if self._pinned else 0
        theta, cholesky = self._posterior
        return b"".join([
            _STATE_MAGIC,
            np.array([self._width, self._count, flags], dtype="<i8").tobytes(),
            np.array([self._prior_precision, self._noise_variance, self._half_life],
                     dtype="<f8").tobytes(),
            self._factor.astype("<f8").tobytes(),
            self._z.astype("<f8").tobytes(),
            theta.astype("<f8").tobytes(),
            cholesky.astype("<f8").tobytes(),
        ])

    @classmethod
    def from_bytes(cls, data: bytes) -> BayesianLinearModel:
        """The model that `to_bytes` wrote.

        Parameters
        ----------
        data : bytes
            What `to_bytes` returned.

        Returns
        -------
        BayesianLinearModel
            A model equal to the one written, bit for bit.

        Raises
        ------
        ValueError
            Bytes that no model wrote, or of another format version.
        """
        view = memoryview(bytes(data))
        foreign = "not a BayesianLinearModel state of this version"
        if len(view) < _HEADER_BYTES or bytes(view[:8]) != _STATE_MAGIC:
            raise ValueError(foreign)
        width, count, flags = (int(v) for v in np.frombuffer(view[8:32], dtype="<i8"))
        prior, noise, half_life = (float(v) for v in np.frombuffer(view[32:56], dtype="<f8"))
        if not (0 < width < 2**31 and count >= 0 and flags in (0, _FLAG_PINNED)
                and len(view) == _HEADER_BYTES + 16 * width * (width + 1)):
            raise ValueError(foreign)
        model = cls(width, prior_precision=prior, noise_variance=noise,
                    half_life=None if math.isinf(half_life) else half_life)
        values = np.frombuffer(view[_HEADER_BYTES:], dtype="<f8").astype(np.float64)
        square = width * width
        factor = values[:square].reshape(width, width)
        z = values[square:square + width]
        theta = values[square + width:square + 2 * width]
        cholesky = values[square + 2 * width:].reshape(width, width)
        if not (np.isfinite(values).all() and not np.triu(factor, 1).any()
                and not np.triu(cholesky, 1).any()):
            raise ValueError(foreign)
        model._factor, model._z, model._count = factor.copy(), z.copy(), count
        model._posterior = (_read_only(theta.copy()), _read_only(cholesky.copy()))
        model._pinned = flags == _FLAG_PINNED
        return model

    def _row(self, x: ArrayLike) -> NDArray[np.float64]:
        row = _read_real_array(x, "x")
        if row.shape != (self._width,):
            raise ValueError(f"x must have shape ({self._width},), not {row.shape}")
        _all_finite(row, "x")
        return row

    def observe(self, x: ArrayLike, reward: float) -> None:
        """Fold in one reward: Givens rotations of [R z; x/σ reward/σ].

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
            A wrong shape, a non-finite value, values so large that the
            posterior would overflow, or a posterior too ill-conditioned to
            trust; the model is then unchanged.

        Notes
        -----
        Each fold also computes θ and L, O(W³); fold many rewards at once
        with `observe_many`.
        """
        row = self._row(x)
        value = check_finite(reward, "reward")
        self._fold(row[None, :], np.array([value]))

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
            Wrong shapes, a non-finite value, values so large that the
            posterior would overflow, or a posterior too ill-conditioned to
            trust; the model is then unchanged.

        Notes
        -----
        When the result is well-conditioned (cond(R) ≤ 10⁴), a batch of 8
        rows or more, or any batch below W = 128, is folded through the new
        precision RᵀR + XᵀX / σ² and its Cholesky factor, as fast as an
        accumulator. Otherwise the fold is orthogonal: fewer than 8 rows by
        Givens rotations, O(W²) each (by one small QR below W = 128); more
        triangularised on their own, 4,096 rows at a time, then with [R z],
        O((W + n) W²) in all. Then θ and L are computed once, O(W³).
        """
        rows = _read_real_array(X, "X")
        values = _read_real_array(rewards, "rewards")
        if rows.ndim != 2 or rows.shape[1] != self._width:
            raise ValueError(f"X must have shape (n, {self._width}), not {rows.shape}")
        if values.shape != (rows.shape[0],):
            raise ValueError(f"rewards must have shape ({rows.shape[0]},), not {values.shape}")
        _all_finite(rows, "X")
        _all_finite(values, "rewards")
        if rows.shape[0]:
            self._fold(rows, values)

    def _fold(self, rows: NDArray[np.float64], values: NDArray[np.float64]) -> None:
        n, width = rows.shape
        scale = 1.0 / math.sqrt(self._noise_variance)
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"), \
                _one_blas_thread(width, n * width):
            gram = None
            if n >= _BATCH_ROWS or width < _GIVENS_WIDTH:
                gram = _gram_fold(self._factor, self._z, rows, values,
                                  1.0 / self._noise_variance)
            if gram is not None:
                factor, z, theta, inverse = gram
                posterior = (theta, inverse)
            elif n >= _BATCH_ROWS:
                head = np.empty((width, width + 1))
                head[:, :width], head[:, width] = self._factor, self._z
                factor, z = _reduce_rows(head, rows, values, scale)
            elif width >= _GIVENS_WIDTH:
                factor, z = self._factor.copy(), self._z.copy()
                for row, value in zip(rows, values):
                    _givens_fold(factor, z, row * scale, float(value) * scale)
            else:
                # One small Householder triangularisation costs less than a
                # Python loop of rotations.
                work = np.empty((width + n, width + 1))
                work[:width, :width] = self._factor[:, ::-1]
                work[:width, width] = self._z
                np.multiply(rows[:, ::-1], scale, out=work[width:, :width])
                np.multiply(values, scale, out=work[width:, width])
                factor, z = _lower_of(np.linalg.qr(work, mode="r"), width)
            if gram is None:
                posterior = _posterior_of(factor, z)
        self._commit(factor, z, posterior, n)

    def _commit(
        self,
        factor: NDArray[np.float64],
        z: NDArray[np.float64],
        posterior: tuple[NDArray[np.float64], NDArray[np.float64]],
        count: int,
    ) -> None:
        self._factor, self._z, self._posterior = factor, z, posterior
        self._count += count
        self._pinned = False

    def forget(self, elapsed: float, *, columns: Sequence[int] | None = None) -> None:
        """Move the posterior toward the prior by the information `elapsed` erodes.

        With γ = 2^(−elapsed / half_life), the precision becomes
        γ Λ + (1 − γ) λ I and the information vector b becomes γ b: one
        Householder triangularisation of [√γ R, √γ z; √((1 − γ) λ) I, 0],
        O(W³), meant once per refit rather than once per reward.

        Parameters
        ----------
        elapsed : float
            The time since the last `forget`, ≥ 0, in the unit of `half_life`
            (seconds for `Router`).
        columns : sequence of int, optional
            Forget only these columns: with D = diag(√γ on them, 1 elsewhere)
            and E the identity's rows for them, Λ becomes
            D Λ D + (1 − γ) λ EᵀE and b becomes D Λ D θ, so the chosen
            columns' own information shrinks by γ, their joint information
            with the others by √γ, and the mean moves only by the prior's
            pull. None (the default) forgets every column, as above.

        Raises
        ------
        ValueError
            A negative or non-finite `elapsed`, a column outside 0 .. W − 1,
            or a result too ill-conditioned to trust; the model is then
            unchanged.

        Notes
        -----
        This is stabilised forgetting (Kulhavý and Zarrop, 1993): the new
        posterior is proportional to posteriorᵞ · prior¹⁻ᵞ, so it stays
        proper and its precision never drops below the prior's, λ I ⪯ Λ:
        exploration never collapses and never exceeds the prior's. The
        discounted linear bandit of Russac, Vernade and Cappé (2019) uses the
        same discounted matrix γ V + x xᵀ + (1 − γ) λ I for its estimate but
        bounds its error with a second matrix discounted by γ² (a sandwich
        V⁻¹ Ṽ V⁻¹, built for a frequentist confidence ellipsoid); that is not
        a posterior the engine could sample, so it is not used here. Here γ
        follows elapsed time, not the number of rewards, so a quiet arm
        forgets as fast as a busy one. A half-life of None or math.inf, or
        `elapsed` = 0, leaves the state bit for bit as it was. The count of
        observations is kept.
        """
        span = check_finite(elapsed, "elapsed")
        if span < 0.0:
            raise ValueError(f"elapsed must be at least zero, not {span!r}")
        mask = _column_mask(columns, self._width)
        if span == 0.0 or math.isinf(self._half_life) or not mask.any():
            return
        gamma = 2.0 ** (-span / self._half_life)
        if gamma == 1.0:
            return
        width = self._width
        chosen = np.flatnonzero(mask)
        keep = np.where(mask, math.sqrt(gamma), 1.0)
        stacked = np.zeros((width + chosen.shape[0], width + 1))
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"), \
                _one_blas_thread(width):
            np.multiply(self._factor, keep, out=stacked[:width, :width])
            if mask.all():
                stacked[:width, width] = math.sqrt(gamma) * self._z
            else:
                stacked[:width, width] = stacked[:width, :width] @ self._posterior[0]
            stacked[width + np.arange(chosen.shape[0]), chosen] = math.sqrt(
                (1.0 - gamma) * self._prior_precision)
            factor, z = _triangularise(stacked, width)
            posterior = _posterior_of(factor, z)
        self._commit(factor, z, posterior, 0)

    def withdraw(
        self, precision: ArrayLike, information: ArrayLike, *, columns: Sequence[int]
    ) -> None:
        """Take back evidence that some rewards brought: Λ − P and b − u.

        For forgetting the share of the evidence that one arm's rewards
        brought (`velmora.forgetting`): P = γ' Xᵀ X / σ² and u = γ' Xᵀ y / σ²
        for those rewards' rows X and rewards y, 0 < γ' ≤ 1.

        Parameters
        ----------
        precision : array_like, shape (k, k)
            P, symmetric, on `columns`, in the unit of the precision.
        information : array_like, shape (k,)
            u, on `columns`, in the unit of b = Xᵀ y / σ².
        columns : sequence of int
            The k distinct columns P and u are on.

        Raises
        ------
        ValueError
            Wrong shapes, a column outside 0 .. W − 1, a non-finite entry, or
            a P larger than the evidence (Λ − P not positive definite) or a
            result too ill-conditioned to trust; the model is then unchanged.

        Notes
        -----
        A downdate: Λ − P is formed and factored again, O(W³), so it loses
        the square-root form's accuracy once, where an observation keeps it.
        The count of observations is kept.
        """
        mask = _column_mask(columns, self._width)
        chosen = np.array([operator.index(c) for c in columns], dtype=np.intp)
        if chosen.size != np.count_nonzero(mask):
            raise ValueError("columns must be distinct")
        removed = _real_array(precision, "precision")
        taken = _real_array(information, "information")
        k = chosen.size
        if removed.shape != (k, k) or taken.shape != (k,):
            raise ValueError(f"precision and information must have shapes {(k, k)} and "
                             f"({k},), not {removed.shape} and {taken.shape}")
        _all_finite(removed, "precision")
        _all_finite(taken, "information")
        width = self._width
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"), \
                _one_blas_thread(width):
            kept = self._factor.T @ self._factor
            kept[np.ix_(chosen, chosen)] -= (removed + removed.T) / 2.0
            information_kept = self._factor.T @ self._z
            information_kept[chosen] -= taken
            try:
                # R lower with Rᵀ R = Λ − P: the Cholesky factor of the
                # reversed matrix, reversed and transposed.
                lower = np.linalg.cholesky(kept[::-1, ::-1])
            except np.linalg.LinAlgError:
                raise ValueError("the evidence withdrawn exceeds the evidence held: "
                                 "the precision would not stay positive definite") from None
            factor = np.ascontiguousarray(lower.T[::-1, ::-1])
            z = np.linalg.solve(factor.T, information_kept)
            posterior = _posterior_of(factor, z)
        self._commit(factor, z, posterior, 0)

    @property
    def theta(self) -> NDArray[np.float64]:
        """θ, the posterior mean: ndarray of float64, shape (W,), read-only,
        in reward units per feature unit."""
        return self._posterior[0]

    @property
    def cholesky(self) -> NDArray[np.float64]:
        """L = R⁻¹, lower-triangular with a positive diagonal and
        L Lᵀ = covariance: ndarray of float64, shape (W, W), read-only."""
        return self._posterior[1]

    @property
    def covariance(self) -> NDArray[np.float64]:
        """Σ, the posterior covariance: a new ndarray of float64, shape (W, W)."""
        cholesky = self._posterior[1]
        covariance: NDArray[np.float64] = cholesky @ cholesky.T
        return covariance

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

        Raises
        ------
        ValueError
            `old_layout` is not of width W.

        Notes
        -----
        Done in information form, by orthogonal transformations only: with
        the kept columns first, the leading block of a lower-triangular
        factor of the precision is the factor of the kept columns' marginal
        precision, and the leading part of z goes with it. So an
        ill-conditioned posterior remaps as soundly as it was folded.
        """
        if old_layout.width != self._width:
            raise ValueError(
                f"old_layout has width {old_layout.width}, the model has width {self._width}"
            )
        if old_layout.column_keys == new_layout.column_keys:
            return self.copy()
        old_position = {key: i for i, key in enumerate(old_layout.column_keys)}
        source = [old_position.get(key, -1) for key in new_layout.column_keys]
        kept_old = [i for i in source if i >= 0]
        dropped = sorted(set(range(self._width)) - set(kept_old))
        kept = len(kept_old)
        width = new_layout.width
        model = self._like(width)
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"), \
                _one_blas_thread(max(width, self._width)):
            # The kept columns first, in the new layout's order.
            order = np.array(kept_old + dropped, dtype=np.intp)
            stacked = np.empty((self._width, self._width + 1))
            stacked[:, :self._width] = self._factor[:, order]
            stacked[:, self._width] = self._z
            marginal, marginal_z = _triangularise(stacked, self._width)
            # Then the new columns' prior beside them, and the new order.
            inner = np.zeros((width, width + 1))
            inner[:kept, :kept] = marginal[:kept, :kept]
            inner[:kept, width] = marginal_z[:kept]
            inner[range(kept, width), range(kept, width)] = math.sqrt(self._prior_precision)
            position = np.empty(width, dtype=np.intp)  # new column -> inner column
            position[[j for j, i in enumerate(source) if i >= 0]] = np.arange(kept)
            position[[j for j, i in enumerate(source) if i < 0]] = np.arange(kept, width)
            stacked = np.empty((width, width + 1))
            stacked[:, :width] = inner[:, position]
            stacked[:, width] = inner[:, width]
            factor, _ = _triangularise(stacked, width)
            # The kept columns' marginal mean is exactly their old mean: keep
            # it bit for bit (scores of unchanged arms stay the same) and
            # make z agree with it.
            mean = np.zeros(width)
            mean[[j for j, i in enumerate(source) if i >= 0]] = self._posterior[0][kept_old]
            z = factor @ mean
            _, cholesky = _posterior_of(factor, z)
        model._commit(factor, z, (_read_only(mean), cholesky), self._count)
        return model

    def __repr__(self) -> str:
        forgetting = "" if math.isinf(self._half_life) else f", half_life {self._half_life!r}"
        return (
            f"BayesianLinearModel(width {self._width}, {self._count} observations, "
            f"prior_precision {self._prior_precision!r}, noise_variance {self._noise_variance!r}"
            f"{forgetting})"
        )

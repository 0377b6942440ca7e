"""Page's CUSUM test for a shift in the mean of reward residuals, one per arm.

Each refit hands the test a batch of rewards with the posterior they were
predicted from. For one arm the residuals e = y − Xθ are jointly Gaussian
under the model, with covariance σ² I + X Σ Xᵀ; their sum S therefore has the
variance V = n σ² + sᵀ Σ s, where s is the sum of the batch's rows. The test
accumulates the log-likelihood ratio of a shift of ±`shift` σ per reward
against none, clipped at zero from below (Page, 1954), and flags a change
when either side exceeds `threshold` nats. Grouping a batch into one exact
likelihood keeps the test valid while the posterior is still wide, when the
residuals of one batch share the error of θ and are far from independent.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import Any, NamedTuple

from velmora.value_checks import check_finite, check_positive

# Defaults measured by benchmarks/drift.py; see docs/service.md.
DEFAULT_SHIFT = 0.5
DEFAULT_THRESHOLD = 16.0


def key_data(key: object) -> Any:
    """`key` as JSON-ready data: tuples become lists; None, bool, int, str
    and finite floats stay (a JSON encoder that writes floats by their
    shortest round-trip text keeps them exact).

    Raises
    ------
    TypeError
        A key of another kind.
    """
    if key is None or isinstance(key, (bool, int, str)):
        return key
    if isinstance(key, float):
        return check_finite(key, "key")
    if isinstance(key, tuple):
        return [key_data(part) for part in key]
    raise TypeError(f"a key to store must be made of tuples, str, int, float or None, "
                    f"not {type(key).__name__}")


def key_from(data: Any) -> Any:
    """The key `key_data` gave `data` for: lists become tuples again."""
    if isinstance(data, list):
        return tuple(key_from(part) for part in data)
    return data


class ResidualBatch(NamedTuple):
    """One arm's residuals in one batch, summed.

    Attributes
    ----------
    total : float
        S, the sum of y − x·θ over the batch, in reward units.
    variance : float
        V > 0, the predictive variance of S, in reward units squared.
    size : int
        n ≥ 1, the number of rewards in the batch.
    """

    total: float
    variance: float
    size: int


class ResidualCusum:
    """Two-sided CUSUM of grouped Gaussian residuals, kept per key.

    Parameters
    ----------
    noise_standard_deviation : float
        σ > 0, the reward noise, in reward units: the shift is scaled by it.
    shift : float
        The smallest change of an arm's mean reward worth detecting, in units
        of σ per reward. The test is tuned for it and still detects larger
        ones (sooner) and smaller ones (later).
    threshold : float
        h > 0 in nats. Under no change the mean run length to a false alarm
        grows like e^h (Lorden, 1971); detection of a change of `shift` σ
        takes about h / (shift² / 2) rewards of the arm.

    Notes
    -----
    The statistics are per key (an arm id), so arms that few requests reach
    keep their own evidence, and an arm that stops receiving traffic keeps
    its statistic unchanged.
    """

    __slots__ = ("_sigma", "_shift", "_threshold", "_upper", "_lower")

    def __init__(
        self,
        noise_standard_deviation: float,
        *,
        shift: float = DEFAULT_SHIFT,
        threshold: float = DEFAULT_THRESHOLD,
    ) -> None:
        self._sigma = check_positive(noise_standard_deviation, "noise_standard_deviation")
        self._shift = check_positive(shift, "shift")
        self._threshold = check_positive(threshold, "threshold")
        self._upper: dict[Hashable, float] = {}
        self._lower: dict[Hashable, float] = {}

    @property
    def shift(self) -> float:
        """The change the test is tuned for, in units of σ per reward."""
        return self._shift

    @property
    def threshold(self) -> float:
        """h, the alarm level of either side's statistic, in nats."""
        return self._threshold

    def statistic(self, key: Hashable) -> float:
        """The larger of the two sides' statistics for `key`, in nats (0 if unseen)."""
        return max(self._upper.get(key, 0.0), self._lower.get(key, 0.0))

    def update(self, key: Hashable, batch: ResidualBatch) -> bool:
        """Add one batch of `key`'s residuals; True if it crosses the threshold.

        Parameters
        ----------
        key : hashable
            The arm the rewards came from.
        batch : ResidualBatch
            Its residuals summed, with their predictive variance and count.

        Returns
        -------
        bool
            Whether either side now exceeds the threshold. The key's
            statistics then restart from zero, so each alarm is reported once.

        Raises
        ------
        ValueError
            A non-finite total, a variance not above zero or a size below 1.
        """
        total = check_finite(batch.total, "total")
        variance = check_positive(batch.variance, "variance")
        if batch.size < 1:
            raise ValueError(f"size must be at least 1, not {batch.size}")
        mean_shift = batch.size * self._shift * self._sigma  # in reward units
        drift = mean_shift * mean_shift / (2.0 * variance)
        score = mean_shift * total / variance
        upper = max(0.0, self._upper.get(key, 0.0) + score - drift)
        lower = max(0.0, self._lower.get(key, 0.0) - score - drift)
        if upper > self._threshold or lower > self._threshold:
            self.reset(key)
            return True
        self._upper[key], self._lower[key] = upper, lower
        return False

    def copy(self) -> ResidualCusum:
        """An independent test in the same state."""
        twin = ResidualCusum(self._sigma, shift=self._shift, threshold=self._threshold)
        twin._upper, twin._lower = dict(self._upper), dict(self._lower)
        return twin

    def to_data(self) -> dict[str, Any]:
        """The test's settings and statistics as JSON-ready data, exactly:
        floats as their repr, keys through `key_data`, in insertion order.

        Raises
        ------
        TypeError
            A key that `key_data` cannot store.
        """
        return {
            "sigma": repr(self._sigma),
            "shift": repr(self._shift),
            "threshold": repr(self._threshold),
            "upper": [[key_data(k), repr(v)] for k, v in self._upper.items()],
            "lower": [[key_data(k), repr(v)] for k, v in self._lower.items()],
        }

    @classmethod
    def from_data(cls, data: dict[str, Any]) -> ResidualCusum:
        """The test `to_data` described, bit for bit.

        Raises
        ------
        KeyError, TypeError, ValueError
            Data that `to_data` did not write.
        """
        test = cls(float(data["sigma"]), shift=float(data["shift"]),
                   threshold=float(data["threshold"]))
        test._upper = {key_from(k): float(v) for k, v in data["upper"]}
        test._lower = {key_from(k): float(v) for k, v in data["lower"]}
        return test

    def reset(self, key: Hashable | None = None) -> None:
        """Restart `key`'s statistics from zero, or every key's for None."""
        if key is None:
            self._upper.clear()
            self._lower.clear()
        else:
            self._upper.pop(key, None)
            self._lower.pop(key, None)

    def __repr__(self) -> str:
        return (f"ResidualCusum(shift {self._shift!r} σ, threshold {self._threshold!r} nats, "
                f"{len(self._upper)} keys)")

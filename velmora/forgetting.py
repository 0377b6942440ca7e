"""Forgetting old rewards when they stop describing the arms.

`ChangeTriggeredForgetting` keeps each arm's evidence while a change test on
its reward residuals stays quiet, and forgets the evidence of an arm whose
test fires, with a half-life, for a while after: a stationary service pays
nothing for being able to follow a change. (A fixed half-life for the whole
model is `BayesianLinearModel(half_life=...)` and its `forget`.) Time is in
seconds, given by the caller, so the same policy serves a router (a
monotonic clock) and a learner that replays decisions' timestamps.
"""

from __future__ import annotations

import base64
import math
from collections.abc import Hashable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.change_detection import (
    DEFAULT_SHIFT,
    DEFAULT_THRESHOLD,
    ResidualBatch,
    ResidualCusum,
    key_data,
    key_from,
)
from velmora.value_checks import check_finite, check_positive

if TYPE_CHECKING:
    from velmora.feature_layout import FeatureLayout

# How long forgetting stays on after an alarm, in half-lives: four leave
# 1/16 of the evidence from before the change. Measured by benchmarks/drift.py.
DEFAULT_HOLD_HALF_LIVES = 4.0


def retention_after(elapsed_s: float, half_life_s: float) -> float:
    """γ = 2^(−elapsed / half_life): the weight left on evidence that old.

    Parameters
    ----------
    elapsed_s : float
        Time forgotten over, in seconds, at least 0.
    half_life_s : float
        The half-life, in seconds, above 0 (may be infinite: γ = 1).

    Returns
    -------
    float
        γ in [0, 1]; exactly 1.0 for no elapsed time or an infinite half-life.
    """
    elapsed = check_finite(elapsed_s, "elapsed_s")
    if elapsed < 0.0:
        raise ValueError(f"elapsed_s must be at least 0, not {elapsed!r}")
    if not half_life_s > 0.0:
        raise ValueError(f"half_life_s must be above zero, not {half_life_s!r}")
    if elapsed == 0.0 or math.isinf(half_life_s):
        return 1.0
    return float(2.0 ** (-elapsed / half_life_s))


def arm_keys(rows: NDArray[np.float64], layout: FeatureLayout) -> list[Hashable]:
    """The change test's key of each row: (model index, prompt index) in `layout`.

    An arm's row is told apart by its model and prompt columns; arms that
    share both have the same rows, so the model cannot tell them apart.

    Parameters
    ----------
    rows : ndarray, shape (n, W)
        Rows in `layout`'s columns.
    layout : FeatureLayout
        Their layout.

    Returns
    -------
    list of (int, int), length n
    """
    models, prompts = layout.num_models, layout.num_prompts
    model = np.argmax(rows[:, :models], axis=1)
    prompt = np.argmax(rows[:, models : models + prompts], axis=1)
    return list(zip(model.tolist(), prompt.tolist()))


def _array_data(array: NDArray[np.float64]) -> str:
    return base64.b64encode(np.ascontiguousarray(array, dtype="<f8").tobytes()).decode("ascii")


def _array_from(text: str, shape: tuple[int, ...]) -> NDArray[np.float64]:
    flat = np.frombuffer(base64.b64decode(text), dtype="<f8").astype(np.float64)
    return flat.reshape(shape)


def residual_batches(
    model: BayesianLinearModel,
    rows: ArrayLike,
    rewards: ArrayLike,
    keys: Sequence[Hashable],
) -> dict[Hashable, ResidualBatch]:
    """Each key's residuals against `model`, summed, with their variance.

    Parameters
    ----------
    model : BayesianLinearModel
        The posterior the rewards' decisions were made under.
    rows : array_like, shape (n, W)
        The feature rows, in `model`'s columns.
    rewards : array_like, shape (n,)
        The rewards, in reward units.
    keys : sequence of hashable, length n
        The arm of each reward.

    Returns
    -------
    dict
        Key to `ResidualBatch`: S = Σ (y − x·θ) and V = n σ² + sᵀ Σ s with s
        the sum of the key's rows, the exact predictive variance of S.
    """
    X = np.asarray(rows, dtype=np.float64)
    y = np.asarray(rewards, dtype=np.float64)
    if X.ndim != 2 or X.shape[1] != model.width or y.shape != (X.shape[0],) \
            or len(keys) != X.shape[0]:
        raise ValueError("rows, rewards and keys must describe the same n rewards "
                         f"of width {model.width}")
    residuals = y - X @ model.theta
    members: dict[Hashable, list[int]] = {}
    for i, key in enumerate(keys):
        members.setdefault(key, []).append(i)
    batches: dict[Hashable, ResidualBatch] = {}
    for key, indices in members.items():
        take = np.asarray(indices, dtype=np.intp)
        spread = model.cholesky.T @ X[take].sum(axis=0)  # Lᵀ s
        variance = take.size * model.noise_variance + float(spread @ spread)
        batches[key] = ResidualBatch(float(residuals[take].sum()), variance, int(take.size))
    return batches


class _ArmEvidence:
    """What one arm's rewards added to the precision and information vector,
    on the columns its rows reach: Xᵀ X / σ² and Xᵀ y / σ²."""

    __slots__ = ("columns", "precision", "information", "remaining")

    def __init__(self) -> None:
        self.columns: NDArray[np.intp] = np.zeros(0, dtype=np.intp)
        self.precision: NDArray[np.float64] = np.zeros((0, 0))
        self.information: NDArray[np.float64] = np.zeros(0)
        self.remaining = 0.0  # seconds of forgetting left

    def copy(self) -> _ArmEvidence:
        twin = _ArmEvidence()
        twin.columns, twin.remaining = self.columns, self.remaining
        twin.precision, twin.information = self.precision.copy(), self.information.copy()
        return twin

    def to_data(self) -> dict[str, Any]:
        return {"columns": self.columns.tolist(), "precision": _array_data(self.precision),
                "information": _array_data(self.information), "remaining": repr(self.remaining)}

    @classmethod
    def from_data(cls, data: dict[str, Any]) -> _ArmEvidence:
        arm = cls()
        arm.columns = np.asarray(data["columns"], dtype=np.intp).reshape(-1)
        size = arm.columns.size
        arm.precision = _array_from(data["precision"], (size, size))
        arm.information = _array_from(data["information"], (size,))
        arm.remaining = float(data["remaining"])
        return arm

    def add(self, rows: NDArray[np.float64], rewards: NDArray[np.float64],
            noise_variance: float) -> None:
        reached = np.flatnonzero(np.any(rows != 0.0, axis=0))
        columns = np.union1d(self.columns, reached).astype(np.intp)
        if columns.size != self.columns.size:
            place = np.searchsorted(columns, self.columns)
            precision = np.zeros((columns.size, columns.size))
            precision[np.ix_(place, place)] = self.precision
            information = np.zeros(columns.size)
            information[place] = self.information
            self.columns, self.precision, self.information = columns, precision, information
        block = rows[:, self.columns]
        self.precision += block.T @ block / noise_variance
        self.information += block.T @ rewards / noise_variance


class ChangeTriggeredForgetting:
    """Per-arm forgetting with a half-life, switched on by a change test.

    While an arm's rewards agree with the posterior, the model keeps all the
    evidence they brought. When the CUSUM test of that arm's residuals fires,
    the evidence its rewards brought (their share Xᵀ X / σ² of the precision
    and Xᵀ y / σ² of the information vector) is forgotten with `half_life_s`
    for the next `hold_half_lives` half-lives of elapsed time; a new alarm
    meanwhile starts the hold again. The other arms keep theirs.

    Parameters
    ----------
    half_life_s : float
        The half-life of an alarmed arm's evidence, in seconds, above 0.
    noise_variance : float
        σ², the model's reward noise, in reward units squared.
    shift : float
        The smallest change of an arm's mean reward worth following, in units
        of σ per reward (see `ResidualCusum`).
    threshold : float
        The test's alarm level, in nats (see `ResidualCusum`).
    hold_half_lives : float
        How long an arm's forgetting lasts after its alarm, in half-lives.

    Notes
    -----
    At each refit, pass the batch to `observe` with the model its decisions
    were made under, then take `forget(model, elapsed_s)` and fold the batch
    into the model it returns. Forgetting an arm subtracts (1 − γ) of its
    evidence: the precision stays at least the prior's plus what the other
    arms' rewards brought, so the posterior stays proper. The per-arm
    evidence lives on the few columns an arm's rows reach, and is indexed
    by column position: pass `columns` (the layout's column keys) so that a
    change of layout restarts it rather than misplace it.
    """

    __slots__ = ("_half_life", "_hold", "_noise_variance", "_test", "_arms", "_staged",
                 "_columns", "_alarms")

    def __init__(
        self,
        half_life_s: float,
        *,
        noise_variance: float,
        shift: float = DEFAULT_SHIFT,
        threshold: float = DEFAULT_THRESHOLD,
        hold_half_lives: float = DEFAULT_HOLD_HALF_LIVES,
    ) -> None:
        self._half_life = check_positive(half_life_s, "half_life_s")
        self._hold = check_positive(hold_half_lives, "hold_half_lives") * self._half_life
        self._noise_variance = check_positive(noise_variance, "noise_variance")
        self._test = ResidualCusum(math.sqrt(self._noise_variance), shift=shift,
                                   threshold=threshold)
        self._arms: dict[Hashable, _ArmEvidence] = {}
        self._staged: list[tuple[Hashable, NDArray[np.float64], NDArray[np.float64]]] = []
        self._columns: object = None
        self._alarms = 0

    @property
    def half_life_s(self) -> float:
        """The half-life of an alarmed arm's evidence, in seconds."""
        return self._half_life

    @property
    def forgetting(self) -> frozenset[Hashable]:
        """The arms whose evidence is being forgotten now."""
        return frozenset(key for key, arm in self._arms.items() if arm.remaining > 0.0)

    @property
    def alarms(self) -> int:
        """How many times the change test has fired, over all arms."""
        return self._alarms

    def copy(self) -> ChangeTriggeredForgetting:
        """An independent policy in the same state."""
        twin = ChangeTriggeredForgetting.__new__(ChangeTriggeredForgetting)
        twin._half_life, twin._hold = self._half_life, self._hold
        twin._noise_variance = self._noise_variance
        twin._test = self._test.copy()
        twin._arms = {key: arm.copy() for key, arm in self._arms.items()}
        twin._staged = list(self._staged)
        twin._columns, twin._alarms = self._columns, self._alarms
        return twin

    def to_data(self) -> dict[str, Any]:
        """The policy's settings and state as JSON-ready data, exactly:
        floats as their repr, arrays as base64 of little-endian doubles,
        keys and columns through `velmora.change_detection.key_data`, every
        mapping as a list in its order (the order in which `forget` sums).

        Raises
        ------
        TypeError
            A key or `columns` made of something other than tuples, str,
            int, float or None.
        """
        return {
            "half_life_s": repr(self._half_life),
            "hold_s": repr(self._hold),
            "noise_variance": repr(self._noise_variance),
            "test": self._test.to_data(),
            "arms": [[key_data(key), arm.to_data()] for key, arm in self._arms.items()],
            "staged": [[key_data(key), list(X.shape), _array_data(X), _array_data(y)]
                       for key, X, y in self._staged],
            "columns": key_data(self._columns),
            "alarms": self._alarms,
        }

    @classmethod
    def from_data(cls, data: dict[str, Any]) -> ChangeTriggeredForgetting:
        """The policy `to_data` described, bit for bit.

        Raises
        ------
        KeyError, TypeError, ValueError
            Data that `to_data` did not write.
        """
        policy = cls.__new__(cls)
        policy._half_life = check_positive(float(data["half_life_s"]), "half_life_s")
        policy._hold = check_positive(float(data["hold_s"]), "hold_s")
        policy._noise_variance = check_positive(float(data["noise_variance"]),
                                                "noise_variance")
        policy._test = ResidualCusum.from_data(data["test"])
        policy._arms = {key_from(key): _ArmEvidence.from_data(arm) for key, arm in data["arms"]}
        policy._staged = []
        for key, (count, width), X, y in data["staged"]:
            policy._staged.append((key_from(key), _array_from(X, (int(count), int(width))),
                                   _array_from(y, (int(count),))))
        policy._columns = key_from(data["columns"])
        policy._alarms = int(data["alarms"])
        return policy

    def observe(
        self,
        model: BayesianLinearModel,
        rows: ArrayLike,
        rewards: ArrayLike,
        keys: Sequence[Hashable],
        columns: object = None,
    ) -> bool:
        """Test one batch of rewards against the model that predicted them.

        Parameters
        ----------
        model : BayesianLinearModel
            The posterior the batch's decisions were made under.
        rows : array_like, shape (n, W)
            The batch's feature rows in `model`'s columns.
        rewards : array_like, shape (n,)
            The batch's rewards, in reward units.
        keys : sequence of hashable, length n
            The arm of each reward (an arm id).
        columns : object
            What names the model's columns (`FeatureLayout.column_keys`);
            when it differs from the last batch's, the per-arm evidence
            restarts. None: the columns never change.

        Returns
        -------
        bool
            Whether the test fired for some arm.
        """
        X = np.asarray(rows, dtype=np.float64)
        y = np.asarray(rewards, dtype=np.float64)
        if columns != self._columns:
            self._arms.clear()
            self._columns = columns
        fired = False
        for key, batch in residual_batches(model, X, y, keys).items():
            if self._test.update(key, batch):
                fired = True
                self._alarms += 1
                self._arms.setdefault(key, _ArmEvidence()).remaining = self._hold
        members: dict[Hashable, list[int]] = {}
        for i, key in enumerate(keys):
            members.setdefault(key, []).append(i)
        for key, indices in members.items():
            take = np.asarray(indices, dtype=np.intp)
            self._staged.append((key, X[take], y[take]))
        return fired

    def forget(self, model: BayesianLinearModel, elapsed_s: float) -> BayesianLinearModel:
        """The model with the alarmed arms' evidence discounted over `elapsed_s`.

        Parameters
        ----------
        model : BayesianLinearModel
            The model before the batch just observed is folded in; unchanged.
        elapsed_s : float
            Seconds since the last refit, at least 0.

        Returns
        -------
        BayesianLinearModel
            `model` itself when no arm is being forgotten (bit for bit what
            the model would be without the policy); otherwise a new model in
            which each alarmed arm's evidence is weighted by
            γ = 2^(−t / half-life), t the part of `elapsed_s` within its hold.
        """
        elapsed = check_finite(elapsed_s, "elapsed_s")
        if elapsed < 0.0:
            raise ValueError(f"elapsed_s must be at least 0, not {elapsed!r}")
        removed_precision: NDArray[np.float64] | None = None
        removed_information = np.zeros(model.width)
        touched = np.zeros(model.width, dtype=bool)
        for arm in self._arms.values():
            if arm.remaining <= 0.0 or arm.columns.size == 0:
                arm.remaining = max(arm.remaining, 0.0)
                continue
            span = min(elapsed, arm.remaining)
            arm.remaining -= span
            gamma = retention_after(span, self._half_life)
            if gamma == 1.0:
                continue
            if removed_precision is None:
                removed_precision = np.zeros((model.width, model.width))
            place = np.ix_(arm.columns, arm.columns)
            removed_precision[place] += (1.0 - gamma) * arm.precision
            removed_information[arm.columns] += (1.0 - gamma) * arm.information
            touched[arm.columns] = True
            arm.precision *= gamma
            arm.information *= gamma
        for key, X, y in self._staged:
            self._arms.setdefault(key, _ArmEvidence()).add(X, y, self._noise_variance)
        self._staged.clear()
        if removed_precision is None:
            return model
        columns = np.flatnonzero(touched)
        forgotten = model.copy()
        forgotten.withdraw(removed_precision[np.ix_(columns, columns)],
                           removed_information[columns], columns=columns.tolist())
        return forgotten

    def __repr__(self) -> str:
        return (f"ChangeTriggeredForgetting(half_life_s {self._half_life!r}, "
                f"{len(self.forgetting)} arms forgetting, {self._alarms} alarms)")

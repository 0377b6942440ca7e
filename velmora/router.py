"""The common service loop: route, record rewards, refit, change the arms.

A `Router` owns one `BanditEngine`, the feature layout of its arms and the
Bayesian linear model behind the document in force. Requests call `route`
and later `record`; a background task calls `refit` now and then, and
`set_arms` when the arms or their latencies change. Every document it pushes
gets the next revision number.

Threads: one lock guards the engine together with the published state
(revision, document, layout) and the queue of rewards, held only for a
pull, for queueing a reward and for applying a new document; the work of a
refit (folding rewards, writing the document) happens outside it, under a
second lock that lets one refit or `set_arms` run at a time. So a route
waits at most for one `update_from_sync`, and no route fails because of a
refit. Every lock is released on every path, a failed allocation included,
and a refit or `set_arms` either happens whole or changes nothing.
"""

from __future__ import annotations

import enum
import operator
import secrets
import threading
from collections.abc import Iterable
from time import monotonic
from typing import Final, Literal

import numpy as np

from velmora._engine import BanditEngine
from velmora._numerics import decide, mark_recorded, route_method
from velmora.arm_records import ArmInput
from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.decision import Decision, Published
from velmora.document_writer import sync_document
from velmora.feature_layout import FeatureLayout, query_term
from velmora.forgetting import ChangeTriggeredForgetting, arm_keys
from velmora.pending_rewards import PendingRewards
from velmora.value_checks import (
    OptimizationMode,
    check_finite,
    check_int64,
    check_optimization_mode,
    check_reward_range,
    check_text,
)

# The engine compares excluded ids as signed 32-bit integers.
EXCLUDE_ID_MIN: Final = -(2**31)
EXCLUDE_ID_MAX: Final = 2**31 - 1


class Keep(enum.Enum):
    """The default of `set_arms`' `avg_latency_last_n`: keep the current value."""

    KEEP = "keep"


KEEP: Final = Keep.KEEP


def exclusions(exclude_ids: Iterable[int]) -> list[int]:
    # A plain list of ints: the engine then runs no caller code while it
    # holds itself, so no other thread can find it busy.
    if isinstance(exclude_ids, (str, bytes)):
        raise TypeError("exclude_ids must be a collection of arm ids, not a str")
    return [operator.index(arm_id) for arm_id in exclude_ids]


def within_engine_range(ids: list[int], layout: FeatureLayout) -> list[int]:
    """`ids` less those outside the signed 32-bit range, which no arm may have."""
    kept = []
    arm_ids = frozenset(layout.arm_ids)
    for arm_id in ids:
        if EXCLUDE_ID_MIN <= arm_id <= EXCLUDE_ID_MAX:
            kept.append(arm_id)
        elif arm_id in arm_ids:
            raise ValueError(
                f"arm {arm_id} cannot be excluded: the engine excludes only ids from "
                f"{EXCLUDE_ID_MIN} to {EXCLUDE_ID_MAX} (signed 32-bit); give the arm "
                "an id in that range, or set it inactive"
            )
    return kept


class Router:
    """Thompson-sampling routing that learns from the rewards it is given.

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
        Latencies are finite and not negative.
    seed : int or None
        The engine's seed, 0 to 2**64 - 1; None derives one from `name` and
        `bandit_id`. The same seed and the same calls give the same decisions.
    prior_precision : float
        λ of the prior N(0, I / λ) of every weight.
    noise_variance : float
        σ², the variance of a reward around its mean, in reward units squared.
    optimization_mode : {"base", "maximize", "explore"}
        "base", "maximize" (half the exploration) or "explore" (1.5 times).
    avg_latency_last_n : float or None
        The bandit's average latency, in the unit of the arms' latencies.
    reward_range : (float, float) or None
        The lowest and highest reward that can occur, in the caller's reward
        unit; `record` refuses a reward outside it. None accepts every
        finite reward, so one wild value (1e300) takes over the posterior.
    half_life_s : float or None
        Follow changes of the arms' rewards: at each refit a change test runs
        on each arm's reward residuals, and an arm whose rewards moved has
        the evidence they brought forgotten with this half-life, in seconds
        of `time.monotonic` between refits (see
        `velmora.forgetting.ChangeTriggeredForgetting`). While rewards are
        stationary nothing is forgotten. None (the default): the model keeps
        every reward for ever.

    Raises
    ------
    TypeError
        A value of the wrong kind.
    ValueError
        An `optimization_mode` other than the three, a negative latency, an
        arm latency whose ratio to the bandit's overflows a double, or a
        value outside its range.

    Notes
    -----
    Rewards recorded under an older layout (a decision made before
    `set_arms`) are moved to the current layout's columns when they are
    folded in; one whose arm's model or prompt is no longer in the layout
    cannot be placed and is dropped, and `discarded_rewards` counts it.
    `set_arms` folds the rewards recorded so far into the model before it
    remaps it, so none is lost to a change of arms.

    Every reward is counted once: at any time, the rewards recorded equal
    those folded (`model.observations`, above the model's start), those
    discarded and those pending.
    """

    __slots__ = (
        "_bandit_id",
        "_name",
        "_mode",
        "_reward_range",
        "_engine",
        "_model",
        "_published",
        "_pending",
        "_discarded",
        "_lock",
        "_fit_lock",
        "_token",
        "_acquire",
        "_release",
        "_pull",
        "_forgetting",
        "_fitted_at",
    )

    def __init__(
        self,
        *,
        bandit_id: int,
        name: str,
        arms: Iterable[ArmInput],
        seed: int | None = None,
        prior_precision: float = 1.0,
        noise_variance: float = 1.0,
        optimization_mode: OptimizationMode = "base",
        avg_latency_last_n: float | None = None,
        reward_range: tuple[float, float] | None = None,
        half_life_s: float | None = None,
    ) -> None:
        self._bandit_id = check_int64(bandit_id, "bandit_id")
        self._name = check_text(name, "name")
        self._mode: OptimizationMode = check_optimization_mode(optimization_mode)
        self._reward_range = check_reward_range(reward_range)
        layout = FeatureLayout(arms, avg_latency_last_n)
        model = BayesianLinearModel(
            layout.width, prior_precision=prior_precision, noise_variance=noise_variance
        )
        document = self._document_of(layout, model)
        self._engine = BanditEngine(document, seed=seed)
        self._model = model
        self._published = Published(1, document, layout)
        self._pending = PendingRewards()
        self._discarded = 0
        self._lock = threading.Lock()
        self._fit_lock = threading.Lock()
        # Marks this router's decisions; also the prefix of their ids.
        self._token = f"r{secrets.token_hex(8)}"
        # Bound once: a route calls them without looking them up.
        self._acquire, self._release = self._lock.acquire, self._lock.release
        self._pull = self._engine.pull
        self._forgetting = (
            None
            if half_life_s is None
            else ChangeTriggeredForgetting(half_life_s, noise_variance=model.noise_variance)
        )
        self._fitted_at = monotonic()

    def _document_of(self, layout: FeatureLayout, model: BayesianLinearModel) -> str:
        return sync_document(
            bandit_id=self._bandit_id,
            name=self._name,
            arms=layout.arms,
            model=model,
            optimization_mode=self._mode,
            avg_latency_last_n=layout.avg_latency_last_n,
        )

    @property
    def engine(self) -> BanditEngine:
        """The engine, for its properties and `get_arms_json`; a `pull` or
        `update_from_sync` made on it directly bypasses the router."""
        return self._engine

    @property
    def published(self) -> Published:
        """The revision, the document and the layout in force, read in one
        step: publish `(published.revision, published.document)` to other
        workers, never the three properties read one by one."""
        return self._published

    @property
    def revision(self) -> int:
        """The revision of the document in force: 1 for the first, one more
        for each that `refit` or `set_arms` pushed."""
        return self._published.revision

    @property
    def document(self) -> str:
        """The sync document in force, as JSON text: what other workers apply.
        To publish it with its revision, read `published`."""
        return self._published.document

    @property
    def layout(self) -> FeatureLayout:
        """The feature layout of the arms in force."""
        return self._published.layout

    @property
    def optimization_mode(self) -> OptimizationMode:
        """The exploration mode of every document this router writes."""
        return self._mode

    @property
    def reward_range(self) -> tuple[float, float] | None:
        """The rewards `record` accepts, (low, high), or None for any finite one."""
        return self._reward_range

    @property
    def half_life_s(self) -> float | None:
        """The half-life of an arm's evidence once its rewards have moved, in
        seconds, or None when the router never forgets."""
        return None if self._forgetting is None else self._forgetting.half_life_s

    @property
    def model(self) -> BayesianLinearModel:
        """A copy of the model behind the document in force."""
        return self._model.copy()

    @property
    def pending_rewards(self) -> int:
        """Rewards recorded and not yet folded in by `refit` or `set_arms`."""
        return len(self._pending)

    @property
    def discarded_rewards(self) -> int:
        """Rewards dropped when folded in: their arm's columns had left the
        layout, or the model could not hold them (see `refit`)."""
        return self._discarded

    def route(
        self, query_length: int | None = None, exclude_ids: Iterable[int] | None = None
    ) -> Decision:
        """Choose an arm for one request.

        Parameters
        ----------
        query_length : int or None
            The caller's measure of the query, in characters or tokens (the
            same measure throughout), 0 to 2**64 - 1; None when unknown.
        exclude_ids : iterable of int or None
            Arm ids this request may not use. The engine excludes ids in the
            signed 32-bit range only, -2**31 to 2**31 - 1; an id outside it
            that no arm has is ignored, as unknown ids are.

        Returns
        -------
        Decision
            Its scores and feature row are built when first read.

        Raises
        ------
        ValueError
            "All arms excluded or inactive"; or an id in `exclude_ids`
            outside the signed 32-bit range that an arm has (the message
            names the id and the range).
        OverflowError, TypeError
            As `BanditEngine.pull` raises them for `query_length`; TypeError
            for an `exclude_ids` that is a str or holds a non-integer.
        """
        if query_length is not None and type(query_length) is not int:
            query_length = operator.index(query_length)
        excluded = None
        if exclude_ids is not None:
            excluded = exclusions(exclude_ids)
            if excluded and (min(excluded) < EXCLUDE_ID_MIN or max(excluded) > EXCLUDE_ID_MAX):
                return self._route_beyond_the_exclusion_range(query_length, excluded)
        # Under the lock: read the published state, pull; then the decision.
        return decide(
            self._acquire, self._release, self._pull, self, query_length, excluded, self._token
        )

    def _route_beyond_the_exclusion_range(
        self, query_length: int | None, excluded: list[int]
    ) -> Decision:
        lock = self._lock
        lock.acquire()
        try:
            published = self._published
            text = self._pull(query_length, within_engine_range(excluded, published.layout))
        finally:
            lock.release()
        return Decision(text, published, query_length, self._token)

    def record(self, decision: Decision, reward: float) -> None:
        """Queue the reward a decision earned; `refit` folds it in.

        Parameters
        ----------
        decision : Decision
            What this router's `route` returned for the request.
        reward : float
            The observed reward, finite (and within `reward_range` if the
            router has one), in the caller's reward unit.

        Raises
        ------
        TypeError
            `decision` is not a `Decision`, or `reward` is not a number.
        ValueError
            A reward that is not finite or lies outside `reward_range`; a
            decision another router made; a decision recorded before (a
            decision earns one reward). Nothing is queued then.

        Notes
        -----
        Whether a decision was recorded is marked on the decision itself,
        so the router keeps no memory per decision: what it holds grows with
        the pending rewards alone, and `refit` empties that.
        """
        if not isinstance(decision, Decision):
            raise TypeError(f"decision must be a Decision, not {type(decision).__name__}")
        value = check_finite(reward, "reward")
        bounds = self._reward_range
        if bounds is not None and not bounds[0] <= value <= bounds[1]:
            raise ValueError(
                f"reward {value!r} is outside the reward_range [{bounds[0]!r}, {bounds[1]!r}]"
            )
        if decision._owner is not self._token:
            raise ValueError(
                f"decision {decision.decision_id!r} was not made by this router; record a "
                "reward with the router whose route() made the decision"
            )
        arm_index = decision.arm_index
        term = query_term(decision.query_length)
        lock = self._lock
        lock.acquire()
        try:
            if decision._recorded:
                raise ValueError(
                    f"decision {decision.decision_id!r} was recorded already; "
                    "a decision earns one reward"
                )
            self._pending.append(decision.layout, arm_index, term, value)
            mark_recorded(decision)
        finally:
            lock.release()

    def _folded(
        self,
        pending: PendingRewards,
        layout: FeatureLayout,
        forgetting: ChangeTriggeredForgetting | None = None,
        elapsed_s: float = 0.0,
    ) -> tuple[BayesianLinearModel, int]:
        """A copy of the model with `pending` folded in, and how many were dropped;
        with `forgetting` (a copy the caller commits), tested and forgotten first."""
        model = self._model.copy()
        rows, rewards, dropped = pending.rows_in(layout)
        if forgetting is not None:
            keys = arm_keys(rows, layout)
            forgetting.observe(self._model, rows, rewards, keys, layout.column_keys)
            model = forgetting.forget(model, elapsed_s)
        if rows.shape[0] == 0:
            return model, dropped
        try:
            model.observe_many(rows, rewards)
        except ValueError:
            # Some reward the model cannot hold (a posterior beyond double
            # range): drop just those, so that one bad value never blocks
            # every later refit.
            for k in range(rows.shape[0]):
                try:
                    model.observe_many(rows[k : k + 1], rewards[k : k + 1])
                except ValueError:
                    dropped += 1
        return model, dropped

    def _refit_to(
        self,
        arms: Iterable[ArmInput] | None,
        avg_latency_last_n: float | None | Literal[Keep.KEEP] = KEEP,
    ) -> int:
        """Fold what is pending, remap to the layout of `arms` if given, and push.

        Nothing of the router changes until the engine has taken the new
        document; after that only stores that cannot fail remain.
        """
        fit_lock, lock = self._fit_lock, self._lock
        fit_lock.acquire()
        try:
            new_layout = None
            if arms is not None:
                latency = (
                    self._published.layout.avg_latency_last_n
                    if avg_latency_last_n is KEEP
                    else avg_latency_last_n
                )
                new_layout = FeatureLayout(arms, latency)
            lock.acquire()
            try:
                taken, layout = self._pending.snapshot(), self._published.layout
            finally:
                lock.release()
            forgetting = None if self._forgetting is None else self._forgetting.copy()
            now = monotonic()
            model, dropped = self._folded(
                taken, layout, forgetting, max(now - self._fitted_at, 0.0)
            )
            if new_layout is not None:
                model = model.remap(layout, new_layout)
                layout = new_layout
            document = self._document_of(layout, model)
            count = len(taken)
            lock.acquire()
            try:
                published = Published(self._published.revision + 1, document, layout)
                discarded = self._discarded + dropped
                rest = self._pending.after(count)
                self._engine.update_from_sync(document)
                self._model = model
                self._published = published
                self._discarded = discarded
                self._pending = rest
                self._forgetting, self._fitted_at = forgetting, now
                return published.revision
            finally:
                lock.release()
        finally:
            fit_lock.release()

    def refit(self) -> int:
        """Fold the recorded rewards into the model and push a new document.

        Returns
        -------
        int
            The new revision, one more than the last.

        Notes
        -----
        A reward the model refuses (one so large that the posterior would
        leave the double range) is dropped and counted in
        `discarded_rewards`; the others are folded in. A refit that fails
        nevertheless (no memory, a posterior mean beyond the double range)
        changes nothing: the document in force stays, and its rewards stay
        queued.
        """
        return self._refit_to(None)

    def set_arms(
        self,
        arms: Iterable[ArmInput],
        avg_latency_last_n: float | None | Literal[Keep.KEEP] = KEEP,
    ) -> int:
        """Change the arms, or their activity or latencies, and push a document.

        The rewards recorded so far are folded in under the current layout
        first; then the model is remapped to the new arms' layout (see
        `BayesianLinearModel.remap`): what the two layouts share keeps its
        posterior, new columns start from the prior. A `set_arms` that fails
        changes nothing, as a failed `refit`.

        Parameters
        ----------
        arms : iterable of mappings
            The new arms, as for the constructor.
        avg_latency_last_n : float, None or KEEP
            The bandit's average latency for the new document. Left out
            (`KEEP`), the current value stays; None clears it, so that every
            relative latency becomes 1.0.

        Returns
        -------
        int
            The new revision, one more than the last.
        """
        if arms is None:
            raise TypeError("arms must be a sequence of arm mappings, not NoneType")
        return self._refit_to(arms, avg_latency_last_n)

    def __repr__(self) -> str:
        published = self._published
        layout = published.layout
        return (
            f"Router(bandit_id={self._bandit_id}, name={self._name!r}, "
            f"{len(layout.arms)} arms, width {layout.width}, "
            f"revision {published.revision})"
        )


# The common route (None or a plain int, no exclusions) runs in C with no
# Python frame in between; Router.route above still defines every call and
# takes all the others.
setattr(Router, "route", route_method(Router, Router.route))

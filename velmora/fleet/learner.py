"""The fleet's learner: join, fold, checkpoint, publish.

One active learner per bandit (see `LearnerLease`) reads the decision and
reward streams from the positions in its checkpoint, joins rewards to
decisions (see `RewardJoin`), folds the joined rewards into a
`BayesianLinearModel` in the order they were joined (see `ChunkedPosterior`;
with `half_life_s`, forgetting runs where each chunk closes), and stores the
posterior, the join state, the layouts still needed, the stream positions
and the new (revision, document) in one atomic step (see `Checkpoint`);
then it announces the revision. Killed at any point, the next learner goes
on from the last checkpoint: what was consumed after it is read again.
"""

from __future__ import annotations

import logging
import math
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any, NamedTuple

import numpy as np

from velmora.arm_records import ArmInput
from velmora.bayesian_linear_model import BayesianLinearModel
from velmora.document_writer import sync_document
from velmora.feature_layout import FeatureLayout
from velmora.fleet.checkpoint import Checkpoint, CheckpointState
from velmora.fleet.chunked_posterior import ChunkedPosterior
from velmora.fleet.crash_points import crash_point
from velmora.fleet.fleet import Fleet
from velmora.fleet.learner_lease import LearnerLease
from velmora.fleet.reward_join import JoinedReward, LoggedDecision, RewardJoin
from velmora.forgetting import ChangeTriggeredForgetting, arm_keys
from velmora.value_checks import (
    OptimizationMode,
    check_finite,
    check_optimization_mode,
    check_positive,
    check_text,
)

_log = logging.getLogger("velmora.fleet")

# Entries per stream read, and the most one `run_once` consumes per stream,
# so that a backlog is worked off in checkpoints of bounded size.
_READ_BATCH = 5_000
_READ_LIMIT = 200_000

# Layouts kept beyond those that a waiting decision needs.
_LAYOUTS_KEPT = 8


class _Keep:
    """The default of `set_arms`' latency: keep the current one."""


KEEP = _Keep()


class LearnerStats(NamedTuple):
    """What the bandit's learners did: cumulative counts come from the
    checkpoint (every learner of the bandit), the rest from this one."""

    active: bool
    token: int | None
    revision: int
    observations: int
    joined: int
    duplicate: int
    unknown: int
    expired: int
    unrewarded: int
    unplaceable: int
    out_of_range: int
    pending_decisions: int
    orphan_rewards: int
    decisions_read: int
    rewards_read: int
    folds: int
    checkpoints: int
    lease_lost: int


def _layout_key(layout: FeatureLayout) -> tuple[object, ...]:
    return (tuple(tuple(a.as_record().items()) for a in layout.arms), layout.avg_latency_last_n)


def _layout_data(first_revision: int, layout: FeatureLayout) -> list[Any]:
    return [first_revision, [a.as_record() for a in layout.arms], layout.avg_latency_last_n]


def _millis(stream_id: bytes | str) -> int:
    text = stream_id.decode() if isinstance(stream_id, bytes) else stream_id
    return int(text.partition("-")[0])


def _text(value: bytes | str) -> str:
    return value.decode("utf-8") if isinstance(value, bytes) else value


class FleetLearner:
    """The learner of one bandit of a fleet.

    Parameters
    ----------
    fleet : Fleet
        The bandit.
    name : str
        The bandit's name, written into every document.
    arms : iterable of mappings
        The arms in document order (see `FeatureLayout`). A learner that
        resumes a checkpoint made with other arms changes to these, as
        `set_arms` would.
    prior_precision, noise_variance : float
        As for `BayesianLinearModel`; a checkpoint keeps the values it was
        made with.
    optimization_mode : str
        "base", "maximize" or "explore".
    avg_latency_last_n : float or None
        The bandit's average latency, in the unit of the arms' latencies.
    reward_window : float
        Seconds after a decision within which its reward is joined.
    refit_interval : float
        Seconds between two folds in `run`.
    half_life_s : float or None
        Follow changes of the arms' rewards, as `Router(half_life_s=...)`
        does (see `velmora.forgetting.ChangeTriggeredForgetting`): a change
        test runs on each arm's reward residuals, and an arm whose rewards
        moved has the evidence they brought forgotten with this half-life,
        in seconds of decision time (the times in the decision ids, not the
        learner's clock, so a backlog folded late forgets what its own
        decisions' times say). It runs where a chunk of 256 joined
        rewards closes, and its state is checkpointed with the posterior, so
        a learner killed and restarted ends bit for bit where one never
        killed would. While rewards are stationary nothing is forgotten.
        None (the default): every reward is kept for ever. A checkpoint made
        with another half-life (or none) goes on with this one, its change
        test started afresh.
    reward_range : (float, float) or None
        Rewards outside [low, high] are counted and not folded.
    lease_s : float
        The lease time, in seconds: how long after this learner's death a
        standby takes over.

    Raises
    ------
    TypeError, ValueError
        A setting of the wrong kind or outside its range.
    """

    def __init__(
        self,
        fleet: Fleet,
        *,
        name: str,
        arms: Iterable[ArmInput],
        prior_precision: float = 1.0,
        noise_variance: float = 1.0,
        optimization_mode: OptimizationMode = "base",
        avg_latency_last_n: float | None = None,
        reward_window: float,
        refit_interval: float,
        half_life_s: float | None = None,
        reward_range: tuple[float, float] | None = None,
        lease_s: float = 5.0,
    ) -> None:
        self._fleet = fleet
        self._name = check_text(name, "name")
        self._mode: OptimizationMode = check_optimization_mode(optimization_mode)
        self._prior_precision = check_positive(prior_precision, "prior_precision")
        self._noise_variance = check_positive(noise_variance, "noise_variance")
        self._window_ms = max(0, round(check_positive(reward_window, "reward_window") * 1000))
        self._refit_interval = check_positive(refit_interval, "refit_interval")
        self._lease_s = check_positive(lease_s, "lease_s")
        self._half_life = None if half_life_s is None else check_positive(half_life_s, "half_life_s")
        self._range: tuple[float, float] | None = None
        if reward_range is not None:
            low, high = (check_finite(v, "reward_range") for v in reward_range)
            if not low <= high:
                raise ValueError(f"reward_range low {low!r} is above high {high!r}")
            self._range = (low, high)
        self._wanted = FeatureLayout(arms, avg_latency_last_n)
        self._lease = LearnerLease(fleet, self._lease_s)
        self._checkpoint = Checkpoint(fleet)
        self._lock = threading.Lock()
        # The state read from (and written to) the checkpoint; None until
        # this learner holds the lease.
        self._state: CheckpointState | None = None
        self._posterior: ChunkedPosterior | None = None
        self._model: BayesianLinearModel | None = None  # what the document carries
        self._layouts: list[tuple[int, FeatureLayout]] = []
        self._join = RewardJoin(self._window_ms)
        self._counters: dict[str, Any] = {}
        self._decisions_read = 0
        self._rewards_read = 0
        self._folds = 0
        self._checkpoints = 0
        self._lease_lost = 0

    # -- state --------------------------------------------------------------

    def _new_model(self, width: int) -> BayesianLinearModel:
        return BayesianLinearModel(
            width, prior_precision=self._prior_precision, noise_variance=self._noise_variance)

    def _set_policy(self, posterior: ChunkedPosterior) -> None:
        """Give `posterior` the forgetting this learner was made with: a
        checkpoint's policy goes on when its half-life is this learner's;
        otherwise a policy starts afresh, or forgetting stops."""
        policy = posterior.policy
        if self._half_life is None:
            if policy is not None:
                _log.warning("bandit %d: half_life_s is not set: the checkpoint's "
                             "forgetting stops", self._fleet.bandit_id)
            posterior.policy, posterior.keys, posterior.millis = None, [], []
            return
        if policy is not None and policy.half_life_s == self._half_life:
            return
        if policy is not None:
            _log.warning("bandit %d: half_life_s %r replaces the checkpoint's %r; the "
                         "change test starts afresh", self._fleet.bandit_id,
                         self._half_life, policy.half_life_s)
        posterior.policy = ChangeTriggeredForgetting(
            self._half_life, noise_variance=posterior.base.noise_variance)
        # Open rows from before have no decision times: the reward clock
        # stands in for them.
        layout = self._layouts[-1][1]
        posterior.keys = (arm_keys(np.stack(posterior.rows), layout) if posterior.rows
                          else [])
        posterior.millis = [self._join.clock_ms] * len(posterior.rows)
        posterior.clock_ms = None

    def _load(self) -> None:
        state = self._checkpoint.load()
        if state is None:
            layout = self._wanted
            self._posterior = ChunkedPosterior(self._new_model(layout.width))
            self._join = RewardJoin(self._window_ms)
            self._counters = {"unplaceable": 0, "out_of_range": 0}
            # Workers never go back: after a checkpoint was lost (Redis lost
            # its data), number on from the newest revision a worker logged.
            start = self._newest_logged_revision()
            self._layouts = [(start + 1, layout)]
            self._set_policy(self._posterior)
            self._model = self._posterior.published()
            self._state = CheckpointState(
                revision=start, document="", model={}, layouts=[], join={}, learner={}
            )
            if start:
                _log.warning("bandit %d: no checkpoint, but workers served revision %d: "
                             "starting from the prior at revision %d", self._fleet.bandit_id,
                             start, start + 1)
            else:
                _log.info("bandit %d: no checkpoint, starting from the prior",
                          self._fleet.bandit_id)
            return
        self._posterior = ChunkedPosterior.from_data(state.model)
        self._layouts = [(int(first), FeatureLayout(arms, latency))
                         for first, arms, latency in state.layouts]
        self._join = RewardJoin.from_data(state.join, state.join_entries, self._window_ms)
        state.join_entries = {}  # now held by the join
        # The published model stays the checkpoint's: a changed setting
        # shows in the next document.
        self._model = self._posterior.published()
        self._set_policy(self._posterior)
        self._counters = dict(state.learner)
        self._counters.pop("last_fold_ms", None)  # written by earlier versions
        self._state = state
        if (self._model.prior_precision, self._model.noise_variance) != (
                self._prior_precision, self._noise_variance):
            _log.warning("bandit %d: the checkpoint keeps prior_precision %r and "
                         "noise_variance %r", self._fleet.bandit_id,
                         self._model.prior_precision, self._model.noise_variance)
        _log.info("bandit %d: resuming at revision %d with %d observations",
                  self._fleet.bandit_id, state.revision, self._model.observations)
        # The learner before may have died between its checkpoint and the
        # announcement: announce again (workers also poll).
        self._checkpoint.announce(state.revision)

    def _newest_logged_revision(self) -> int:
        newest = self._fleet.client.xrevrange(self._fleet.decisions_key, count=1)
        for _, fields in newest:
            value = fields.get(b"r", fields.get("r"))
            try:
                return int(value)
            except (TypeError, ValueError):
                return 0
        return 0

    def _layout_of(self, revision: int) -> FeatureLayout | None:
        found = None
        for first, layout in self._layouts:
            if first <= revision:
                found = layout
        return found

    # -- one step -----------------------------------------------------------

    def _read(self, key: str, after: str) -> tuple[list[tuple[str, dict[str, str]]], bool]:
        """Entries after `after`, and whether the stream was read to its end."""
        client: Any = self._fleet.client
        entries: list[tuple[str, dict[str, str]]] = []
        while len(entries) < _READ_LIMIT:
            batch = client.xrange(key, min=f"({after}", count=_READ_BATCH)
            for entry_id, fields in batch:
                entries.append((_text(entry_id),
                                {_text(k): _text(v) for k, v in fields.items()}))
            if len(batch) < _READ_BATCH:
                return entries, True
            after = entries[-1][0]
        return entries, False

    def _server_millis(self) -> int:
        answer = self._fleet.client.time()
        if isinstance(answer, dict):  # a cluster client asks every node
            answer = next(iter(answer.values()))
        seconds, micros = answer
        return int(seconds) * 1000 + int(micros) // 1000

    def _consume(self, state: CheckpointState) -> list[JoinedReward]:
        joined: list[JoinedReward] = []
        decisions, _ = self._read(self._fleet.decisions_key, state.decisions_pos)
        for entry_id, fields in decisions:
            query = fields.get("q", "")
            try:
                logged = LoggedDecision(int(fields["r"]), int(fields["a"]),
                                        int(query) if query else None)
                decision_id = fields["i"]
            except (KeyError, ValueError):
                continue  # not a worker's entry
            match = self._join.add_decision(decision_id, logged)
            if match is not None:
                joined.append(match)
        if decisions:
            state.decisions_pos = decisions[-1][0]
        self._decisions_read += len(decisions)
        # Every reward added before this moment is in the read that follows.
        now = self._server_millis()
        rewards, complete = self._read(self._fleet.rewards_key, state.rewards_pos)
        for entry_id, fields in rewards:
            try:
                value = float(fields["v"])
                decision_id = fields["i"]
            except (KeyError, ValueError):
                self._join.counts.unknown += 1
                continue
            match = self._join.add_reward(decision_id, value, _millis(entry_id))
            if match is not None:
                joined.append(match)
        if rewards:
            state.rewards_pos = rewards[-1][0]
        self._rewards_read += len(rewards)
        self._join.advance(now if complete else self._join.clock_ms)
        return joined

    def _fold(self, posterior: ChunkedPosterior, joined: list[JoinedReward]) -> int:
        current = self._layouts[-1][1]
        published = 0 if self._state is None else self._state.revision
        with_policy = posterior.policy is not None
        # The change test's key of each arm of the current layout, by index.
        keys = arm_keys(current.rows(), current) if with_policy and joined else []
        folded = 0
        for k, item in enumerate(joined):
            if k == len(joined) // 2:
                crash_point("fold")
            if self._range is not None and not (
                    self._range[0] <= item.reward <= self._range[1]) or not math.isfinite(
                    item.reward):
                self._counters["out_of_range"] = self._counters.get("out_of_range", 0) + 1
                continue
            # A revision above the published one was never this bandit's.
            made_under = (None if item.decision.revision > published
                          else self._layout_of(item.decision.revision))
            row = None
            if made_under is not None:
                try:
                    row = made_under.row(item.decision.arm_index, item.decision.query_length)
                except (IndexError, OverflowError):
                    row = None
            if row is not None and made_under is not current:
                assert made_under is not None
                row = current.row_from(made_under, row)
            if row is None:
                self._counters["unplaceable"] = self._counters.get("unplaceable", 0) + 1
                continue
            if with_policy:
                key = (keys[item.decision.arm_index] if made_under is current
                       else arm_keys(row[None, :], current)[0])
                refused = posterior.add(row, item.reward, key, item.made_ms)
            else:
                refused = posterior.add(row, item.reward)
            if refused:
                self._counters["unplaceable"] = self._counters.get("unplaceable", 0) + refused
            folded += 1
        return folded

    def _prune_layouts(self, revision: int) -> None:
        # Decisions still in the stream may come from a worker that lags
        # behind: beyond those waiting, keep the last few layouts too.
        oldest = self._join.oldest_revision()
        keep_from = revision if oldest is None else min(oldest, revision)
        while (len(self._layouts) > _LAYOUTS_KEPT and self._layouts[1][0] <= keep_from):
            del self._layouts[0]

    def run_once(self) -> int:
        """Hold the lease, fold what arrived, checkpoint and publish.

        Returns
        -------
        int
            The rewards folded in; 0 also when another learner is active.

        Raises
        ------
        redis.RedisError
            Redis could not be reached; nothing was written, and the rewards
            read are read again by the next call.
        """
        with self._lock:
            return self._run_once()

    def _run_once(self) -> int:
        token = self._lease.token
        if not self._lease.hold():
            if token is not None:
                self._lease_lost += 1
                _log.warning("bandit %d: lease lost; standing by", self._fleet.bandit_id)
            self._state = None
            return 0
        if self._lease.token != token or self._state is None:
            self._load()
        try:
            return self._step()
        except BaseException:
            # Half a step is in memory only: read the checkpoint again.
            self._state = None
            raise

    def _step(self) -> int:
        state = self._state
        assert state is not None and self._posterior is not None
        positions = (state.decisions_pos, state.rewards_pos)
        joined = self._consume(state)
        posterior = self._posterior.copy()
        folded = self._fold(posterior, joined)
        revision = state.revision
        changed = folded > 0 or not state.document
        current = self._layouts[-1][1]
        if _layout_key(current) != _layout_key(self._wanted):
            posterior = posterior.remap(current, self._wanted)
            self._layouts.append((revision + 1, self._wanted))
            crash_point("set-arms")
            changed = True
            _log.info("bandit %d: arms changed (%d columns, was %d)", self._fleet.bandit_id,
                      self._wanted.width, current.width)
        if not changed and not joined and positions == (state.decisions_pos, state.rewards_pos):
            return 0  # nothing new: no write
        new_revision = revision + 1 if changed else revision
        self._prune_layouts(new_revision)
        layout = self._layouts[-1][1]
        document = state.document
        model = self._model if not changed else posterior.published()
        assert model is not None
        if changed:
            document = sync_document(
                bandit_id=self._fleet.bandit_id, name=self._name, arms=layout.arms,
                model=model, optimization_mode=self._mode,
                avg_latency_last_n=layout.avg_latency_last_n,
            )
        new_state = CheckpointState(
            revision=new_revision, document=document, model=posterior.to_data(),
            layouts=[_layout_data(first, lay) for first, lay in self._layouts],
            join=self._join.to_data(), learner=dict(self._counters),
            decisions_pos=state.decisions_pos, rewards_pos=state.rewards_pos,
        )
        token = self._lease.token
        assert token is not None
        if not self._checkpoint.store(new_state, token, self._lease.ttl_ms,
                                      self._join.take_changes()):
            self._lease_lost += 1
            self._lease.token = None
            self._state = None
            _log.warning("bandit %d: lease lost before the checkpoint; nothing published",
                         self._fleet.bandit_id)
            return 0
        self._state, self._posterior, self._model = new_state, posterior, model
        self._checkpoints += 1
        if folded:
            self._folds += 1
        if changed:
            crash_point("after-checkpoint")
            self._checkpoint.announce(new_revision)
            counts = self._join.counts
            _log.info(
                "bandit %d: folded %d rewards (%d observations; joined %d, duplicate %d, "
                "unknown %d, expired %d); published revision %d",
                self._fleet.bandit_id, folded, model.observations, counts.joined,
                counts.duplicate, counts.unknown, counts.expired, new_revision,
            )
        return folded

    # -- the rest of the interface -----------------------------------------

    def set_arms(
        self, arms: Iterable[ArmInput], avg_latency_last_n: float | None | _Keep = KEEP
    ) -> int:
        """Change the arms, or their activity or latencies, and publish.

        The rewards that arrived are folded in under the old layout first;
        then the model is remapped (see `BayesianLinearModel.remap`). A
        learner on standby keeps the arms and applies them when it becomes
        active.

        Parameters
        ----------
        arms : iterable of mappings
            The new arms in document order.
        avg_latency_last_n : float or None
            The bandit's average latency; left out, the current one stays,
            and None clears it.

        Returns
        -------
        int
            The published revision; 0 when this learner is on standby.
        """
        latency = (self._wanted.avg_latency_last_n if isinstance(avg_latency_last_n, _Keep)
                   else avg_latency_last_n)
        with self._lock:
            self._wanted = FeatureLayout(arms, latency)
            self._run_once()
            return 0 if self._state is None else self._state.revision

    def run(self, stop: threading.Event | Callable[[], bool]) -> None:
        """Run `run_once` every `refit_interval` seconds until `stop` is set
        (an Event) or returns True (a callable), then give the lease back.

        Redis errors are logged and retried; the lease is renewed at least
        three times per lease time, also between folds.
        """
        def stopped() -> bool:
            return stop.is_set() if isinstance(stop, threading.Event) else bool(stop())

        tick = min(self._refit_interval, self._lease_s / 3.0)
        next_fold = time.monotonic()
        failures = 0
        try:
            while not stopped():
                try:
                    if time.monotonic() >= next_fold:
                        next_fold = time.monotonic() + self._refit_interval
                        self.run_once()
                    else:
                        with self._lock:
                            if self._lease.token is not None and not self._lease.hold():
                                self._lease_lost += 1
                                self._state = None
                    failures = 0
                except Exception as error:  # Redis away: log and go on
                    if failures % 20 == 0:
                        _log.warning("bandit %d: learner step failed: %s",
                                     self._fleet.bandit_id, error)
                    failures += 1
                wait = max(0.0, min(tick, next_fold - time.monotonic()))
                if isinstance(stop, threading.Event):
                    stop.wait(wait)
                else:
                    time.sleep(wait)
        finally:
            self.close()

    def close(self) -> None:
        """Give the lease back, so a standby takes over at once."""
        with self._lock:
            try:
                self._lease.release()
            except Exception as error:
                _log.warning("bandit %d: could not release the lease: %s",
                             self._fleet.bandit_id, error)
            self._state = None

    @property
    def model(self) -> BayesianLinearModel | None:
        """A copy of the posterior behind the published document, while active."""
        with self._lock:
            return None if self._model is None or self._state is None else self._model.copy()

    def stats(self) -> LearnerStats:
        """The counts of the bandit (from the last checkpoint this learner
        read or wrote) and of this learner."""
        with self._lock:
            counts = self._join.counts
            model = self._model
            return LearnerStats(
                active=self._state is not None,
                token=self._lease.token,
                revision=0 if self._state is None else self._state.revision,
                observations=0 if model is None else model.observations,
                joined=counts.joined,
                duplicate=counts.duplicate,
                unknown=counts.unknown,
                expired=counts.expired,
                unrewarded=counts.unrewarded,
                unplaceable=int(self._counters.get("unplaceable", 0)),
                out_of_range=int(self._counters.get("out_of_range", 0)),
                pending_decisions=len(self._join.pending),
                orphan_rewards=len(self._join.orphans),
                decisions_read=self._decisions_read,
                rewards_read=self._rewards_read,
                folds=self._folds,
                checkpoints=self._checkpoints,
                lease_lost=self._lease_lost,
            )

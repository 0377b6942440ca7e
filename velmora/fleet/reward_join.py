"""The learner's join of rewards to decisions, by decision id, in a window.

A reward joins its decision when it arrives at most `window_ms` after the
decision was made (the decision's time is in its id, the reward's is its
stream entry's). Each decision is joined at most once: a second reward is a
duplicate. A reward whose decision has not been read yet waits, for one
window, as an orphan: a worker may flush its decisions after the reward.

What must be remembered is pruned by the reward clock (the newest reward
time known to be complete): past it, every reward for an older decision is
expired by its own times, so forgetting that decision changes no outcome.
The entries (waiting decisions, rewarded ids, orphans) are written to the
checkpoint as the changes since the last one, so a checkpoint costs what
changed, not what the window holds; `to_data` gives the few counters.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import NamedTuple

from velmora.fleet.decision_ids import decision_millis


class LoggedDecision(NamedTuple):
    """What a worker logged of one decision."""

    revision: int
    arm_index: int
    query_length: int | None


class JoinedReward(NamedTuple):
    """A reward matched to its decision: what the learner folds."""

    decision: LoggedDecision
    reward: float
    millis: int  # when the reward arrived, ms since the epoch
    made_ms: int  # when the decision was made, ms since the epoch


@dataclass
class JoinCounts:
    """Rewards and decisions by outcome, since the bandit's first learner."""

    joined: int = 0
    duplicate: int = 0
    unknown: int = 0
    expired: int = 0
    unrewarded: int = 0
    repeated_decisions: int = 0

    def as_list(self) -> list[int]:
        return [self.joined, self.duplicate, self.unknown, self.expired, self.unrewarded,
                self.repeated_decisions]


@dataclass
class RewardJoin:
    """Decisions waiting for a reward, decisions rewarded, and orphan rewards.

    Parameters
    ----------
    window_ms : int
        The reward window, in milliseconds.
    """

    window_ms: int
    pending: dict[str, LoggedDecision] = field(default_factory=dict)
    rewarded: dict[str, None] = field(default_factory=dict)
    orphans: dict[str, tuple[float, int]] = field(default_factory=dict)
    counts: JoinCounts = field(default_factory=JoinCounts)
    clock_ms: int = 0
    # Entries changed since `take_changes`: id -> stored form, "" for gone.
    changes: dict[str, str] = field(default_factory=dict)

    def _set_pending(self, decision_id: str, decision: LoggedDecision) -> None:
        self.pending[decision_id] = decision
        query = "" if decision.query_length is None else str(decision.query_length)
        self.changes[decision_id] = f"d:{decision.revision}:{decision.arm_index}:{query}"

    def _set_rewarded(self, decision_id: str) -> None:
        self.rewarded[decision_id] = None
        self.changes[decision_id] = "r"

    def _set_orphan(self, decision_id: str, reward: float, millis: int) -> None:
        self.orphans[decision_id] = (reward, millis)
        self.changes[decision_id] = f"o:{reward!r}:{millis}"

    def take_changes(self) -> dict[str, str]:
        """The entries changed since the last call: id -> stored form, or ""
        for an entry gone."""
        changes, self.changes = self.changes, {}
        return changes

    def add_decision(self, decision_id: str, decision: LoggedDecision) -> JoinedReward | None:
        """Take a logged decision; the joined reward if an orphan waited for it."""
        made = decision_millis(decision_id)
        if made is None:
            return None
        if decision_id in self.pending or decision_id in self.rewarded:
            self.counts.repeated_decisions += 1  # a flush sent twice
            return None
        orphan = self.orphans.pop(decision_id, None)
        if orphan is not None:
            self._set_rewarded(decision_id)
            self.counts.joined += 1
            return JoinedReward(decision, orphan[0], orphan[1], made)
        if self.clock_ms - made > self.window_ms:
            self.counts.unrewarded += 1
            return None
        self._set_pending(decision_id, decision)
        return None

    def add_reward(self, decision_id: str, reward: float, millis: int) -> JoinedReward | None:
        """Take a reward that arrived at `millis`; the joined reward, or None
        when it is expired, a duplicate, unknown or waiting as an orphan."""
        self.clock_ms = max(self.clock_ms, millis)
        made = decision_millis(decision_id)
        if made is None:
            self.counts.unknown += 1
            return None
        if millis - made > self.window_ms:
            self.counts.expired += 1
            return None
        if decision_id in self.rewarded or decision_id in self.orphans:
            self.counts.duplicate += 1
            return None
        decision = self.pending.pop(decision_id, None)
        if decision is None:
            self._set_orphan(decision_id, reward, millis)
            return None
        self._set_rewarded(decision_id)
        self.counts.joined += 1
        return JoinedReward(decision, reward, millis, made)

    def advance(self, clock_ms: int) -> None:
        """Every reward up to `clock_ms` has been read: forget what no later
        reward can join, and give up on orphans that waited a window."""
        self.clock_ms = max(self.clock_ms, clock_ms)
        horizon = self.clock_ms - self.window_ms
        self.counts.unrewarded += _prune(self.pending, horizon, self.changes)
        _prune(self.rewarded, horizon, self.changes)
        while self.orphans:
            decision_id = next(iter(self.orphans))
            if self.orphans[decision_id][1] >= horizon:
                break
            del self.orphans[decision_id]
            self.changes[decision_id] = ""
            self.counts.unknown += 1

    def oldest_revision(self) -> int | None:
        """The oldest revision a waiting decision was made under."""
        return min((d.revision for d in self.pending.values()), default=None)

    def to_data(self) -> dict[str, object]:
        """The counters and the clock, as JSON-ready data; the entries go
        through `take_changes`."""
        return {"counts": self.counts.as_list(), "clock_ms": self.clock_ms}

    @classmethod
    def from_data(cls, data: dict[str, object], entries: dict[str, str],
                  window_ms: int) -> RewardJoin:
        """The state `to_data` and the changes wrote, under a (possibly
        changed) window; `entries` maps ids to their stored form."""
        counts = data.get("counts", [])
        clock = data.get("clock_ms", 0)
        assert isinstance(counts, list) and isinstance(clock, int)
        join = cls(window_ms=window_ms, counts=JoinCounts(*counts), clock_ms=clock)
        # Rebuild the time order that pruning walks.
        for decision_id in sorted(entries, key=lambda k: decision_millis(k) or 0):
            kind, _, rest = entries[decision_id].partition(":")
            if kind == "d":
                revision, arm, query = rest.split(":")
                join.pending[decision_id] = LoggedDecision(
                    int(revision), int(arm), int(query) if query else None)
            elif kind == "r":
                join.rewarded[decision_id] = None
        orphans = [(k, v) for k, v in entries.items() if v.startswith("o:")]
        for decision_id, value in sorted(orphans, key=lambda kv: int(kv[1].rsplit(":", 1)[1])):
            _, reward, millis = value.split(":")
            join.orphans[decision_id] = (float(reward), int(millis))
        return join


def _prune(entries: dict[str, LoggedDecision] | dict[str, None], horizon: int,
           changes: dict[str, str]) -> int:
    # Ids arrive nearly in time order; stop at the first one still inside
    # the window, so an entry out of order waits a little longer, no more.
    pruned = 0
    while entries:
        decision_id = next(iter(entries))
        made = decision_millis(decision_id)
        if made is not None and made >= horizon:
            break
        del entries[decision_id]
        changes[decision_id] = ""
        pruned += 1
    return pruned

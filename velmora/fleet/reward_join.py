"""The learner's join of rewards to decisions, by decision id, in a window.

A reward joins its decision when it arrives at most `window_ms` after the
decision was made (the decision's time is in its id, the reward's is its
stream entry's). Each decision is joined at most once: a second reward is a
duplicate. A reward whose decision has not been read yet waits, for one
window, as an orphan: a worker may flush its decisions after the reward.

What must be remembered is pruned by the reward clock (the newest reward
time known to be complete): past it, every reward for an older decision is
expired by its own times, so forgetting that decision changes no outcome.
The state is plain data, written whole into the learner's checkpoint.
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
    millis: int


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
            self.rewarded[decision_id] = None
            self.counts.joined += 1
            return JoinedReward(decision, orphan[0], orphan[1])
        if self.clock_ms - made > self.window_ms:
            self.counts.unrewarded += 1
            return None
        self.pending[decision_id] = decision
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
            self.orphans[decision_id] = (reward, millis)
            return None
        self.rewarded[decision_id] = None
        self.counts.joined += 1
        return JoinedReward(decision, reward, millis)

    def advance(self, clock_ms: int) -> None:
        """Every reward up to `clock_ms` has been read: forget what no later
        reward can join, and give up on orphans that waited a window."""
        self.clock_ms = max(self.clock_ms, clock_ms)
        horizon = self.clock_ms - self.window_ms
        _prune(self.pending, horizon, self.counts, "unrewarded")
        _prune(self.rewarded, horizon, None, "")
        while self.orphans:
            decision_id = next(iter(self.orphans))
            if self.orphans[decision_id][1] >= horizon:
                break
            del self.orphans[decision_id]
            self.counts.unknown += 1

    def oldest_revision(self) -> int | None:
        """The oldest revision a waiting decision was made under."""
        return min((d.revision for d in self.pending.values()), default=None)

    def to_data(self) -> dict[str, object]:
        """The state as JSON-ready data."""
        return {
            "window_ms": self.window_ms,
            "pending": [[k, d.revision, d.arm_index, d.query_length]
                        for k, d in self.pending.items()],
            "rewarded": list(self.rewarded),
            "orphans": [[k, v, t] for k, (v, t) in self.orphans.items()],
            "counts": self.counts.as_list(),
            "clock_ms": self.clock_ms,
        }

    @classmethod
    def from_data(cls, data: dict[str, object], window_ms: int) -> RewardJoin:
        """The state `to_data` wrote, under a (possibly changed) window."""
        pending = data["pending"]
        rewarded = data["rewarded"]
        orphans = data["orphans"]
        counts = data["counts"]
        clock = data["clock_ms"]
        assert isinstance(pending, list) and isinstance(rewarded, list)
        assert isinstance(orphans, list) and isinstance(counts, list) and isinstance(clock, int)
        return cls(
            window_ms=window_ms,
            pending={k: LoggedDecision(r, a, q) for k, r, a, q in pending},
            rewarded=dict.fromkeys(rewarded),
            orphans={k: (float(v), int(t)) for k, v, t in orphans},
            counts=JoinCounts(*counts),
            clock_ms=clock,
        )


def _prune(entries: dict[str, object] | dict[str, None] | dict[str, LoggedDecision],
           horizon: int, counts: JoinCounts | None, what: str) -> None:
    # Ids arrive nearly in time order; stop at the first one still inside
    # the window, so an entry out of order waits a little longer, no more.
    while entries:
        decision_id = next(iter(entries))
        made = decision_millis(decision_id)
        if made is not None and made >= horizon:
            break
        del entries[decision_id]
        if counts is not None:
            counts.unrewarded += 1

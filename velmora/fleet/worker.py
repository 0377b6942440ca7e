"""A fleet worker: an engine that follows the published documents.

`route` pulls from the local engine and queues the decision for the
decision stream; it never waits on Redis. Two background threads do the
network work: the event log's flusher and the revision follower.
"""

from __future__ import annotations

import logging
import operator
import os
import threading
from collections.abc import Iterable
from types import TracebackType
from typing import NamedTuple

from velmora._engine import BanditEngine
from velmora.decision import Decision, decision_from_pull
from velmora.feature_layout import FeatureLayout
from velmora.fleet.decision_ids import DecisionIds
from velmora.fleet.event_log import EventLog
from velmora.fleet.fleet import Fleet
from velmora.fleet.reward_log import reward_fields
from velmora.fleet.revision_follower import RevisionFollower
from velmora.router import EXCLUDE_ID_MAX, EXCLUDE_ID_MIN, exclusions, within_engine_range

_log = logging.getLogger("velmora.fleet")


class WorkerStats(NamedTuple):
    """What a `FleetWorker` did so far; counts since it started."""

    routes: int
    decisions_logged: int
    events_buffered: int
    events_dropped: int
    revision: int
    published_revision: int
    lag: int
    documents_refused: int
    flush_failures: int


class _Served(NamedTuple):
    engine: BanditEngine
    revision: int
    layout: FeatureLayout


class FleetWorker:
    """Routes requests with the newest document a learner published.

    Parameters
    ----------
    fleet : Fleet
        The bandit.
    seed : int or None
        The engine's seed, 0 to 2**64 - 1; None draws one from the OS, so
        that no two workers draw the same samples.
    wait_s : float
        How long the constructor waits for a first published document, in
        seconds.
    buffer_size : int
        How many events (decisions, rewards) may wait for Redis; more are
        dropped and counted.
    batch_size : int
        Events per pipelined write.
    flush_interval_s : float
        The longest an event waits before it is sent, in seconds.
    poll_s : float
        Seconds between two reads of the published revision, beside the
        notifications.

    Raises
    ------
    TimeoutError
        No document was published within `wait_s`.

    Notes
    -----
    A document is applied only if its revision is above the one served; one
    the engine refuses is counted, never retried, and the last good document
    goes on serving. Each `Decision` carries the revision it was made under.
    """

    def __init__(
        self,
        fleet: Fleet,
        *,
        seed: int | None = None,
        wait_s: float = 10.0,
        buffer_size: int = 100_000,
        batch_size: int = 500,
        flush_interval_s: float = 0.05,
        poll_s: float = 0.5,
    ) -> None:
        self._fleet = fleet
        self._seed = int.from_bytes(os.urandom(8), "little") if seed is None else seed
        self._served: _Served | None = None
        self._refused_above = 0
        self._refused = 0
        self._routes = 0
        self._ids = DecisionIds()
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._log = EventLog(
            fleet, capacity=buffer_size, batch=batch_size,
            interval_s=flush_interval_s, retry_s=min(1.0, 4 * flush_interval_s + 0.1),
        )
        self._follower = RevisionFollower(
            fleet, served=self._served_or_refused, offer=self._apply, poll_s=poll_s
        )
        if not self._ready.wait(wait_s):
            self.close()
            raise TimeoutError(
                f"no document published for bandit {fleet.bandit_id} within {wait_s} s"
            )

    def _served_or_refused(self) -> int:
        served = self._served
        return max(0 if served is None else served.revision, self._refused_above)

    def _apply(self, revision: int, document: str) -> None:
        served = self._served
        if revision <= self._served_or_refused():
            return
        try:
            layout = FeatureLayout.from_document(document)
            if served is None:
                engine = BanditEngine(document, seed=self._seed)
            else:
                engine = served.engine
                with self._lock:
                    engine.update_from_sync(document)
        except Exception as error:  # the engine's refusal, whatever its type
            self._refused += 1
            self._refused_above = revision
            _log.error("fleet worker refused revision %d: %s", revision, error)
            return
        with self._lock:
            self._served = _Served(engine, revision, layout)
        self._ready.set()

    @property
    def revision(self) -> int:
        """The revision of the document served."""
        served = self._served
        return 0 if served is None else served.revision

    def route(
        self, query_length: int | None = None, exclude_ids: Iterable[int] | None = None
    ) -> Decision:
        """Choose an arm for one request, with nothing on the network.

        Parameters
        ----------
        query_length : int or None
            The caller's measure of the query, in characters or tokens, 0 to
            2**64 - 1; None when unknown.
        exclude_ids : iterable of int or None
            Arm ids this request may not use; an id outside the signed 32-bit
            range that no arm has is ignored.

        Returns
        -------
        Decision
            With a `decision_id` unique across the fleet and the revision it
            was made under.

        Raises
        ------
        ValueError
            "All arms excluded or inactive", or an excluded id outside the
            signed 32-bit range that an arm has (as `Router.route`).
        OverflowError, TypeError
            As `BanditEngine.pull` raises them for `query_length`.
        """
        length = None if query_length is None else operator.index(query_length)
        excluded = None if exclude_ids is None else exclusions(exclude_ids)
        with self._lock:
            served = self._served
            assert served is not None  # the constructor waited for one
            if excluded and (min(excluded) < EXCLUDE_ID_MIN or max(excluded) > EXCLUDE_ID_MAX):
                excluded = within_engine_range(excluded, served.layout)
            text = served.engine.pull(length, excluded)
            self._routes += 1
        decision_id, millis = self._ids.next()
        decision = decision_from_pull(
            text, revision=served.revision, layout=served.layout,
            query_length=length, decision_id=decision_id,
        )
        fields = {"i": decision_id, "r": str(served.revision), "a": str(decision.arm_index),
                  "q": "" if length is None else str(length)}
        self._log.append((self._fleet.decisions_key, fields, self._fleet.decisions_limit))
        return decision

    def record(self, decision_or_id: Decision | str, reward: float) -> None:
        """Queue the reward of a decision made by any worker of the fleet.

        The reward goes out with the next flush, after the decisions queued
        before it; like them it waits while Redis is away and is dropped
        (and counted) only when the buffer is full. `record_reward` writes
        at once instead, for a caller that must know Redis holds it.

        Raises
        ------
        TypeError
            Neither a `Decision` nor a str; a reward that is not a number.
        ValueError
            A NaN or infinite reward, or an empty id.
        """
        if isinstance(decision_or_id, Decision):
            decision_id = decision_or_id.decision_id
        elif isinstance(decision_or_id, str):
            decision_id = decision_or_id
        else:
            raise TypeError(
                f"decision_or_id must be a Decision or a str, not {type(decision_or_id).__name__}"
            )
        self._log.append((self._fleet.rewards_key, reward_fields(decision_id, reward), None))

    def flush(self, timeout_s: float = 5.0) -> bool:
        """Wait up to `timeout_s` seconds for every queued event to reach
        Redis; True when none is left."""
        return self._log.flush(timeout_s)

    def refresh(self) -> int:
        """Read the published revision now (as the poll does) and return the
        revision served. Raises the client's errors."""
        self._follower.check()
        return self.revision

    def stats(self) -> WorkerStats:
        """Counts of routes, events and documents since the worker started."""
        sent, waiting, dropped, failures = self._log.counts(self._fleet.decisions_key)
        revision = self.revision
        published = max(self._follower.published, revision)
        return WorkerStats(
            routes=self._routes,
            decisions_logged=sent,
            events_buffered=waiting,
            events_dropped=dropped,
            revision=revision,
            published_revision=published,
            lag=published - revision,
            documents_refused=self._refused,
            flush_failures=failures,
        )

    def close(self, timeout_s: float = 5.0) -> None:
        """Flush for up to `timeout_s` seconds and stop the threads."""
        self._follower.close()
        self._log.close(timeout_s)

    def __enter__(self) -> FleetWorker:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.close()

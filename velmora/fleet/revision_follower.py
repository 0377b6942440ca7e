"""The thread that keeps a worker on the newest published revision.

It listens on the bandit's revision channel and also reads the published
revision every `poll_s` seconds, so a lost notification (a dropped
connection, a learner killed before it announced) only delays a document.
The newest (revision, document) pair is read in one step and handed on.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from typing import Any

from velmora.fleet.fleet import Fleet

_log = logging.getLogger("velmora.fleet")


class RevisionFollower:
    """Calls `offer(revision, document)` whenever a newer revision may exist.

    Parameters
    ----------
    fleet : Fleet
        The bandit to follow.
    served : callable
        The revision the worker serves or has refused, whichever is higher:
        only a pair above it is fetched.
    offer : callable
        Takes (revision, document); called on this thread.
    poll_s : float
        Seconds between two reads of the published revision.
    """

    def __init__(
        self,
        fleet: Fleet,
        *,
        served: Callable[[], int],
        offer: Callable[[int, str], None],
        poll_s: float,
    ) -> None:
        self._fleet = fleet
        self._served = served
        self._offer = offer
        self._poll_s = poll_s
        self._stop = threading.Event()
        self.published = 0
        self.errors = 0
        self._warned_below = -1
        self._thread = threading.Thread(target=self._run, name="velmora-fleet-follow", daemon=True)
        self._thread.start()

    def check(self) -> None:
        """Read the published revision and offer its document if newer."""
        revision = self._fleet.published_revision()
        if revision < self._served() and revision != self._warned_below:
            # Only a lost checkpoint moves the published revision back.
            self._warned_below = revision
            _log.warning("fleet bandit %d: published revision %d is below the %d served",
                         self._fleet.bandit_id, revision, self._served())
        self.published = max(self.published, revision)
        if revision > self._served():
            pair = self._fleet.published()
            if pair is not None and pair[0] > self._served():
                self.published = max(self.published, pair[0])
                self._offer(*pair)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10.0)

    def _run(self) -> None:
        pubsub: Any = None
        # Wake at least this often, so that `close` never waits for a poll.
        wake_s = min(self._poll_s, 0.25)
        next_poll = 0.0
        while not self._stop.is_set():
            try:
                if pubsub is None:
                    pubsub = self._fleet.client.pubsub(ignore_subscribe_messages=True)
                    pubsub.subscribe(self._fleet.channel)
                    next_poll = 0.0  # notifications may have been missed
                notified = False
                # Drain what arrived: one check covers them all.
                while pubsub.get_message(timeout=0.0) is not None:
                    notified = True
                if notified or time.monotonic() >= next_poll:
                    next_poll = time.monotonic() + self._poll_s
                    self.check()
                if pubsub.get_message(timeout=wake_s) is not None:
                    next_poll = 0.0
            except Exception as error:  # never let Redis end the follower
                if self.errors % 100 == 0:
                    _log.warning("fleet follower cannot read revisions: %s", error)
                self.errors += 1
                _closed(pubsub)
                pubsub = None
                self._stop.wait(wake_s)
        _closed(pubsub)


def _closed(pubsub: Any) -> None:
    if pubsub is not None:
        try:
            pubsub.close()
        except Exception:
            pass
    return None

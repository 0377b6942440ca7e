"""A worker's bounded buffer of stream entries and the thread that flushes it.

Requests append entries (decisions, rewards) without touching the network;
a background thread sends them to Redis in pipelined batches. While Redis
cannot be reached the entries wait, up to a bound; past it new entries are
dropped and counted, so a request never blocks and memory stays bounded.
"""

from __future__ import annotations

import collections
import logging
import threading
from typing import Any

from velmora.fleet.fleet import Fleet

_log = logging.getLogger("velmora.fleet")

# (stream key, fields, MAXLEN ~ or None)
Entry = tuple[str, dict[str, str], int | None]


class EventLog:
    """Entries waiting for Redis, and the flusher that sends them.

    Parameters
    ----------
    fleet : Fleet
        Where the entries go.
    capacity : int
        How many entries may wait; more are dropped and counted.
    batch : int
        Entries per pipelined round trip.
    interval_s : float
        The longest an entry waits before a flush is tried, in seconds.
    retry_s : float
        The pause after a failed flush, in seconds.
    """

    def __init__(
        self, fleet: Fleet, *, capacity: int, batch: int, interval_s: float, retry_s: float
    ) -> None:
        if capacity < 1 or batch < 1:
            raise ValueError("capacity and batch must be at least 1")
        self._fleet = fleet
        self._capacity = capacity
        self._batch = batch
        self._interval_s = interval_s
        self._retry_s = retry_s
        self._entries: collections.deque[Entry] = collections.deque()
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._stopping = False
        self._sent: dict[str, int] = {}
        self._dropped = 0
        self._failures = 0
        self._thread = threading.Thread(target=self._run, name="velmora-fleet-flush", daemon=True)
        self._thread.start()

    def append(self, entry: Entry) -> bool:
        """Queue one entry; False (and counted) when the buffer is full."""
        with self._lock:
            if len(self._entries) >= self._capacity:
                self._dropped += 1
                return False
            self._entries.append(entry)
            if len(self._entries) >= self._batch:
                self._wake.notify()
            return True

    def counts(self, key: str) -> tuple[int, int, int, int]:
        """(entries sent to stream `key`, entries waiting, entries dropped,
        failed flushes)."""
        with self._lock:
            return self._sent.get(key, 0), len(self._entries), self._dropped, self._failures

    def flush(self, timeout_s: float) -> bool:
        """Wait up to `timeout_s` seconds until every queued entry is sent;
        True when the buffer is empty."""
        with self._lock:
            self._wake.notify()
            return self._wake.wait_for(lambda: not self._entries, timeout_s)

    def close(self, timeout_s: float) -> None:
        """Flush for up to `timeout_s` seconds, then stop the thread."""
        self.flush(timeout_s)
        with self._lock:
            self._stopping = True
            self._wake.notify_all()
        self._thread.join(timeout_s + self._retry_s + 1.0)

    def _run(self) -> None:
        while True:
            with self._lock:
                if not self._entries and not self._stopping:
                    self._wake.wait(self._interval_s)
                if self._stopping:
                    return
                batch = [self._entries[k] for k in range(min(self._batch, len(self._entries)))]
            if not batch:
                continue
            if self._send(batch):
                with self._lock:
                    for key, _, _ in batch:
                        self._entries.popleft()
                        self._sent[key] = self._sent.get(key, 0) + 1
                    self._wake.notify_all()
            else:
                with self._lock:
                    self._failures += 1
                    if not self._stopping:
                        self._wake.wait(self._retry_s)

    def _send(self, batch: list[Entry]) -> bool:
        # A batch cut off half-way is sent again whole: entries are at least
        # once, and the learner keeps only the first of a decision id.
        try:
            pipe: Any = self._fleet.client.pipeline(transaction=False)
            for key, fields, limit in batch:
                if limit is None:
                    pipe.xadd(key, fields)
                else:
                    pipe.xadd(key, fields, maxlen=limit, approximate=True)
            pipe.execute()
            return True
        except Exception as error:  # never let Redis end the flusher
            if self._failures % 100 == 0:
                _log.warning("fleet flush of %d entries failed: %s", len(batch), error)
            return False

"""Decision ids: unique across the fleet, and carrying when they were made.

An id is ``MILLIS-WORKER-COUNT`` in hexadecimal: the wall-clock time of the
decision in milliseconds, 64 random bits drawn per worker from the OS, and
the worker's counter. The learner reads the time back to tell an expired
reward from an unknown one.
"""

from __future__ import annotations

import itertools
import os
import time


class DecisionIds:
    """A source of fresh decision ids for one worker; safe across threads
    (``itertools.count`` advances atomically under the interpreter lock)."""

    def __init__(self) -> None:
        self._worker = os.urandom(8).hex()
        self._counter = itertools.count()

    def next(self) -> tuple[str, int]:
        """A new id and its time in milliseconds since the epoch."""
        millis = time.time_ns() // 1_000_000
        return f"{millis:x}-{self._worker}-{next(self._counter):x}", millis


def decision_millis(decision_id: str) -> int | None:
    """The time an id was made, in milliseconds since the epoch, or None for
    text that no worker wrote."""
    head, dash, rest = decision_id.partition("-")
    if not dash or not rest or not 0 < len(head) <= 16:
        return None
    try:
        return int(head, 16)
    except ValueError:
        return None

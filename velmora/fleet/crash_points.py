"""Named points at which a learner can be made to kill itself, for tests.

``VELMORA_FLEET_CRASH_AT=NAME:N`` makes the process SIGKILL itself the N-th
time (from 1) it passes the point NAME. Unset, a point costs one lookup.
"""

from __future__ import annotations

import os
import signal

_SETTING = os.environ.get("VELMORA_FLEET_CRASH_AT", "")
_NAME, _, _COUNT = _SETTING.partition(":")
_passes: dict[str, int] = {}


def crash_point(name: str) -> None:
    """Die here if the environment asks for it."""
    if name != _NAME:
        return
    _passes[name] = _passes.get(name, 0) + 1
    if _passes[name] >= int(_COUNT or "1"):
        os.kill(os.getpid(), signal.SIGKILL)

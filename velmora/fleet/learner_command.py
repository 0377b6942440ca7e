"""The command that runs a bandit's learner: ``python -m velmora.fleet learner``.

The bandit file (TOML, or JSON when it ends in .json) holds the learner's
settings and the arms::

    bandit_id = 7
    name = "support"
    reward_window = 600.0      # seconds
    refit_interval = 0.25      # seconds
    # optional: namespace, prior_precision, noise_variance, optimization_mode,
    # avg_latency_last_n, half_life_s, reward_range = [low, high], lease_s
    [[arms]]
    arm_id = 1
    model_name = "small"
    model_provider = "local"
    system_prompt = "Be brief."

SIGTERM and SIGINT stop it after the step under way; it then gives its lease
back and exits with status 0.
"""

from __future__ import annotations

import argparse
import json
import logging
import signal
import sys
import threading
import tomllib
from collections.abc import Sequence
from pathlib import Path
from types import FrameType
from typing import Any

from velmora.fleet.fleet import Fleet
from velmora.fleet.learner import FleetLearner

_SETTINGS = ("prior_precision", "noise_variance", "optimization_mode", "avg_latency_last_n",
             "half_life_s", "lease_s")


def read_bandit_file(path: Path) -> dict[str, Any]:
    """The settings in a bandit file, TOML or JSON by its suffix."""
    data = path.read_bytes()
    if path.suffix.lower() == ".json":
        settings = json.loads(data)
    else:
        settings = tomllib.loads(data.decode("utf-8"))
    if not isinstance(settings, dict):
        raise ValueError(f"{path}: a bandit file holds a table of settings")
    for key in ("bandit_id", "name", "arms", "reward_window", "refit_interval"):
        if key not in settings:
            raise ValueError(f"{path}: no {key!r}")
    return settings


def learner_from_settings(redis_url: str, settings: dict[str, Any]) -> FleetLearner:
    """The learner a bandit file describes."""
    fleet = Fleet(redis_url, bandit_id=settings["bandit_id"],
                  namespace=settings.get("namespace", "velmora"))
    extra = {key: settings[key] for key in _SETTINGS if key in settings}
    if "reward_range" in settings:
        low, high = settings["reward_range"]
        extra["reward_range"] = (low, high)
    return FleetLearner(
        fleet, name=settings["name"], arms=settings["arms"],
        reward_window=settings["reward_window"], refit_interval=settings["refit_interval"],
        **extra,
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velmora.fleet")
    commands = parser.add_subparsers(dest="command", required=True)
    learner = commands.add_parser("learner", help="run a bandit's learner")
    learner.add_argument("--redis", required=True, help="the Redis URL, redis://HOST:PORT/DB")
    learner.add_argument("--bandit", required=True, type=Path, help="the bandit file")
    learner.add_argument("--log-level", default="INFO")
    args = parser.parse_args(argv)

    try:
        settings = read_bandit_file(args.bandit)
        runner = learner_from_settings(args.redis, settings)
    except (OSError, ValueError, TypeError, tomllib.TOMLDecodeError) as error:
        print(f"velmora.fleet learner: {error}", file=sys.stderr)
        return 2
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    stop = threading.Event()

    def on_signal(number: int, frame: FrameType | None) -> None:
        logging.getLogger("velmora.fleet").info("signal %d: stopping", number)
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    runner.run(stop)
    logging.getLogger("velmora.fleet").info("learner stopped: %s", runner.stats())
    return 0

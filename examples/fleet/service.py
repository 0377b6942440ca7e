"""The fleet demo's web service: each worker process routes with its own FleetWorker.

Run it with several worker processes, e.g.

    VELMORA_FLEET_REDIS=redis://127.0.0.1:6379/0 \\
    VELMORA_FLEET_BANDIT=examples/fleet/bandit.toml \\
    uvicorn --app-dir examples/fleet service:app --workers 4 --port 8000

Endpoints (JSON in and out):

- POST /route {"query_length": 420, "exclude_ids": [4]} (both optional):
  one decision, {"decision_id", "arm_id", "revision", "worker"}. No Redis
  round trip: the worker logs the decision in the background.
- POST /reward {"decision_id": "...", "reward": 0.7}: the rating of any
  decision, routed by any worker; 400 for a reward that is not a finite
  number. The learner joins it to its decision.
- GET /stats: this worker's counters (`FleetWorker.stats()`) and its pid.

Every answer names the worker process that gave it ("worker": its pid), so
a client can see that its ratings reach other workers than the one that
routed.
"""

from __future__ import annotations

import math
import os
import tomllib
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route

from velmora.fleet import Fleet, FleetWorker

WORKER = os.getpid()


def _bandit_id(path: Path) -> int:
    with path.open("rb") as file:
        settings = tomllib.load(file)
    bandit_id = settings["bandit_id"]
    if not isinstance(bandit_id, int):
        raise ValueError(f"{path}: bandit_id must be an integer")
    return bandit_id


def _error(message: str) -> JSONResponse:
    return JSONResponse({"error": message, "worker": WORKER}, status_code=400)


async def _body(request: Request) -> dict[str, Any]:
    if not await request.body():
        return {}
    try:
        body = await request.json()
    except ValueError as error:
        raise ValueError(f"the body is not JSON: {error}") from error
    if not isinstance(body, dict):
        raise ValueError("the body must be a JSON object")
    return body


def _worker(request: Request) -> FleetWorker:
    worker: FleetWorker = request.app.state.worker
    return worker


async def route(request: Request) -> JSONResponse:
    try:
        body = await _body(request)
        decision = _worker(request).route(
            query_length=body.get("query_length"), exclude_ids=body.get("exclude_ids")
        )
    except (TypeError, ValueError, OverflowError) as error:
        return _error(str(error))
    return JSONResponse({
        "decision_id": decision.decision_id,
        "arm_id": decision.arm_id,
        "revision": decision.revision,
        "worker": WORKER,
    })


async def reward(request: Request) -> JSONResponse:
    try:
        body = await _body(request)
        decision_id, value = body["decision_id"], body["reward"]
        if not isinstance(decision_id, str):
            raise TypeError("decision_id must be a string")
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError("reward must be a number")
        _worker(request).record(decision_id, float(value))
    except KeyError as error:
        return _error(f"missing {error}")
    except (TypeError, ValueError) as error:
        return _error(str(error))
    return JSONResponse({"recorded": decision_id, "worker": WORKER})


def _json_safe(value: object) -> object:
    # Counters may hold a float such as an infinite lag; JSON has no inf.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {str(key): _json_safe(item) for key, item in value.items()}
    return value


async def stats(request: Request) -> JSONResponse:
    fields = _worker(request).stats()._asdict()
    return JSONResponse({**{k: _json_safe(v) for k, v in fields.items()}, "worker": WORKER})


@asynccontextmanager
async def lifespan(app: Starlette) -> AsyncIterator[None]:
    fleet = Fleet(
        os.environ["VELMORA_FLEET_REDIS"],
        bandit_id=_bandit_id(Path(os.environ["VELMORA_FLEET_BANDIT"])),
    )
    # seed=None: every process draws its own. It waits (10 s at most) for
    # the learner's first document.
    worker = FleetWorker(fleet)
    app.state.worker = worker
    try:
        yield
    finally:
        worker.close()  # flushes what it still buffers


app = Starlette(
    routes=[
        Route("/route", route, methods=["POST"]),
        Route("/reward", reward, methods=["POST"]),
        Route("/stats", stats, methods=["GET"]),
    ],
    lifespan=lifespan,
)

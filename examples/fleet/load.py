"""The fleet demo's load: requests routed by one worker, rated later at another.

Router threads ask the service for decisions (POST /route) at a set rate,
each on its own keep-alive connection. A simulated user rates most answers,
seconds later: the rating waits in a queue until it is due, and a rater
thread then sends it (POST /reward) over a connection held by a different
worker process than the one that routed, as a rating that arrives with a
later request would. A few users rate twice; the learner must count the
second rating and never fold it. A monitor samples every worker's /stats.

The hidden quality of an arm is its model's plus its prompt's; a rating is
that plus Gaussian noise. `run_load` returns what it saw; run alone, the
script prints it:

    python examples/fleet/load.py --url http://127.0.0.1:8000 \\
        --bandit examples/fleet/bandit.toml --seconds 30
"""

from __future__ import annotations

import argparse
import heapq
import http.client
import json
import random
import threading
import time
import tomllib
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

# The hidden quality of each model and prompt of the demo's bandit.
MODEL_QUALITY = {"small": 0.2, "medium": 0.45, "large": 0.6}
PROMPT_QUALITY = {"Answer in one sentence.": 0.0, "Think it through, then answer.": 0.25}
RATING_NOISE = 1.0
# How long a connection may stay unanswered before the load gives it up, in seconds.
HTTP_TIMEOUT = 10.0
# Seconds between two samples of every worker's /stats, and between two
# reads of the revision published in Redis.
MONITOR_SECONDS = 0.02
PUBLICATION_SECONDS = 0.005


@dataclass(frozen=True)
class LoadSettings:
    """What the load does.

    Attributes
    ----------
    seconds : float
        How long requests are routed, in seconds; ratings still due are sent
        after that.
    rate : float
        Routed requests per second, over all router threads.
    router_threads, rater_threads : int
        Threads that route, and threads that send ratings.
    rated_share : float
        The share of decisions that get a rating, 0 to 1.
    twice_share : float
        The share of ratings sent a second time, 0 to 1.
    delay : tuple of float
        The least and the most time from decision to rating, in seconds.
    seed : int
        The seed of the simulated users.
    """

    seconds: float = 30.0
    rate: float = 300.0
    router_threads: int = 6
    rater_threads: int = 3
    rated_share: float = 0.9
    twice_share: float = 0.02
    delay: tuple[float, float] = (0.5, 3.0)
    seed: int = 1


@dataclass
class LoadReport:
    """What the load saw. Times are seconds since the load started."""

    seconds: float = 0.0
    routes: list[tuple[float, int]] = field(default_factory=list)  # (time, arm_id)
    ratings_sent: int = 0
    ratings_twice: int = 0
    ratings_at_other_worker: int = 0
    ratings_refused: int = 0
    http_errors: int = 0
    workers_routing: Counter[int] = field(default_factory=Counter)
    # Per worker pid: its last /stats, the largest revision lag seen (behind
    # the revision published in Redis at that moment), and when it was first
    # seen serving each revision.
    worker_stats: dict[int, dict[str, Any]] = field(default_factory=dict)
    worst_lag: dict[int, int] = field(default_factory=dict)
    served_at: dict[int, dict[int, float]] = field(default_factory=dict)
    # When each revision was first seen published in Redis.
    published_at: dict[int, float] = field(default_factory=dict)


def arm_qualities(bandit_file: Path) -> dict[int, float]:
    """The hidden quality of every arm of a bandit file, by arm id."""
    with bandit_file.open("rb") as file:
        arms = tomllib.load(file)["arms"]
    return {
        int(arm["arm_id"]): MODEL_QUALITY[arm["model_name"]] + PROMPT_QUALITY[arm["system_prompt"]]
        for arm in arms
    }


class _Connection:
    """One keep-alive connection, and the worker process that holds it."""

    def __init__(self, host: str, port: int) -> None:
        self._host, self._port = host, port
        self._http = http.client.HTTPConnection(host, port, timeout=HTTP_TIMEOUT)
        self.worker: int | None = None

    def call(self, method: str, path: str, body: dict[str, Any] | None = None) -> tuple[int, Any]:
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if data is not None else {}
        try:
            self._http.request(method, path, body=data, headers=headers)
            response = self._http.getresponse()
            status, text = response.status, response.read()
        except (OSError, http.client.HTTPException):
            # The server closed an idle connection or a worker went away:
            # the next call connects anew, perhaps to another worker.
            self._http.close()
            self._http = http.client.HTTPConnection(self._host, self._port, timeout=HTTP_TIMEOUT)
            self.worker = None
            raise
        answer = json.loads(text)
        if isinstance(answer, dict) and isinstance(answer.get("worker"), int):
            self.worker = answer["worker"]
        return status, answer

    def close(self) -> None:
        self._http.close()


def connections_by_worker(host: str, port: int, workers: int, each: int,
                          seconds: float = 15.0) -> dict[int, list[_Connection]]:
    """Keep-alive connections, `each` per worker process where it can.

    The kernel hands a new connection to whichever worker accepts first, so
    connections are opened (and the surplus closed) until every worker holds
    `each`, or for `seconds`; a worker that never accepted one has none. On a
    busy machine one worker may take many in a row, hence a time limit
    rather than a count, and a short pause after a surplus one.
    """
    found: dict[int, list[_Connection]] = {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if len(found) >= workers and all(len(c) >= each for c in found.values()):
            break
        connection = _Connection(host, port)
        try:
            connection.call("GET", "/stats")
        except (OSError, http.client.HTTPException, ValueError):
            connection.close()
            continue
        held = found.setdefault(connection.worker, []) if connection.worker is not None else None
        if held is None or len(held) >= each:
            connection.close()
            time.sleep(0.005)
        else:
            held.append(connection)
    return found


@dataclass(order=True)
class _Rating:
    due: float
    decision_id: str = field(compare=False)
    worker: int = field(compare=False)
    rating: float = field(compare=False)
    again: bool = field(compare=False)  # to be sent a second time
    repeat: bool = field(default=False, compare=False)  # this is the second time


class _Load:
    def __init__(self, url: str, qualities: dict[int, float], settings: LoadSettings) -> None:
        parts = urlsplit(url)
        if parts.hostname is None or parts.port is None:
            raise ValueError(f"the service URL needs a host and a port: {url}")
        self.host, self.port = parts.hostname, parts.port
        self.qualities = qualities
        self.settings = settings
        self.report = LoadReport()
        self.lock = threading.Lock()
        self.due: list[_Rating] = []
        self.ratings_ready = threading.Condition(self.lock)
        self.routing = threading.Event()  # set while requests are routed
        self.done = threading.Event()  # set when nothing is left to send
        self.published = 0  # the newest revision seen published in Redis
        self.start = time.monotonic()

    def now(self) -> float:
        return time.monotonic() - self.start

    def error(self) -> None:
        with self.lock:
            self.report.http_errors += 1

    def route_loop(self, index: int, connection: _Connection) -> None:
        users = random.Random(self.settings.seed * 1000 + index)
        interval = self.settings.router_threads / self.settings.rate
        next_at = time.monotonic() + users.random() * interval
        low, high = self.settings.delay
        try:
            while self.routing.is_set():
                pause = next_at - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                next_at += interval
                query_length = int(users.lognormvariate(5.5, 1.0))
                try:
                    status, answer = connection.call("POST", "/route", {"query_length": query_length})
                except (OSError, http.client.HTTPException, ValueError):
                    self.error()
                    continue
                if status != 200:
                    self.error()
                    continue
                arm_id, worker = int(answer["arm_id"]), int(answer["worker"])
                with self.lock:
                    self.report.routes.append((self.now(), arm_id))
                    self.report.workers_routing[worker] += 1
                if users.random() >= self.settings.rated_share:
                    continue
                rating = self.qualities[arm_id] + users.gauss(0.0, RATING_NOISE)
                due = time.monotonic() + users.uniform(low, high)
                again = users.random() < self.settings.twice_share
                with self.ratings_ready:
                    heapq.heappush(self.due, _Rating(due, answer["decision_id"], worker, rating, again))
                    self.ratings_ready.notify()
        finally:
            connection.close()

    def _next_rating(self) -> _Rating | None:
        with self.ratings_ready:
            while True:
                if self.due and self.due[0].due <= time.monotonic():
                    return heapq.heappop(self.due)
                if not self.due and not self.routing.is_set():
                    return None
                wait = self.due[0].due - time.monotonic() if self.due else 0.1
                self.ratings_ready.wait(timeout=max(0.0, min(wait, 0.1)))

    def rate_loop(self, pool: list[_Connection]) -> None:
        try:
            while (rating := self._next_rating()) is not None:
                others = [c for c in pool if c.worker is not None and c.worker != rating.worker]
                connection = others[0] if others else pool[0]
                try:
                    status, answer = connection.call(
                        "POST", "/reward", {"decision_id": rating.decision_id, "reward": rating.rating}
                    )
                except (OSError, http.client.HTTPException, ValueError):
                    self.error()
                    continue
                with self.ratings_ready:
                    if status != 200:
                        self.report.ratings_refused += 1
                        continue
                    if rating.repeat:
                        self.report.ratings_twice += 1
                        continue
                    self.report.ratings_sent += 1
                    if answer.get("worker") != rating.worker:
                        self.report.ratings_at_other_worker += 1
                    if rating.again:  # the same user rates once more, shortly after
                        heapq.heappush(self.due, _Rating(
                            time.monotonic() + 0.2, rating.decision_id, rating.worker,
                            rating.rating, again=False, repeat=True))
                # Spread the pool's use, so that every connection stays open.
                pool.append(pool.pop(pool.index(connection)))
        finally:
            for connection in pool:
                connection.close()

    def monitor_loop(self, pool: dict[int, _Connection]) -> None:
        try:
            finished = False
            while True:
                for pid, connection in list(pool.items()):
                    try:
                        _, answer = connection.call("GET", "/stats")
                    except (OSError, http.client.HTTPException, ValueError):
                        continue
                    if connection.worker != pid:
                        continue
                    seen = self.now()
                    served = answer.get("revision")
                    with self.lock:
                        self.report.worker_stats[pid] = answer
                        if isinstance(served, int):
                            self.report.served_at.setdefault(pid, {}).setdefault(served, seen)
                            lag = max(self.published - served, 0)
                            self.report.worst_lag[pid] = max(self.report.worst_lag.get(pid, 0), lag)
                if finished:  # one last sample after the load ended
                    break
                finished = self.done.wait(MONITOR_SECONDS)
        finally:
            for connection in pool.values():
                connection.close()


    def publication_loop(self, published_revision: Callable[[], int]) -> None:
        while not self.done.is_set():
            try:
                revision = published_revision()
            except Exception:  # Redis away for a moment: the next read tells
                revision = 0
            seen = self.now()
            with self.lock:
                if revision > self.published:
                    self.published = revision
                    self.report.published_at.setdefault(revision, seen)
            self.done.wait(PUBLICATION_SECONDS)


def serving_delays(report: LoadReport) -> list[float]:
    """For each revision published and each worker, the seconds from its
    publication to the worker serving it (or a later one), sorted."""
    delays = []
    for served in report.served_at.values():
        times = sorted(served.items())
        for revision, published in report.published_at.items():
            later = [at for r, at in times if r >= revision]
            if later:
                delays.append(max(0.0, min(later) - published))
    return sorted(delays)


def run_load(url: str, bandit_file: Path, settings: LoadSettings, *, workers: int,
             published_revision: Callable[[], int] | None = None) -> LoadReport:
    """Route, rate and watch for `settings.seconds`, then send the ratings still due.

    Parameters
    ----------
    url : str
        The service, e.g. "http://127.0.0.1:8000".
    bandit_file : pathlib.Path
        The bandit's TOML file, for the arms' models and prompts.
    settings : LoadSettings
    workers : int
        The service's worker processes, for the monitor to find them all.
    published_revision : callable or None
        Reads the revision published in Redis (`Fleet.published_revision`),
        to time how long each takes to reach every worker; None: not timed.

    Returns
    -------
    LoadReport
    """
    load = _Load(url, arm_qualities(bandit_file), settings)
    # Spread the router threads over the workers; give every rater and the
    # monitor a connection to each worker.
    held = connections_by_worker(load.host, load.port, workers,
                                 -(-settings.router_threads // workers) + settings.rater_threads + 1)
    if not held:
        raise RuntimeError(f"no worker of {url} answered")
    watching = {pid: pool.pop() for pid, pool in held.items()}
    pools = list(held.values())

    def take(k: int) -> _Connection:
        # The k-th worker's next connection, else any worker's, else a new one.
        for pool in pools[k % len(pools):] + pools[:k % len(pools)]:
            if pool:
                return pool.pop()
        return _Connection(load.host, load.port)

    routing = [take(k) for k in range(settings.router_threads)]
    rating = [[take(k) for k in range(len(pools))] for _ in range(settings.rater_threads)]
    for pool in pools:
        for connection in pool:
            connection.close()
    load.start = time.monotonic()
    load.routing.set()
    threads = [threading.Thread(target=load.route_loop, args=(k, routing[k]), name=f"route-{k}")
               for k in range(settings.router_threads)]
    threads += [threading.Thread(target=load.rate_loop, args=(rating[k],), name=f"rate-{k}")
                for k in range(settings.rater_threads)]
    monitor = threading.Thread(target=load.monitor_loop, args=(watching,), name="monitor")
    watchers = [monitor]
    if published_revision is not None:
        watchers.append(threading.Thread(target=load.publication_loop, args=(published_revision,),
                                         name="publication"))
    for thread in [*threads, *watchers]:
        thread.start()
    try:
        time.sleep(settings.seconds)
    except BaseException:
        with load.ratings_ready:  # interrupted: the ratings still due are abandoned
            load.due.clear()
        raise
    finally:
        load.routing.clear()
        with load.ratings_ready:
            load.ratings_ready.notify_all()
        for thread in threads:
            thread.join()
        load.done.set()
        for thread in watchers:
            thread.join()
    load.report.seconds = load.now()
    return load.report


def convergence(report: LoadReport, best_arm: int, buckets: int) -> list[tuple[float, float, int, float]]:
    """The best arm's traffic share over time.

    Returns
    -------
    list of (start s, end s, routes, share 0..1), one per stretch of the run.
    """
    if not report.routes:
        return []
    end = max(t for t, _ in report.routes)
    width = end / buckets if end > 0 else 1.0
    counts = [[0, 0] for _ in range(buckets)]
    for t, arm_id in report.routes:
        slot = counts[min(int(t / width), buckets - 1)]
        slot[0] += 1
        slot[1] += arm_id == best_arm
    return [(k * width, (k + 1) * width, n, best / n if n else 0.0)
            for k, (n, best) in enumerate(counts)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--bandit", type=Path, required=True)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rate", type=float, default=300.0)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    qualities = arm_qualities(args.bandit)
    best = max(qualities, key=qualities.__getitem__)
    report = run_load(args.url, args.bandit, LoadSettings(seconds=args.seconds, rate=args.rate,
                                                          seed=args.seed), workers=args.workers)
    for start, end, routes, share in convergence(report, best, 6):
        print(f"{start:5.1f}-{end:5.1f} s  {routes:6d} routes  arm {best}: {share:6.1%}")
    print(f"ratings sent {report.ratings_sent}, of them at another worker "
          f"{report.ratings_at_other_worker}; sent twice {report.ratings_twice}; "
          f"HTTP errors {report.http_errors}")


if __name__ == "__main__":
    main()

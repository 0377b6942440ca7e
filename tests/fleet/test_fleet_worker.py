"""FleetWorker: routes without Redis on the request path, follows revisions
forward only, refuses broken documents, survives Redis going away."""

from __future__ import annotations

import json
import threading

import pytest
import redis
from .fleet_scenario import ARMS, BANDIT_ID, learner

from velmora.fleet import Fleet, FleetWorker


@pytest.fixture
def fleet(redis_server):
    with Fleet(redis_server.url, bandit_id=BANDIT_ID) as fleet:
        learner(fleet, ARMS).run_once()  # publishes revision 1
        yield fleet


def publish(fleet: Fleet, revision: int, document: str) -> None:
    fleet.client.hset(fleet.checkpoint_key, mapping={"revision": revision, "document": document})
    fleet.client.publish(fleet.channel, str(revision))


def test_decisions_carry_unique_ids_and_reach_the_stream(fleet):
    with FleetWorker(fleet) as a, FleetWorker(fleet) as b:
        decisions = [w.route(query_length=n) for n in range(300) for w in (a, b)]
        assert a.flush() and b.flush()
        ids = [d.decision_id for d in decisions]
        assert len(set(ids)) == len(ids) and all(isinstance(i, str) for i in ids)
        assert {d.revision for d in decisions} == {1}
        logged = {fields[b"i"].decode(): fields for _, fields in
                  fleet.client.xrange(fleet.decisions_key)}
        assert set(logged) == set(ids)
        first = decisions[0]
        assert logged[first.decision_id][b"a"] == str(first.arm_index).encode()
        assert logged[first.decision_id][b"q"] == b"0"
        assert a.stats().decisions_logged + b.stats().decisions_logged == len(ids)


def test_seed_none_draws_apart_and_a_seed_reproduces(fleet):
    def arms(worker):
        return [worker.route().arm_id for _ in range(40)]

    with FleetWorker(fleet) as a, FleetWorker(fleet) as b:
        assert arms(a) != arms(b)
    with FleetWorker(fleet, seed=5) as a, FleetWorker(fleet, seed=5) as b:
        assert arms(a) == arms(b)


def test_follows_forward_only_and_never_retries_a_refused_revision(fleet):
    good = fleet.published()[1]
    with FleetWorker(fleet, poll_s=0.05) as worker:
        publish(fleet, 5, good)
        assert worker.refresh() == 5
        publish(fleet, 3, good)  # older: ignored
        assert worker.refresh() == 5
        broken = json.loads(good)
        broken["dimensions"] = 99
        publish(fleet, 6, json.dumps(broken))
        assert worker.refresh() == 5
        assert worker.route().revision == 5
        assert worker.stats().documents_refused == 1
        publish(fleet, 6, good)  # the same revision again: not retried
        assert worker.refresh() == 5 and worker.stats().documents_refused == 1
        publish(fleet, 7, good)
        assert worker.refresh() == 7
        stats = worker.stats()
        assert (stats.revision, stats.lag, stats.documents_refused) == (7, 0, 1)


def test_a_published_revision_arrives_by_notification(fleet):
    good = fleet.published()[1]
    # A poll once an hour: only the notification can bring revision 2.
    with FleetWorker(fleet, poll_s=3600) as worker:
        arrived = threading.Event()
        publish(fleet, 2, good)
        for _ in range(500):
            if worker.revision == 2:
                arrived.set()
                break
            arrived.wait(0.01)
        assert worker.revision == 2


@pytest.mark.parametrize("outage", ["paused", "killed"])
def test_routes_go_on_while_redis_is_away_and_the_buffer_drains_after(
        redis_server, fleet, outage):
    worker = FleetWorker(fleet, buffer_size=500, batch_size=50, flush_interval_s=0.01,
                         poll_s=0.05)
    try:
        worker.route()
        assert worker.flush()
        if outage == "paused":
            redis_server.pause()  # connections hang: nothing may wait on them
        else:
            redis_server.kill()
        failures = 0
        for n in range(3000):
            try:
                worker.route(query_length=n)
                worker.record(f"unknown-{n}", 1.0)
            except Exception:
                failures += 1
        assert failures == 0
        stats = worker.stats()
        assert stats.routes == 3001 and stats.revision == 1
        assert stats.events_buffered == 500
        assert stats.events_dropped == 6000 - 500
        if outage == "paused":
            redis_server.resume()
        else:
            redis_server.start()
            # The killed server lost its data: publish the document again.
            learner(fleet, ARMS).run_once()
        assert worker.flush(timeout_s=20)
        stats = worker.stats()
        assert stats.events_buffered == 0
        # The first decision went out before the outage; a killed server
        # without persistence lost it.
        before = 1 if outage == "paused" else 0
        if outage == "killed":
            assert stats.flush_failures >= 1
        logged = fleet.client.xlen(fleet.decisions_key)
        rewards = fleet.client.xlen(fleet.rewards_key)
        assert logged == stats.decisions_logged - 1 + before
        assert logged - before + rewards == 500
    finally:
        worker.close()


def test_every_key_of_a_bandit_lies_in_one_cluster_slot():
    from redis.crc import key_slot

    fleet = Fleet(redis.Redis(), bandit_id=-5, namespace="shop")
    keys = [fleet.decisions_key, fleet.rewards_key, fleet.checkpoint_key, fleet.lease_key,
            fleet.fence_key, fleet.channel]
    assert all(key.startswith("{shop:-5}:") for key in keys)
    assert len({key_slot(key.encode()) for key in keys}) == 1
    other = Fleet(redis.Redis(), bandit_id=6, namespace="shop")
    assert other.decisions_key != fleet.decisions_key


def test_after_redis_lost_its_data_a_new_learner_numbers_on_past_the_workers(
        redis_server, fleet):
    fleet.client.delete(fleet.lease_key)  # as if the fixture's learner had died
    active = learner(fleet, ARMS)
    for revision in (2, 3):
        assert active.set_arms(ARMS, avg_latency_last_n=float(revision)) == revision
    with FleetWorker(fleet, poll_s=0.05) as worker:
        assert worker.refresh() == 3
        redis_server.kill()  # no persistence: the checkpoint is gone
        redis_server.start()
        worker.route()
        assert worker.flush(timeout_s=20)
        fresh = learner(fleet, ARMS)
        fresh.run_once()
        assert fleet.published()[0] == 4
        assert worker.refresh() == 4


def test_without_redis_the_import_names_the_extra():
    import subprocess
    import sys

    code = ("import sys; sys.modules['redis'] = None\n"
            "try:\n    import velmora.fleet\n"
            "except ImportError as error:\n    print(error)\n")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True,
                            text=True, check=True)
    assert "pip install 'velmora[fleet]'" in result.stdout


def test_exclusions_beyond_the_engines_range_are_refused_for_an_arm_ignored_otherwise(fleet):
    from velmora import BayesianLinearModel, FeatureLayout, sync_document

    arms = [*ARMS, {**ARMS[0], "arm_id": 2**40}]
    document = sync_document(bandit_id=BANDIT_ID, name="fleet", arms=arms,
                             model=BayesianLinearModel(FeatureLayout(arms).width))
    publish(fleet, 2, document)
    with FleetWorker(fleet, seed=3) as worker:
        worker.refresh()
        assert worker.revision == 2
        with pytest.raises(ValueError, match=r"arm 1099511627776 cannot be excluded.*32-bit"):
            worker.route(exclude_ids=[2**40])
        kept = {worker.route(exclude_ids=[-(2**50), 10, 11, 12]).arm_id for _ in range(20)}
        assert kept <= {13, 2**40}

"""A fleet on Redis: workers route, rewards arrive from anywhere, one learner learns.

The loop: every `FleetWorker` decides in its own process and logs each
decision under an id; `record_reward` files a reward under that id from any
process; the bandit's one active `FleetLearner` joins rewards to decisions
within a window, folds them in, checkpoints and publishes a new document;
the workers pick it up. `Fleet` names the bandit's keys. Needs the `fleet`
extra (``pip install 'velmora[fleet]'``; ``velmora[fleet-fast]`` adds hiredis).

In each web worker process::

    fleet = Fleet("redis://127.0.0.1:6379/0", bandit_id=7)
    worker = FleetWorker(fleet)              # waits for a published document
    decision = worker.route(query_length=len(prompt))
    ...                                      # later, in any process:
    record_reward(fleet, decision.decision_id, 1.0)

And once per bandit (more for standbys), ``python -m velmora.fleet learner
--redis URL --bandit bandit.toml``, or in Python::

    FleetLearner(fleet, name="support", arms=arms, reward_window=600.0,
                 refit_interval=0.25).run(stop=threading.Event())

Guarantees: a reward whose `record_reward` returned is in Redis (how long
it survives a Redis crash is the server's persistence: with AOF and
``appendfsync always``, it does); decisions and `FleetWorker.record`
rewards are sent at least once from a bounded buffer (drops are counted);
the learner folds each decision's first reward within the window exactly
once, across crashes of the learner.
"""

from velmora.fleet.fleet import Fleet
from velmora.fleet.learner import FleetLearner, LearnerStats
from velmora.fleet.reward_log import record_reward
from velmora.fleet.worker import FleetWorker, WorkerStats

__all__ = ["Fleet", "FleetLearner", "FleetWorker", "LearnerStats", "WorkerStats", "record_reward"]

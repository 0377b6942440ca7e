"""A fleet on Redis: workers route, rewards arrive from anywhere, one learner learns.

The loop: every `FleetWorker` decides in its own process and logs each
decision under an id; `record_reward` files a reward under that id from any
process; the bandit's one active `FleetLearner` joins rewards to decisions
within a window, folds them in, checkpoints and publishes a new document;
the workers pick it up. `Fleet` names the bandit's keys. Needs the `fleet`
extra (``pip install 'velmora[fleet]'``).
"""

from velmora.fleet.fleet import Fleet
from velmora.fleet.learner import FleetLearner, LearnerStats
from velmora.fleet.reward_log import record_reward
from velmora.fleet.worker import FleetWorker, WorkerStats

__all__ = ["Fleet", "FleetLearner", "FleetWorker", "LearnerStats", "WorkerStats", "record_reward"]

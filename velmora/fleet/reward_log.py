"""Rewards written to a bandit's reward stream, from any process.

A reward is one stream entry: the decision id and the reward as the
shortest text that reads back as the same double. Its time is the entry's
id, which Redis assigns from its own clock. The stream is never trimmed by
length: the learner trims only what its checkpoint has consumed, so a
reward whose call returned is not dropped.
"""

from __future__ import annotations

from typing import Any

from velmora.fleet.fleet import Fleet
from velmora.value_checks import check_finite, check_text


def reward_fields(decision_id: object, reward: object) -> dict[str, str]:
    """The checked stream fields of one reward.

    Raises
    ------
    TypeError
        An id that is not a str, or a reward that is not a number.
    ValueError
        An empty id, or a NaN or infinite reward.
    """
    key = check_text(decision_id, "decision_id")
    if not key:
        raise ValueError("decision_id is empty")
    value = check_finite(reward, "reward")
    return {"i": key, "v": repr(value)}


def record_reward(fleet: Fleet, decision_id: str, reward: float) -> None:
    """File the reward a decision earned, from any process.

    The learner joins it to the decision by id when it arrives within the
    learner's reward window. The call returns once Redis holds the reward;
    how long it survives a crash of Redis then depends on the server's
    persistence (with ``appendfsync always``, it does).

    Parameters
    ----------
    fleet : Fleet
        The bandit.
    decision_id : str
        The `Decision.decision_id` the reward belongs to.
    reward : float
        The observed reward, finite, in the bandit's reward unit.

    Raises
    ------
    TypeError, ValueError
        See `reward_fields`; nothing is sent.
    redis.RedisError
        Redis could not be reached or refused the write.
    """
    fields = reward_fields(decision_id, reward)
    client: Any = fleet.client
    client.xadd(fleet.rewards_key, fields)

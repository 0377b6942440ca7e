"""The learner's checkpoint: its whole state and the published pair, in one step.

One Lua script checks the fencing token against the lease (renewing it,
or taking it back when it expired and no other learner took it since),
refuses to move
the revision back, writes every field into the bandit's checkpoint hash and
trims the consumed entries off both streams. So a learner killed at any
point resumes from a state in which each consumed reward is either folded
into the stored posterior or still in the stream, never both and never
neither; and the published (revision, document) is always the one that
posterior gives.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import orjson

from velmora.fleet.fleet import Fleet

_STORE = """
local holder = redis.call('GET', KEYS[2])
if holder ~= ARGV[1] then
  -- An expired lease may be taken back only if no one took it since.
  if holder or redis.call('GET', KEYS[5]) ~= ARGV[1] then return 0 end
end
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[5])
local current = tonumber(redis.call('HGET', KEYS[1], 'revision') or '0')
if tonumber(ARGV[2]) < current then return -1 end
redis.call('HSET', KEYS[1], 'token', ARGV[1], 'revision', ARGV[2],
           'decisions_pos', ARGV[3], 'rewards_pos', ARGV[4], unpack(ARGV, 7))
-- The join entries changed since the last checkpoint; "" deletes.
local sets, dels = {}, {}
for _, change in ipairs(cjson.decode(ARGV[6])) do
  if change[2] == '' then dels[#dels + 1] = change[1]
  else sets[#sets + 1] = change[1]; sets[#sets + 1] = change[2] end
  if #sets >= 1000 then redis.call('HSET', KEYS[6], unpack(sets)); sets = {} end
  if #dels >= 1000 then redis.call('HDEL', KEYS[6], unpack(dels)); dels = {} end
end
if #sets > 0 then redis.call('HSET', KEYS[6], unpack(sets)) end
if #dels > 0 then redis.call('HDEL', KEYS[6], unpack(dels)) end
if ARGV[3] ~= '0-0' then redis.call('XTRIM', KEYS[3], 'MINID', ARGV[3]) end
if ARGV[4] ~= '0-0' then redis.call('XTRIM', KEYS[4], 'MINID', ARGV[4]) end
return 1
"""


@dataclass
class CheckpointState:
    """Everything a learner needs to go on where the last one stopped.

    Attributes
    ----------
    revision : int
        The published revision; 0 before the first.
    document : str
        The published document ("" before the first).
    model : dict
        `ChunkedPosterior.to_data` of the posterior behind `document`.
    layouts : list
        [first revision, arms as records, bandit latency] for each layout
        that a decision still waiting may have been made under, oldest first.
    join : dict
        `RewardJoin.to_data`: its counters.
    join_entries : dict
        The join's entries by decision id, as loaded (see `RewardJoin`).
    learner : dict
        The learner's own counters and the time of its last fold.
    decisions_pos, rewards_pos : str
        The last stream entry consumed from each stream ("0-0": none).
    """

    revision: int
    document: str
    model: dict[str, Any]
    layouts: list[Any]
    join: dict[str, Any]
    learner: dict[str, Any]
    decisions_pos: str = "0-0"
    rewards_pos: str = "0-0"
    join_entries: dict[str, str] = field(default_factory=dict)


class Checkpoint:
    """Reads and writes one bandit's checkpoint."""

    def __init__(self, fleet: Fleet) -> None:
        self._fleet = fleet
        client: Any = fleet.client
        self._store = client.register_script(_STORE)

    def load(self) -> CheckpointState | None:
        """The stored state, or None when the bandit has none yet."""
        pipe: Any = self._fleet.client.pipeline(transaction=True)
        pipe.hgetall(self._fleet.checkpoint_key)
        pipe.hgetall(self._fleet.join_key)
        fields, entries = pipe.execute()
        values = {_text(k): v for k, v in fields.items()}
        if "model" not in values:
            return None
        return CheckpointState(
            revision=int(values["revision"]),
            document=_text(values["document"]),
            model=orjson.loads(values["model"]),
            layouts=orjson.loads(values["layouts"]),
            join=orjson.loads(values["join"]),
            learner=orjson.loads(values["learner"]),
            decisions_pos=_text(values["decisions_pos"]),
            rewards_pos=_text(values["rewards_pos"]),
            join_entries={_text(k): _text(v) for k, v in entries.items()},
        )

    def store(self, state: CheckpointState, token: int, lease_ms: int,
              join_changes: dict[str, str]) -> bool:
        """Write `state` and the join entries changed since the last
        checkpoint (id -> stored form, "" to delete) if `token` still holds
        the lease, and renew the lease for `lease_ms` milliseconds; False if
        not (nothing is then written). Raises ValueError for a revision below the
        stored one: another learner wrote without a lease, which never
        happens unless the keys were edited by hand."""
        written = int(self._store(
            keys=[self._fleet.checkpoint_key, self._fleet.lease_key,
                  self._fleet.decisions_key, self._fleet.rewards_key, self._fleet.fence_key,
                  self._fleet.join_key],
            args=[token, state.revision, state.decisions_pos, state.rewards_pos, lease_ms,
                  orjson.dumps(list(join_changes.items())),
                  "document", state.document,
                  "model", orjson.dumps(state.model),
                  "layouts", orjson.dumps(state.layouts),
                  "join", orjson.dumps(state.join),
                  "learner", orjson.dumps(state.learner)],
        ))
        if written < 0:
            raise ValueError(f"the stored revision is above {state.revision}")
        return written == 1

    def announce(self, revision: int) -> None:
        """Tell the workers that `revision` is published."""
        self._fleet.client.publish(self._fleet.channel, str(revision))


def _text(value: bytes | str) -> str:
    return value.decode("utf-8") if isinstance(value, bytes) else value

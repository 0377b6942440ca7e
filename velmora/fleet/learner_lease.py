"""The lease that makes one learner per bandit the active one.

The lease is a key set with NX and an expiry; its value is a fencing token
drawn from a counter (INCR) when the lease is taken, so every holder has a
larger token than the one before. The checkpoint script writes only for the
token the lease holds, so a learner that lost its lease (paused, cut off)
can no longer publish, even if it does not know yet.
"""

from __future__ import annotations

from typing import Any

from velmora.fleet.fleet import Fleet

_ACQUIRE = """
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local token = redis.call('INCR', KEYS[2])
redis.call('SET', KEYS[1], token, 'PX', ARGV[1])
return token
"""

_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
"""

_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
"""


class LearnerLease:
    """Takes, keeps and gives back one bandit's learner lease.

    Parameters
    ----------
    fleet : Fleet
        The bandit.
    ttl_s : float
        How long the lease outlives its holder's last renewal, in seconds:
        a standby takes over at most this long after the active learner died.
    """

    def __init__(self, fleet: Fleet, ttl_s: float) -> None:
        self._fleet = fleet
        self._ttl_ms = max(1, round(ttl_s * 1000))
        client: Any = fleet.client
        self._acquire = client.register_script(_ACQUIRE)
        self._renew = client.register_script(_RENEW)
        self._release = client.register_script(_RELEASE)
        self.token: int | None = None

    @property
    def ttl_ms(self) -> int:
        """The lease time, in milliseconds."""
        return self._ttl_ms

    def hold(self) -> bool:
        """Renew the lease if held, else try to take it; True when held.
        A new token (`token` changed) means the state must be read again."""
        keys = [self._fleet.lease_key, self._fleet.fence_key]
        if self.token is not None:
            if self._renew(keys=keys[:1], args=[self.token, self._ttl_ms]):
                return True
            self.token = None
        token = int(self._acquire(keys=keys, args=[self._ttl_ms]))
        if token:
            self.token = token
            return True
        return False

    def release(self) -> None:
        """Give the lease back, so a standby need not wait for it to expire."""
        if self.token is not None:
            self._release(keys=[self._fleet.lease_key], args=[self.token])
            self.token = None

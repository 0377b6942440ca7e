"""One bandit's place in Redis: the client and the names of its keys.

Every key of a bandit carries the same Redis Cluster hash tag,
``{namespace:bandit_id}``, so the keys live in one slot and the learner's
checkpoint (a Lua script over several of them) also runs on a cluster.
"""

from __future__ import annotations

import importlib.util as _import_util
from typing import Any

if _import_util.find_spec("redis") is None:
    raise ImportError("velmora.fleet needs redis: install velmora's 'fleet' extra "
                      "(pip install 'velmora[fleet]')", name="redis")

import redis  # noqa: E402

from velmora.value_checks import check_int64, check_text

# A request to a Redis that does not answer gives up after this long, in
# seconds, so no background thread hangs on a dead connection.
_SOCKET_TIMEOUT_S = 2.0


class Fleet:
    """The Redis keys and client shared by one bandit's workers and learner.

    Parameters
    ----------
    redis : redis.Redis, redis.RedisCluster or str
        A client, or a URL such as ``redis://127.0.0.1:6379/0`` from which
        one is made (with a socket timeout of 2 s).
    bandit_id : int
        The bandit's id, in the signed 64-bit range; the documents carry it.
    namespace : str
        The first part of every key, so several deployments share a server.

    Attributes
    ----------
    client : redis client
        The client every part of the fleet in this process uses.
    decisions_limit : int
        About how many decisions the decision stream keeps (``MAXLEN ~``)
        when no learner consumes them.

    Notes
    -----
    The keys, all with the hash tag ``{namespace:bandit_id}``:

    - ``…:decisions``, a stream of decisions (id, revision, arm, query length);
    - ``…:rewards``, a stream of rewards (decision id, reward);
    - ``…:checkpoint``, a hash: the learner's state and the published
      ``revision`` and ``document``;
    - ``…:join``, a hash: the learner's decisions waiting for a reward,
      decisions rewarded and rewards waiting for their decision, by id;
    - ``…:lease`` and ``…:fence``, the learner's lease and fencing counter;
    - ``…:revisions``, the channel on which each new revision is announced.
    """

    def __init__(self, redis: Any, *, bandit_id: int, namespace: str = "velmora") -> None:
        self.bandit_id = check_int64(bandit_id, "bandit_id")
        self.namespace = check_text(namespace, "namespace")
        if isinstance(redis, str):
            self.url: str | None = redis
            self.client: Any = _client_from_url(redis)
        else:
            self.url = None
            self.client = redis
        self.decisions_limit = 1_000_000
        tag = f"{{{self.namespace}:{self.bandit_id}}}"
        self.decisions_key = f"{tag}:decisions"
        self.rewards_key = f"{tag}:rewards"
        self.checkpoint_key = f"{tag}:checkpoint"
        self.join_key = f"{tag}:join"
        self.lease_key = f"{tag}:lease"
        self.fence_key = f"{tag}:fence"
        self.channel = f"{tag}:revisions"

    def published(self) -> tuple[int, str] | None:
        """The published (revision, document), read in one step; None before
        the first. Raises the client's errors when Redis cannot be reached."""
        revision, document = self.client.hmget(self.checkpoint_key, ["revision", "document"])
        if revision is None or document is None:
            return None
        return int(revision), _text(document)

    def published_revision(self) -> int:
        """The published revision, 0 before the first."""
        revision = self.client.hget(self.checkpoint_key, "revision")
        return 0 if revision is None else int(revision)

    def close(self) -> None:
        """Close the client's connections if this `Fleet` made the client
        from a URL; a client passed in stays the caller's to close."""
        if self.url is not None:
            self.client.close()

    def __enter__(self) -> Fleet:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Fleet(bandit_id={self.bandit_id}, namespace={self.namespace!r})"


def _client_from_url(url: str) -> Any:
    return redis.Redis.from_url(
        url, socket_timeout=_SOCKET_TIMEOUT_S, socket_connect_timeout=_SOCKET_TIMEOUT_S
    )


def _text(value: bytes | str) -> str:
    return value.decode("utf-8") if isinstance(value, bytes) else value

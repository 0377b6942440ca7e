"""A throwaway redis-server on a free loopback port, in a temporary folder.

The fleet demo, its smoke test and the fleet benchmarks each start their own
server this way and stop it when they are done, so nothing touches a Redis
the user already runs. The server binary is Debian's `redis-server`.
"""

from __future__ import annotations

import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

# Long enough for a loaded machine, short enough to fail a broken set-up fast.
_START_SECONDS = 10.0


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on at the moment.

    Returns
    -------
    int
        The port number.
    """
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def _answers_ping(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as connection:
            connection.sendall(b"PING\r\n")
            return connection.recv(16).startswith(b"+PONG")
    except OSError:
        return False


@dataclass(frozen=True)
class LocalRedis:
    """A running server: where it listens and its process."""

    port: int
    folder: Path
    process: subprocess.Popen[bytes]

    @property
    def url(self) -> str:
        """The server's URL, for `redis.Redis.from_url` or `Fleet`."""
        return f"redis://127.0.0.1:{self.port}/0"


def redis_server_binary() -> str:
    """The path of `redis-server`.

    Raises
    ------
    FileNotFoundError
        It is not installed (Debian: `apt-get install redis-server`).
    """
    found = shutil.which("redis-server")
    if found is None:
        raise FileNotFoundError(
            "redis-server not found: install Debian's redis-server (apt-get install redis-server)"
        )
    return found


@contextmanager
def local_redis(*, appendfsync: str | None = None) -> Iterator[LocalRedis]:
    """Run a redis-server for the duration of a `with` block.

    Parameters
    ----------
    appendfsync : str or None
        None: no persistence at all; "always", "everysec" or "no": the
        append-only file on, with that fsync policy.

    Yields
    ------
    LocalRedis

    Raises
    ------
    FileNotFoundError
        No redis-server.
    RuntimeError
        The server did not answer within 10 s.
    """
    binary = redis_server_binary()
    with tempfile.TemporaryDirectory(prefix="velmora-redis-") as folder:
        port = free_port()
        persistence = ["--appendonly", "no"] if appendfsync is None else [
            "--appendonly", "yes", "--appendfsync", appendfsync]
        process = subprocess.Popen(
            [binary, "--port", str(port), "--bind", "127.0.0.1", "--dir", folder,
             "--save", "", *persistence, "--logfile", str(Path(folder) / "redis.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        try:
            deadline = time.monotonic() + _START_SECONDS
            while not _answers_ping(port):
                if process.poll() is not None or time.monotonic() > deadline:
                    log = Path(folder) / "redis.log"
                    text = log.read_text(errors="replace") if log.exists() else ""
                    raise RuntimeError(f"redis-server did not start on port {port}:\n{text}")
                time.sleep(0.02)
            yield LocalRedis(port, Path(folder), process)
        finally:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

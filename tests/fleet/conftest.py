"""Fixtures of the fleet tests: a real redis-server on a free loopback port in
a temporary folder, and processes that are killed at the end whatever happens."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("redis", reason="the fleet tests need the 'fleet' extra (redis)")
import redis  # noqa: E402

REDIS_SERVER = shutil.which("redis-server")


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class RedisServer:
    """One redis-server process; `kill` and `start` again keep port and folder."""

    def __init__(self, folder: Path, *, aof: bool) -> None:
        self.folder = folder
        self.aof = aof
        self.port = 0
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def client(self) -> redis.Redis:
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=5)

    def start(self) -> None:
        assert REDIS_SERVER is not None
        for _attempt in range(10):
            port = self.port or _free_port()
            args = [REDIS_SERVER, "--port", str(port), "--bind", "127.0.0.1",
                    "--dir", str(self.folder), "--save", "", "--daemonize", "no",
                    "--logfile", str(self.folder / "redis.log")]
            if self.aof:
                args += ["--appendonly", "yes", "--appendfsync", "always"]
            else:
                args += ["--appendonly", "no"]
            self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if self._answers(port):
                self.port = port
                return
            self.kill()
            if self.port:  # the same port is wanted: wait for it to be free
                time.sleep(0.2)
        raise RuntimeError(f"redis-server did not start; see {self.folder / 'redis.log'}")

    def _answers(self, port: int) -> bool:
        client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=1)
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:
                assert self.process is not None
                if self.process.poll() is not None:
                    return False  # the port was taken
                try:
                    if client.ping():
                        return True
                except redis.RedisError:
                    time.sleep(0.02)
            return False
        finally:
            client.close()

    def kill(self) -> None:
        """SIGKILL: no shutdown, no final write."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
            self.process.wait(10)
        self.process = None

    def pause(self) -> None:
        assert self.process is not None
        self.process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        assert self.process is not None
        self.process.send_signal(signal.SIGCONT)


def _running_server(folder: Path, *, aof: bool):
    if REDIS_SERVER is None:
        pytest.skip("NO redis-server: install Debian's redis-server (bash scripts/test.sh "
                    "does) to run the fleet tests")
    server = RedisServer(folder, aof=aof)
    server.start()
    yield server
    server.kill()


@pytest.fixture
def redis_server(tmp_path: Path):
    yield from _running_server(tmp_path, aof=False)


@pytest.fixture
def aof_redis_server(tmp_path: Path):
    yield from _running_server(tmp_path, aof=True)


class Processes:
    """Child processes of a test, SIGKILLed at its end if still running."""

    def __init__(self) -> None:
        self.started: list[subprocess.Popen[bytes]] = []

    def learner(self, redis_url: str, bandit_file: Path, *, crash_at: str | None = None,
                log: Path | None = None) -> subprocess.Popen[bytes]:
        env = {k: v for k, v in os.environ.items() if k != "VELMORA_FLEET_CRASH_AT"}
        if crash_at is not None:
            env["VELMORA_FLEET_CRASH_AT"] = crash_at
        output = subprocess.DEVNULL if log is None else open(log, "ab")  # noqa: SIM115
        process = subprocess.Popen(
            [sys.executable, "-P", "-m", "velmora.fleet", "learner", "--redis", redis_url,
             "--bandit", str(bandit_file)],
            stdout=subprocess.DEVNULL, stderr=output, env=env,
        )
        if log is not None:
            output.close()  # type: ignore[union-attr]
        self.started.append(process)
        return process

    def kill_all(self) -> None:
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait(10)


@pytest.fixture
def processes():
    children = Processes()
    yield children
    children.kill_all()

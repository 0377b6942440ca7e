"""The Redis-limited event rate: decisions a redis-server takes per second, by persistence.

Writer processes, as many as a fleet's workers (four; one alone is bound
by the Python client, not by Redis), write decision entries shaped as a
FleetWorker writes them (id, revision, arm, query length) to one bandit's
stream, in pipelined batches of the worker's batch size, for a few seconds,
against a redis-server of its own with no persistence, with the
append-only file and `appendfsync everysec`, and with `appendfsync always`. With `always` every batch waits for an fsync
of the disk under the benchmark's temporary folder, so that figure is the
disk's as much as Redis's.

    python benchmarks/fleet_redis_rate.py [--quick]
"""

import argparse
import subprocess
import sys
import time

from fleet_setup import fleet_available, local_redis, stop_on_sigterm

BATCH = 500  # FleetWorker's default batch_size
WRITERS = 4
SETTINGS = (("no persistence", None), ("AOF everysec", "everysec"), ("AOF always", "always"))


def writer_main(url, seconds, index):
    """One writer process: prints the entries it wrote per second."""
    import redis

    client = redis.Redis.from_url(url)
    sent = 0
    start = time.perf_counter()
    millis = time.time_ns() // 1_000_000
    worker = f"{index:016x}"
    while time.perf_counter() - start < seconds:
        pipe = client.pipeline(transaction=False)
        for k in range(BATCH):
            pipe.xadd("{velmora:1}:decisions",
                      {"i": f"{millis:x}-{worker}-{sent + k:x}", "r": "12", "a": "3",
                       "q": "420"})
        pipe.execute()
        sent += BATCH
    elapsed = time.perf_counter() - start
    client.close()
    print(sent / elapsed, flush=True)


def rate(url, seconds, writers):
    """Entries per second that `writers` processes wrote together."""
    processes = [subprocess.Popen([sys.executable, __file__, "--writer", url, str(seconds), str(k)],
                                  stdout=subprocess.PIPE, text=True) for k in range(writers)]
    try:
        return sum(float(p.communicate(timeout=seconds + 60)[0]) for p in processes)
    finally:
        for p in processes:
            p.kill()
            p.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run; figures indicative only")
    parser.add_argument("--writer", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.writer:
        writer_main(args.writer[0], float(args.writer[1]), int(args.writer[2]))
        return 0
    missing = fleet_available()
    if missing:
        print(f"fleet Redis rate benchmark skipped: {missing}")
        return 0
    stop_on_sigterm()
    seconds, writers = (0.3, 2) if args.quick else (3.0, WRITERS)
    print(f"Redis-limited event rate: pipelined XADD of decision entries, batches of {BATCH}, "
          f"{writers} writer processes, {seconds:g} s each")
    figures = {}
    for name, appendfsync in SETTINGS:
        with local_redis(appendfsync=appendfsync) as server:
            figures[name] = rate(server.url, seconds, writers)
    base = figures["no persistence"]
    for name, value in figures.items():
        print(f"  {name:<15} {value:>10,.0f} events/s  {value / base:5.2f}× no persistence")
    return 0


if __name__ == "__main__":
    sys.exit(main())

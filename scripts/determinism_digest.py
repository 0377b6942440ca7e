"""Prints one digest of many pull results, to compare machines and builds.

Random sync documents (feature widths from 4 to over 200, dense and lower
triangular factors, every optimization mode, latencies) are pulled with
query lengths over the whole range 0 ... 2**64 - 1 and with exclusions. Each
result is reduced to a canonical line (the members of `scores` sorted, the
score texts as the engine wrote them) and all lines are hashed together.
Two runs print the same digest only if every choice and every score bit
agrees.

The documents come from Python's own generator and plain arithmetic
(ldexp, +, -, *): nothing here goes through the C math library, so the
inputs are the same on every machine and only the engine can differ.

Run with a Python that has velmora installed:

    python scripts/determinism_digest.py            # prints the digest
    python scripts/determinism_digest.py --lines    # prints every canonical line
"""

import argparse
import hashlib
import json
import random
import re
import sys
from pathlib import Path

from velmora import BanditEngine

# The test suite's generator makes the documents: one way to make them for
# every test, benchmark and this digest.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from sync_documents import exact_document as document  # noqa: E402

MEMBER = re.compile(r'"(-?\d+)":(null|-?[0-9][0-9.e+-]*)')
RESULT = re.compile(r'\{"arm_index":(\d+),"arm_id":(-?\d+),"scores":\{(.*)\}\}')
def query_length(rnd):
    roll = rnd.random()
    if roll < 0.1:
        return None
    if roll < 0.2:
        return rnd.choice([0, 1, 2, 2**53, 2**53 + 1, 2**63, 2**64 - 1])
    return rnd.getrandbits(rnd.randint(1, 64))  # every magnitude up to 2**64 - 1


def exclusions(rnd, doc):
    if rnd.random() < 0.6:
        return None
    ids = [a["arm_id"] for a in doc["arms"]]
    return rnd.sample(ids, rnd.randint(0, len(ids) // 2)) + rnd.choice([[], [424242]])


def canonical(text):
    match = RESULT.fullmatch(text)
    if not match:
        raise SystemExit(f"unexpected pull result: {text[:200]}")
    members = sorted(MEMBER.findall(match.group(3)), key=lambda m: int(m[0]))
    return f"{match.group(1)} {match.group(2)} " + ",".join(f"{i}:{v}" for i, v in members)


# (documents, models, prompts, arms, pulls per document): from small to a
# feature width over 200 (W = 3 x models + prompts).
SHAPES = [
    (200, 2, 2, 4, 40),
    (100, 6, 5, 12, 30),
    (40, 20, 16, 40, 20),
    (12, 80, 30, 120, 12),
]


def lines():
    rnd = random.Random(20240610)
    for shape, (documents, models, prompts, arms, pulls) in enumerate(SHAPES):
        for index in range(documents):
            doc = document(rnd, models, prompts, arms)
            seed = None if rnd.random() < 0.2 else rnd.getrandbits(64)
            engine = BanditEngine(json.dumps(doc), seed=seed)
            for pull in range(pulls):
                head = f"{shape}.{index}.{pull} d={doc['dimensions']}"
                try:
                    result = canonical(engine.pull(query_length(rnd), exclusions(rnd, doc)))
                except ValueError as error:
                    result = f"ValueError {error}"
                yield f"{head} {result}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", action="store_true", help="print every canonical line")
    args = parser.parse_args()
    digest = hashlib.sha256()
    count = 0
    for line in lines():
        if args.lines:
            print(line)
        digest.update(line.encode() + b"\n")
        count += 1
    if not args.lines:
        print(f"{digest.hexdigest()} ({count} pulls)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

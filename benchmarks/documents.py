"""Sync documents of the three benchmark sizes, shaped as a service sends them.

Each document is consistent (dimensions equal the feature width 3 x models +
prompts), holds a random posterior mean and a random lower-triangular
Cholesky factor with a positive diagonal in nested form, written with
Python's shortest round-trip floats, arm latencies (one missing) and a few
inactive arms. The same size always gives the same text.
"""

import json
import random
import sys
from dataclasses import dataclass
from pathlib import Path

# The test suite's document builders, shared with the benchmarks.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from sync_documents import arm, lower_triangular  # noqa: E402


@dataclass(frozen=True)
class Size:
    name: str
    models: int
    prompts: int
    # (model, prompt) of every arm, in document order.
    arm_columns: tuple
    inactive: int

    @property
    def arms(self):
        return len(self.arm_columns)

    @property
    def width(self):
        return 3 * self.models + self.prompts


SIZES = (
    Size("small", 2, 2, tuple((m, p) for m in range(2) for p in range(2)), inactive=1),
    Size("medium", 16, 16, tuple((k, k) for k in range(16)), inactive=2),
    Size("large", 50, 50, tuple((k, k) for k in range(50)), inactive=5),
    # Many arms over the medium width: 200 distinct (model, prompt) pairs.
    Size("many", 16, 16, tuple((k % 16, (k // 16 + k) % 16) for k in range(200)), inactive=20),
)
SIZE_BY_NAME = {size.name: size for size in SIZES}

PROVIDERS = ("alpha", "beta", "gamma")


def _prompt(k):
    return (f"You are assistant number {k}. Answer the user's question accurately, "
            f"cite your sources and keep the answer under {100 + 10 * k} words.")


def make_document(size, seed=2024):
    """The sync document of `size` as a dict."""
    rnd = random.Random(f"{size.name}/{seed}")
    d = size.width
    inactive = set(rnd.sample(range(size.arms), size.inactive))
    no_latency = rnd.randrange(size.arms)
    arms = []
    for k, (model, prompt) in enumerate(size.arm_columns):
        arms.append(arm(
            101 + 3 * k, f"model-{model:02d}", PROVIDERS[model % len(PROVIDERS)], _prompt(prompt),
            is_prompt_templated=k % 2 == 0,
            is_active=k not in inactive,
            avg_latency_last_n=None if k == no_latency else rnd.uniform(200.0, 2500.0),
        ))
    latencies = [a["avg_latency_last_n"] for a in arms if a["avg_latency_last_n"] is not None]
    cholesky = lower_triangular(rnd, d)
    return {
        "bandit_id": 4242,
        "name": f"router-{size.name}",
        "theta": [rnd.gauss(0.0, 0.5) for _ in range(d)],
        "cholesky": cholesky,
        "dimensions": d,
        "optimization_mode": "base",
        "avg_latency_last_n": sum(latencies) / len(latencies),
        "arms": arms,
    }


def make_text(size, seed=2024):
    """The sync document of `size` as the JSON text a service would send."""
    return json.dumps(make_document(size, seed), allow_nan=False)


def active_arm_ids(doc):
    return [a["arm_id"] for a in doc["arms"] if a.get("is_active", True)]


def write_documents(folder):
    """Writes every size's text to FOLDER/<size>.json, for the native benchmarks."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for size in SIZES:
        (folder / f"{size.name}.json").write_text(make_text(size), encoding="utf-8")


if __name__ == "__main__":
    write_documents(sys.argv[1])

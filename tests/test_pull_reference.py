"""The engine's pull against a plain-Python evaluation of the same decision.

The reference below is written for clarity, not speed: every step runs in the
obvious order, so any change of the engine's hot path that alters a single
bit of a score, a draw or a choice shows up here as a disagreement naming the
document, the seed and the pull.

Its ln, sin and cos are the correctly rounded values, from mpmath, not the
platform's math library: the engine promises exactly those bits on every
machine, so the oracle cannot move with the CPU or the C library.
"""

import json
import math
import random
import re
from decimal import Decimal

import pytest
from mpmath import libmp

from sync_documents import FAMILIES, fixed_sample_doc, random_document

from velmora import BanditEngine, FeatureLayout

MASK64 = (1 << 64) - 1
TWO_PI = 6.283185307179586


# --- correctly rounded ln, sin, cos --------------------------------------------

# 200 bits leave a wide margin: the hardest doubles to round for these
# functions need about 120 bits to decide their nearest double.
PRECISION = 200


def _nearest_double(value):
    """The double nearest to an mpmath raw value (53 bits, ties to even)."""
    return libmp.to_float(libmp.mpf_pos(value, 53, "n"), rnd="n")


def ln(x):
    return _nearest_double(libmp.mpf_log(libmp.from_float(x), PRECISION, "n"))


def cos_sin(x):
    cos, sin = libmp.mpf_cos_sin(libmp.from_float(x), PRECISION, "n")
    return _nearest_double(cos), _nearest_double(sin)


# --- random source -----------------------------------------------------------


def fnv1a_seed(name, bandit_id):
    h = 0xCBF29CE484222325
    for byte in name.encode("utf-8"):
        h ^= byte
        h = (h * 0x100000001B3) & MASK64
    return h ^ (bandit_id & MASK64)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK64


class ReferenceRandom:
    """xoshiro256** seeded by the first four SplitMix64 outputs."""

    def __init__(self, seed):
        self.s = []
        for i in range(1, 5):
            z = (seed + i * 0x9E3779B97F4A7C15) & MASK64
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
            self.s.append(z ^ (z >> 31))

    def next_u64(self):
        s0, s1, s2, s3 = self.s
        result = (rotl((s1 * 5) & MASK64, 7) * 9) & MASK64
        t = (s1 << 17) & MASK64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def next_f64(self):
        return (self.next_u64() >> 11) * 2.0**-53

    def _pair(self):
        while True:
            u1 = self.next_f64()
            u2 = self.next_f64()
            if u1 > 0.0:
                return math.sqrt(-2.0 * ln(u1)), u2 * TWO_PI

    def standard_normals(self, n):
        z = []
        while len(z) + 1 < n:
            rho, phi = self._pair()
            cos, sin = cos_sin(phi)
            z.append(rho * cos)
            z.append(rho * sin)
        if len(z) < n:
            rho, phi = self._pair()
            z.append(rho * cos_sin(phi)[0])
        return z


# --- number text -------------------------------------------------------------


def score_text(x):
    """The pull result's form of a double, from Python's shortest repr digits."""
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    _, digit_tuple, exponent = Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, digit_tuple)).rstrip("0")
    e = exponent + len(digit_tuple) - 1  # decimal exponent of the first digit
    if e < -5:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e-" + str(-e)
    elif e < 0:
        body = "0." + "0" * (-e - 1) + digits
    elif e < 16 and len(digits) > e + 1:
        body = digits[: e + 1] + "." + digits[e + 1 :]
    elif e < 16:
        body = digits + "0" * (e + 1 - len(digits)) + ".0"
    else:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e+" + str(e)
    return ("-" if x < 0 else "") + body


# --- the decision ------------------------------------------------------------


class ReferenceEngine:
    """What one engine holds, and its pull, from a sync document dict."""

    def __init__(self, doc, seed=None):
        self.rng = ReferenceRandom(fnv1a_seed(doc["name"], doc["bandit_id"]) if seed is None else seed)
        self.load(doc)

    def load(self, doc):
        arms = doc["arms"]
        self.d = doc["dimensions"]
        self.theta = [float(v) for v in doc["theta"]]
        cholesky = doc["cholesky"]
        if cholesky and isinstance(cholesky[0], list):
            cholesky = [v for row in cholesky for v in row]
        self.cholesky = [float(v) for v in cholesky]
        self.mode = doc.get("optimization_mode", "base")
        self.bandit_latency = doc.get("avg_latency_last_n")
        self.arm_ids = [a["arm_id"] for a in arms]
        self.active = {a["arm_id"] for a in arms if a.get("is_active", True)}
        self.latency = {}
        for a in arms:
            self.latency[a["arm_id"]] = a.get("avg_latency_last_n")

        # The column numbering is the service's FeatureLayout, itself checked
        # against the engine; the pull below writes the context terms.
        layout = FeatureLayout(arms)
        self.num_models = layout.num_models
        self.width = layout.width
        self.rows = [(layout.row(k).tolist(), layout.arm_columns(k).model) for k in range(len(arms))]

    def relative_latency(self, arm_id):
        a, b = self.latency.get(arm_id), self.bandit_latency
        if a is not None and b is not None and b > 0.0:
            return float(a) / float(b)
        return 1.0

    def pull(self, query_length=None, exclude_ids=None):
        """The result as (arm_index, arm_id, {id: score}) or a ValueError text."""
        d = self.d
        scale = {"maximize": 0.5, "explore": 1.5}.get(self.mode, 1.0)
        z = self.rng.standard_normals(d)
        beta = []
        for i in range(d):
            acc = 0.0
            for j in range(d):
                acc = acc + self.cholesky[i * d + j] * z[j]
            beta.append(scale * acc + self.theta[i])

        q = 0.0 if query_length is None else ln(float(max(query_length, 1)))
        base = self.width - 2 * self.num_models
        scores = []
        for (row, m), arm_id in zip(self.rows, self.arm_ids):
            row[base + m] = q
            row[base + self.num_models + m] = self.relative_latency(arm_id)
            acc = 0.0
            for l in range(d):
                acc = acc + row[l] * beta[l]
            scores.append(acc)

        excluded = set(exclude_ids or ())
        best, chosen, members = -math.inf, None, {}
        for k, arm_id in enumerate(self.arm_ids):
            if arm_id in excluded or arm_id not in self.active:
                continue
            members[arm_id] = scores[k]
            if scores[k] > best:
                best, chosen = scores[k], k
        if chosen is None:
            return "All arms excluded or inactive"
        return chosen, self.arm_ids[chosen], {i: score_text(s) for i, s in members.items()}


# --- reading the engine's answer ---------------------------------------------

RESULT = re.compile(r'\{"arm_index":(\d+),"arm_id":(-?\d+),"scores":\{(.*)\}\}')
MEMBER = re.compile(r'"(-?\d+)":(null|-?[0-9][0-9.e+-]*)')


def engine_pull(engine, query_length, exclude_ids):
    try:
        text = engine.pull(query_length, exclude_ids)
    except ValueError as error:
        return str(error)
    json.loads(text)  # must be valid JSON as well as the shape below
    match = RESULT.fullmatch(text)
    assert match, text
    members = MEMBER.findall(match.group(3))
    assert ",".join(f'"{i}":{v}' for i, v in members) == match.group(3), text
    ids = [int(i) for i, _ in members]
    assert len(ids) == len(set(ids)), f"one member per id: {text}"
    return int(match.group(1)), int(match.group(2)), {int(i): v for i, v in members}


# --- pulls against the reference ---------------------------------------------


def random_pull_arguments(rnd, doc):
    roll = rnd.random()
    if roll < 0.25:
        query_length = None
    elif roll < 0.35:
        query_length = rnd.choice([0, 1, 2**64 - 1])
    else:
        query_length = rnd.randint(2, 5000)
    exclude_ids = None
    if rnd.random() < 0.5:
        ids = [a["arm_id"] for a in doc["arms"] if -(2**31) <= a["arm_id"] < 2**31]
        exclude_ids = rnd.sample(ids, rnd.randint(0, len(ids))) + rnd.choice([[], [999], [5, 5]])
    return query_length, exclude_ids


def compare_pulls(doc, seed, pulls, rnd):
    text = json.dumps(doc, allow_nan=False, ensure_ascii=rnd.random() < 0.5)
    engine = BanditEngine(text, seed=seed)
    reference = ReferenceEngine(doc, seed)
    for index in range(pulls):
        query_length, exclude_ids = random_pull_arguments(rnd, doc)
        expected = reference.pull(query_length, exclude_ids)
        observed = engine_pull(engine, query_length, exclude_ids)
        assert observed == expected, (
            f"pull {index} (query_length={query_length}, exclude_ids={exclude_ids}) "
            f"with seed={seed} of document {text}\nreference: {expected}\nengine:    {observed}")


@pytest.mark.parametrize("family", FAMILIES)
def test_pulls_match_the_reference(family):
    rnd = random.Random(f"pull reference {family}")
    for _ in range(150):
        doc = random_document(rnd, family)
        seed = rnd.choice([None, 0, 2**64 - 1, rnd.getrandbits(64)])
        compare_pulls(doc, seed, pulls=6, rnd=rnd)


def test_non_finite_documents_reach_every_outcome():
    # The non-finite family is only a guard if it produces nulls, finite
    # winners and no-winner pulls; a generator change must not lose them.
    rnd = random.Random("pull reference non-finite")
    outcomes = set()
    for _ in range(150):
        doc = random_document(rnd, "non-finite")
        reference = ReferenceEngine(doc, rnd.choice([None, 0, 2**64 - 1, rnd.getrandbits(64)]))
        for _ in range(6):
            result = reference.pull(*random_pull_arguments(rnd, doc))
            if isinstance(result, str):
                outcomes.add("no winner")
            else:
                outcomes.update("null" if v == "null" else "number" for v in result[2].values())
    assert outcomes == {"no winner", "null", "number"}


def two_arm_document(theta):
    return fixed_sample_doc(None, dict(enumerate(theta)))


# A zero factor makes the sample equal theta, so arm 1 scores exactly x
# (columns: models 0-1, prompts 2-3, query 4-5, latency 6-7).
@pytest.mark.parametrize("theta, expected", [
    ([2.0], "2.0"),
    ([1e16], "1e+16"),
    ([1.25e20], "1.25e+20"),
    ([1e-7], "1e-7"),
    ([1.5e-7], "1.5e-7"),
    ([0.00001], "0.00001"),
    ([0.25], "0.25"),
    ([123.456], "123.456"),
    ([1e15], "1000000000000000.0"),
    ([9999999999999998.0], "9999999999999998.0"),
    ([5e-324], "5e-324"),
    ([1.7976931348623157e308], "1.7976931348623157e+308"),
    ([-2.5], "-2.5"),
    ([0.1, 0.0, 0.2], "0.30000000000000004"),
    ([1e308, 0.0, 1e308], "null"),                       # inf
    ([1e308, 0.0, 1e308, 0.0, -1e308], "null"),          # inf + -inf
])
def test_score_text_forms(theta, expected):
    doc = two_arm_document(theta)
    engine = BanditEngine(json.dumps(doc), seed=3)
    reference = ReferenceEngine(doc, 3)
    observed = engine_pull(engine, 100, None)
    assert observed == reference.pull(100, None)
    assert observed[2][1] == expected

"""How the tests, the benchmarks and the determinism digest make sync documents.

Only the making of documents lives here: arms, factors (identity, zero,
lower triangular, dense, flat or in rows), widths, modes and the array form,
plus the seeded random families of the pull oracle and the digest. How a
result is checked stays with each test and oracle.

Importable from the tests (their folder is on the path) and from scripts
and benchmarks after `sys.path.insert(0, <repository>/tests)`. Of velmora
only the field list is used: a document's width is worked out by hand, so a
fault in the service half cannot hide in the fixtures.
"""

import json
import math

from velmora._document_fields import ARM_FIELDS, DOCUMENT_FIELDS

# --- arms and widths -----------------------------------------------------------


def arm(arm_id, model="small", provider="alpha", prompt="Be brief.", **extra):
    """One arm as an object; `extra` adds or overrides members."""
    record = {
        "arm_id": arm_id,
        "model_name": model,
        "model_provider": provider,
        "system_prompt": prompt,
    }
    record.update(extra)
    return record


def width_of(arms):
    """W = 3 M + P for the arms' M model configurations and P prompts."""
    arms = [dict(zip((f.key for f in ARM_FIELDS), a)) if isinstance(a, list) else a for a in arms]
    models = {(a["model_name"], a["model_provider"]) for a in arms}
    prompts = {a["system_prompt"] for a in arms}
    return 3 * len(models) + len(prompts)


# --- factors -----------------------------------------------------------------


def identity(d):
    return [[1.0 if i == j else 0.0 for j in range(d)] for i in range(d)]


def zero_factor(d):
    """A factor of zeros: the posterior sample is then theta itself."""
    return [[0.0] * d for _ in range(d)]


def lower_triangular(rnd, d, diagonal=(0.05, 0.5), spread=0.02):
    """A Cholesky factor: positive diagonal, normal entries below, zeros above."""
    return [[(rnd.uniform(*diagonal) if i == j else rnd.gauss(0.0, spread)) if j <= i else 0.0
             for j in range(d)] for i in range(d)]


def flat(rows):
    """The row-major flat form of a factor given as rows."""
    return [value for row in rows for value in row]


# --- documents ---------------------------------------------------------------


def sync_doc(arms=None, **fields):
    """A consistent document: dimensions equal the feature width of its arms,
    theta zero and an identity factor unless `fields` say otherwise."""
    if arms is None:
        arms = [arm(1, "small", "alpha", "A"), arm(2, "large", "alpha", "B")]
    d = width_of(arms) if arms else 0
    doc = {
        "bandit_id": 1,
        "name": "router",
        "theta": [0.0] * d,
        "cholesky": identity(d),
        "dimensions": d,
        "arms": arms,
    }
    doc.update(fields)
    return doc


def sync_json(arms=None, **fields):
    return json.dumps(sync_doc(arms, **fields))


def fixed_sample_doc(arms, theta, **fields):
    """A zero factor, so the sample is theta; `theta` maps positions to values."""
    doc = sync_doc(arms, **fields)
    d = doc["dimensions"]
    doc["theta"] = [0.0] * d
    for at, value in theta.items():
        doc["theta"][at] = value
    doc["cholesky"] = zero_factor(d)
    return doc


def _record_array(record, fields, nested=None):
    values = []
    for field in fields:
        value = record.get(field.key, field.default)
        if nested is not None and field.key == "arms":
            value = [nested(item) for item in value]
        values.append(value)
    return values


def array_form(doc):
    """The document and its arms as arrays of their values in field order,
    absent optional members given their defaults."""
    return _record_array(doc, DOCUMENT_FIELDS,
                         nested=lambda a: _record_array(a, ARM_FIELDS) if isinstance(a, dict) else a)


def document_text(theta, cholesky, dimensions, arms, form="object"):
    """A document assembled from JSON texts, for documents too large to build
    as Python values first: `arms` is the text of the arms, commas included."""
    if form == "array":
        return f'[1,"b",{theta},{cholesky},{dimensions},"base",null,[{arms}]]'
    return (f'{{"bandit_id":1,"name":"b","theta":{theta},"cholesky":{cholesky},'
            f'"dimensions":{dimensions},"arms":[{arms}]}}')


def zeros_text(count):
    return "[" + ",".join(["0"] * count) + "]"


# --- seeded families: the pull oracle's ------------------------------------------

MODELS = [("small", "alpha"), ("large", "alpha"), ("small", "beta"), ("médio", "gamma"), ("", "")]
PROMPTS = ["Be brief.", "be brief.", "Be brief. ", "", "Réponds en français.", "Think step by step."]
MODES = ["base", "maximize", "explore", "Maximize", "explore ", None]
HUGE = [1e308, -1e308, 1.7976931348623157e308, -8.98846567431158e307]
FAMILIES = ["ordinary", "modes", "duplicate ids", "non-finite", "wide"]


def random_number(rnd, wild, scale):
    roll = rnd.random()
    if wild and roll < 0.08:
        return rnd.choice(HUGE)
    if roll < 0.12:
        return rnd.choice([0.0, -0.0, 5e-324, -2.2250738585072014e-308, 1, -3, 2**53 + 1, 2**63 + 1025])
    return rnd.gauss(0.0, scale)


def random_arm_ids(rnd, count, duplicates):
    pool = list(range(-3, 12)) + [2**31 - 1, -(2**31), 2**40, -(2**63), 2**63 - 1]
    if duplicates:
        return [rnd.choice(pool[:6]) for _ in range(count)]
    return rnd.sample(pool, count)


def random_factor_rows(rnd, d, wild, scale):
    lower_only = rnd.random() < 0.7
    rows = [[(random_number(rnd, wild, scale) if (j <= i or not lower_only) else 0.0) for j in range(d)]
            for i in range(d)]
    if rnd.random() < 0.3:  # runs of zeros at both ends of rows
        for row in rows:
            start, end = sorted(rnd.randint(0, d) for _ in range(2))
            zero = rnd.choice([0.0, -0.0])
            row[:start] = [zero] * start
            row[end:] = [zero] * (d - end)
    return rows


def random_factor(rnd, d, wild, scale):
    """Row-major d x d values, maybe with ignored extra ones, flat or in rows
    that need not be the matrix's rows."""
    values = flat(random_factor_rows(rnd, d, wild, scale))
    if rnd.random() < 0.2:
        values += [random_number(rnd, wild, scale) for _ in range(rnd.randint(1, d + 1))]
    roll = rnd.random()
    if roll < 0.4:
        return values
    if roll < 0.8:
        return [values[i:i + d] for i in range(0, len(values), d)]
    rows, at = [], 0
    while at < len(values):
        length = rnd.randint(0, 2 * d)
        rows.append(values[at:at + length])
        at += length
    return rows + [[]] * rnd.randint(0, 1)


def random_columns(rnd, family):
    """(model, provider, prompt) of every arm."""
    if family == "wide":
        models = [(f"model-{k}", rnd.choice(["alpha", "beta"])) for k in range(rnd.randint(4, 22))]
        prompts = [f"prompt {k}" for k in range(rnd.randint(4, 22))]
        return [rnd.choice(models) + (rnd.choice(prompts),) for _ in range(rnd.randint(8, 24))]
    return [rnd.choice(MODELS) + (rnd.choice(PROMPTS),) for _ in range(rnd.randint(1, 7))]


def random_document(rnd, family):
    """A document of one of FAMILIES: every number form, mode, id and factor
    shape the reader accepts, theta sometimes longer than needed."""
    wild = family == "non-finite"
    # One scale per document, so that scores cover every number form.
    scale = 10.0 ** rnd.uniform(-9, 18)
    columns = random_columns(rnd, family)
    if family == "wide":
        ids = rnd.sample(range(-50, 500), len(columns))
    else:
        ids = random_arm_ids(rnd, len(columns), duplicates=family == "duplicate ids")
    arms = []
    for arm_id, (model, provider, prompt) in zip(ids, columns):
        record = arm(arm_id, model, provider, prompt)
        if rnd.random() < 0.3:
            record["is_active"] = rnd.random() < 0.5
        roll = rnd.random()
        if roll < 0.2:
            record["avg_latency_last_n"] = None
        elif roll < 0.8:
            record["avg_latency_last_n"] = random_number(rnd, wild, 500.0) if wild else rnd.uniform(-5, 900)
        arms.append(record)
    d = width_of(arms)
    doc = {"bandit_id": rnd.choice([0, 1, -1, 77, 2**63 - 1, -(2**63)]),
           "name": rnd.choice(["router", "", "router-ü", "r" * 40]),
           "theta": [random_number(rnd, wild, scale) for _ in range(d + rnd.choice([0, 0, 0, 1, 3]))],
           "cholesky": random_factor(rnd, d, wild, scale),
           "dimensions": d}
    mode = rnd.choice(MODES) if family in ("modes", "non-finite") else rnd.choice(MODES[:3])
    if mode is not None:
        doc["optimization_mode"] = mode
    bandit_latency = rnd.choice([None, "absent", 0.0, -10.0, 150.0, rnd.uniform(1, 500)])
    if wild:
        bandit_latency = rnd.choice([bandit_latency, 5e-324, 1e-300])
    if bandit_latency != "absent":
        doc["avg_latency_last_n"] = bandit_latency
    doc["arms"] = arms
    return doc


# --- seeded families: the determinism digest's -----------------------------------

DIGEST_MODES = [None, "base", "maximize", "explore", "Maximize"]


def exact_number(rnd, low_exponent, high_exponent):
    """A signed value with a random binary exponent: exact, no libm."""
    mantissa = rnd.random() * 2.0 - 1.0
    return math.ldexp(mantissa, rnd.randint(low_exponent, high_exponent))


def exact_document(rnd, models, prompts, arms):
    """A document made with Python's generator and exact arithmetic only, so
    it is the same on every machine: dense or lower-triangular factor, any
    mode, latencies."""
    columns = [(f"model-{rnd.randrange(models)}", rnd.choice(["alpha", "beta"]),
                f"prompt {rnd.randrange(prompts)}") for _ in range(arms)]
    ids = rnd.sample(range(-1000, 100000), arms)
    records = []
    for arm_id, (model, provider, prompt) in zip(ids, columns):
        record = arm(arm_id, model, provider, prompt)
        if rnd.random() < 0.2:
            record["is_active"] = rnd.random() < 0.7
        if rnd.random() < 0.7:
            record["avg_latency_last_n"] = rnd.uniform(1.0, 3000.0)
        records.append(record)
    d = width_of(records)
    low = rnd.randint(-8, 0)
    high = low + rnd.randint(0, 8)
    if rnd.random() < 0.5:  # lower triangular, the usual Cholesky factor
        factor = [[exact_number(rnd, low, high) if j <= i else 0.0 for j in range(d)] for i in range(d)]
    else:  # dense
        factor = [[exact_number(rnd, low, high) for _ in range(d)] for _ in range(d)]
    doc = {"bandit_id": rnd.randint(-(2**63), 2**63 - 1), "name": f"bandit-{rnd.randrange(10**6)}",
           "theta": [exact_number(rnd, low - 2, high) for _ in range(d)], "cholesky": factor,
           "dimensions": d, "arms": records}
    mode = rnd.choice(DIGEST_MODES)
    if mode is not None:
        doc["optimization_mode"] = mode
    if rnd.random() < 0.8:
        doc["avg_latency_last_n"] = rnd.uniform(1.0, 3000.0)
    return doc

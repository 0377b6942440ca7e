"""FeatureLayout rebuilds the rows the engine scores, bit for bit.

With a zero Cholesky factor the engine's sample is theta itself, so the score
of every candidate arm is the left-to-right sum of row x theta (each product
rounded, no fused multiply-add), which Python floats compute the same way.
"""

import json
import math
import random
from decimal import Decimal, localcontext

import numpy as np
import pytest

from velmora import BanditEngine, FeatureLayout, Router
from velmora.feature_layout import query_term

MODELS = [("small", "alpha"), ("large", "alpha"), ("small", "beta"), ("médio", "gamma"),
          ("模型", "δ"), ("", "")]
PROMPTS = ["Be brief.", "be brief.", "Be brief. ", "", "Réponds en français.",
           "答えは短く 🙂", "line\nbreak \"quoted\" \\"]
LATENCIES = [None, "absent", 0.0, -0.0, -25.0, 1e-300, 150.0, 300.0, 12345.678]


def correctly_rounded_log(n):
    """ln of the double nearest to n, correctly rounded."""
    with localcontext() as context:
        context.prec = 60
        return float(Decimal(float(n)).ln())


# Lengths whose logarithm the C library rounds the wrong way on common platforms.
MISROUNDED = [9170, 136837, 141614]


def ordered_dot(row, theta):
    acc = 0.0
    for x, t in zip(row, theta):
        acc = acc + x * t
    return acc


def random_document(rnd):
    count = rnd.randint(1, 9)
    pool = list(range(-4, 8)) + [2**63 - 1, -(2**63), 2**40]
    ids = [rnd.choice(pool[:5]) for _ in range(count)] if rnd.random() < 0.4 else rnd.sample(pool, count)
    arms = []
    for arm_id in ids:
        model, provider = rnd.choice(MODELS)
        record = {"arm_id": arm_id, "model_name": model, "model_provider": provider,
                  "system_prompt": rnd.choice(PROMPTS), "is_active": rnd.random() < 0.8}
        latency = rnd.choice(LATENCIES + [rnd.uniform(-10, 900)])
        if latency != "absent":
            record["avg_latency_last_n"] = latency
        arms.append(record)
    arms[rnd.randrange(count)]["is_active"] = True
    layout = FeatureLayout(arms)  # only for the width here
    scale = 10.0 ** rnd.uniform(-3, 3)
    doc = {"bandit_id": rnd.randint(-5, 5), "name": "layout-check",
           "theta": [rnd.gauss(0.0, scale) for _ in range(layout.width)],
           "cholesky": [[0.0] * layout.width for _ in range(layout.width)],
           "dimensions": layout.width, "arms": arms}
    bandit_latency = rnd.choice(LATENCIES)
    if bandit_latency != "absent":
        doc["avg_latency_last_n"] = bandit_latency
    return doc


def query_lengths(rnd):
    return [None, 0, 1, 2, rnd.randint(3, 10**4), rnd.randint(10**4, 2**64 - 1), 2**64 - 1,
            *MISROUNDED]


def expected_scores(layout, doc, query_length):
    """Score by id for the engine's candidates, from the layout's rows."""
    rows = layout.rows(query_length)
    active = {a["arm_id"] for a in doc["arms"] if a["is_active"]}
    return {arm["arm_id"]: ordered_dot(rows[k].tolist(), doc["theta"])
            for k, arm in enumerate(doc["arms"]) if arm["arm_id"] in active}


@pytest.mark.parametrize("source", ["text", "dict"])
def test_rows_reproduce_the_engines_scores(source):
    rnd = random.Random(f"layout against engine {source}")
    for _ in range(200):
        doc = random_document(rnd)
        text = json.dumps(doc, ensure_ascii=rnd.random() < 0.5)
        layout = FeatureLayout.from_document(text if source == "text" else doc)
        assert layout.width == doc["dimensions"]
        engine = BanditEngine(text, seed=1)
        for query_length in query_lengths(rnd):
            scores = {int(k): v for k, v in json.loads(engine.pull(query_length))["scores"].items()}
            assert scores == expected_scores(layout, doc, query_length), (text, query_length)


def engine_query_terms(lengths):
    """The engine's own query term for each length: with a zero factor and
    theta one-hot on the query column, the score is that entry of the row."""
    arms = [{"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s"}]
    doc = {"bandit_id": 1, "name": "b", "theta": [0.0, 0.0, 1.0, 0.0], "dimensions": 4,
           "cholesky": [0.0] * 16, "arms": arms}
    engine = BanditEngine(json.dumps(doc), seed=3)
    return [json.loads(engine.pull(n))["scores"]["1"] for n in lengths]


def test_query_terms_are_the_engines_bit_for_bit():
    rnd = random.Random("query terms")
    lengths = [*MISROUNDED, 2**64 - 1, 2**53 + 1, 2**63, *(
        rnd.randrange(2 ** rnd.randint(1, 64)) for _ in range(3000))]
    layout = FeatureLayout([{"arm_id": 1, "model_name": "m", "model_provider": "p",
                             "system_prompt": "s"}])
    engine = engine_query_terms(lengths)
    ours = [layout.row(0, n)[2] for n in lengths]
    mismatched = [(n, e, o) for n, e, o in zip(lengths, engine, ours)
                  if np.float64(e).tobytes() != np.float64(o).tobytes()]
    assert not mismatched
    assert [query_term(n) for n in MISROUNDED] == [correctly_rounded_log(n) for n in MISROUNDED]
    assert query_term(9170) == 9.12369256525051


def test_rows_match_the_engine_on_every_column():
    # One arm per candidate column set, theta a power of two per column: each
    # score spells out which columns of the row hold which value.
    arms = [{"arm_id": 2, "model_name": "m", "model_provider": "p", "system_prompt": "A",
             "avg_latency_last_n": 300.0},
            {"arm_id": 1, "model_name": "n", "model_provider": "p", "system_prompt": "B"}]
    layout = FeatureLayout(arms, 150.0)
    for column in range(layout.width):
        theta = [0.0] * layout.width
        theta[column] = 1.0
        doc = {"bandit_id": 1, "name": "b", "theta": theta, "dimensions": layout.width,
               "cholesky": [0.0] * layout.width**2, "avg_latency_last_n": 150.0, "arms": arms}
        scores = json.loads(BanditEngine(json.dumps(doc)).pull(1000))["scores"]
        rows = layout.rows(1000)
        assert [scores["2"], scores["1"]] == [rows[0, column], rows[1, column]], column


def test_the_documented_example_of_column_numbering():
    # Arms 7, 3, 5 in document order are walked as 3, 5, 7.
    arms = [{"arm_id": 7, "model_name": "large", "model_provider": "alpha", "system_prompt": "A"},
            {"arm_id": 3, "model_name": "small", "model_provider": "alpha", "system_prompt": "B"},
            {"arm_id": 5, "model_name": "large", "model_provider": "alpha", "system_prompt": "B"}]
    layout = FeatureLayout(arms)
    assert (layout.width, layout.num_models, layout.num_prompts) == (8, 2, 2)
    assert layout.columns == ("model:small/alpha", "model:large/alpha", "prompt:0", "prompt:1",
                              "query:small/alpha", "query:large/alpha",
                              "latency:small/alpha", "latency:large/alpha")
    assert layout.column_keys[2:4] == (("prompt", "B"), ("prompt", "A"))
    assert [tuple(layout.arm_columns(k)) for k in range(3)] == [(1, 3, 5, 7), (0, 2, 4, 6),
                                                                 (1, 2, 5, 7)]
    q = 6.907755278982137
    assert layout.rows(1000).tolist() == [
        [0.0, 1.0, 0.0, 1.0, 0.0, q, 0.0, 1.0],
        [1.0, 0.0, 1.0, 0.0, q, 0.0, 1.0, 0.0],
        [0.0, 1.0, 1.0, 0.0, 0.0, q, 0.0, 1.0],
    ]
    assert layout.row(1, 1000).tolist() == layout.rows(1000)[1].tolist()
    assert layout.arm_ids == (7, 3, 5)


@pytest.mark.parametrize("query_length, term", [
    (None, 0.0), (0, 0.0), (1, 0.0), (True, 0.0), (100, 4.605170185988092),
    (1000, 6.907755278982137), (2**64 - 1, math.log(2.0**64)),
])
def test_query_term(query_length, term):
    assert query_term(query_length) == term
    layout = FeatureLayout([{"arm_id": 1, "model_name": "m", "model_provider": "p",
                             "system_prompt": "s"}])
    assert layout.row(0, query_length).tolist() == [1.0, 1.0, term, 1.0]


@pytest.mark.parametrize("arm_latency, bandit_latency, relative", [
    (300.0, 150.0, 2.0),
    (None, 150.0, 1.0),
    (300.0, None, 1.0),
    (300.0, 0.0, 1.0),
    (300.0, -5.0, 1.0),
    (300.0, math.nan, 1.0),
    (0.0, 150.0, 0.0),
    (-30.0, 150.0, -0.2),
    (1e308, 1e-300, math.inf),
    (7, 2, 3.5),  # integers are read as doubles
])
def test_relative_latency(arm_latency, bandit_latency, relative):
    arm = {"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s",
           "avg_latency_last_n": arm_latency}
    assert FeatureLayout([arm], bandit_latency).relative_latencies == (relative,)


@pytest.mark.parametrize("arm_latency, bandit_latency, message", [
    (-30.0, 150.0, "must not be negative"),
    (-1e-300, None, "must not be negative"),
    (1e308, 1e-308, "overflows a double"),
    (1e308, 5e-324, "overflows a double"),
    (math.inf, 150.0, "must be finite"),
])
def test_latencies_the_engine_would_score_wrongly_are_refused(arm_latency, bandit_latency, message):
    arm = {"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s",
           "avg_latency_last_n": arm_latency}
    FeatureLayout([arm], bandit_latency)  # the engine takes it: so does its mirror
    with pytest.raises(ValueError, match=message):
        Router(bandit_id=1, name="b", arms=[arm], avg_latency_last_n=bandit_latency)
    from velmora import sync_document
    from types import SimpleNamespace
    model = SimpleNamespace(theta=np.zeros(4), cholesky=np.eye(4))
    with pytest.raises(ValueError, match=message):
        sync_document(bandit_id=1, name="b", arms=[arm], model=model,
                      avg_latency_last_n=bandit_latency)


@pytest.mark.parametrize("layout, row", [
    ("not a layout", [1.0, 1.0, 0.0, 1.0]),
    (None, [1.0, 1.0, 0.0, 1.0]),
    ("same", ["a", "b", "c", "d"]),
    ("same", [object()] * 4),
])
def test_row_from_refuses_values_of_the_wrong_kind_with_type_error(layout, row):
    target = FeatureLayout([{"arm_id": 1, "model_name": "m", "model_provider": "p",
                             "system_prompt": "s"}])
    with pytest.raises(TypeError):
        target.row_from(target if layout == "same" else layout, row)


def test_rows_from_moves_many_rows_as_row_from_moves_one():
    old = FeatureLayout([
        {"arm_id": 1, "model_name": "a", "model_provider": "p", "system_prompt": "s",
         "avg_latency_last_n": 300.0},
        {"arm_id": 2, "model_name": "b", "model_provider": "p", "system_prompt": "t"},
        {"arm_id": 3, "model_name": "c", "model_provider": "p", "system_prompt": "s",
         "avg_latency_last_n": 0.0},
    ], 150.0)
    new = FeatureLayout([
        {"arm_id": 9, "model_name": "c", "model_provider": "p", "system_prompt": "s"},
        {"arm_id": 1, "model_name": "a", "model_provider": "p", "system_prompt": "u"},
        {"arm_id": 4, "model_name": "a", "model_provider": "p", "system_prompt": "s"},
    ])
    cases = [(0, 7), (1, None), (2, 2**64 - 1), (0, None), (2, 9170)]
    indices = [k for k, _ in cases]
    terms = [query_term(n) for _, n in cases]
    for target in (old, new):
        rows, kept = target.rows_from(old, indices, terms)
        one_by_one = [target.row_from(old, old.row(k, n)) for k, n in cases]
        assert kept.tolist() == [row is not None for row in one_by_one]
        assert rows.tobytes() == np.array([r for r in one_by_one if r is not None]).tobytes()
    assert new.rows_from(old, [1], [0.0])[0].shape == (0, new.width)


def test_arms_sharing_an_id_share_the_last_ones_latency():
    arms = [{"arm_id": 4, "model_name": "a", "model_provider": "p", "system_prompt": "s",
             "avg_latency_last_n": 300.0},
            {"arm_id": 9, "model_name": "b", "model_provider": "p", "system_prompt": "s",
             "avg_latency_last_n": 600.0},
            {"arm_id": 4, "model_name": "c", "model_provider": "p", "system_prompt": "t"}]
    layout = FeatureLayout(arms, 150.0)
    assert layout.relative_latencies == (1.0, 4.0, 1.0)  # the last arm 4 has none
    # Equal ids keep document order: model a, then c, then b (id 9).
    assert [key for key in layout.column_keys if key[0] == "model"] == [
        ("model", "a", "p"), ("model", "c", "p"), ("model", "b", "p")]


def test_from_document_reads_both_forms():
    arm_object = {"arm_id": 3, "model_name": "m", "model_provider": "p", "system_prompt": "s",
                  "is_prompt_templated": True, "is_active": False, "avg_latency_last_n": 50.0}
    arm_array = [3, "m", "p", "s", True, False, 50.0]
    as_object = {"bandit_id": 1, "name": "b", "theta": [], "cholesky": [], "dimensions": 4,
                 "avg_latency_last_n": 25.0, "arms": [arm_object]}
    as_array = [1, "b", [], [], 4, "base", 25.0, [arm_array]]
    expected = FeatureLayout([arm_object], 25.0)
    for document in (as_object, json.dumps(as_object), as_array, json.dumps(as_array)):
        layout = FeatureLayout.from_document(document)
        assert layout.rows(10).tolist() == expected.rows(10).tolist()
        assert layout.arms == expected.arms
        assert layout.relative_latencies == (2.0,)
    short = FeatureLayout.from_document([1, "b", [], [], 4, "base", None, [[3, "m", "p", "s"]]])
    assert short.arms[0].is_active and short.avg_latency_last_n is None


@pytest.mark.parametrize("document, error, message", [
    ('{"arms": []}', ValueError, "arms is empty"),
    ("{}", ValueError, "arms is empty"),
    ('{"arms": [{"arm_id": 1}]}', ValueError, "arms[0] has no 'model_name'"),
    ('{"arms": {"arm_id": 1}}', TypeError, "must be an array"),
    ('{"avg_latency_last_n": NaN, "arms": []}', ValueError, "NaN"),
    ("[1, 2", ValueError, "Expecting"),
    ("7", ValueError, "object or an array"),
    (b"{}", TypeError, "JSON text, a mapping or a list"),
])
def test_from_document_refuses(document, error, message):
    with pytest.raises(error) as raised:
        FeatureLayout.from_document(document)
    assert message in str(raised.value)


GOOD = {"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s"}


@pytest.mark.parametrize("arms, error, message", [
    ([], ValueError, "arms is empty"),
    ("abc", TypeError, "arms must be a sequence"),
    (GOOD, TypeError, "arms must be a sequence"),
    (5, TypeError, "arms must be a sequence"),
    ([GOOD, 3], TypeError, "arms[1] must be a mapping, not int"),
    ([{**GOOD, "arm_id": "1"}], TypeError, "arms[0]['arm_id'] must be an integer, not str"),
    ([{**GOOD, "arm_id": True}], TypeError, "arms[0]['arm_id'] must be an integer, not bool"),
    ([{**GOOD, "arm_id": 2**63}], ValueError, "outside the signed 64-bit range"),
    ([{**GOOD, "model_name": None}], TypeError, "arms[0]['model_name'] must be a str"),
    ([{**GOOD, "system_prompt": "\ud800"}], ValueError, "lone surrogate"),
    ([{**GOOD, "is_active": 1}], TypeError, "arms[0]['is_active'] must be True or False"),
    ([{**GOOD, "is_prompt_templated": None}], TypeError, "must be True or False"),
    ([{**GOOD, "avg_latency_last_n": "9"}], TypeError, "must be a number, not str"),
    ([{**GOOD, "avg_latency_last_n": 10**400}], ValueError, "too large for a double"),
])
def test_arms_are_checked(arms, error, message):
    with pytest.raises(error) as raised:
        FeatureLayout(arms)
    assert message in str(raised.value)


def test_other_arguments_are_checked():
    layout = FeatureLayout([GOOD])
    with pytest.raises(TypeError, match="avg_latency_last_n must be a number"):
        FeatureLayout([GOOD], "150")
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError),
                       ("3", TypeError)]:
        with pytest.raises(error):
            layout.row(0, bad)
        with pytest.raises(error):
            layout.rows(bad)
    for index in (1, -1):
        with pytest.raises(IndexError, match="not below the 1 arms"):
            layout.row(index)
    with pytest.raises(TypeError):
        layout.row(0.0)


def test_rows_are_fresh_arrays():
    layout = FeatureLayout([GOOD, {**GOOD, "arm_id": 2, "model_name": "n"}])
    rows = layout.rows(50)
    assert rows.dtype == np.float64 and rows.shape == (2, layout.width)
    rows[:] = 7.0
    row = layout.row(0)
    row[:] = 7.0
    assert layout.rows(50).tolist() == FeatureLayout(layout.arms).rows(50).tolist()


def test_row_from_moves_entries_by_meaning():
    a = {"arm_id": 1, "model_name": "small", "model_provider": "p", "system_prompt": "A",
         "avg_latency_last_n": 100.0}
    b = {"arm_id": 2, "model_name": "large", "model_provider": "p", "system_prompt": "B"}
    c = {"arm_id": 0, "model_name": "new", "model_provider": "p", "system_prompt": "C"}
    old = FeatureLayout([a, b], 50.0)
    new = FeatureLayout([c, b, a], 400.0)  # new columns come first
    moved = new.row_from(old, old.row(0, 100))
    # The row keeps the latency it was scored with, not the new layout's.
    expected = np.zeros(new.width)
    columns = new.arm_columns(2)
    expected[[columns.model, columns.prompt]] = 1.0
    expected[columns.query] = math.log(100)
    expected[columns.latency] = 2.0
    assert moved.tolist() == expected.tolist()
    assert new.row_from(new, new.row(1, 5)).tolist() == new.row(1, 5).tolist()
    gone = FeatureLayout([b])
    assert gone.row_from(old, old.row(0)) is None
    with pytest.raises(ValueError, match="row must have shape"):
        new.row_from(old, np.zeros(3))

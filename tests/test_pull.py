"""Targeted behaviours of BanditEngine.pull on small hand-made documents.

Most fixtures use a zero factor: the posterior sample is then theta itself
whatever the draws, so every score is a short sum that can be worked out by
hand. Where the draws matter (scales, failures, determinism) the tests
compare engines that share a seed instead of predicting the numbers.
"""

import json
import math

import pytest
from sync_documents import arm, fixed_sample_doc, sync_doc, sync_json
from argument_doubles import Index

from velmora import BanditEngine

NO_WINNER = "All arms excluded or inactive"
INF = math.inf
NAN = math.nan


# --- fixtures ----------------------------------------------------------------


# One arm: W = 4 with model 0, prompt 1, query term 2, relative latency 3.
ONE_ARM = [arm(1)]


def ranked_doc(values, ids=None, active=None):
    """Arms whose scores are `values` (finite, +-inf or NaN), in document order.

    Every arm has its own model and prompt, so with n arms an arm of rank r
    in arm_id order owns model column r and prompt column n + r; its latency
    slot is 3n + r.
    """
    n = len(values)
    ids = list(range(1, n + 1)) if ids is None else ids
    by_id = sorted(range(n), key=lambda k: ids[k])
    rank = {k: r for r, k in enumerate(by_id)}
    arms, theta = [], {}
    for k, value in enumerate(values):
        extra = {} if active is None else {"is_active": active[k]}
        r = rank[k]
        if math.isnan(value):
            # An infinite relative latency times a zero sample entry.
            extra["avg_latency_last_n"] = 1e300
        elif math.isinf(value):
            # Two halves that overflow when the score adds them.
            theta[r] = theta[n + r] = math.copysign(1e308, value)
        else:
            theta[r] = value
        arms.append(arm(ids[k], f"model-{k}", "alpha", f"prompt-{k}", **extra))
    return fixed_sample_doc(arms, theta, avg_latency_last_n=1e-300)


def engine_of(doc, seed=5):
    return BanditEngine(json.dumps(doc), seed=seed)


def outcome(engine, *args, **kwargs):
    result = json.loads(engine.pull(*args, **kwargs))
    return result["arm_index"], result["arm_id"], result["scores"]


def pulled_score(doc, *args):
    """The single candidate's score as written."""
    text = engine_of(doc).pull(*args)
    prefix = '{"arm_index":0,"arm_id":1,"scores":{"1":'
    assert text.startswith(prefix) and text.endswith("}}")
    return text[len(prefix) : -2]


# --- result shape ------------------------------------------------------------


@pytest.mark.parametrize("arm_id", [1, 0, -5, 2**31, 2**63 - 1, -(2**63)])
def test_single_candidate_result_is_exact_compact_text(arm_id):
    doc = fixed_sample_doc([arm(arm_id)], {0: 2.0})
    assert engine_of(doc).pull() == (
        f'{{"arm_index":0,"arm_id":{arm_id},"scores":{{"{arm_id}":2.0}}}}'
    )


def test_arm_index_counts_inactive_arms_before_the_choice():
    doc = fixed_sample_doc(
        [arm(9, "large", is_active=False), arm(-4, "small")],
        # One prompt, so W = 7; arm -4 sorts first (small = 0), query slot 3.
        {0: 0.5, 3: 1.0},
    )
    assert engine_of(doc).pull(100) == (
        '{"arm_index":1,"arm_id":-4,"scores":{"-4":5.105170185988092}}'
    )


def test_scores_hold_one_member_per_distinct_candidate_id():
    ids = [5, -3, 5, 2**40, 0, -(2**63), 77]
    active = [True, True, True, True, False, True, True]
    doc = ranked_doc([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], ids=ids, active=active)
    text = engine_of(doc).pull(exclude_ids=[77])

    assert not any(c.isspace() for c in text)
    top = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in top] == ["arm_index", "arm_id", "scores"]
    assert top[0][1] == 5 and top[1][1] == -(2**63)
    members = top[2][1]
    names = [name for name, _ in members]
    assert len(names) == len(set(names))
    assert set(names) == {"5", "-3", "1099511627776", "-9223372036854775808"}
    assert dict(members)["5"] == 3.0  # the later of the two arms with id 5


# --- number forms ------------------------------------------------------------


@pytest.mark.parametrize(
    "theta, text",
    [
        ({0: 2.0}, "2.0"),
        ({0: 1e16}, "1e+16"),
        ({0: 1e-7}, "1e-7"),
        ({0: 0.00001}, "0.00001"),
        ({0: 1e-6}, "1e-6"),
        ({0: 0.25}, "0.25"),
        ({0: -2.5}, "-2.5"),
        ({0: 1e15}, "1000000000000000.0"),
        ({0: 9999999999999998.0}, "9999999999999998.0"),
        ({0: 0.1, 1: 0.2}, "0.30000000000000004"),
        ({0: 0.0}, "0.0"),
        # Sums start at +0.0, so negative zero entries still give +0.0.
        ({0: -0.0, 1: -0.0, 2: -0.0, 3: -0.0}, "0.0"),
        ({0: 1.0, 1: -1.0}, "0.0"),
        ({0: 1e308, 1: 1e308}, "null"),
    ],
)
def test_score_number_forms(theta, text):
    assert pulled_score(fixed_sample_doc(ONE_ARM, theta)) == text


def test_non_finite_scores_are_written_null():
    text = engine_of(ranked_doc([NAN, -INF, 1.0])).pull()
    assert text.startswith('{"arm_index":2,"arm_id":3,"scores":{')
    assert '"1":null' in text and '"2":null' in text and '"3":1.0' in text
    assert json.loads(text)["scores"] == {"1": None, "2": None, "3": 1.0}


# --- context terms -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, text",
    [
        ((), "0.0"),
        ((None,), "0.0"),
        ((0,), "0.0"),
        ((1,), "0.0"),
        ((True,), "0.0"),
        ((False,), "0.0"),
        ((2,), "0.6931471805599453"),
        ((100,), "4.605170185988092"),
        ((Index(100),), "4.605170185988092"),
        ((1000,), "6.907755278982137"),
        ((2**64 - 1,), "44.3614195558365"),  # converted to 2^64 first
    ],
)
def test_query_term(args, text):
    assert pulled_score(fixed_sample_doc(ONE_ARM, {2: 1.0}), *args) == text


ABSENT = object()


@pytest.mark.parametrize(
    "arm_latency, bandit_latency, text",
    [
        (300.0, 150.0, "2.0"),
        (75.0, 150.0, "0.5"),
        (1.0, 3.0, "0.3333333333333333"),
        (-300.0, 150.0, "-2.0"),
        (0.0, 150.0, "0.0"),
        (1e300, 1e-300, "null"),  # overflows to +inf, which still wins
        (ABSENT, 150.0, "1.0"),
        (None, 150.0, "1.0"),
        (300.0, ABSENT, "1.0"),
        (300.0, None, "1.0"),
        (300.0, 0.0, "1.0"),
        (300.0, -0.0, "1.0"),
        (300.0, -150.0, "1.0"),
    ],
)
def test_latency_term(arm_latency, bandit_latency, text):
    the_arm = arm(1) if arm_latency is ABSENT else arm(1, avg_latency_last_n=arm_latency)
    fields = {} if bandit_latency is ABSENT else {"avg_latency_last_n": bandit_latency}
    doc = fixed_sample_doc([the_arm], {3: 1.0}, **fields)
    assert pulled_score(doc, 100) == text


Q100 = 4.605170185988092


def test_context_terms_sit_at_the_arms_model_offsets():
    # Sorted by id (3, 5, 7): models small = 0, large = 1; prompts B = 0, A = 1.
    # Query slots 4 (small) and 5 (large), latency slots 6 and 7.
    arms = [
        arm(7, "large", "alpha", "A", avg_latency_last_n=300.0),
        arm(3, "small", "alpha", "B"),
        arm(5, "large", "alpha", "B", avg_latency_last_n=75.0),
    ]
    doc = fixed_sample_doc(arms, {4: 1.0, 5: 10.0, 6: 100.0, 7: 1000.0}, avg_latency_last_n=150.0)
    engine = engine_of(doc)
    assert outcome(engine, 100) == (
        0,
        7,
        {"7": Q100 * 10.0 + 2000.0, "3": Q100 + 100.0, "5": Q100 * 10.0 + 500.0},
    )
    # Without a query length nothing of the previous pull remains.
    assert outcome(engine) == (0, 7, {"7": 2000.0, "3": 100.0, "5": 500.0})


@pytest.mark.parametrize(
    "later_latency, later_theta, result",
    [
        # Both read 600 / 150 = 4: the first scores 4.0 and wins, its member
        # holds the later arm's 3.0; with its own 300 the first would lose.
        ({"avg_latency_last_n": 600.0}, 0.75, (0, 1, {"1": 3.0})),
        # Both read "no latency", 1.0; with its own 300 the first would win.
        ({}, 1.5, (1, 1, {"1": 1.5})),
    ],
)
def test_arms_sharing_an_id_read_the_last_arms_latency(later_latency, later_theta, result):
    # Same prompt for both: W = 7, latency slots 5 (first arm) and 6.
    arms = [arm(1, "small", avg_latency_last_n=300.0), arm(1, "large", **later_latency)]
    doc = fixed_sample_doc(arms, {5: 1.0, 6: later_theta}, avg_latency_last_n=150.0)
    assert outcome(engine_of(doc)) == result


# --- choice ------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, chosen",
    [
        ([1.0, 1.0, 1.0], 0),
        ([1.0, 2.0, 2.0], 1),
        ([-3.0, -1.0, -1.0], 1),
        ([0.0, -0.0], 0),
        ([1.0, 2.0 - 2**-52, 2.0], 2),
        ([NAN, 1.0], 1),
        ([1.0, NAN], 0),
        ([NAN, -1e300, NAN], 1),
        ([-INF, -1.7976931348623157e308], 1),
        ([INF, 1e300, INF], 0),
        ([NAN, INF], 1),
    ],
)
def test_first_strictly_best_candidate_wins(values, chosen):
    index, arm_id, scores = outcome(engine_of(ranked_doc(values)))
    assert (index, arm_id) == (chosen, chosen + 1)
    assert len(scores) == len(values)


@pytest.mark.parametrize("values", [[NAN], [NAN, NAN], [-INF], [NAN, -INF, NAN]])
def test_no_score_above_negative_infinity_is_no_winner(values):
    with pytest.raises(ValueError) as error:
        engine_of(ranked_doc(values)).pull()
    assert str(error.value) == NO_WINNER


def test_inactive_arms_are_never_chosen_nor_scored():
    doc = ranked_doc([5.0, 1.0, 3.0, 4.0], active=[False, True, True, False])
    assert outcome(engine_of(doc)) == (2, 3, {"2": 1.0, "3": 3.0})


class LengthlessSequence:
    """A sequence whose length cannot be asked for; it is iterated anyway."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "exclude_ids, remaining",
    [
        ([], [10, 20, 30]),
        ([10], [20, 30]),
        ((10,), [20, 30]),
        ([10, 10, 20, 10], [30]),
        (range(10, 21, 10), [30]),
        ([99, -1, 0, 2**31 - 1, -(2**31)], [10, 20, 30]),
        ([Index(10), True], [20, 30]),
        (list(range(-50, 15)), [20, 30]),  # long lists are searched differently
        ([99] * 20 + [20], [10, 30]),
        (LengthlessSequence(30, 10), [20]),
    ],
)
def test_exclusions(exclude_ids, remaining):
    ids = [10, 20, 30]
    doc = ranked_doc([3.0, 2.0, 1.0], ids=ids)
    index, arm_id, scores = outcome(engine_of(doc), exclude_ids=exclude_ids)
    assert (index, arm_id) == (ids.index(remaining[0]), remaining[0])
    assert set(scores) == {str(i) for i in remaining}


@pytest.mark.parametrize(
    "active, exclude_ids",
    [
        ([True, True], [1, 2]),
        ([True, True], range(3)),
        ([False, True], [2]),
        ([False, False], None),
        ([False, False], []),
    ],
)
def test_no_candidate_is_no_winner(active, exclude_ids):
    engine = engine_of(ranked_doc([1.0, 2.0], active=active))
    with pytest.raises(ValueError) as error:
        engine.pull(exclude_ids=exclude_ids)
    assert str(error.value) == NO_WINNER


def test_ids_beyond_32_bits_cannot_be_excluded():
    ids = [2**32 + 5, 5, -(2**31), 2**31 - 1]
    engine = engine_of(ranked_doc([4.0, 3.0, 2.0, 1.0], ids=ids))
    # Matching low bits exclude only the arm whose id is really 5.
    assert outcome(engine, exclude_ids=[5])[:2] == (0, 2**32 + 5)
    with pytest.raises(OverflowError):
        engine.pull(exclude_ids=[2**32 + 5])
    # The 32-bit extremes are excludable.
    index, _, scores = outcome(engine, exclude_ids=[-(2**31), 2**31 - 1])
    assert index == 0 and set(scores) == {str(2**32 + 5), "5"}


@pytest.mark.parametrize(
    "values, chosen, member",
    [
        ([1.0, 3.0, 2.0], (1, 9), 2.0),
        ([5.0, 1.0, 2.0], (0, 4), 2.0),  # the member is not the winner's score
        ([1.0, 1.0, 7.0], (2, 4), 7.0),
    ],
)
def test_arms_sharing_an_id_give_one_member_with_the_later_score(values, chosen, member):
    _, _, scores = result = outcome(engine_of(ranked_doc(values, ids=[4, 9, 4])))
    assert result[:2] == chosen
    assert scores == {"4": member, "9": values[1]}


@pytest.mark.parametrize(
    "active, result",
    [
        ([True, False], (1, 4, {"4": 2.0})),
        ([False, True], (1, 4, {"4": 2.0})),
    ],
)
def test_a_shared_id_is_active_if_any_of_its_arms_is(active, result):
    engine = engine_of(ranked_doc([1.0, 2.0], ids=[4, 4], active=active))
    assert outcome(engine) == result
    with pytest.raises(ValueError, match=NO_WINNER):
        engine.pull(exclude_ids=[4])


# --- exploration scale -------------------------------------------------------


@pytest.mark.parametrize(
    "mode, scale",
    [
        ("maximize", 0.5),
        ("explore", 1.5),
        ("base", 1.0),
        ("Maximize", 1.0),
        ("maximize ", 1.0),
        ("EXPLORE", 1.0),
        ("", 1.0),
        (None, 1.0),
    ],
)
def test_exploration_scale_multiplies_the_spread(mode, scale):
    # Only L[0][0] is non-zero: the single arm scores scale * z[0] exactly.
    def doc_with(fields):
        doc = fixed_sample_doc(ONE_ARM, {}, **fields)
        doc["cholesky"][0][0] = 1.0
        return doc

    base = engine_of(doc_with({}))
    scaled = engine_of(doc_with({} if mode is None else {"optimization_mode": mode}))
    for _ in range(4):
        z = outcome(base)[2]["1"]
        assert z != 0.0
        assert outcome(scaled)[2]["1"] == scale * z


# --- failure effects on the random source ------------------------------------

DRAWN = sync_doc()  # two arms, identity factor: outcomes depend on the draws
DRAWN_JSON = json.dumps(DRAWN)


def fresh_outcomes(count, doc=DRAWN):
    engine = engine_of(doc)
    return [outcome(engine) for _ in range(count)]


def swapped_in(doc):
    """Pulls once on `doc`, then returns to the drawing document."""

    def pull(engine):
        engine.update_from_sync(json.dumps(doc))
        try:
            engine.pull()
        finally:
            engine.update_from_sync(DRAWN_JSON)

    return pull


class FailingSequence:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise LookupError("no items today")


@pytest.mark.parametrize(
    "refused, exception",
    [
        (lambda e: e.pull(-1), OverflowError),
        (lambda e: e.pull(2**64), OverflowError),
        (lambda e: e.pull(1.5), TypeError),
        (lambda e: e.pull("5"), TypeError),
        (lambda e: e.pull(-1, exclude_ids=[1]), OverflowError),
        (lambda e: e.pull(exclude_ids="12"), TypeError),
        (lambda e: e.pull(exclude_ids=7), TypeError),
        (lambda e: e.pull(exclude_ids={1, 2}), TypeError),
        (lambda e: e.pull(exclude_ids=[2**31]), OverflowError),
        (lambda e: e.pull(exclude_ids=[1, -(2**31) - 1]), OverflowError),
        (lambda e: e.pull(exclude_ids=[1, 2**64]), OverflowError),
        (lambda e: e.pull(exclude_ids=[1, "2"]), TypeError),
        (lambda e: e.pull(exclude_ids=FailingSequence()), LookupError),
        (lambda e: e.pull(1, [], 3), TypeError),
        (lambda e: e.pull(limit=3), TypeError),
    ],
)
def test_refused_pulls_draw_nothing(refused, exception):
    engine = engine_of(DRAWN)
    with pytest.raises(exception):
        refused(engine)
    assert outcome(engine) == fresh_outcomes(1)[0]


def all_inactive():
    doc = sync_doc()
    for a in doc["arms"]:
        a["is_active"] = False
    return doc


def all_nan():
    doc = ranked_doc([NAN, NAN])
    assert doc["dimensions"] == DRAWN["dimensions"]
    return doc


@pytest.mark.parametrize(
    "failing",
    [
        lambda e: e.pull(exclude_ids=[1, 2]),
        lambda e: e.pull(7, [2, 1, 2]),
        swapped_in(all_inactive()),
        swapped_in(all_nan()),
    ],
)
def test_no_winner_pulls_still_draw(failing):
    engine = engine_of(DRAWN)
    with pytest.raises(ValueError, match=NO_WINNER):
        failing(engine)
    assert outcome(engine) == fresh_outcomes(2)[1]


def padded(doc, theta_extra, cholesky):
    doc = json.loads(json.dumps(doc))
    doc["theta"] += theta_extra
    doc["cholesky"] = cholesky(doc["cholesky"])
    return doc


# Every entry of the factor counts: a shifted read would change the outcomes.
TRIANGULAR = sync_doc(
    theta=[0.5, -0.25, 0.125, 1.0, -1.0, 0.75, 0.0, 2.0],
    cholesky=[[0.1 * (i + 1) + 0.01 * j if j <= i else 0.0 for j in range(8)] for i in range(8)],
)


@pytest.mark.parametrize(
    "doc",
    [
        padded(TRIANGULAR, [9.0, 9.0], lambda rows: rows),
        padded(TRIANGULAR, [], lambda rows: [x for row in rows for x in row] + [9.0, -9.0]),
        padded(TRIANGULAR, [], lambda rows: rows + [[9.0] * 8]),
        padded(TRIANGULAR, [9.0], lambda rows: rows[:-1] + [rows[-1] + [9.0, 9.0], []]),
    ],
    ids=["theta", "flat cholesky", "extra row", "longer last row"],
)
def test_entries_past_the_needed_lengths_are_ignored(doc):
    assert fresh_outcomes(4, doc) == fresh_outcomes(4, TRIANGULAR)


# --- determinism -------------------------------------------------------------

PULL_ARGUMENTS = [(), (100,), (None, [1]), (5, (2,)), (), (0, range(0))]


def sequence(engine):
    return [outcome(engine, *args) for args in PULL_ARGUMENTS]


def test_same_document_and_seed_repeat_the_sequence():
    first = sequence(engine_of(TRIANGULAR, seed=123))
    assert first == sequence(engine_of(TRIANGULAR, seed=123))
    assert len({json.dumps(o) for o in first}) > 1
    assert first != sequence(engine_of(TRIANGULAR, seed=124))


def test_default_seed_comes_from_the_document():
    text = json.dumps(TRIANGULAR)
    unseeded = sequence(BanditEngine(text))
    assert unseeded == sequence(BanditEngine(text))
    assert unseeded == sequence(BanditEngine(text, seed=None))
    assert unseeded == sequence(BanditEngine(text, None))
    assert unseeded != sequence(BanditEngine(json.dumps(dict(TRIANGULAR, bandit_id=2))))
    assert unseeded != sequence(BanditEngine(json.dumps(dict(TRIANGULAR, name="router2"))))
    assert unseeded != sequence(BanditEngine(text, seed=0))


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
def test_any_64_bit_seed_gives_its_own_sequence(seed):
    text = json.dumps(TRIANGULAR)
    seeded = sequence(BanditEngine(text, seed=seed))
    assert seeded == sequence(BanditEngine(text, seed))
    others = {0, 1, 2**64 - 1} - {seed}
    assert all(seeded != sequence(BanditEngine(text, seed=o)) for o in others)


def test_update_with_the_same_document_continues_the_sequence():
    text = json.dumps(TRIANGULAR)
    updated, untouched = BanditEngine(text, seed=9), BanditEngine(text, seed=9)
    for args in PULL_ARGUMENTS:
        updated.update_from_sync(text)
        assert outcome(updated, *args) == outcome(untouched, *args)


def test_update_to_another_bandit_keeps_the_random_source():
    moved = engine_of(DRAWN, seed=4)
    outcome(moved)
    moved.update_from_sync(sync_json(bandit_id=99, name="other"))
    reference = engine_of(DRAWN, seed=4)
    outcome(reference)
    assert outcome(moved) == outcome(reference)

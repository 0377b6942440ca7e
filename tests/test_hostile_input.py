"""Hostile input: documents, arguments and callers built to crash, exhaust,
stall or corrupt an engine. Each must end in a result or a clean exception,
with the engine still whole afterwards."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import arm, sync_doc, sync_json
from velmora import BanditEngine

UNDER_ASAN = bool(os.environ.get("VELMORA_UNDER_ASAN"))
BASE = sync_json()
BORROW_MESSAGES = {"Already borrowed", "Already mutably borrowed"}


def with_member(document, member):
    """The document with `member` (raw JSON text) as its last member."""
    assert document.endswith("}")
    return document[:-1] + ", " + member + "}"


def read_error(text):
    with pytest.raises(ValueError) as caught:
        BanditEngine(text)
    return str(caught.value)


def first_pull(text, seed=11, **arguments):
    return json.loads(BanditEngine(text, seed=seed).pull(**arguments))


def in_small_stack(function, stack_bytes=256 * 1024):
    """Runs `function` on a thread whose stack could not hold a recursive
    descent into deep nesting; returns its result or raises its error."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # handed back to the test's thread
            outcome["error"] = error

    previous = threading.stack_size(stack_bytes)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# --------------------------------------------------------------- huge text

# Run in a fresh interpreter so that its peak resident size is this
# construction's alone. The document text itself is already resident when
# the measurement starts.
HUGE_DOCUMENT_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    from velmora import BanditEngine

    kind, size = sys.argv[1], int(sys.argv[2])
    arms = [{"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s"}]
    head = json.dumps({"bandit_id": 3, "name": "huge", "cholesky": [[0.0] * 4] * 4,
                       "dimensions": 4, "arms": arms})[:-1]
    if kind == "unknown_string":
        text = head + ', "junk": "' + "x" * size + '", "theta": [1, 0, 0, 0]}'
    elif kind == "unknown_array":
        count = size // 4
        text = head + ', "junk": [' + "0.5," * (count - 1) + '0.5], "theta": [1, 0, 0, 0]}'
    else:
        count = size // 4
        # Entries beyond the dimensions are read, kept and never used.
        text = head + ', "theta": [1,0,0,0' + ",0.5" * (count - 4) + "]}"
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    engine = BanditEngine(text, seed=1)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    score = json.loads(engine.pull())["scores"]["1"]
    print(json.dumps({"text": len(text), "grown_kib": grown,
                      "score": score, "arms": engine.num_arms}))
    """
)

HUNDRED_MB = 100 * 1024 * 1024


@pytest.mark.parametrize(
    "kind, allowed_growth",
    [
        # Skipped values are checked in place, never copied.
        ("unknown_string", 16 * 1024 * 1024),
        ("unknown_array", 16 * 1024 * 1024),
        # A kept theta costs its doubles, and nothing for growing an array.
        ("theta", 8 * (HUNDRED_MB // 4) + 16 * 1024 * 1024),
    ],
)
@pytest.mark.slow
def test_hundred_megabyte_document_constructs_in_bounded_time_and_memory(kind, allowed_growth):
    run = subprocess.run(
        [sys.executable, "-P", "-c", HUGE_DOCUMENT_SCRIPT, kind, str(HUNDRED_MB)],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["text"] >= HUNDRED_MB
    assert report["arms"] == 1
    # theta[0] reaches the score unchanged: the cholesky factor is zero.
    assert report["score"] == 1.0
    if not UNDER_ASAN:
        # The time it took is printed by the benchmarks, never asserted here.
        assert report["grown_kib"] * 1024 < allowed_growth


MANY_DISTINCT_ARMS_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    from velmora import BanditEngine

    count = int(sys.argv[1])
    arms = ",".join('[%d,"m%d","","p%d"]' % (i, i, i) for i in range(count))
    text = '[1,"b",[],[],0,"base",null,[' + arms + ']]'
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        BanditEngine(text, seed=1)
    except ValueError as error:
        message = str(error)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"text": len(text), "grown_kib": grown, "message": message}))
    """
)


@pytest.mark.slow
def test_many_distinct_arms_are_refused_before_their_rows_are_built():
    # 4,000 arms with their own model and prompt have a feature width of
    # 16,000: dense rows for them would be half a gigabyte for a document of
    # under 100 KB. The document cannot be pulled (it has no factor of
    # width^2 entries), so it is refused before anything of that size exists.
    run = subprocess.run(
        [sys.executable, "-P", "-c", MANY_DISTINCT_ARMS_SCRIPT, "4000"],
        capture_output=True, text=True, timeout=120, check=False,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["message"] == "dimensions 0 do not match the feature width 16000"
    if not UNDER_ASAN:
        assert report["grown_kib"] < 32 * 1024


# --------------------------------------------------------------- nesting

TEN_MILLION = 10_000_000
ARMS_ONLY = json.dumps(sync_doc())


JUNK_START = len(ARMS_ONLY) - 1 + len(', "junk": ')


def at_end(text):
    return len(text)


def past_extra_closer(text):
    return JUNK_START + 2 * TEN_MILLION + 1


# Built on demand: each junk value is tens of megabytes.
NESTINGS = {
    "arrays": (lambda n: "[" * n + "]" * n, None),
    "objects": (lambda n: '{"k":' * n + "0" + "}" * n, None),
    "mixed": (lambda n: '[{"k":' * (n // 2) + "0" + "}]" * (n // 2), None),
    # The document's closing brace meets an open array.
    "arrays-one-short": (lambda n: "[" * n + "]" * (n - 1), ("expected `,` or `]`", at_end)),
    "arrays-one-extra": (lambda n: "[" * n + "]" * (n + 1),
                         ("expected `,` or `}`", past_extra_closer)),
    # The document's brace closes the outermost junk object instead.
    "objects-one-short": (lambda n: '{"k":' * n + "0" + "}" * (n - 1),
                          ("EOF while parsing an object", at_end)),
    "never-closed": (lambda n: "[" * n + '"', ("EOF while parsing a string", at_end)),
}


@pytest.mark.slow
@pytest.mark.parametrize("shape", NESTINGS)
def test_ten_million_nested_brackets_under_an_unknown_key_need_no_stack(shape):
    build, refusal = NESTINGS[shape]
    text = ARMS_ONLY[:-1] + ', "junk": ' + build(TEN_MILLION) + "}"
    if refusal is None:
        assert in_small_stack(lambda: BanditEngine(text).num_arms) == 2
    else:
        message, position = refusal
        assert in_small_stack(lambda: read_error(text)) == \
            f"{message} at line 1 column {position(text)}"


@pytest.mark.slow
def test_unclosed_nesting_reports_end_of_text():
    text = ARMS_ONLY[:-1] + ', "junk": ' + "[" * TEN_MILLION
    message = in_small_stack(lambda: read_error(text))
    assert message == f"EOF while parsing a list at line 1 column {len(text)}"


def cholesky_nested(depth, array_form=False):
    """A document whose cholesky is `depth` arrays deep; returns the text and
    the offset where the cholesky value starts."""
    value = "[" * depth + "]" * depth
    if array_form:
        head = '[1, "b", [], '
        return head + value + ', 0, "base", null, [[1, "m", "p", "s"]]]', len(head)
    head = '{"bandit_id": 1, "name": "b", "theta": [], "cholesky": '
    tail = ', "dimensions": 0, "arms": [{"arm_id": 1, "model_name": "m",' \
        ' "model_provider": "p", "system_prompt": "s"}]}'
    return head + value + tail, len(head)


@pytest.mark.parametrize("array_form", [False, True], ids=["object", "array"])
@pytest.mark.parametrize("depth", [127, 1000, pytest.param(TEN_MILLION, marks=pytest.mark.slow)])
def test_cholesky_deeper_than_the_nesting_limit_is_refused_where_it_crosses(depth, array_form):
    # The document itself is the first of at most 127 open containers.
    text, start = cholesky_nested(depth, array_form)
    message = in_small_stack(lambda: read_error(text))
    assert message == f"recursion limit exceeded at line 1 column {start + 127}"


@pytest.mark.parametrize("array_form", [False, True], ids=["object", "array"])
def test_cholesky_at_the_nesting_limit_is_read_as_a_shape(array_form):
    text, _ = cholesky_nested(126, array_form)
    assert read_error(text).startswith(
        "data did not match any variant of untagged enum FlatOrNested at line 1 column ")
    # Two deep is the nested shape: read, then refused for its width alone.
    text, _ = cholesky_nested(2, array_form)
    assert read_error(text) == "dimensions 0 do not match the feature width 4"


# --------------------------------------------------------------- numbers

# One arm whose score is exactly theta[0]: the factor is zero, so the sample
# is theta, and the arm's feature row is (1, 1, 0, 1).
THETA_HEAD = '{"bandit_id": 1, "name": "n", "dimensions": 4, "cholesky": ' + \
    json.dumps([0.0] * 16) + ', "arms": [' + json.dumps(arm(1)) + '], "theta": ['
THETA_TAIL = ", 0, 0, 0]}"
TEN_THOUSAND = 10_000


@pytest.mark.parametrize(
    "number",
    [
        "1e308",
        "1.7976931348623157e308",
        "1.7976931348623158e308",  # below the midpoint to infinity
        "-1.7976931348623157E+308",
        "4.9e-324",
        "2.4703282292062328e-324",  # just above half the smallest subnormal
        "2.4703282292062327e-324",  # just below it
        "1e-400",
        "-1e-400",
        "1e-99999999999999999999",
        "0e99999999999999999999",
        "2.2250738585072011e-308",
        "2.2250738585072012e-308",
        "123456789012345678901234567890",
        "-9223372036854775809",
        "18446744073709551616",
        "1" + "0" * (TEN_THOUSAND - 1) + "e-9999",
        "0." + "0" * (TEN_THOUSAND - 1) + "1e10000",
        "0." + "0" * TEN_THOUSAND + "1",
        "1." + "1" * TEN_THOUSAND,
        "-" + "9" * 300 + "." + "9" * TEN_THOUSAND,
        "0." + "5" * TEN_THOUSAND + "e-307",
    ],
    ids=lambda v: v[:24],
)
def test_extreme_numbers_read_as_the_nearest_double(number):
    scores = first_pull(THETA_HEAD + number + THETA_TAIL)["scores"]
    assert scores == {"1": float(number)}


@pytest.mark.parametrize(
    "number",
    ["1e309", "-1e309", "1e99999999999999999999", "1" + "0" * TEN_THOUSAND,
     "9" * TEN_THOUSAND + ".5", "1" + "0" * TEN_THOUSAND + "e-9690"],
    ids=lambda v: v[:24],
)
def test_numbers_beyond_the_double_range_are_refused_past_the_number(number):
    message = read_error(THETA_HEAD + number + THETA_TAIL)
    assert message == f"number out of range at line 1 column {len(THETA_HEAD) + len(number)}"


@pytest.mark.parametrize(
    "field, number, expected",
    [
        ("bandit_id", "1" + "0" * TEN_THOUSAND, "number out of range"),
        ("bandit_id", "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e+19`, expected i64"),
        ("bandit_id", "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64"),
        ("dimensions", "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e+19`, expected usize"),
        ("dimensions", "-" + "1" * TEN_THOUSAND, "number out of range"),
    ],
    ids=["id-10k-digits", "id-2**64", "id-below-i64", "dims-2**64", "dims-negative-10k"],
)
def test_oversized_integers_are_refused(field, number, expected):
    text = json.dumps(sync_doc(**{field: 0})).replace(f'"{field}": 0', f'"{field}": {number}')
    end = text.index(number) + len(number)
    assert read_error(text) == f"{expected} at line 1 column {end}"


def test_integer_fields_hold_their_extremes():
    assert BanditEngine(sync_json(bandit_id=-(2**63))).bandit_id == -(2**63)
    # No width reaches it, so the largest dimensions is read and then refused.
    assert read_error(sync_json(dimensions=2**64 - 1)) == \
        "dimensions 18446744073709551615 do not match the feature width 8"


# --------------------------------------------------------------- strings

NAME_HEAD = '{"name": "'
NAME_DOC_TAIL = '", ' + json.dumps(sync_doc())[1:].replace('"name": "router", ', "")
VALID_ESCAPES = set('"\\/bfnrtu')


def name_document(raw):
    """A valid document apart from its name, which is `raw` JSON string text."""
    return NAME_HEAD + raw + NAME_DOC_TAIL


@pytest.mark.parametrize(
    "escaped",
    [chr(c) for c in range(0x20, 0x7F) if chr(c) not in VALID_ESCAPES] + ["\x01", "\x1f"],
    ids=lambda c: f"U+{ord(c):04X}",
)
def test_every_invalid_escape_is_refused_past_the_escape_byte(escaped):
    # Just past the first byte after the backslash: 'a', '\\', that byte.
    assert read_error(name_document("a\\" + escaped)) == \
        f"invalid escape at line 1 column {len(NAME_HEAD) + 3}"


# (escape text, the decoded name or the error and the column past it,
#  counted from the start of the string's content)
SURROGATE_FORMS = [
    (r"\ud83d\ude00", "\U0001F600"),
    (r"\uD800\uDC00", "\U00010000"),
    (r"\uDBFF\uDFFF", "\U0010FFFF"),
    (r"\uDC00", ("lone leading surrogate in hex escape", 6)),
    (r"\uDFFFx", ("lone leading surrogate in hex escape", 6)),
    (r"\uD800\uD800", ("lone leading surrogate in hex escape", 12)),
    (r"\uD800\u0041", ("lone leading surrogate in hex escape", 12)),
    (r"\uDBFF\uE000", ("lone leading surrogate in hex escape", 12)),
    (r"\uD800", ("unexpected end of hex escape", 7)),  # meets the closing quote
    (r"\uD800x", ("unexpected end of hex escape", 7)),
    (r"\uD800\n", ("unexpected end of hex escape", 8)),
    (r"\uD800\\", ("unexpected end of hex escape", 8)),
    (r"\uD800\uDC0G", ("invalid escape", 12)),
    (r"\uD800\u12", ("invalid escape", 11)),  # the quote is no hex digit
    (r"\uD8", ("invalid escape", 5)),
    (r"\uXYZW", ("invalid escape", 3)),
]


@pytest.mark.parametrize("escape, outcome", SURROGATE_FORMS, ids=[f[0] for f in SURROGATE_FORMS])
def test_surrogate_escapes_in_a_kept_string(escape, outcome):
    text = name_document(escape)
    if isinstance(outcome, str):
        assert BanditEngine(text).bandit_name == outcome
    else:
        message, past = outcome
        assert read_error(text) == f"{message} at line 1 column {len(NAME_HEAD) + past}"


@pytest.mark.parametrize("where", ["value", "key"])
def test_skipped_strings_need_well_formed_escapes_but_not_paired_surrogates(where):
    def junk(escape):
        inner = f'{{"{escape}": 1}}' if where == "key" else f'["{escape}"]'
        return with_member(BASE, '"junk": ' + inner)

    for lone in (r"\uDC00", r"\uD800", r"\uD800\uD800", r"\uDC00\uD800"):
        assert BanditEngine(junk(lone)).num_arms == 2
    text = junk(r"\uD80G")
    assert read_error(text) == f"invalid escape at line 1 column {text.index('G') + 1}"


def test_surrogates_inside_cholesky_strings_are_checked_before_the_shape():
    text = json.dumps(sync_doc()).replace('"cholesky": [', '"cholesky": ["\\uDC00", ', 1)
    column = text.index("\\uDC00") + 6
    assert read_error(text) == f"lone leading surrogate in hex escape at line 1 column {column}"


CONTROL = "control character (\\u0000-\\u001F) found while parsing a string"
SHORT_ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


@pytest.mark.parametrize("code", range(0x20), ids=lambda c: f"U+{c:04X}")
def test_raw_control_characters_are_refused_in_every_kind_of_string(code):
    char = chr(code)
    places = {
        "kept": name_document("a" + char),
        "skipped": with_member(BASE, '"junk": ["a' + char + '"]'),
        "key": with_member(BASE, '"a' + char + '": 0'),
    }
    for place, text in places.items():
        at = text.index(char) + 1
        # A raw line feed ends the line, so the error lands at the next one.
        line, column = (2, 0) if char == "\n" else (1, at)
        assert read_error(text) == f"{CONTROL} at line {line} column {column}", place


@pytest.mark.parametrize("code", list(range(0x20)) + [0x22, 0x5C, 0x7F], ids=lambda c: f"U+{c:04X}")
def test_escaped_control_characters_are_kept_and_exported_escaped(code):
    char = chr(code)
    text = "a" + char + "b"
    arms = [arm(1, model=text, prompt=char), arm(2, provider=char)]
    engine = BanditEngine(sync_json(arms, name=text))
    assert engine.bandit_name == text
    exported = engine.get_arms_json()
    escape = {'"': '\\"', "\\": "\\\\", "\x7f": "\x7f"}.get(char) or \
        SHORT_ESCAPES.get(char) or f"\\u{code:04x}"
    assert f'"model_name":"a{escape}b"' in exported
    assert f'"system_prompt":"{escape}"' in exported
    assert f'"model_provider":"{escape}"' in exported
    assert json.loads(exported)[0]["model_name"] == text


def test_nul_characters_stay_inside_texts():
    engine = BanditEngine(sync_json([arm(1, model="\x00", prompt="x\x00y")], name="\x00\x00"))
    assert engine.bandit_name == "\x00\x00"
    assert json.loads(engine.get_arms_json())[0]["system_prompt"] == "x\x00y"
    assert read_error(BASE + "\x00") == f"trailing characters at line 1 column {len(BASE) + 1}"
    assert read_error("\x00" + BASE) == "expected value at line 1 column 1"


# --------------------------------------------------------------- arguments


@pytest.mark.parametrize("query_length", [10**6, 2**63, 2**64 - 1])
def test_huge_query_lengths_are_accepted(query_length):
    result = BanditEngine(BASE, seed=3).pull(query_length=query_length)
    assert json.loads(result)["arm_id"] in (1, 2)


MILLION = 1_000_000


# Built on demand, so that the lists do not live for the whole session.
MISSING_EVERY_ARM = {
    "range": lambda: range(10, MILLION + 10),
    "list": lambda: list(range(10, MILLION + 10)),
    "tuple": lambda: tuple(range(-MILLION, 0)),
    "repeated": lambda: [3] * MILLION,
}
COVERING_EVERY_ARM = {
    "range": lambda: range(MILLION),
    "repeated": lambda: [2] * MILLION + [1],
    "descending": lambda: list(range(MILLION, -1, -1)),
}


@pytest.mark.parametrize("kind", MISSING_EVERY_ARM)
def test_million_item_exclusion_lists_that_miss_every_arm(kind):
    assert first_pull(BASE, exclude_ids=MISSING_EVERY_ARM[kind]()) == first_pull(BASE)


@pytest.mark.parametrize("kind", COVERING_EVERY_ARM)
def test_million_item_exclusion_lists_that_cover_every_arm(kind):
    with pytest.raises(ValueError, match="^All arms excluded or inactive$"):
        BanditEngine(BASE).pull(exclude_ids=COVERING_EVERY_ARM[kind]())


def test_million_item_exclusion_lists_that_hit_one_arm():
    result = first_pull(BASE, exclude_ids=[1] * MILLION)
    assert (result["arm_id"], list(result["scores"])) == (2, ["2"])


# --------------------------------------------------------------- threads

DOC_A = sync_json(bandit_id=1, name="alpha")
DOC_B = sync_json([arm(7, "m1", "p", "x"), arm(8, "m2", "p", "y"), arm(9, "m3", "q", "x")],
                  bandit_id=2, name="beta")


def shape_of(document):
    engine = BanditEngine(document)
    return {
        "properties": (engine.bandit_id, engine.bandit_name, engine.dimensions, engine.num_arms),
        "export": engine.get_arms_json(),
        "ids": {a["arm_id"] for a in json.loads(document)["arms"]},
    }


class Yielding:
    """Gives up the interpreter lock while a conversion holds the engine."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


def test_threads_sharing_one_engine_meet_only_borrow_errors():
    engine = BanditEngine(DOC_A, seed=1)
    shapes = [shape_of(DOC_A), shape_of(DOC_B)]
    properties = {shape["properties"] for shape in shapes}
    exports = {shape["export"] for shape in shapes}
    unexpected, refusals = [], []
    start = threading.Barrier(8)

    def work(worker):
        start.wait()
        for step in range(300):
            try:
                choice = (worker + step) % 6
                if choice == 0:
                    result = json.loads(engine.pull(query_length=Yielding(step)))
                    assert result["arm_id"] in shapes[0]["ids"] | shapes[1]["ids"]
                elif choice == 1:
                    engine.pull(exclude_ids=[Yielding(7), Yielding(1)])
                elif choice == 2:
                    engine.update_from_sync(DOC_A if step % 2 else DOC_B)
                elif choice == 3:
                    assert engine.get_arms_json() in exports
                elif choice == 4:
                    assert engine.bandit_name in ("alpha", "beta")
                else:
                    assert engine.num_arms in (2, 3)
            except RuntimeError as error:
                if str(error) not in BORROW_MESSAGES:
                    unexpected.append(error)
                refusals.append(error)
            except BaseException as error:
                unexpected.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        workers = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        sys.setswitchinterval(interval)

    assert unexpected == []
    assert refusals, "the conversions never let another thread meet the held engine"
    now = (engine.bandit_id, engine.bandit_name, engine.dimensions, engine.num_arms)
    assert now in properties
    current = shapes[[shape["properties"] for shape in shapes].index(now)]
    assert engine.get_arms_json() == current["export"]
    assert json.loads(engine.pull())["arm_id"] in current["ids"]


# --------------------------------------------------------------- memory

OUT_OF_MEMORY_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    from velmora import BanditEngine

    small = sys.argv[1]
    engine = BanditEngine(small, seed=1)
    before = engine.pull(5)
    # Ten million entries of theta: 80 MB of doubles from 20 MB of text.
    theta = '"theta": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]'
    assert theta in small
    text = small.replace(theta, '"theta": [' + ",".join(["0"] * 10**7) + "]")
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    # Room for small allocations, none for the doubles.
    resource.setrlimit(resource.RLIMIT_AS, (size + 32 * 1024 * 1024, resource.RLIM_INFINITY))
    outcome = []
    for attempt in (lambda: BanditEngine(text), lambda: engine.update_from_sync(text)):
        try:
            attempt()
            outcome.append("built")
        except MemoryError:
            outcome.append("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    twin = BanditEngine(small, seed=1)
    twin.pull(5)
    print(json.dumps({"outcome": outcome, "unchanged": engine.pull(5) == twin.pull(5)}))
    """
)


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer reserves far more address space than a limit allows")
def test_running_out_of_memory_while_reading_is_a_memory_error_that_changes_nothing():
    run = subprocess.run(
        [sys.executable, "-P", "-c", OUT_OF_MEMORY_SCRIPT, BASE],
        capture_output=True, text=True, timeout=120, check=False,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report == {"outcome": ["MemoryError", "MemoryError"], "unchanged": True}

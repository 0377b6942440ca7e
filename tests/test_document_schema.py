"""Every place that spells out the sync document's fields agrees with
velmora._document_fields: the engine's reader table and records, the arm
records of the service half, the array-form positions the feature layout
reads, the writer's member order, the field tables of docs/sync-document.md,
and every copy of the exploration scale.

The C++ and the other copies are found by their content, not by their path,
so that moving a source file does not silence a check."""

import dataclasses
import json
import re
import typing
from pathlib import Path

import pytest
from sync_documents import arm, array_form, sync_doc

from velmora import BanditEngine
from velmora._document_fields import (
    ARM_FIELDS,
    ARM_KEYS,
    DEFAULT_EXPLORATION_SCALE,
    DOCUMENT_FIELDS,
    DOCUMENT_KEYS,
    EXPLORATION_SCALES,
    NO_VALUE,
    exploration_scale,
)

ROOT = Path(__file__).resolve().parent.parent
RECORDS = {"BanditSync": DOCUMENT_FIELDS, "ArmSync": ARM_FIELDS}


def sources_containing(folder, marker, suffixes=(".cpp", ".hpp")):
    found = [path for path in sorted((ROOT / folder).rglob("*"))
             if path.suffix in suffixes and marker in path.read_text(encoding="utf-8")]
    assert found, f"no file under {folder}/ holds {marker!r}"
    return found


def block_after(text, opening):
    """The text from `opening` to the `};` that closes it."""
    start = text.index(opening)
    return text[start:text.index("\n};", start)]


# --- the schema itself ---------------------------------------------------------


@pytest.mark.parametrize("fields", RECORDS.values(), ids=RECORDS.keys())
def test_required_fields_come_first_and_keys_are_unique(fields):
    required = [field.required for field in fields]
    assert required == sorted(required, reverse=True)
    assert len({field.key for field in fields}) == len(fields)
    for field in fields:
        if field.required:
            assert field.default is NO_VALUE, field.key


# --- the engine --------------------------------------------------------------


@pytest.mark.parametrize("record", RECORDS)
def test_reader_table_lists_the_fields_in_order(record):
    opening = f"struct RecordTable<{record}> {{"
    (source,) = sources_containing("engine/src", opening)
    table = block_after(source.read_text(encoding="utf-8"), opening)
    rows = re.findall(r'\{"(\w+)", (true|false),', table)
    assert [(key, required == "true") for key, required in rows] == [
        (field.key, field.required) for field in RECORDS[record]]
    # The defaults the table sets for absent booleans.
    for field in RECORDS[record]:
        if isinstance(field.default, bool):
            assert f".{field.key} = {json.dumps(field.default)};" in table, field.key


@pytest.mark.parametrize("record", RECORDS)
def test_records_declare_the_fields_in_order(record):
    opening = f"struct {record} {{"
    (source,) = sources_containing("engine/src", opening, suffixes=(".hpp",))
    body = block_after(source.read_text(encoding="utf-8"), opening)
    members = re.findall(r"^\s+[\w:<>]+\s+(\w+)(?:\s*=[^;]*)?;", body, flags=re.M)
    assert tuple(members) == tuple(field.key for field in RECORDS[record])


def test_engine_default_mode_is_the_schemas():
    default = dict((f.key, f.default) for f in DOCUMENT_FIELDS)["optimization_mode"]
    sources = sources_containing("engine/src", "std::string default_optimization_mode()")
    text = "".join(path.read_text(encoding="utf-8") for path in sources)
    assert f'default_optimization_mode() {{ return "{default}"; }}' in text


def test_engine_reads_the_array_form_at_the_schemas_positions():
    arms = [arm(4, "small", "alpha", "A", is_active=False, avg_latency_last_n=5.0),
            arm(9, "large", "beta", "B", avg_latency_last_n=1.0)]
    doc = sync_doc(arms, bandit_id=-3, name="array", optimization_mode="explore",
                   avg_latency_last_n=2.0)
    as_object = BanditEngine(json.dumps(doc), seed=11)
    as_array = BanditEngine(json.dumps(array_form(doc)), seed=11)
    assert (as_array.bandit_id, as_array.bandit_name, as_array.dimensions, as_array.num_arms) == (
        -3, "array", doc["dimensions"], 2)
    assert [as_array.pull(7) for _ in range(3)] == [as_object.pull(7) for _ in range(3)]
    assert as_array.get_arms_json() == as_object.get_arms_json()


# --- the service half --------------------------------------------------------


def test_arm_records_follow_the_schema():
    from velmora import arm_records

    assert arm_records.ARM_KEYS == ARM_KEYS
    record = arm_records.ArmRecord
    assert tuple(record.__annotations__) == ARM_KEYS
    hints = typing.get_type_hints(record, include_extras=True)
    optional = {key for key, hint in hints.items() if typing.get_origin(hint) is typing.NotRequired}
    assert optional == {f.key for f in ARM_FIELDS if not f.required}
    fields = dataclasses.fields(arm_records.ArmFields)
    assert tuple(f.name for f in fields) == ARM_KEYS
    for field, schema in zip(fields, ARM_FIELDS):
        default = None if field.default is dataclasses.MISSING else field.default
        assert (field.default is dataclasses.MISSING, default) == (schema.required, schema.default)
    assert tuple(arm_records.read_arm(arm(1), 0).as_record()) == ARM_KEYS


def test_feature_layout_reads_the_array_form_at_the_schemas_positions():
    from velmora import FeatureLayout

    arms = [arm(2, "small", "alpha", "A", avg_latency_last_n=30.0, is_active=False),
            arm(1, "large", "alpha", "B")]
    doc = sync_doc(arms, avg_latency_last_n=12.0)
    from_object = FeatureLayout.from_document(doc)
    from_array = FeatureLayout.from_document(array_form(doc))
    assert from_array.avg_latency_last_n == 12.0
    assert from_array.arms == from_object.arms
    assert from_array.arms[0].avg_latency_last_n == 30.0
    assert from_array.arms[0].is_active is False


def test_writer_writes_the_members_in_the_schemas_order():
    from velmora import sync_document

    class Posterior:
        theta = [0.0] * 8
        cholesky = [[0.0] * 8 for _ in range(8)]

    text = sync_document(bandit_id=1, name="b", model=Posterior(),
                         arms=[arm(1, "small", "alpha", "A"), arm(2, "large", "alpha", "B")])
    doc = json.loads(text)
    assert tuple(doc) == DOCUMENT_KEYS
    assert all(tuple(written) == ARM_KEYS for written in doc["arms"])


# --- the documentation -------------------------------------------------------


def documented_tables():
    """The (key, JSON type, default) rows of the two tables under "## Fields"."""
    text = (ROOT / "docs" / "sync-document.md").read_text(encoding="utf-8")
    section = text.split("\n## Fields\n", 1)[1].split("\n## ", 1)[0]
    tables, rows = [], None
    for line in section.splitlines():
        if line.startswith("| `"):
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            rows.append((cells[0].strip("`"), cells[1], cells[2]))
        elif line.startswith("| Key"):
            rows = []
            tables.append(rows)
    return tables


def documented_default(field):
    if field.required:
        return "required"
    return "none" if field.default is NO_VALUE else f"`{json.dumps(field.default)}`"


def test_docs_field_tables_match_the_schema():
    assert documented_tables() == [
        [(f.key, f.json_type, documented_default(f)) for f in fields]
        for fields in (DOCUMENT_FIELDS, ARM_FIELDS)]


# --- the exploration scale ---------------------------------------------------


def cpp_scales(text):
    """The scales of a chain `mode == "a" ? x : mode == "b" ? y : z;`."""
    chain = re.search(r'== "\w+"\s*\?[^;]*;', text).group(0)
    pairs = dict((mode, float(x)) for mode, x in re.findall(r'== "(\w+)"\s*\?\s*([0-9.]+)', chain))
    return pairs, float(re.search(r":\s*([0-9.]+);$", chain).group(1))


def python_scales(text):
    """The scales of `{"a": x, "b": y}` and the default of its `.get(..., z)`."""
    literal = re.search(r'\{"\w+": [0-9.]+(?:, "\w+": [0-9.]+)*\}', text).group(0)
    default = re.search(r"\.get\([^()]*(?:\([^()]*\))?[^()]*,\s*([0-9.]+)\)", text).group(1)
    return json.loads(literal), float(default)


def docs_scales(text):
    """The scales of "0.5 for `"a"`, 1.5 for `"b"`, 1.0 otherwise"."""
    pairs = dict((mode, float(x)) for x, mode in re.findall(r'([0-9.]+) for\s+`"(\w+)"`', text))
    return pairs, float(re.search(r"([0-9.]+) otherwise", text).group(1))


def every_scale_copy():
    """(name, (scales, default)) of every copy outside the schema."""
    copies = []
    for path in sources_containing("engine/src", '"maximize"', suffixes=(".cpp",)):
        copies.append((path.relative_to(ROOT).as_posix(), cpp_scales(path.read_text("utf-8"))))
    harness = ROOT / "fuzz" / "fuzz_sync_document.cpp"
    copies.append(("fuzz harness", cpp_scales(harness.read_text("utf-8"))))
    for name in ("tests/test_pull_reference.py", "benchmarks/numpy_baseline.py"):
        copies.append((name, python_scales((ROOT / name).read_text("utf-8"))))
    copies.append(("docs/pull-result.md", docs_scales((ROOT / "docs/pull-result.md").read_text("utf-8"))))
    return copies


def test_every_exploration_scale_matches_the_schema():
    copies = every_scale_copy()
    assert len(copies) >= 5
    for name, (scales, default) in copies:
        assert (scales, default) == (EXPLORATION_SCALES, DEFAULT_EXPLORATION_SCALE), name


def test_docs_field_table_states_the_exploration_scales():
    row = next(line for line in (ROOT / "docs" / "sync-document.md").read_text("utf-8").splitlines()
               if line.startswith("| `optimization_mode`"))
    documented = dict((mode, float(x)) for mode, x in re.findall(r'`"(\w+)"` ([0-9.]+)', row))
    assert documented == EXPLORATION_SCALES
    assert row.rstrip(" |").endswith(f"{DEFAULT_EXPLORATION_SCALE}")


@pytest.mark.parametrize("mode, scale", [
    ("base", 1.0), ("maximize", 0.5), ("explore", 1.5), ("Maximize", 1.0), ("explore ", 1.0), ("", 1.0),
])
def test_exploration_scale_compares_the_text_exactly(mode, scale):
    assert exploration_scale(mode) == scale


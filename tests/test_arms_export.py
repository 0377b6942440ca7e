"""BanditEngine.get_arms_json: the exact text of the arms metadata array."""

import json

import pytest
from conftest import arm, sync_doc, sync_json

from velmora import BanditEngine


def export_of(arms, **fields):
    return BanditEngine(sync_json(arms, **fields), seed=1).get_arms_json()


def single_record(**arm_fields):
    text = export_of([arm(3, "small", "alpha", "Be brief.\n", **arm_fields)])
    assert text.startswith("[{") and text.endswith("}]")
    return text


def test_example_text():
    text = export_of(
        [arm(3, "small", "alpha", "Be brief.\n", avg_latency_last_n=150.5)],
        avg_latency_last_n=100.0,
    )
    assert text == (
        '[{"arm_id":3,"model_name":"small","model_provider":"alpha",'
        '"system_prompt":"Be brief.\\n","is_active":true,"avg_latency_last_n":150.5}]'
    )


def test_records_keep_document_order_and_drop_the_templated_flag():
    arms = [
        arm(7, "large", "alpha", "A", is_prompt_templated=True),
        arm(3, "small", "alpha", "B", is_active=False, avg_latency_last_n=12.0),
        arm(5, "large", "beta", "B", is_active=True),
    ]
    assert export_of(arms) == (
        "["
        '{"arm_id":7,"model_name":"large","model_provider":"alpha","system_prompt":"A",'
        '"is_active":true,"avg_latency_last_n":null},'
        '{"arm_id":3,"model_name":"small","model_provider":"alpha","system_prompt":"B",'
        '"is_active":false,"avg_latency_last_n":12.0},'
        '{"arm_id":5,"model_name":"large","model_provider":"beta","system_prompt":"B",'
        '"is_active":true,"avg_latency_last_n":null}'
        "]"
    )


@pytest.mark.parametrize(
    "arm_id, text",
    [(-5, "-5"), (0, "0"), (2**63 - 1, "9223372036854775807"), (-(2**63), "-9223372036854775808")],
)
def test_arm_id_in_signed_decimal(arm_id, text):
    exported = export_of([arm(arm_id)])
    assert exported.startswith(f'[{{"arm_id":{text},"model_name":')


@pytest.mark.parametrize(
    "latency, text",
    [
        (None, "null"),
        (150.5, "150.5"),
        (150.0, "150.0"),
        (150, "150.0"),
        (0, "0.0"),
        (-0.0, "-0.0"),
        (-2.5, "-2.5"),
        (0.000001, "1e-6"),
        (0.00001, "0.00001"),
        (1e16, "1e+16"),
        (1e15, "1000000000000000.0"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (0.1, "0.1"),
    ],
)
def test_latency_number_forms(latency, text):
    assert single_record(avg_latency_last_n=latency).endswith(f'"avg_latency_last_n":{text}}}]')


def test_absent_latency_is_null():
    assert single_record().endswith('"avg_latency_last_n":null}]')


@pytest.mark.parametrize(
    "fields, text",
    [({}, "true"), ({"is_active": True}, "true"), ({"is_active": False}, "false")],
)
def test_activity(fields, text):
    assert f'"is_active":{text},' in single_record(**fields)


@pytest.mark.parametrize(
    "raw, written",
    [
        ('say "hi"', 'say \\"hi\\"'),
        ("C:\\dir\\", "C:\\\\dir\\\\"),
        ("\b\t\n\f\r", "\\b\\t\\n\\f\\r"),
        ("\x00\x01\x0b\x0e\x1b\x1f", "\\u0000\\u0001\\u000b\\u000e\\u001b\\u001f"),
        ("\x7f", "\x7f"),
        ("/ and ' stay", "/ and ' stay"),
        ("café 日本 😀", "café 日本 😀"),
        ("\u2028\u2029\ufeff", "\u2028\u2029\ufeff"),
        ("", ""),
    ],
)
def test_text_escapes(raw, written):
    doc = sync_doc([arm(1, raw, raw + "p", raw + "s")])
    text = BanditEngine(json.dumps(doc, ensure_ascii=False), seed=1).get_arms_json()
    assert text == (
        f'[{{"arm_id":1,"model_name":"{written}","model_provider":"{written}p",'
        f'"system_prompt":"{written}s","is_active":true,"avg_latency_last_n":null}}]'
    )
    record = json.loads(text)[0]
    assert (record["model_name"], record["model_provider"], record["system_prompt"]) == (
        raw,
        raw + "p",
        raw + "s",
    )


@pytest.mark.parametrize(
    "first, second, active, latency",
    [
        ({"avg_latency_last_n": 10.0}, {"is_active": False}, True, None),
        ({"is_active": False}, {"avg_latency_last_n": 20.0}, True, 20.0),
        (
            {"is_active": False, "avg_latency_last_n": 10.0},
            {"is_active": False, "avg_latency_last_n": 20.0},
            False,
            20.0,
        ),
    ],
)
def test_arms_sharing_an_id_export_the_ids_activity_and_last_latency(
    first, second, active, latency
):
    records = json.loads(
        export_of([arm(4, "small", **first), arm(9, "mid"), arm(4, "large", **second)])
    )
    summary = [
        (r["arm_id"], r["model_name"], r["is_active"], r["avg_latency_last_n"]) for r in records
    ]
    assert summary == [
        (4, "small", active, latency),
        (9, "mid", True, None),
        (4, "large", active, latency),
    ]


def test_update_shows_exactly_the_new_list():
    engine = BanditEngine(sync_json([arm(1, "a"), arm(2, "b"), arm(3, "c")]), seed=1)
    engine.update_from_sync(
        sync_json([arm(8, "z", "omega", "new", is_active=False, avg_latency_last_n=2.5)])
    )
    assert engine.get_arms_json() == (
        '[{"arm_id":8,"model_name":"z","model_provider":"omega","system_prompt":"new",'
        '"is_active":false,"avg_latency_last_n":2.5}]'
    )


def test_pulls_leave_the_export_unchanged():
    arms = [
        arm(1, "small", avg_latency_last_n=300.0),
        arm(2, "large", is_active=False),
        arm(3, "mid", "beta", "other", avg_latency_last_n=75.0),
    ]
    engine = BanditEngine(sync_json(arms, avg_latency_last_n=150.0), seed=1)
    before = engine.get_arms_json()
    engine.pull(100)
    engine.pull(None, [1])
    with pytest.raises(ValueError):
        engine.pull(exclude_ids=[1, 3])
    engine.pull(2**64 - 1)
    assert engine.get_arms_json() == before

"""The memory an engine takes for a document stays within ten times the
document's size, at its peak while the document is read and the state is
built, for documents built to make some part of it large: many arms, a wide
feature width, a factor of one-digit numbers, long texts, many keys that name
no field. Each is measured in a fresh interpreter, as the growth of its peak
resident size over what it held with the document text already in memory."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from sync_documents import document_text as document
from sync_documents import zeros_text as zeros

UNDER_ASAN = bool(os.environ.get("VELMORA_UNDER_ASAN"))
BOUND = 10

# The document is built in the measuring interpreter too, so the test run's
# own interpreter never holds texts of that size.
MEASURE_SCRIPT = textwrap.dedent(
    """
    import gc, json, sys
    sys.path.insert(0, sys.argv[1])
    from test_memory_bounds import SHAPES
    from velmora import BanditEngine

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    text = SHAPES[sys.argv[2]]()
    gc.collect()
    # Forget the peak of building the text: what follows is the engine's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    try:
        engine = BanditEngine(text, seed=1)
        outcome = engine.num_arms
    except ValueError as error:
        outcome = str(error)
    print(json.dumps({"size": len(text), "grown": status("VmHWM") - before, "outcome": outcome}))
    """
)


def width_of(models, prompts):
    return 3 * models + prompts


def many_arms_one_model_wide():
    # 300 models make the width 901; 180,000 more arms all run model 0, so
    # dense feature rows would be arms x width doubles.
    models = 300
    w = width_of(models, 1)
    distinct = ",".join(f'[{k},"m{k}","p","s"]' for k in range(models))
    return document(zeros(w), zeros(w * w), w, distinct + ',[1,"m0","p","s"]' * 180_000,
                    form="array")


def million_arms(arm_text):
    return document(zeros(4), zeros(16), 4, ",".join([arm_text] * 1_000_000), form="array")


def million_descending_ids():
    arms = ",".join(f'[{-k},"a","b","c"]' for k in range(1_000_000))
    return document(zeros(4), zeros(16), 4, arms, form="array")


def zero_factor(nested):
    # 500 models and one prompt: width 1501, a factor of 2.25 million zeros
    # of one digit each, eight bytes per two bytes of text when held.
    models = 500
    w = width_of(models, 1)
    arms = ",".join(f'[{k},"m{k}","p","s"]' for k in range(models))
    if nested:
        row = zeros(w)
        factor = "[" + ",".join([row] * w) + "]"
    else:
        factor = zeros(w * w)
    return document(zeros(w), factor, w, arms)


def long_texts():
    prompt = "x" * 1_000_000
    arms = ",".join(
        json.dumps({"arm_id": k, "model_name": "m", "model_provider": "p" * 100_000,
                    "system_prompt": prompt + str(k % 4)})
        for k in range(8))
    w = width_of(1, 4)
    return document(zeros(w), zeros(w * w), w, arms)


def many_unknown_keys():
    junk = ",".join(f'"k{k}":[0,{{"a":null}}]' for k in range(300_000))
    arm = '{"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"}'
    return "{" + junk + "," + document(zeros(4), zeros(16), 4, arm)[1:]


def unknown_keys_in_arms():
    arm = ('{"x":0,"y":[[],{}],"arm_id":1,"model_name":"m","model_provider":"p",'
           '"system_prompt":"s","z":"zz"}')
    return document(zeros(4), zeros(16), 4, ",".join([arm] * 100_000))


def refused_after_reading():
    # A million distinct prompts: read in full, then refused for the width.
    arms = ",".join(f'[1,"","","{k}"]' for k in range(1_000_000))
    return document(zeros(4), zeros(16), 4, arms, form="array")


SHAPES = {
    "many-arms-one-model-wide": many_arms_one_model_wide,
    "million-arms-array-form": lambda: million_arms('[1,"a","b","c"]'),
    "million-arms-empty-texts": lambda: million_arms('[1,"","",""]'),
    "million-arms-descending-ids": million_descending_ids,
    "zero-factor-flat": lambda: zero_factor(nested=False),
    "zero-factor-nested": lambda: zero_factor(nested=True),
    "long-texts": long_texts,
    "many-unknown-keys": many_unknown_keys,
    "unknown-keys-in-arms": unknown_keys_in_arms,
    "refused-after-reading": refused_after_reading,
}


@pytest.mark.slow
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"),
                    reason="needs Linux's resettable peak resident size")
@pytest.mark.parametrize("shape", SHAPES)
def test_construction_peak_stays_within_ten_times_the_document(shape):
    run = subprocess.run(
        [sys.executable, "-P", "-c", MEASURE_SCRIPT, os.path.dirname(__file__), shape],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    size = report["size"]
    if shape == "refused-after-reading":
        assert report["outcome"] == "dimensions 4 do not match the feature width 1000003"
    else:
        assert isinstance(report["outcome"], int), report["outcome"]
    if UNDER_ASAN:
        return
    # A megabyte for what any engine allocates, whatever its document.
    grown = report["grown"]
    assert grown <= BOUND * size + 2**20, f"{grown / size:.2f} times the document"


# A held engine, measured across its calls: update_from_sync builds the new
# state beside the old one (so that a refused document changes nothing), and
# the export holds its text twice at its peak (the engine's buffer and the
# returned str). docs/performance.md states these bounds.
UPDATE_BOUND = 8
EXPORT_BOUND_OF_TEXT = 3

HELD_SCRIPT = textwrap.dedent(
    """
    import gc, json, sys
    sys.path.insert(0, sys.argv[1])
    from test_memory_bounds import SHAPES
    from velmora import BanditEngine

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    def peak_growth(call):
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        result = call()
        return status("VmHWM") - before, result

    text = SHAPES[sys.argv[2]]()
    engine = BanditEngine(text, seed=1)
    update, _ = peak_growth(lambda: engine.update_from_sync(text))
    export, arms = peak_growth(engine.get_arms_json)
    print(json.dumps({"size": len(text), "update": update, "export": export,
                      "export_text": len(arms)}))
    """
)


@pytest.mark.slow
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"),
                    reason="needs Linux's resettable peak resident size")
@pytest.mark.parametrize("shape", ["million-arms-array-form", "million-arms-empty-texts",
                                   "million-arms-descending-ids", "many-arms-one-model-wide"])
def test_a_held_engine_stays_within_the_stated_bounds_across_calls(shape):
    run = subprocess.run(
        [sys.executable, "-P", "-c", HELD_SCRIPT, os.path.dirname(__file__), shape],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    if UNDER_ASAN:
        return
    size = report["size"]
    assert report["update"] <= UPDATE_BOUND * size + 2**20, report["update"] / size
    assert report["export"] <= EXPORT_BOUND_OF_TEXT * report["export_text"] + 2**20, report

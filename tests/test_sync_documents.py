"""The shared document builders make what their users rely on: consistent
widths and the array form the engine reads alike."""

import json

import pytest
from sync_documents import arm, array_form, sync_doc, width_of

from velmora import BanditEngine

@pytest.mark.parametrize("arms, width", [
    ([arm(1)], 4),
    ([arm(1), arm(2)], 4),                                   # one model, one prompt
    ([arm(1, "a", "p", "x"), arm(2, "a", "q", "x")], 7),     # provider splits the model
    ([arm(1, "a", "p", "x"), arm(2, "a", "p", "y")], 5),
])
def test_width_counts_models_and_prompts(arms, width):
    doc = sync_doc(arms)
    assert width_of(arms) == doc["dimensions"] == width
    assert BanditEngine(json.dumps(doc)).dimensions == width


def test_array_form_fills_defaults_and_keeps_arm_arrays():
    doc = sync_doc([arm(3), [4, "m", "p", "s"]])
    values = array_form(doc)
    assert values[5:7] == ["base", None]
    assert values[7] == [[3, "small", "alpha", "Be brief.", False, True, None], [4, "m", "p", "s"]]


"""sync_document writes what the engine reads back exactly, and refuses what
no engine could use."""

import json
import math
import re
from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import pytest

from velmora import BanditEngine, BayesianLinearModel, FeatureLayout, sync_document

ARMS = [
    {"arm_id": 12, "model_name": "wren-small", "model_provider": "aviary",
     "system_prompt": "Réponds brièvement.\n\t\"quoted\" \\ \u0001 🙂", "is_prompt_templated": True,
     "avg_latency_last_n": 412.5},
    {"arm_id": -3, "model_name": "orca", "model_provider": "abyssal", "system_prompt": "答えて",
     "is_active": False},
    {"arm_id": 2**63 - 1, "model_name": "orca", "model_provider": "abyssal",
     "system_prompt": "Réponds brièvement.\n\t\"quoted\" \\ \u0001 🙂", "avg_latency_last_n": 0.0},
    {"arm_id": -3, "model_name": "wren-small", "model_provider": "aviary", "system_prompt": "",
     "avg_latency_last_n": 1.0},
]


def wide_posterior(width, seed):
    """A lower-triangular factor and a mean whose entries span the double range."""
    rng = np.random.default_rng(seed)
    exponents = rng.integers(-320, 300, size=(width, width))
    L = np.tril(rng.normal(size=(width, width)) * 10.0 ** exponents.astype(float))
    L[0, 0] = -0.0
    L[-1, 0] = 5e-324
    theta = rng.normal(size=width) * 10.0 ** rng.integers(-20, 20, size=width).astype(float)
    theta[0] = 1e16
    return SimpleNamespace(theta=theta, cholesky=L)


def significant_digits(token):
    _, digits, _ = Decimal(token).as_tuple()
    return "".join(map(str, digits)).strip("0") or "0"


def test_round_trip_through_the_engine():
    width = FeatureLayout(ARMS).width
    posterior = wide_posterior(width, 1)
    text = sync_document(bandit_id=-77, name="router-ü", arms=ARMS, model=posterior,
                         optimization_mode="explore", avg_latency_last_n=206.25)
    assert "\n" not in text and ": " not in text.replace('": "', "")

    doc = json.loads(text)
    assert list(doc) == ["bandit_id", "name", "theta", "cholesky", "dimensions",
                         "optimization_mode", "avg_latency_last_n", "arms"]
    assert doc["theta"] == posterior.theta.tolist()
    assert doc["cholesky"] == posterior.cholesky.tolist()  # nested rows
    assert [math.copysign(1.0, v) for v in doc["cholesky"][0][:1]] == [-1.0]
    assert doc["dimensions"] == width
    assert [list(a) for a in doc["arms"]] == [[
        "arm_id", "model_name", "model_provider", "system_prompt", "is_prompt_templated",
        "is_active", "avg_latency_last_n"]] * len(ARMS)

    engine = BanditEngine(text, seed=9)
    twin = BanditEngine(json.dumps(doc), seed=9)
    assert (engine.bandit_id, engine.bandit_name, engine.dimensions, engine.num_arms) == (
        -77, "router-ü", width, len(ARMS))
    exported = json.loads(engine.get_arms_json())
    assert [a["system_prompt"] for a in exported] == [a["system_prompt"] for a in ARMS]
    assert [a["is_active"] for a in exported] == [True, True, True, True]  # -3: any is active
    assert [a["avg_latency_last_n"] for a in exported] == [412.5, 1.0, 0.0, 1.0]
    for query_length in (None, 5, 900):
        assert engine.pull(query_length) == twin.pull(query_length)


def test_numbers_are_written_with_the_shortest_digits():
    arms = [{"arm_id": k, "model_name": f"m{k}", "model_provider": "p", "system_prompt": f"s{k}"}
            for k in range(10)]
    width = FeatureLayout(arms).width
    posterior = wide_posterior(width, 2)
    text = sync_document(bandit_id=1, name="b", arms=arms, model=posterior)
    body = text[text.index('"theta":') : text.index(',"dimensions"')]
    tokens = re.findall(r"-?[0-9][0-9.eE+-]*", body.replace('"cholesky"', ""))
    values = posterior.theta.tolist() + posterior.cholesky.ravel().tolist()
    assert len(tokens) == len(values)
    for token, value in zip(tokens, values):
        assert float(token) == value and math.copysign(1.0, float(token)) == math.copysign(1.0, value)
        # Python's repr is the shortest round-trip form; no token is longer.
        assert significant_digits(token) == significant_digits(repr(value)), (token, value)


def test_a_models_posterior_is_written_as_it_holds_it():
    layout = FeatureLayout(ARMS, 200.0)
    model = BayesianLinearModel(layout.width, noise_variance=0.5)
    model.observe_many(layout.rows(300), np.arange(len(ARMS), dtype=float))
    doc = json.loads(sync_document(bandit_id=1, name="b", arms=layout.arms, model=model,
                                   avg_latency_last_n=200.0))
    assert doc["theta"] == model.theta.tolist()
    assert doc["cholesky"] == model.cholesky.tolist()
    assert doc["avg_latency_last_n"] == 200.0


def posterior_of(width, **changes):
    values = {"theta": np.zeros(width), "cholesky": np.eye(width)}
    values.update(changes)
    return SimpleNamespace(**values)


W = FeatureLayout(ARMS).width  # 3 x 2 models + 3 prompts = 9


@pytest.mark.parametrize("changes, error, message", [
    ({"model": posterior_of(W, theta=np.zeros(W + 1))}, ValueError,
     f"dimensions {W + 1} do not match the feature width {W}"),
    ({"model": posterior_of(W - 1, cholesky=np.eye(W))}, ValueError,
     f"dimensions {W - 1} do not match the feature width {W}"),
    ({"model": posterior_of(W, theta=np.zeros((W, 1)))}, ValueError, r"theta must have shape \(W,\)"),
    ({"model": posterior_of(W, cholesky=np.eye(W).ravel())}, ValueError,
     rf"cholesky must have shape \({W}, {W}\), not \({W * W},\)"),
    ({"model": posterior_of(W, cholesky=np.eye(W + 1))}, ValueError, "cholesky must have shape"),
    ({"model": posterior_of(W, theta=np.full(W, math.nan))}, ValueError,
     "theta must be finite: entry 0 is nan, which JSON cannot carry"),
    ({"model": posterior_of(W, cholesky=np.diag([1.0] * (W - 1) + [math.inf]))}, ValueError,
     rf"cholesky must be finite: entry \({W - 1}, {W - 1}\) is inf"),
    ({"model": posterior_of(W, theta=np.zeros(W, dtype=complex))}, TypeError,
     "theta must hold real numbers"),
    ({"model": posterior_of(W, cholesky=[["1"] * W] * W)}, TypeError, "cholesky must hold real"),
    ({"avg_latency_last_n": math.nan}, ValueError, "avg_latency_last_n must be finite or None"),
    ({"avg_latency_last_n": -math.inf}, ValueError, "avg_latency_last_n must be finite or None"),
    ({"avg_latency_last_n": "fast"}, TypeError, "avg_latency_last_n must be a number"),
    ({"arms": [{**ARMS[0], "avg_latency_last_n": math.inf}]}, ValueError,
     r"arms\[0\]\['avg_latency_last_n'\] must be finite"),
    ({"arms": []}, ValueError, "arms is empty"),
    ({"arms": [{**ARMS[0], "arm_id": 2**63}]}, ValueError, "outside the signed 64-bit range"),
    ({"bandit_id": -(2**63) - 1}, ValueError, "bandit_id -9223372036854775809 is outside"),
    ({"bandit_id": True}, TypeError, "bandit_id must be an integer, not bool"),
    ({"bandit_id": 1.0}, TypeError, "bandit_id must be an integer, not float"),
    ({"name": b"b"}, TypeError, "name must be a str, not bytes"),
    ({"name": "\udc80"}, ValueError, "name is not valid text: a lone surrogate at index 0"),
    ({"optimization_mode": None}, TypeError, "optimization_mode must be a str"),
    ({"optimization_mode": "Maximize"}, ValueError, "optimization_mode must be one of"),
    ({"model": object()}, TypeError, "model must have theta and cholesky"),
    ({"model": None}, TypeError, "model must have theta and cholesky"),
    ({"arms": [{**ARMS[0], "avg_latency_last_n": -0.5}]}, ValueError,
     r"arms\[0\]\['avg_latency_last_n'\] must not be negative"),
])
def test_refusals(changes, error, message):
    arguments = {"bandit_id": 1, "name": "b", "arms": ARMS, "model": posterior_of(W)}
    arguments.update(changes)
    with pytest.raises(error, match=message):
        sync_document(**arguments)


def test_extreme_values_that_json_can_carry_are_written():
    big = np.full(W, 1.7976931348623157e308)
    doc = json.loads(sync_document(bandit_id=-(2**63), name="", arms=ARMS,
                                   model=posterior_of(W, theta=big, cholesky=np.eye(W) * 5e-324),
                                   avg_latency_last_n=1e-300))
    assert doc["bandit_id"] == -(2**63) and doc["theta"] == big.tolist()
    assert doc["cholesky"][3][3] == 5e-324 and doc["avg_latency_last_n"] == 1e-300
    engine = BanditEngine(json.dumps(doc))
    assert engine.dimensions == W


def test_integer_arrays_and_lists_are_accepted():
    theta = list(range(W))
    cholesky = np.eye(W, dtype=np.int32)
    doc = json.loads(sync_document(bandit_id=1, name="b", arms=ARMS,
                                   model=SimpleNamespace(theta=theta, cholesky=cholesky)))
    assert doc["theta"] == [float(v) for v in theta]
    assert all(isinstance(v, float) for v in doc["theta"] + doc["cholesky"][0])

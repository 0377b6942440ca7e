"""BayesianLinearModel against the closed-form posterior, and its remapping
to the layout of a changed list of arms."""

import json
from fractions import Fraction
import math
from types import SimpleNamespace

import numpy as np
import pytest

import velmora.bayesian_linear_model as blm
from velmora import BanditEngine, BayesianLinearModel, FeatureLayout, sync_document


def closed_form(X, y, prior_precision, noise_variance, prior=None):
    """Mean and covariance from the normal equations."""
    width = X.shape[1]
    if prior is None:
        prior_inverse, prior_term = prior_precision * np.eye(width), np.zeros(width)
    else:
        mean, covariance = prior
        prior_inverse = np.linalg.inv(covariance)
        prior_term = prior_inverse @ mean
    precision = prior_inverse + X.T @ X / noise_variance
    covariance = np.linalg.inv(precision)
    return covariance @ (prior_term + X.T @ y / noise_variance), covariance


def assert_posterior(model, theta, covariance):
    assert np.allclose(model.theta, theta, rtol=1e-9, atol=1e-11)
    assert np.allclose(model.covariance, covariance, rtol=1e-9, atol=1e-12)
    L = model.cholesky
    assert L.shape == covariance.shape and L.dtype == np.float64
    assert not np.triu(L, 1).any(), "the factor must be lower-triangular"
    assert (np.diagonal(L) > 0.0).all()
    assert np.allclose(L @ L.T, covariance, rtol=1e-9, atol=1e-12)


def layout_like_rows(rng, n, width):
    """Sparse rows as a layout makes them (one-hots, a log term, a ratio),
    mixed with a few dense ones."""
    X = np.zeros((n, width))
    quarter = width // 4
    for i in range(n):
        if rng.random() < 0.2:
            X[i] = rng.normal(size=width)
            continue
        m = rng.integers(quarter)
        X[i, m] = 1.0
        X[i, quarter + rng.integers(quarter)] = 1.0
        X[i, 2 * quarter + m] = math.log(rng.integers(1, 5000))
        X[i, 3 * quarter + m] = rng.uniform(0.2, 3.0)
    return X


FOLDS = {
    "as chosen": {},
    "orthogonal": {"_GRAM_CONDITION": 0.0},
    "Givens": {"_GRAM_CONDITION": 0.0, "_GIVENS_WIDTH": 1},
}


@pytest.mark.parametrize("fold", list(FOLDS))
@pytest.mark.parametrize("width, prior_precision, noise_variance", [
    (4, 1.0, 1.0), (12, 0.25, 0.04), (40, 4.0, 2.5),
])
def test_observe_and_observe_many_mixed_match_the_closed_form(
        width, prior_precision, noise_variance, fold, monkeypatch):
    # Each way of folding (through the Gram matrix when well-conditioned,
    # orthogonal otherwise, by rotations for a few rows) on the same data.
    for name, value in FOLDS[fold].items():
        monkeypatch.setattr(blm, name, value)
    rng = np.random.default_rng(width)
    X = layout_like_rows(rng, 160, width)
    beta = rng.normal(size=width)
    y = X @ beta + rng.normal(scale=math.sqrt(noise_variance), size=len(X))
    model = BayesianLinearModel(width, prior_precision=prior_precision, noise_variance=noise_variance)
    assert_posterior(model, np.zeros(width), np.eye(width) / prior_precision)
    # Single rows, small batches (row by row inside), an empty batch and
    # large batches (one triangularisation) in turn.
    steps = [("one", 5), ("many", 3), ("many", 0), ("many", 40), ("one", 1), ("many", 7),
             ("many", 8), ("one", 16), ("many", 80)]
    done = 0
    for kind, count in steps:
        if kind == "one":
            for i in range(done, done + count):
                model.observe(X[i], y[i])
        else:
            model.observe_many(X[done:done + count], y[done:done + count])
        done += count
        assert model.observations == done
        assert_posterior(model, *closed_form(X[:done], y[:done], prior_precision, noise_variance))
    assert done == len(X)


def test_observe_many_accepts_lists_and_integers():
    a = BayesianLinearModel(3)
    b = BayesianLinearModel(3)
    a.observe_many([[1, 0, 2], [0, 1, 1]], [3, -1])
    b.observe(np.array([1.0, 0.0, 2.0]), 3.0)
    b.observe([0, 1, 1], -1)
    assert np.allclose(a.theta, b.theta) and np.allclose(a.cholesky, b.cholesky)


def test_posterior_arrays_are_read_only_and_cached():
    model = BayesianLinearModel(3)
    model.observe([1.0, 0.0, 0.0], 2.0)
    for array in (model.theta, model.cholesky):
        with pytest.raises(ValueError):
            array[0] = 5.0
    assert model.theta is model.theta
    theta = model.theta
    before = theta.tolist()
    model.observe([0.0, 1.0, 0.0], 1.0)
    assert model.theta is not theta and theta.tolist() == before


BAD_UPDATES = [
    (lambda m: m.observe([1.0, 2.0], 1.0), ValueError, r"x must have shape \(3,\)"),
    (lambda m: m.observe([[1.0, 2.0, 3.0]], 1.0), ValueError, "x must have shape"),
    (lambda m: m.observe([1.0, math.nan, 0.0], 1.0), ValueError, "x must be finite: entry 1"),
    (lambda m: m.observe([1.0, 0.0, 0.0], math.inf), ValueError, "reward must be finite"),
    (lambda m: m.observe(["a", "b", "c"], 1.0), TypeError, "x must hold real numbers"),
    (lambda m: m.observe([1.0, 0.0, 0.0], "1"), TypeError, "reward must be a number"),
    (lambda m: m.observe_many(np.ones((2, 4)), [1.0, 2.0]), ValueError, r"X must have shape \(n, 3\)"),
    (lambda m: m.observe_many(np.ones(3), [1.0]), ValueError, "X must have shape"),
    (lambda m: m.observe_many(np.ones((2, 3)), [1.0]), ValueError, r"rewards must have shape \(2,\)"),
    (lambda m: m.observe_many(np.ones((9, 3)), [1.0] * 8 + [math.nan]), ValueError,
     "rewards must be finite: entry 8"),
    (lambda m: m.observe_many([[1.0, 0.0, -math.inf]] * 9, [1.0] * 9), ValueError,
     r"X must be finite: entry \(0, 2\)"),
    (lambda m: m.observe([1e200, 0.0, 0.0], 1e200), ValueError, "overflows|ill-conditioned"),
    (lambda m: m.observe([1e300, 1e300, 0.0], 0.0), ValueError, "overflows|ill-conditioned"),
    (lambda m: m.observe([0.0, 0.0, 1.0], 1.7e308), ValueError, "overflows the posterior"),
    (lambda m: m.observe_many([[1e200, 0.0, 0.0]] * 2, [1e200] * 2), ValueError,
     "overflows|ill-conditioned"),
    (lambda m: m.observe_many([[1e200, 0.0, 0.0]] * 9, [1e200] * 9), ValueError,
     "overflows|ill-conditioned"),
]


@pytest.mark.parametrize("update, error, message", BAD_UPDATES)
def test_refused_updates_change_nothing(update, error, message):
    model = BayesianLinearModel(3, noise_variance=0.5)
    model.observe([1.0, 1.0, 0.0], 0.5)
    theta, cholesky = model.theta.copy(), model.cholesky.copy()
    with pytest.raises(error, match=message):
        update(model)
    assert model.observations == 1
    assert model.theta.tolist() == theta.tolist() and model.cholesky.tolist() == cholesky.tolist()


@pytest.mark.parametrize("arguments, error, message", [
    ((0,), ValueError, "width must be at least 1"),
    ((True,), TypeError, "width must be an integer"),
    ((2.0,), TypeError, None),
    ((3, {"prior_precision": 0.0}), ValueError, "prior_precision must be above zero"),
    ((3, {"prior_precision": math.inf}), ValueError, "prior_precision must be finite"),
    ((3, {"noise_variance": -1.0}), ValueError, "noise_variance must be above zero"),
    ((3, {"noise_variance": math.nan}), ValueError, "noise_variance must be finite"),
])
def test_construction_is_checked(arguments, error, message):
    keywords = arguments[1] if len(arguments) > 1 else {}
    with pytest.raises(error, match=message):
        BayesianLinearModel(arguments[0], **keywords)


def test_from_posterior_holds_the_posterior_exactly_and_goes_on_learning():
    rng = np.random.default_rng(5)
    width = 6
    A = rng.normal(size=(width, width))
    covariance = A @ A.T / width + 0.1 * np.eye(width)
    cholesky = np.linalg.cholesky(covariance)
    theta = rng.normal(size=width)
    model = BayesianLinearModel.from_posterior(theta, cholesky, noise_variance=0.3)
    assert model.theta.tolist() == theta.tolist()
    assert model.cholesky.tolist() == cholesky.tolist()
    X = rng.normal(size=(20, width))
    y = rng.normal(size=20)
    model.observe_many(X[:10], y[:10])
    for i in range(10, 20):
        model.observe(X[i], y[i])
    assert_posterior(model, *closed_form(X, y, 1.0, 0.3, prior=(theta, cholesky @ cholesky.T)))


@pytest.mark.parametrize("theta, cholesky, message", [
    (np.zeros((2, 2)), np.eye(2), r"theta must have shape \(W,\)"),
    (np.zeros(2), np.eye(3), r"cholesky must have shape \(2, 2\)"),
    (np.zeros(2), [[1.0, 0.0], [0.5, 0.0]], "singular"),
    (np.zeros(2), [[1.0, 2.0], [0.5, 1.0]], "singular|ill-conditioned"),
    (np.zeros(2), [[1.0, 0.0], [0.0, 1e-12]], "ill-conditioned"),
    ([0.0, math.nan], np.eye(2), "theta must be finite: entry 1"),
    (np.zeros(2), [[1.0, 0.0], [math.inf, 1.0]], r"cholesky must be finite: entry \(1, 0\)"),
])
def test_from_posterior_refuses(theta, cholesky, message):
    with pytest.raises(ValueError, match=message):
        BayesianLinearModel.from_posterior(theta, cholesky)


def arm(arm_id, model, prompt, latency=None):
    return {"arm_id": arm_id, "model_name": model, "model_provider": "p",
            "system_prompt": prompt, "avg_latency_last_n": latency}


OLD_ARMS = [arm(3, "small", "A", 200.0), arm(8, "large", "B", 800.0), arm(5, "small", "B", 300.0)]


def trained_model(layout, seed=11, n=60, half_life=None):
    rng = np.random.default_rng(seed)
    model = BayesianLinearModel(layout.width, prior_precision=2.0, noise_variance=0.2,
                                half_life=half_life)
    for _ in range(n):
        k = int(rng.integers(len(layout.arms)))
        query_length = int(rng.integers(1, 3000))
        model.observe(layout.row(k, query_length), 0.1 * k + 0.01 * math.log(query_length)
                      + rng.normal(scale=0.3))
    return model


def mean_scores_from_engine(layout, model, query_length):
    """The engine's scores with a zero factor: exactly row . theta."""
    zero = SimpleNamespace(theta=model.theta, cholesky=np.zeros((layout.width, layout.width)))
    text = sync_document(bandit_id=1, name="b", arms=layout.arms, model=zero,
                         avg_latency_last_n=layout.avg_latency_last_n)
    scores = BanditEngine(text).pull(query_length)
    return {int(k): v for k, v in json.loads(scores)["scores"].items()}


def test_remap_keeps_the_mean_scores_of_existing_arms_when_a_new_model_arrives():
    old = FeatureLayout(OLD_ARMS, 400.0)
    model = trained_model(old)
    # A new model with a new prompt and the lowest id: every column moves.
    new = FeatureLayout([arm(1, "medium", "C", 500.0), *OLD_ARMS], 400.0)
    remapped = model.remap(old, new)
    assert remapped.width == new.width == old.width + 4
    for query_length in (None, 0, 77, 4096):
        before = mean_scores_from_engine(old, model, query_length)
        after = mean_scores_from_engine(new, remapped, query_length)
        assert {k: after[k] for k in before} == before, query_length
        assert after[1] == 0.0  # the new arm starts from the prior mean


def test_remap_keeps_marginalises_and_adds_columns():
    old = FeatureLayout(OLD_ARMS, 400.0)
    model = trained_model(old, seed=3)
    # "large" and prompt "B" go, "tiny" and prompt "D" come.
    new_arms = [arm(3, "small", "A", 200.0), arm(9, "tiny", "D", 100.0)]
    new = FeatureLayout(new_arms, 400.0)
    remapped = model.remap(old, new)

    kept_new = [j for j, key in enumerate(new.column_keys) if old.column_of(key) is not None]
    kept_old = [old.column_of(new.column_keys[j]) for j in kept_new]
    added = [j for j in range(new.width) if j not in kept_new]
    assert [new.column_keys[j][1] for j in added] == ["tiny", "D", "tiny", "tiny"]

    old_cov, new_cov = model.covariance, remapped.covariance
    assert np.allclose(remapped.theta[kept_new], model.theta[kept_old], rtol=1e-12, atol=1e-15)
    assert np.allclose(new_cov[np.ix_(kept_new, kept_new)], old_cov[np.ix_(kept_old, kept_old)],
                       rtol=1e-10, atol=1e-14)
    assert remapped.theta[added].tolist() == [0.0] * len(added)
    assert np.allclose(new_cov[np.ix_(added, added)], np.eye(len(added)) / 2.0, atol=1e-15)
    assert np.allclose(new_cov[np.ix_(added, kept_new)], 0.0, atol=1e-15)
    assert not np.triu(remapped.cholesky, 1).any()
    assert (remapped.prior_precision, remapped.noise_variance) == (2.0, 0.2)
    assert remapped.observations == model.observations

    # The remapped posterior is the prior of what comes next.
    rng = np.random.default_rng(1)
    X = np.stack([new.row(int(rng.integers(2)), int(rng.integers(1, 900))) for _ in range(30)])
    y = rng.normal(size=30)
    expected = closed_form(X, y, 2.0, 0.2, prior=(remapped.theta.copy(), remapped.covariance))
    remapped.observe_many(X, y)
    assert_posterior(remapped, *expected)


def test_remap_to_the_same_columns_is_a_copy():
    old = FeatureLayout(OLD_ARMS, 400.0)
    model = trained_model(old)
    # New latencies and activity, the same models and prompts.
    same = FeatureLayout([{**a, "avg_latency_last_n": 10.0, "is_active": False} for a in OLD_ARMS])
    copy = model.remap(old, same)
    assert copy is not model
    assert copy.theta.tolist() == model.theta.tolist()
    assert copy.cholesky.tolist() == model.cholesky.tolist()
    copy.observe(same.row(0), 1.0)
    assert copy.observations == model.observations + 1


def test_remap_needs_the_models_own_layout():
    layout = FeatureLayout(OLD_ARMS)
    with pytest.raises(ValueError, match="old_layout has width 8, the model has width 4"):
        BayesianLinearModel(4).remap(layout, layout)


@pytest.mark.parametrize("shape", ["upper", "negative diagonal", "dense"])
def test_from_posterior_takes_any_factor_of_the_covariance(shape):
    # sync_document writes such factors and the engine samples from them.
    rng = np.random.default_rng(2)
    width = 5
    A = rng.normal(size=(width, width))
    covariance = A @ A.T + 0.5 * np.eye(width)
    lower = np.linalg.cholesky(covariance)
    if shape == "upper":
        # The reversal J L J of a lower factor of J Σ J factors Σ.
        flip = np.eye(width)[::-1]
        factor = flip @ np.linalg.cholesky(flip @ covariance @ flip) @ flip
        assert not np.tril(factor, -1).any()
    elif shape == "negative diagonal":
        factor = lower * np.where(np.arange(width) % 2, -1.0, 1.0)
    else:
        factor = lower @ np.linalg.qr(rng.normal(size=(width, width)))[0]
    assert np.allclose(factor @ factor.T, covariance)
    theta = rng.normal(size=width)
    model = BayesianLinearModel.from_posterior(theta, factor, noise_variance=0.4)
    assert model.theta.tolist() == theta.tolist()
    assert_posterior(model, theta, covariance)
    X, y = rng.normal(size=(12, width)), rng.normal(size=12)
    model.observe_many(X, y)
    assert_posterior(model, *closed_form(X, y, 1.0, 0.4, prior=(theta, covariance)))


def two_arm_layout():
    """Two models under one prompt: the prompt's column links them, so the
    rewards of one move the mean of the other, never observed."""
    arms = [arm(1, "a", "S", 300.0), arm(2, "b", "S", 500.0)]
    return FeatureLayout(arms, 400.0)


def exact_mean_of_the_unobserved_arm(x, x_other, n, reward, noise_variance):
    """x_other . θ for n identical rows x with one reward and λ = 1, in exact
    rationals: θ = x n y / (λ σ² + n |x|²) by Sherman and Morrison."""
    xs = [Fraction(v) for v in x]
    dot = sum(a * Fraction(b) for a, b in zip(xs, x_other))
    norm = sum(a * a for a in xs)
    return float(dot * n * Fraction(reward) / (Fraction(noise_variance) + n * norm))


@pytest.mark.parametrize("noise_variance, n", [
    (1e-10, 10**4), (1e-12, 10**4), (1e-13, 4000),
    (1e-8, 10**6), (1e-16, 10**3),
])
@pytest.mark.parametrize("kind", ["batch", "in parts", "refits"])
def test_ill_conditioned_data_give_the_exact_mean_or_are_refused(noise_variance, n, kind):
    layout = two_arm_layout()
    x, other = layout.row(0, 100), layout.row(1, 100)
    exact = exact_mean_of_the_unobserved_arm(x, other, n, 0.69, noise_variance)
    assert 0.0289 < exact < 0.0291 or noise_variance == 1e-16
    model = BayesianLinearModel(layout.width, noise_variance=noise_variance)
    # Row by row (Givens), then batches (Householder), as refits come.
    parts = {"batch": [n], "in parts": [1, 1, 3, 5, n // 2 - 10, n - n // 2],
             "refits": [max(500, n // 20)] * (n // max(500, n // 20))}[kind]
    try:
        for count in parts:
            model.observe_many(np.tile(x, (count, 1)), np.full(count, 0.69))
    except ValueError as error:
        assert "ill-conditioned" in str(error)
        return
    assert model.observations == n
    assert abs(float(other @ model.theta) - exact) <= 1e-6
    assert abs(float(x @ model.theta) - 0.69) <= 1e-6


def test_a_refused_ill_conditioned_fold_changes_nothing():
    layout = two_arm_layout()
    model = BayesianLinearModel(layout.width, noise_variance=1e-16)
    model.observe(layout.row(1, 10), 0.2)
    before = model.to_bytes()
    with pytest.raises(ValueError, match="ill-conditioned to trust"):
        model.observe_many(np.tile(layout.row(0, 100), (1000, 1)), np.full(1000, 0.5))
    assert model.to_bytes() == before


def feed(model, rows, rewards, batch):
    """Fold what the model takes, as a router would: refused folds are dropped."""
    for start in range(0, len(rows), batch):
        try:
            model.observe_many(rows[start:start + batch], rewards[start:start + batch])
        except ValueError:
            pass


@pytest.mark.parametrize("options, n, batch", [
    ({"noise_variance": 1e-16}, 1000, 1000),
    ({"noise_variance": 1e-16}, 1000, 1),
    ({"prior_precision": 1e-200}, 3, 1),
    ({"prior_precision": 1e-300}, 3, 3),
    ({"noise_variance": 1e-300}, 1, 1),
    ({"noise_variance": 1e-12}, 10**4, 2500),
])
def test_remap_works_after_ill_conditioned_data(options, n, batch):
    old = FeatureLayout(OLD_ARMS, 400.0)
    model = BayesianLinearModel(old.width, **options)
    rows = np.tile(old.row(0, 100), (n, 1))
    feed(model, rows, np.full(n, 0.5), batch)
    new = FeatureLayout([arm(1, "medium", "C", 500.0), *OLD_ARMS[:2]], 400.0)
    remapped = model.remap(old, new)
    assert remapped.observations == model.observations
    kept_new = [j for j, key in enumerate(new.column_keys) if old.column_of(key) is not None]
    kept_old = [old.column_of(new.column_keys[j]) for j in kept_new]
    assert remapped.theta[kept_new].tolist() == model.theta[kept_old].tolist()
    L = remapped.cholesky
    assert np.isfinite(L).all() and not np.triu(L, 1).any() and (np.diagonal(L) > 0).all()
    # The kept columns' marginal covariance, relative to its own scale.
    old_cov = model.covariance[np.ix_(kept_old, kept_old)]
    new_cov = remapped.covariance[np.ix_(kept_new, kept_new)]
    spread = np.sqrt(np.diagonal(old_cov))
    scale = np.outer(spread, spread)
    assert np.allclose(new_cov / scale, old_cov / scale, atol=1e-7)
    assert remapped.remap(new, old).width == old.width  # and back again


def test_to_bytes_is_an_exact_round_trip_that_resumes_bit_for_bit():
    layout = FeatureLayout(OLD_ARMS, 400.0)
    rng = np.random.default_rng(4)
    X = np.stack([layout.row(int(rng.integers(3)), int(rng.integers(1, 900))) for _ in range(60)])
    y = rng.normal(size=60)
    models = [trained_model(layout), BayesianLinearModel(layout.width, half_life=30.0),
              BayesianLinearModel.from_posterior(rng.normal(size=3), np.tril(np.ones((3, 3))))]
    models[1].observe_many(X[:20], y[:20])
    models[1].forget(12.5)
    for model in models:
        data = model.to_bytes()
        twin = BayesianLinearModel.from_bytes(data)
        assert twin.to_bytes() == data
        assert (twin.width, twin.observations, twin.half_life) == \
            (model.width, model.observations, model.half_life)
        assert twin.theta.tobytes() == model.theta.tobytes()
        assert twin.cholesky.tobytes() == model.cholesky.tobytes()
        if model.width == layout.width:
            for m in (model, twin):
                m.observe_many(X[20:40], y[20:40])
                m.observe(X[40], y[40])
                m.forget(3.0)
            assert twin.to_bytes() == model.to_bytes()


@pytest.mark.parametrize("mangle", [
    lambda data: b"",
    lambda data: b"VMBLM001" + data[8:],  # the former format
    lambda data: b"XXXXXXXX" + data[8:],
    lambda data: data[:-8],
    lambda data: data + b"\0" * 8,
    lambda data: data[:8] + np.array([-3], "<i8").tobytes() + data[16:],
    lambda data: data[:56] + np.array([math.nan], "<f8").tobytes() + data[64:],
    lambda data: data[:56 + 8] + np.array([1.0], "<f8").tobytes() + data[72:],  # R[0, 1]
])
def test_from_bytes_refuses_foreign_bytes(mangle):
    data = trained_model(FeatureLayout(OLD_ARMS)).to_bytes()
    with pytest.raises(ValueError, match="not a BayesianLinearModel state"):
        BayesianLinearModel.from_bytes(mangle(data))


def data_model(rng, width, n=40, **options):
    X, y = rng.normal(size=(n, width)), rng.normal(size=n)
    model = BayesianLinearModel(width, prior_precision=0.5, noise_variance=0.3, **options)
    model.observe_many(X, y)
    return model, X.T @ X / 0.3 + 0.5 * np.eye(width), X.T @ y / 0.3


@pytest.mark.parametrize("elapsed, columns", [
    (1.0, None), (10.0, None), (0.001, None), (400.0, None), (5.0, [2]), (5.0, [0, 3, 4]),
])
def test_forget_equals_the_closed_form(elapsed, columns):
    rng = np.random.default_rng(7)
    width, lam = 5, 0.5
    model, precision, b = data_model(rng, width, half_life=4.0)
    model.forget(elapsed, columns=columns)
    gamma = 2.0 ** (-elapsed / 4.0)
    chosen = np.zeros(width, bool)
    chosen[slice(None) if columns is None else columns] = True
    D = np.diag(np.where(chosen, math.sqrt(gamma), 1.0))
    forgotten = D @ precision @ D + (1.0 - gamma) * lam * np.diag(chosen.astype(float))
    # b scales by γ when every column is forgotten: D Λ D θ = γ b.
    information = D @ precision @ D @ np.linalg.solve(precision, b)
    if columns is None:
        assert np.allclose(information, gamma * b)
    covariance = np.linalg.inv(forgotten)
    assert_posterior(model, covariance @ information, covariance)
    assert model.observations == 40


def test_forgetting_every_column_by_name_is_forgetting_all():
    rng = np.random.default_rng(8)
    a, _, _ = data_model(rng, 4, half_life=2.0)
    b = a.copy()
    a.forget(3.0)
    b.forget(3.0, columns=range(4))
    assert a.to_bytes() == b.to_bytes()


def test_no_half_life_or_no_time_leaves_the_state_bit_for_bit():
    rng = np.random.default_rng(9)
    for half_life in (None, math.inf, 5.0):
        model, _, _ = data_model(rng, 6, half_life=half_life)
        assert model.half_life == (None if half_life in (None, math.inf) else half_life)
        before = model.to_bytes()
        model.forget(0.0)
        if half_life != 5.0:
            model.forget(1e9)
            model.forget(3.5, columns=[1])
        model.forget(7.0, columns=[])
        assert model.to_bytes() == before
    # A run that forgets with an infinite half-life is the run that never does.
    X, y = rng.normal(size=(50, 3)), rng.normal(size=50)
    plain, infinite = BayesianLinearModel(3), BayesianLinearModel(3, half_life=math.inf)
    for start in range(0, 50, 10):
        for model in (plain, infinite):
            model.observe_many(X[start:start + 10], y[start:start + 10])
        infinite.forget(60.0)
    assert plain.to_bytes() == infinite.to_bytes()


@pytest.mark.parametrize("arguments, error, message", [
    ((-1.0,), ValueError, "elapsed must be at least zero"),
    ((math.nan,), ValueError, "elapsed must be finite"),
    ((math.inf,), ValueError, "elapsed must be finite"),
    (("1",), TypeError, "elapsed must be a number"),
    ((1.0, [5]), ValueError, r"column 5 is outside 0 \.\. 3"),
    ((1.0, [-1]), ValueError, "column -1 is outside"),
    ((1.0, [True]), TypeError, "columns must hold integers"),
    ((1.0, [1.0]), TypeError, None),
])
def test_forget_is_checked_and_a_refusal_changes_nothing(arguments, error, message):
    model, _, _ = data_model(np.random.default_rng(1), 4, half_life=3.0)
    before = model.to_bytes()
    with pytest.raises(error, match=message):
        if len(arguments) == 1:
            model.forget(arguments[0])
        else:
            model.forget(arguments[0], columns=arguments[1])
    assert model.to_bytes() == before


@pytest.mark.parametrize("half_life", [0.0, -2.0, math.nan])
def test_half_life_must_be_above_zero(half_life):
    with pytest.raises(ValueError, match="half_life must be above zero"):
        BayesianLinearModel(3, half_life=half_life)


def test_long_runs_of_observe_and_forget_stay_sound():
    # Many refits of a drifting stream: the precision stays between the
    # prior's and what a stationary stream would give, the posterior finite,
    # well-conditioned and equal to the precision recursion.
    layout = FeatureLayout(OLD_ARMS, 400.0)
    rng = np.random.default_rng(12)
    lam, noise = 2.0, 0.05
    model = BayesianLinearModel(layout.width, prior_precision=lam, noise_variance=noise,
                                half_life=600.0)
    precision, b = lam * np.eye(layout.width), np.zeros(layout.width)
    for cycle in range(400):
        n = int(rng.integers(1, 30))
        X = np.stack([layout.row(int(rng.integers(3)), int(rng.integers(1, 5000)))
                      for _ in range(n)])
        y = X @ np.sin(cycle / 50.0 + np.arange(layout.width)) + rng.normal(scale=0.2, size=n)
        model.observe_many(X, y)
        precision, b = precision + X.T @ X / noise, b + X.T @ y / noise
        elapsed = float(rng.exponential(60.0))
        model.forget(elapsed, columns=None if cycle % 7 else [0, 4])
        gamma = 2.0 ** (-elapsed / 600.0)
        if cycle % 7:
            precision, b = gamma * precision + (1 - gamma) * lam * np.eye(layout.width), gamma * b
        else:
            D = np.diag([math.sqrt(gamma) if j in (0, 4) else 1.0 for j in range(layout.width)])
            theta = np.linalg.solve(precision, b)
            precision = D @ precision @ D
            precision[[0, 4], [0, 4]] += (1 - gamma) * lam
            b = precision @ theta - (1 - gamma) * lam * np.where(np.isin(range(8), [0, 4]),
                                                                  theta, 0.0)
        R = model.cholesky
        assert np.isfinite(R).all() and np.isfinite(model.theta).all()
    covariance = model.covariance
    assert np.array_equal(covariance, covariance.T)
    eigenvalues = np.linalg.eigvalsh(np.linalg.inv(covariance))
    assert eigenvalues.min() >= lam * (1 - 1e-9)
    assert np.linalg.cond(covariance) < 1e7
    assert model.observations > 400
    scale = np.abs(precision).max()
    assert np.abs(np.linalg.inv(covariance) - precision).max() <= 1e-11 * scale
    assert np.allclose(model.theta, np.linalg.solve(precision, b), rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("elapsed", [0.5, 30.0, 1e4])
def test_the_precision_never_drops_below_the_priors(elapsed):
    rng = np.random.default_rng(int(elapsed))
    model, _, _ = data_model(rng, 6, half_life=10.0)
    for _ in range(5):
        model.forget(elapsed, columns=[1, 2] if elapsed == 30.0 else None)
        precision = np.linalg.inv(model.covariance)
        assert np.linalg.eigvalsh(precision - 0.5 * np.eye(6)).min() >= -1e-10
    if elapsed == 1e4:  # back to the prior itself
        assert np.allclose(model.covariance, 2.0 * np.eye(6)) and np.allclose(model.theta, 0.0)


def test_forgetting_commutes_with_remap_when_arms_arrive():
    # Columns that a remap adds or moves commute with forgetting; dropping
    # columns does not in general, as a marginal of posteriorᵞ · prior¹⁻ᵞ is
    # not the same mixture of the marginals when columns are correlated.
    old = FeatureLayout(OLD_ARMS, 400.0)
    forgetting = trained_model(old, half_life=50.0)
    # A new arm with a new model and prompt and the lowest id: every column
    # moves, four are new.
    new = FeatureLayout([arm(1, "medium", "C", 500.0), *OLD_ARMS], 400.0)
    first = forgetting.copy()
    first.forget(35.0)
    first = first.remap(old, new)
    second = forgetting.remap(old, new)
    second.forget(35.0)
    assert np.allclose(first.theta, second.theta, rtol=1e-12, atol=1e-14)
    assert np.allclose(first.covariance, second.covariance, rtol=1e-12, atol=1e-14)
    assert first.half_life == second.half_life == 50.0


def test_concurrent_folds_leave_the_blas_threads_as_they_were():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    import threading

    def blas_threads():
        return [p["num_threads"] for p in threadpoolctl.threadpool_info()
                if p["user_api"] == "blas"]

    before = blas_threads()
    layout = FeatureLayout([arm(i, f"m{i}", f"p{i}", 100.0) for i in range(16)], 100.0)
    rng = np.random.default_rng(3)
    X = np.stack([layout.row(int(rng.integers(16)), 50) for _ in range(64)])
    y = rng.normal(size=64)
    errors = []

    def fold_many():
        try:
            model = BayesianLinearModel(layout.width, half_life=10.0)
            for i in range(30):
                model.observe_many(X[i:i + 20], y[i:i + 20])
                model.forget(1.0)
        except Exception as error:  # reported below
            errors.append(error)

    workers = [threading.Thread(target=fold_many) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not errors
    assert blas_threads() == before

"""The type stubs: shipped with the installed package, true to the built
module, and strict enough to catch misuse in callers' code."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora
import velmora._engine

# mypy and stubtest take seconds each.
pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parent.parent
INSTALLED = Path(velmora.__file__).resolve().parent


def run_mypy_tool(args, cwd, cache_dir):
    return subprocess.run(
        [sys.executable, *args, "--cache-dir", str(cache_dir)],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
    )


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def test_installed_package_ships_stub_and_marker():
    assert (INSTALLED / "_engine.pyi").is_file()
    assert (INSTALLED / "py.typed").is_file()
    assert Path(velmora._engine.__file__).resolve().parent == INSTALLED


def test_stubtest_agrees_with_built_module(tmp_path, mypy_cache):
    # Run outside the source tree so that only the installed stubs are seen.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velmora"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
        env={**os.environ, "MYPY_CACHE_DIR": str(mypy_cache)},
    )
    assert result.returncode == 0, result.stdout + result.stderr
    # Every module of the installed package, its native modules included.
    modules = len(list(INSTALLED.rglob("*.py"))) + len(list(INSTALLED.glob("_*.so")))
    assert f"in {modules} modules" in result.stdout, result.stdout


def stub_docstrings():
    tree = ast.parse((INSTALLED / "_engine.pyi").read_text(encoding="utf-8"))
    docs = {"<module>": ast.get_docstring(tree)}
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    docs[cls.name] = ast.get_docstring(cls)
    for node in cls.body:
        if isinstance(node, ast.FunctionDef) and node.name != "__new__":
            docs[node.name] = ast.get_docstring(node)
    return docs


def runtime_docstrings():
    engine_class = velmora._engine.BanditEngine
    docs = {"<module>": velmora._engine.__doc__, "BanditEngine": engine_class.__doc__}
    for name in ("pull", "update_from_sync", "get_arms_json"):
        docs[name] = getattr(engine_class, name).__doc__
    for name in ("bandit_id", "bandit_name", "dimensions", "num_arms"):
        docs[name] = engine_class.__dict__[name].__doc__
    return {key: inspect.cleandoc(doc) for key, doc in docs.items()}


def test_stub_docstrings_match_runtime():
    assert stub_docstrings() == runtime_docstrings()


def test_stub_all_matches_runtime():
    tree = ast.parse((INSTALLED / "_engine.pyi").read_text(encoding="utf-8"))
    assigned = [
        node.value
        for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]
    ]
    assert [ast.literal_eval(v) for v in assigned] == [velmora._engine.__all__]


ACCEPTED = """
    import velmora
    from velmora import BanditEngine

    doc = "{}"
    engine = BanditEngine(doc)
    BanditEngine(doc, 3)
    BanditEngine(bandit_json=doc, seed=None)
    BanditEngine(doc, seed=True)
    text: str = engine.pull()
    engine.pull(100, [1, 2])
    engine.pull(query_length=None, exclude_ids=(1, 2))
    engine.pull(exclude_ids=range(3))
    engine.update_from_sync(doc)
    arms: str = engine.get_arms_json()
    bandit_id: int = engine.bandit_id
    name: str = engine.bandit_name
    dimensions: int = engine.dimensions + engine.num_arms
    version: str = velmora.__version__

    import numpy as np
    from numpy.typing import NDArray
    from velmora import BayesianLinearModel, Decision, FeatureLayout, Router, sync_document

    arm_list = [{"arm_id": 1, "model_name": "m", "model_provider": "p", "system_prompt": "s"}]
    layout = FeatureLayout(arm_list, avg_latency_last_n=150.0)
    layout = FeatureLayout.from_document(doc)
    width: int = layout.width
    names: tuple[str, ...] = layout.columns
    row: NDArray[np.float64] = layout.row(0, query_length=120)
    rows: NDArray[np.float64] = layout.rows()
    model = BayesianLinearModel(width, prior_precision=2.0, noise_variance=0.5)
    model.observe(row, 1.0)
    model.observe_many(rows, [1.0])
    model.observe_many(rows, np.ones(1))
    theta: NDArray[np.float64] = model.theta
    factor: NDArray[np.float64] = model.cholesky + model.covariance
    moved: BayesianLinearModel = model.remap(layout, FeatureLayout(arm_list))
    text = sync_document(bandit_id=1, name="b", arms=layout.arms, model=model)
    text = sync_document(bandit_id=1, name="b", arms=arm_list, model=model,
                         optimization_mode="explore", avg_latency_last_n=None)
    router = Router(bandit_id=1, name="b", arms=arm_list, seed=3, noise_variance=0.25)
    decision: Decision = router.route(query_length=80, exclude_ids=[2, 3])
    chosen: int = decision.arm_id + decision.arm_index + decision.revision
    from collections.abc import Mapping
    scores: Mapping[int, float] = decision.scores
    features: NDArray[np.float64] = decision.features
    key: str = decision.decision_id
    published_revision, document, published_layout = router.published
    router.set_arms(arm_list)
    bounded = Router(bandit_id=1, name="b", arms=arm_list, reward_range=(0.0, 1.0),
                     optimization_mode="maximize")
    router.record(decision, 0.5)
    revision: int = router.refit() + router.set_arms(arm_list, avg_latency_last_n=90.0)
    served: BanditEngine = router.engine
"""

# Each line is wrong in a way the stubs must reject.
REJECTED = [
    "BanditEngine(b'{}')",
    "BanditEngine(doc, seed=1.5)",
    "BanditEngine(doc, 1, 2)",
    "BanditEngine()",
    "engine.pull(exclude_ids='12')",
    "engine.pull(exclude_ids={1, 2})",
    "engine.pull(query_length=2.5)",
    "engine.pull(limit=3)",
    "engine.update_from_sync()",
    "engine.bandit_id = 5",
    "engine.num_arms = 1",
    "bad: int = engine.bandit_name",
    "worse: int = engine.pull()",
    "class Sub(BanditEngine): pass",
    "FeatureLayout()",
    "layout.row('0')",
    "layout.width = 3",
    "BayesianLinearModel(width, 1.0)",
    "model.observe(row)",
    "bad_theta: str = model.theta",
    "sync_document(1, 'b', arm_list, model)",
    "sync_document(bandit_id=1, name='b', arms=arm_list)",
    "sync_document(bandit_id=1, name='b', arms=arm_list, model=3)",
    "Router(bandit_id=1, name='b')",
    "Router(1, 'b', arm_list)",
    "router.route(query_length=2.5)",
    "router.record(decision)",
    "decision.arm_id = 3",
    "decision.scores[1] = 2.0",
    "decision.decision_id = 'x'",
    "router.published = router.published",
    "Router(bandit_id=1, name='b', arms=arm_list, optimization_mode='Maximize')",
    "sync_document(bandit_id=1, name='b', arms=arm_list, model=model, optimization_mode='bogus')",
    "bad_revision: str = router.revision",
]


def test_stubs_accept_correct_use_and_reject_misuse(tmp_path, mypy_cache):
    lines = textwrap.dedent(ACCEPTED).strip().splitlines()
    first_rejected = len(lines) + 1
    lines += REJECTED
    (tmp_path / "usage.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = run_mypy_tool(
        ["-m", "mypy", "--strict", "--no-error-summary", "usage.py"], tmp_path, mypy_cache
    )
    flagged = set()
    for line in result.stdout.splitlines():
        parts = line.split(":")
        if len(parts) > 2 and parts[0] == "usage.py" and " error: " in line:
            flagged.add(int(parts[1]))
    accepted_errors = {n for n in flagged if n < first_rejected}
    assert not accepted_errors, result.stdout
    missed = [
        REJECTED[n - first_rejected]
        for n in range(first_rejected, first_rejected + len(REJECTED))
        if n not in flagged
    ]
    assert not missed, result.stdout


def test_package_passes_strict_mypy(mypy_cache):
    result = run_mypy_tool(["-m", "mypy", "--strict", "-p", "velmora"], ROOT, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


def test_demo_passes_strict_mypy(mypy_cache):
    result = run_mypy_tool(
        ["-m", "mypy", "--strict", "examples/routing_demo.py", "examples/fleet/"], ROOT, mypy_cache
    )
    assert result.returncode == 0, result.stdout + result.stderr

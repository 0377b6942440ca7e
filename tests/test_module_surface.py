"""What each importable module offers, in one table: its name, docstring,
`__all__`, the exact attributes of a native module, and which names are the
same objects as another module's. Below it, what only the package does: the
service half imported on first use (and refused without NumPy), and the
version from the installed metadata."""

import importlib
import importlib.metadata
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import velmora
import velmora._engine

LEARN_NAMES = ["BayesianLinearModel", "Decision", "FeatureLayout", "Router", "sync_document"]
# Set by module creation (__name__, __package__, __loader__, __spec__) and
# by the extension loader (__file__).
INTERPRETER_ADDED = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}


@dataclass(frozen=True)
class Surface:
    module: str
    all: list
    doc: str | None = None
    # For a native module: every attribute it holds beyond INTERPRETER_ADDED.
    exact_attributes: set | None = None
    # name -> "other.module.name" of the same object.
    same_as: dict = field(default_factory=dict)


SURFACES = [
    Surface("velmora._engine", ["BanditEngine"], doc="Python module entry point.",
            exact_attributes={"BanditEngine", "__all__", "__doc__"}),
    Surface("velmora", ["BanditEngine", *LEARN_NAMES],
            same_as={"BanditEngine": "velmora._engine.BanditEngine",
                     "FeatureLayout": "velmora.feature_layout.FeatureLayout",
                     "Router": "velmora.router.Router"}),
]
BY_NAME = {surface.module: surface for surface in SURFACES}


def resolve(dotted):
    module, _, name = dotted.rpartition(".")
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("surface", SURFACES, ids=BY_NAME)
def test_all_and_doc(surface):
    module = importlib.import_module(surface.module)
    assert module.__name__ == surface.module
    assert type(module.__all__) is list and module.__all__ == surface.all
    if surface.doc is not None:
        assert module.__doc__ == surface.doc
    namespace = {}
    exec(f"from {surface.module} import *", namespace)
    assert set(surface.all) <= set(namespace)


@pytest.mark.parametrize("surface", [s for s in SURFACES if s.exact_attributes], ids=str)
def test_native_module_holds_only_its_contract(surface):
    module = importlib.import_module(surface.module)
    assert set(vars(module)) == surface.exact_attributes | INTERPRETER_ADDED


@pytest.mark.parametrize("surface, name", [(s, n) for s in SURFACES for n in s.same_as],
                         ids=lambda v: v if isinstance(v, str) else v.module)
def test_reexported_names_are_the_same_objects(surface, name):
    assert getattr(importlib.import_module(surface.module), name) is resolve(surface.same_as[name])


@pytest.mark.parametrize("surface", [s for s in SURFACES if s.exact_attributes], ids=str)
def test_reimport_gives_the_same_module_and_objects(surface):
    first = sys.modules.pop(surface.module)
    try:
        again = importlib.import_module(surface.module)
        assert again is first
        assert all(getattr(again, name) is getattr(first, name) for name in surface.all)
    finally:
        sys.modules[surface.module] = first


# --- the package alone ---------------------------------------------------------


def test_unknown_names_are_attribute_errors():
    assert set(LEARN_NAMES) <= set(dir(velmora))
    with pytest.raises(AttributeError, match="module 'velmora' has no attribute 'Routr'"):
        velmora.Routr


WITHOUT_NUMPY = """
    import json, sys
    import velmora
    from velmora import *
    assert "numpy" not in sys.modules and "orjson" not in sys.modules
    assert velmora.__all__ == ["BanditEngine"], velmora.__all__
    assert "FeatureLayout" not in dir() and BanditEngine is velmora.BanditEngine
    doc = {"bandit_id": 1, "name": "b", "theta": [0.5, 0.0, 0.0, 0.0],
           "cholesky": [0.0] * 16, "dimensions": 4,
           "arms": [{"arm_id": 3, "model_name": "m", "model_provider": "p", "system_prompt": "s"}]}
    engine = velmora.BanditEngine(json.dumps(doc), seed=1)
    assert json.loads(engine.pull(10)) == {"arm_index": 0, "arm_id": 3, "scores": {"3": 0.5}}
    for name in ("FeatureLayout", "BayesianLinearModel", "sync_document", "Router", "Decision"):
        try:
            getattr(velmora, name)
        except ImportError as error:
            assert "pip install 'velmora[learn]'" in str(error), error
            assert error.name in ("numpy", "orjson"), error.name
        else:
            raise AssertionError(f"velmora.{name} imported without NumPy")
    try:
        velmora.Routr
    except AttributeError:
        pass
    print("engine without numpy: ok")
"""


def test_import_and_engine_work_without_numpy(tmp_path):
    # A path holding only the installed package, and no site-packages: NumPy
    # and orjson are then simply not installed.
    (tmp_path / "velmora").symlink_to(Path(velmora.__file__).resolve().parent)
    result = subprocess.run(
        [sys.executable, "-S", "-P", "-c", textwrap.dedent(WITHOUT_NUMPY)],
        env={**os.environ, "PYTHONPATH": str(tmp_path)}, capture_output=True, text=True,
        check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "engine without numpy: ok"


def test_version_comes_from_installed_metadata():
    assert velmora.__version__ == importlib.metadata.version("velmora")


def test_version_falls_back_without_metadata(monkeypatch):
    def not_installed(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", not_installed)
    try:
        reloaded = importlib.reload(velmora)
        assert reloaded.__version__ == "0+unknown"
        # Reloading the package must not make a second native class.
        assert reloaded.BanditEngine is velmora._engine.BanditEngine
    finally:
        monkeypatch.undo()
        importlib.reload(velmora)
    assert velmora.__version__ == importlib.metadata.version("velmora")

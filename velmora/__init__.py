"""Routing decisions among language-model configurations by Thompson sampling.

The package re-exports the native engine class and its internal-error
exception `EngineInternalError` (created on first need, shared with
`velmora._engine`), and reports its own version.
The service half of the loop (`FeatureLayout`, `BayesianLinearModel`,
`sync_document`, `Router`, `Decision`) needs NumPy and orjson, the `learn`
extra; it is imported on first use, so `import velmora` and `BanditEngine`
work without them.
"""

import importlib.metadata as _metadata
import importlib.util as _import_util
from importlib import import_module as _import_module
from typing import TYPE_CHECKING

from velmora._engine import BanditEngine

if TYPE_CHECKING:
    EngineInternalError: type[BaseException]
    from velmora.bayesian_linear_model import BayesianLinearModel as BayesianLinearModel
    from velmora.decision import Decision as Decision
    from velmora.document_writer import sync_document as sync_document
    from velmora.feature_layout import FeatureLayout as FeatureLayout
    from velmora.router import Router as Router

# Where each name of the service half lives.
_LEARN = {
    "BayesianLinearModel": "velmora.bayesian_linear_model",
    "Decision": "velmora.decision",
    "FeatureLayout": "velmora.feature_layout",
    "Router": "velmora.router",
    "sync_document": "velmora.document_writer",
}
_LEARN_NEEDS = ("numpy", "orjson")


def _installed_version() -> str:
    # A tree that was built in place but never installed has no metadata.
    try:
        return _metadata.version("velmora")
    except _metadata.PackageNotFoundError:
        return "0+unknown"


def _learn_available() -> bool:
    try:
        return all(_import_util.find_spec(name) is not None for name in _LEARN_NEEDS)
    except (ImportError, ValueError):  # blocked, or loaded without import metadata
        return False


def __getattr__(name: str) -> object:
    if name == "EngineInternalError":
        # The engine creates the type on first need; asking creates it here.
        from velmora._numerics import engine_internal_error

        error_type = engine_internal_error()
        globals()[name] = error_type
        return error_type
    module_name = _LEARN.get(name)
    if module_name is None:
        raise AttributeError(f"module 'velmora' has no attribute {name!r}")
    try:
        module = _import_module(module_name)
    except ImportError as error:
        if error.name not in _LEARN_NEEDS:
            raise
        raise ImportError(
            f"velmora.{name} needs {error.name}: install velmora's 'learn' extra "
            "(pip install 'velmora[learn]')",
            name=error.name,
        ) from error
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LEARN) | {"EngineInternalError"})


__version__: str = _installed_version()

# A star import takes only what can be imported here.
__all__ = ["BanditEngine"]
if TYPE_CHECKING or _learn_available():
    __all__ += ["BayesianLinearModel", "Decision", "FeatureLayout", "Router", "sync_document"]

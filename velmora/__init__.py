"""Routing decisions among language-model configurations by Thompson sampling.

The package re-exports the native engine class and reports its own version.
"""

import importlib.metadata as _metadata

from velmora._engine import BanditEngine


def _installed_version() -> str:
    # A tree that was built in place but never installed has no metadata.
    try:
        return _metadata.version("velmora")
    except _metadata.PackageNotFoundError:
        return "0+unknown"


__version__: str = _installed_version()

__all__ = ["BanditEngine"]

"""What `import velmora` offers: the engine class, the version, and a native
module that carries nothing beyond its own contract."""

import importlib
import importlib.metadata

import velmora
import velmora._engine


def test_package_reexports_the_native_class():
    assert velmora.BanditEngine is velmora._engine.BanditEngine
    assert velmora.__all__ == ["BanditEngine"]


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


def test_native_module_holds_only_its_contract():
    module_dunders = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(velmora._engine)) == module_dunders | {"__all__", "BanditEngine"}
    assert velmora._engine.__all__ == ["BanditEngine"]


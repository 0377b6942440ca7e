"""What an installation of velmora holds, however it was built: the
package's own files and, beside its metadata, the licences."""

import importlib.metadata
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DIST = importlib.metadata.distribution("velmora")


def source_licences():
    with open(ROOT / "pyproject.toml", "rb") as f:
        patterns = tomllib.load(f)["project"]["license-files"]
    return {p.relative_to(ROOT).as_posix() for pattern in patterns for p in ROOT.glob(pattern)}


def source_package_files():
    found = set()
    for pattern in ("*.py", "*.pyi", "py.typed"):
        for path in (ROOT / "velmora").rglob(pattern):
            if "__pycache__" not in path.parts:
                found.add(path.relative_to(ROOT).as_posix())
    return found


def installed(predicate):
    return {f.as_posix() for f in DIST.files or [] if predicate(f)}


def test_installation_holds_only_the_package_and_its_metadata():
    outside = installed(lambda f: f.parts[0] != "velmora" and not f.parts[0].endswith(".dist-info"))
    assert outside == set()
    package = installed(lambda f: f.parts[0] == "velmora" and "__pycache__" not in f.parts)
    extensions = {name for name in package
                  if name.startswith(("velmora/_engine.", "velmora/_numerics.")) and name.endswith(".so")}
    assert len(extensions) == 2
    assert package - extensions == source_package_files()
    assert {"velmora/__init__.py", "velmora/_engine.pyi", "velmora/py.typed"} <= package


def test_licences_are_installed_beside_the_metadata():
    licences = {
        f.as_posix().split("/licenses/", 1)[1]: f
        for f in DIST.files or []
        if f.parts[0].endswith(".dist-info") and len(f.parts) > 2 and f.parts[1] == "licenses"
    }
    expected = source_licences()
    assert "LICENSE" in expected and any(name.startswith("third_party/") for name in expected)
    assert set(licences) == expected
    for name, record in licences.items():
        assert Path(DIST.locate_file(record)).read_bytes() == (ROOT / name).read_bytes(), name
    assert DIST.metadata["License-Expression"] == "MIT"
    assert set(DIST.metadata.get_all("License-File") or []) == expected

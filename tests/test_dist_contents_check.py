"""scripts/check-dist-contents.py, the gate every published wheel passes:
it accepts a wheel that holds exactly the package and its licences, and
names each way in which a wheel holds more, less or the wrong thing."""

import io
import runpy
import tarfile
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The script's functions, without running its command line.
check = SimpleNamespace(**runpy.run_path(str(ROOT / "scripts" / "check-dist-contents.py")))

TAGS = ["cp312-cp312-manylinux_2_17_x86_64", "cp312-cp312-manylinux2014_x86_64"]
FILE_NAME = "velmora-0.1.0-cp312-cp312-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
EXTENSION = "velmora/_engine.cpython-312-x86_64-linux-gnu.so"
NUMERICS = "velmora/_numerics.cpython-312-x86_64-linux-gnu.so"
INFO = "velmora-0.1.0.dist-info"


def good_wheel():
    """What a correct wheel holds: file name, WHEEL tags, files, metadata."""
    licences = sorted(check.licence_files())
    files = {name: b"" for name in check.package_files() | {EXTENSION, NUMERICS}}
    files.update({f"{INFO}/licenses/{name}": b"text" for name in licences})
    files[f"{INFO}/RECORD"] = b""
    return {
        "name": FILE_NAME,
        "tags": list(TAGS),
        "files": files,
        "metadata": ["License-Expression: MIT"] + [f"License-File: {n}" for n in licences],
    }


def write(wheel, directory):
    path = directory / wheel["name"]
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in wheel["files"].items():
            archive.writestr(name, data)
        archive.writestr(f"{INFO}/WHEEL", "\n".join(
            ["Wheel-Version: 1.0", "Root-Is-Purelib: false"] + [f"Tag: {t}" for t in wheel["tags"]]) + "\n")
        archive.writestr(f"{INFO}/METADATA", "\n".join(
            ["Metadata-Version: 2.4", "Name: velmora", "Version: 0.1.0"] + wheel["metadata"]) + "\n\n")
        archive.writestr("velmora/", b"")  # a directory entry, as auditwheel writes
    return path


def drop(name):
    def mutate(wheel):
        del wheel["files"][name]
    return mutate


def add(name):
    def mutate(wheel):
        wheel["files"][name] = b""
    return mutate


def retag(name, tags):
    def mutate(wheel):
        wheel["name"], wheel["tags"] = name, tags
    return mutate


def rename_extension(new):
    def mutate(wheel):
        del wheel["files"][EXTENSION]
        wheel["files"][new] = b""
    return mutate


def wheel_file_tags(tags):
    def mutate(wheel):
        wheel["tags"] = tags
    return mutate


def metadata(lines):
    def mutate(wheel):
        wheel["metadata"] = lines
    return mutate


CASES = [
    ("a vendored licence missing", drop(f"{INFO}/licenses/third_party/fast_float/LICENSE"),
     "lacks dist-info/licenses/third_party/fast_float/LICENSE"),
    ("the project licence missing", drop(f"{INFO}/licenses/LICENSE"), "lacks dist-info/licenses/LICENSE"),
    ("no typing marker", drop("velmora/py.typed"), "lacks velmora/py.typed"),
    ("no stubs", drop("velmora/_engine.pyi"), "lacks velmora/_engine.pyi"),
    ("no extension", drop(EXTENSION), f"lacks {EXTENSION}"),
    ("no numerics extension", drop(NUMERICS), f"lacks {NUMERICS}"),
    ("no numerics stubs", drop("velmora/_numerics.pyi"), "lacks velmora/_numerics.pyi"),
    ("a test shipped", add("tests/test_pull.py"), "holds tests/test_pull.py"),
    ("a source shipped", add("velmora/module.cpp"), "holds velmora/module.cpp"),
    ("a stray licence", add(f"{INFO}/licenses/NOTICE"), "unexpected dist-info/licenses/NOTICE"),
    ("an extension for another Python",
     rename_extension("velmora/_engine.cpython-313-x86_64-linux-gnu.so"),
     "holds velmora/_engine.cpython-313-x86_64-linux-gnu.so"),
    ("a glibc too new",
     retag("velmora-0.1.0-cp312-cp312-manylinux_2_34_x86_64.whl", ["cp312-cp312-manylinux_2_34_x86_64"]),
     "needs glibc 2.34"),
    ("not repaired",
     retag("velmora-0.1.0-cp312-cp312-linux_x86_64.whl", ["cp312-cp312-linux_x86_64"]),
     "is not a manylinux tag"),
    ("the stable ABI claimed",
     retag("velmora-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl", ["cp312-abi3-manylinux_2_17_x86_64"]),
     "is not for one CPython version"),
    ("WHEEL and file name disagree", wheel_file_tags(["cp312-cp312-manylinux_2_17_x86_64"]),
     "WHEEL declares tags"),
    ("licences not in the metadata", metadata(["License-Expression: MIT"]), "metadata names licence files"),
    ("no licence expression",
     metadata([f"License-File: {n}" for n in sorted(check.licence_files())]),
     "does not declare License-Expression: MIT"),
]


def test_a_correct_wheel_passes(tmp_path):
    assert check.check_wheel(write(good_wheel(), tmp_path), manylinux=True) == []


@pytest.mark.parametrize("mutate, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_fault_is_named(tmp_path, mutate, expected):
    wheel = good_wheel()
    mutate(wheel)
    problems = check.check_wheel(write(wheel, tmp_path), manylinux=True)
    assert any(expected in problem for problem in problems), problems


def test_the_tree_has_the_files_the_checks_expect():
    # The expectations come from the tree: an empty set would pass anything.
    assert {"velmora/__init__.py", "velmora/_engine.pyi", "velmora/py.typed"} <= check.package_files()
    licences = check.licence_files()
    assert "LICENSE" in licences
    vendored = {p.name for p in (ROOT / "third_party").iterdir() if p.is_dir()}
    assert {name.split("/")[1] for name in licences if name.startswith("third_party/")} == vendored


def write_sdist(directory, leave_out=(), extra=()):
    names = check.SDIST_REQUIRED | check.package_files() | check.licence_files()
    names |= {f"third_party/{p.name}/README.md" for p in (ROOT / "third_party").iterdir() if p.is_dir()}
    path = directory / "velmora-0.1.0.tar.gz"
    with tarfile.open(path, "w:gz") as sdist:
        for name in sorted((names - set(leave_out)) | set(extra)):
            data = b"Metadata-Version: 2.4\n" if name == "PKG-INFO" else b""
            if name == "PKG-INFO":
                data += b"License-Expression: MIT\n" + b"".join(
                    f"License-File: {n}\n".encode() for n in sorted(check.licence_files()))
            info = tarfile.TarInfo(f"velmora-0.1.0/{name}")
            info.size = len(data)
            sdist.addfile(info, io.BytesIO(data))
    return path


@pytest.mark.parametrize(
    "leave_out, extra, expected",
    [
        ((), (), None),
        (("third_party/fast_float/README.md",), (), "lacks a README saying where third_party/fast_float"),
        (("LICENSE",), (), "lacks LICENSE"),
        ((), ("build/core-tests/velmora_core_tests",), "a local build or environment file"),
        ((), ("wheelhouse/velmora-0.1.0-cp312-cp312-linux_x86_64.whl",), "a local build or environment file"),
    ],
)
def test_sdist_faults_are_named(tmp_path, leave_out, extra, expected):
    problems = check.check_sdist(write_sdist(tmp_path, leave_out, extra))
    if expected is None:
        assert problems == []
    else:
        assert any(expected in problem for problem in problems), problems

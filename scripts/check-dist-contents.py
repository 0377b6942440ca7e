"""Checks what velmora's distributions hold.

    python scripts/check-dist-contents.py dist/velmora-*.whl dist/velmora-*.tar.gz
    python scripts/check-dist-contents.py --manylinux wheelhouse/*

A wheel must carry the package (every .py, .pyi and py.typed of the source
tree's velmora/), one extension module built for the wheel's tag, its
metadata and, in .dist-info/licenses/, exactly the licence files that
pyproject.toml's license-files names, and nothing else (no sources, no
tests, no caches). By default a wheel must be tagged for the interpreter that
runs this check; with --manylinux every wheel must instead carry only
manylinux tags of glibc 2.28 or older, for any CPython and architecture.

An sdist must carry everything a build needs, the licences and, for every
vendored library under third_party/, a README that says where it came from
and a licence; and none of the local build or environment directories.
Exits non-zero and lists the problems otherwise.
"""

from __future__ import annotations

import email.parser
import fnmatch
import re
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path, PurePosixPath

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "velmora"
PACKAGE_PATTERNS = ("*.py", "*.pyi", "py.typed")
REQUIRED_PACKAGE_FILES = {"velmora/__init__.py", "velmora/_engine.pyi", "velmora/_numerics.pyi",
                          "velmora/py.typed"}
# The native modules a wheel carries, each built for the wheel's interpreter.
EXTENSIONS = ("_engine", "_numerics")
METADATA_FILES = {"METADATA", "WHEEL", "RECORD"}
SDIST_REQUIRED = {
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "PKG-INFO",
    "engine/src/python/module.cpp",
    "engine/src/python/exports.map",
    "third_party/llvm-libc/LICENSE.TXT",
    "third_party/llvm-libc/src/math/generic/log.cpp",
}
SDIST_FORBIDDEN = [
    "build/*",
    ".venv*",
    "dist/*",
    "wheelhouse/*",
    ".git/*",
    "*__pycache__/*",
    ".pytest_cache/*",
    ".mypy_cache/*",
    "fuzz/corpus-work/*",
    "fuzz/artifacts/*",
    "*.so",
]
# The newest glibc a published wheel may ask for.
MANYLINUX_NEWEST = (2, 28)
MANYLINUX_TAG = re.compile(r"manylinux_(\d+)_(\d+)_(\w+)|manylinux2014_(\w+)")


def package_files() -> set[str]:
    """The package's own files in the source tree, as the wheel names them."""
    found: set[str] = set()
    for pattern in PACKAGE_PATTERNS:
        for path in (ROOT / PACKAGE).rglob(pattern):
            if "__pycache__" not in path.parts and path.is_file():
                found.add(path.relative_to(ROOT).as_posix())
    return found


def licence_files() -> set[str]:
    """The files pyproject.toml's license-files patterns name."""
    with open(ROOT / "pyproject.toml", "rb") as f:
        patterns = tomllib.load(f)["project"]["license-files"]
    found: set[str] = set()
    for pattern in patterns:
        found |= {p.relative_to(ROOT).as_posix() for p in ROOT.glob(pattern) if p.is_file()}
    return found


def interpreter_tag() -> str:
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp{version}-cp{version}-{platform}"


def file_name_tags(name: str) -> set[str]:
    """The expanded tags of a wheel file name (name-version-py-abi-plat.whl)."""
    parts = name[: -len(".whl")].split("-")
    if len(parts) != 5:
        return set()
    pythons, abis, platforms = (p.split(".") for p in parts[2:])
    return {f"{p}-{a}-{pl}" for p in pythons for a in abis for pl in platforms}


def manylinux_arch(platform: str) -> tuple[str | None, str | None]:
    """The architecture of a manylinux platform tag, or a reason it is refused."""
    match = MANYLINUX_TAG.fullmatch(platform)
    if match is None:
        return None, "is not a manylinux tag"
    if match.group(4) is not None:
        return match.group(4), None
    glibc = (int(match.group(1)), int(match.group(2)))
    if glibc > MANYLINUX_NEWEST:
        return None, f"needs glibc {glibc[0]}.{glibc[1]}, newer than allowed"
    return match.group(3), None


def expected_extensions(tags: set[str], manylinux: bool) -> tuple[set[str], list[str]]:
    """The extension file names that all the wheel's tags agree on."""
    problems: list[str] = []
    suffixes: set[str] = set()
    for tag in sorted(tags):
        python, abi, platform = tag.split("-")
        if python != abi or not re.fullmatch(r"cp3\d+", python):
            problems.append(f"tag {tag} is not for one CPython version")
            continue
        if manylinux:
            arch, refusal = manylinux_arch(platform)
            if arch is None:
                problems.append(f"tag {tag} {refusal}")
                continue
        elif platform.startswith("linux_"):
            arch = platform.removeprefix("linux_")
        else:
            problems.append(f"tag {tag} is not a plain linux tag")
            continue
        suffixes.add(f".cpython-{python[2:]}-{arch}-linux-gnu.so")
    if len(suffixes) > 1:
        problems.append(f"tags for different interpreters: {', '.join(sorted(tags))}")
    if len(suffixes) != 1:
        return set(), problems
    suffix = suffixes.pop()
    return {f"{PACKAGE}/{name}{suffix}" for name in EXTENSIONS}, problems


def check_wheel(path: Path, manylinux: bool) -> list[str]:
    problems: list[str] = []
    tags = file_name_tags(path.name)
    if not manylinux and interpreter_tag() not in tags:
        problems.append(f"file name is not tagged {interpreter_tag()}")
    extensions, tag_problems = expected_extensions(tags, manylinux)
    problems += tag_problems
    package = package_files()
    licences = {f"licenses/{name}" for name in licence_files()}
    with zipfile.ZipFile(path) as wheel:
        # Some tools store directory entries; they hold nothing.
        names = {n for n in wheel.namelist() if not n.endswith("/")}
        info_dirs = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
        info = {n for n in names if n.split("/")[0] in info_dirs}
        wanted = package | extensions
        for missing in sorted((wanted | REQUIRED_PACKAGE_FILES) - names):
            problems.append(f"lacks {missing}")
        if not extensions:
            wanted |= {n for n in names for name in EXTENSIONS
                       if fnmatch.fnmatch(n, f"{PACKAGE}/{name}.*.so")}
        for name in sorted(names - info - wanted):
            problems.append(f"holds {name}, which is not part of the package")
        if len(info_dirs) != 1:
            problems.append(f"has {len(info_dirs)} .dist-info directories")
        info_files = {n.split("/", 1)[1] for n in info}
        for missing in sorted((METADATA_FILES | licences) - info_files):
            problems.append(f"lacks dist-info/{missing}")
        for name in sorted(info_files - METADATA_FILES - licences):
            problems.append(f"unexpected dist-info/{name}")
        for name in sorted(info):
            if name.endswith("/WHEEL"):
                problems += check_wheel_file(wheel.read(name).decode(), tags)
            elif name.endswith("/METADATA"):
                problems += check_licence_metadata(wheel.read(name).decode())
    return [f"{path.name}: {problem}" for problem in problems]


def check_wheel_file(text: str, tags: set[str]) -> list[str]:
    problems: list[str] = []
    lines = text.splitlines()
    declared = {line.removeprefix("Tag: ") for line in lines if line.startswith("Tag: ")}
    if declared != tags:
        problems.append(
            f"WHEEL declares tags {sorted(declared)}, the file name {sorted(tags)}"
        )
    if "Root-Is-Purelib: false" not in lines:
        problems.append("WHEEL claims a pure-Python wheel")
    return problems


def check_licence_metadata(text: str) -> list[str]:
    problems: list[str] = []
    metadata = email.parser.Parser().parsestr(text, headersonly=True)
    if metadata.get("License-Expression") != "MIT":
        problems.append("metadata does not declare License-Expression: MIT")
    named = set(metadata.get_all("License-File") or [])
    if named != licence_files():
        problems.append(f"metadata names licence files {sorted(named)}, not {sorted(licence_files())}")
    return problems


def check_sdist(path: Path) -> list[str]:
    problems: list[str] = []
    with tarfile.open(path) as sdist:
        members = sdist.getnames()
        prefix = re.sub(r"\.tar\.gz$", "", path.name) + "/"
        pkg_info = sdist.extractfile(prefix + "PKG-INFO") if prefix + "PKG-INFO" in members else None
        if pkg_info is not None:
            problems += check_licence_metadata(pkg_info.read().decode())
    inner = {m[len(prefix) :] for m in members if m.startswith(prefix)}
    for name in members:
        if name != prefix.rstrip("/") and not name.startswith(prefix):
            problems.append(f"holds {name} outside {prefix}")
    required = SDIST_REQUIRED | REQUIRED_PACKAGE_FILES | package_files() | licence_files()
    for missing in sorted(required - inner):
        problems.append(f"lacks {missing}")
    vendored = [PurePosixPath(n) for n in inner if n.startswith("third_party/")]
    for library in sorted({p.parts[1] for p in vendored if len(p.parts) > 2}):
        files = {p.name for p in vendored if p.parent == PurePosixPath("third_party", library)}
        if not any(fnmatch.fnmatch(f, "README*") for f in files):
            problems.append(f"lacks a README saying where third_party/{library} came from")
        if not any(fnmatch.fnmatch(f, "LICENSE*") for f in files):
            problems.append(f"lacks the licence of third_party/{library}")
    for name in sorted(inner):
        if any(fnmatch.fnmatch(name, pattern) for pattern in SDIST_FORBIDDEN):
            problems.append(f"holds {name}, a local build or environment file")
    return [f"{path.name}: {problem}" for problem in problems]


def main(args: list[str]) -> int:
    manylinux = "--manylinux" in args
    paths = [a for a in args if a != "--manylinux"]
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    problems: list[str] = []
    for raw in paths:
        path = Path(raw)
        if path.name.endswith(".whl"):
            problems += check_wheel(path, manylinux)
        elif path.name.endswith(".tar.gz"):
            problems += check_sdist(path)
        else:
            problems.append(f"{path.name}: neither a wheel nor an sdist")
    for problem in problems:
        print(f"error: {problem}", file=sys.stderr)
    if not problems:
        print(f"contents ok: {', '.join(Path(p).name for p in paths)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

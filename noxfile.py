"""The project's tasks, one nox session each: bash scripts/nox.sh -l lists them.

Sessions run in environments shared with the scripts and with each other:
.venv-3.12 and .venv-3.13 for the tests, docs and typing, .venv-asan-3.12
for the sanitized build. scripts/setup-env.sh makes them and rebuilds the
package only when something that goes into the build changed, so a second
run starts at once. Arguments after `--` go to pytest (or to the script a
session runs); `--fast` leaves out the tests marked slow.

    bash scripts/nox.sh -s tests-3.13 -- --fast -k pull
"""

from __future__ import annotations

import glob
import os
import platform
import shutil
import subprocess
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
PYTHONS = ("3.12", "3.13")

nox.options.default_venv_backend = "none"
nox.options.sessions = ["core", "tests-3.12"]
nox.options.error_on_external_run = False


def _pytest_args(posargs: list[str]) -> list[str]:
    return [arg for given in posargs for arg in (["-m", "not slow"] if given == "--fast" else [given])]


def _env_python(version: str, extras: str = "test", *pip_args: str, venv: str | None = None) -> str:
    """The python of a shared environment, the package built and installed."""
    env = dict(os.environ)
    if venv is not None:
        env["VELMORA_VENV"] = str(ROOT / venv)
    out = subprocess.run(["bash", str(ROOT / "scripts/setup-env.sh"), version, extras, *pip_args],
                         env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
    return out.strip().splitlines()[-1]


def _bash(session: nox.Session, script: str, *args: str, **kwargs: object) -> None:
    session.run("bash", str(ROOT / "scripts" / script), *args, external=True, **kwargs)


def _apt_install(session: nox.Session, package: str) -> bool:
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        return False
    session.log(f"installing {package}")
    lock = ["-o", "DPkg::Lock::Timeout=900"]
    subprocess.run(["apt-get", *lock, "update", "-qq"], check=True)
    subprocess.run(["apt-get", *lock, "install", "-y", "-qq", package], check=True,
                   env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"}, stdout=subprocess.DEVNULL)
    return True


def _has_mpfr() -> bool:
    return subprocess.run(["c++", "-E", "-x", "c++", "-"], input="#include <mpfr.h>\n", text=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def _ensure_redis(session: nox.Session) -> None:
    # The fleet tests run a real redis-server on loopback.
    if shutil.which("redis-server") is None and not _apt_install(session, "redis-server"):
        session.warn("no redis-server: the fleet tests are skipped")


@nox.session
def core(session: nox.Session) -> None:
    """The C++ tests of the engine core, through ctest (strict warnings in CI)."""
    # ln, sin and cos are checked against MPFR: without it those cases skip.
    if not _has_mpfr() and not _apt_install(session, "libmpfr-dev"):
        session.warn("no MPFR (libmpfr-dev): the checks of ln, sin and cos are skipped")
    build = ROOT / "build/core-tests"
    strict = "ON" if os.environ.get("CI") else "OFF"
    session.run("cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release", "-DVELMORA_PYTHON_MODULE=OFF",
                "-DVELMORA_CORE_TESTS=ON", f"-DVELMORA_STRICT_WARNINGS={strict}", silent=True)
    session.run("cmake", "--build", str(build), silent=True)
    # One line a case goes to the log; the summary, and any failure in full, here.
    log = build / "ctest.log"
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    with log.open("w") as out:
        status = subprocess.run(["ctest", "--test-dir", str(build), "--output-on-failure", "-j", jobs],
                                stdout=out, stderr=subprocess.STDOUT).returncode
    text = log.read_text()
    if status != 0:
        print(text)
        session.error("core tests failed")
    print("\n".join(line for line in text.splitlines() if "tests passed" in line or "Skipped" in line))


def _tests_session(version: str) -> None:
    def tests(session: nox.Session) -> None:
        _ensure_redis(session)
        python = _env_python(version)
        # -P: never import the source tree's velmora/ in place of the installed one.
        session.run(python, "-P", "-m", "pytest", *_pytest_args(session.posargs))

    tests.__doc__ = f"The pytest suite on Python {version} against the installed package."
    nox.session(name=f"tests-{version}")(tests)


for _version in PYTHONS:
    _tests_session(_version)


@nox.session
def docs(session: nox.Session) -> None:
    """The documentation's code blocks and its tables against the code."""
    python = _env_python("3.12")
    session.run(python, "-P", "-m", "pytest", "tests/test_docs.py", "tests/test_document_schema.py",
                *session.posargs)


@nox.session
def typing(session: nox.Session) -> None:
    """mypy --strict and stubtest over the installed package."""
    python = _env_python("3.12")
    session.run(python, "-P", "-m", "pytest", "tests/test_typing.py", *session.posargs)


def _gcc_runtime(name: str) -> str:
    path = subprocess.run(["gcc", f"-print-file-name={name}"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()
    if not os.path.exists(path):
        raise SystemExit(f"error: gcc has no {name} (install the gcc sanitizer runtimes)")
    return os.path.realpath(path)


@nox.session
def sanitize(session: nox.Session) -> None:
    """The pytest suite against the extension built with ASan and UBSan (gcc).

    The sanitizer runtimes are preloaded into the interpreter, which does not
    link them itself. CPython leaks by design at exit, so leak detection stays
    off; the soak test and the valgrind session watch memory instead.
    """
    python = _env_python("3.12", "test", "--config-settings=cmake.build-type=RelWithDebInfo",
                         "--config-settings=cmake.define.VELMORA_SANITIZE=address,undefined",
                         venv=".venv-asan-3.12")
    preload = f"{_gcc_runtime('libasan.so')}:{_gcc_runtime('libubsan.so')}"
    env = {
        "LD_PRELOAD": preload,
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:abort_on_error=1:" + os.environ.get("ASAN_OPTIONS", ""),
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:" + os.environ.get("UBSAN_OPTIONS", ""),
        # Lets the few tests that measure the process's memory skip that.
        "VELMORA_UNDER_ASAN": "1",
    }
    # The fleet is pure Python around real servers and processes: nothing in
    # it for the sanitizers to see, and servers must not load their runtimes.
    fleet = ["--ignore=tests/fleet", "--ignore=tests/test_fleet_demo.py",
             "--ignore=tests/test_fleet_benchmarks.py"]
    session.run(python, "-P", "-m", "pytest", *fleet, *_pytest_args(session.posargs or ["-q"]),
                env=env)


@nox.session
def fuzz(session: nox.Session) -> None:
    """Coverage-guided fuzzing of the engine core: seconds as the argument (60)."""
    _bash(session, "fuzz.sh", *(session.posargs or ["60"]))


@nox.session
def valgrind(session: nox.Session) -> None:
    """tests/soak_scenario.py under memcheck: rounds as the argument (20)."""
    _bash(session, "valgrind.sh", *session.posargs)


@nox.session
def soak(session: nox.Session) -> None:
    """The long soak: a million pulls per workload, memory and references flat."""
    python = _env_python("3.12")
    session.run(python, "-P", "-m", "pytest", "tests/test_soak.py", "-q", "-s", *session.posargs,
                env={"VELMORA_SOAK": "long"})


@nox.session
def wheels(session: nox.Session) -> None:
    """The sdist and the manylinux wheels into wheelhouse/, their contents checked."""
    _bash(session, "build-wheels.sh", *session.posargs)


def _fresh_venv(session: nox.Session, venv: Path, version: str) -> Path:
    shutil.rmtree(venv, ignore_errors=True)
    finder = ROOT / "scripts/find-python.sh"
    interpreter = subprocess.run(["bash", str(finder), version], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.strip()
    session.run(interpreter, "-m", "venv", str(venv))
    python = venv / "bin/python"
    session.run(str(python), "-m", "pip", "install", "--quiet", "--upgrade", "pip")
    return python


def _install_and_test(session: nox.Session, venv: Path, wheel: Path) -> Path:
    """The wheel with its test extra in a fresh environment of the Python it
    is tagged for, and the whole pytest suite against it."""
    tag = wheel.name.split("-")[2]
    if not tag.startswith("cp3"):
        session.error(f"{wheel.name} is not tagged for one CPython version")
    _ensure_redis(session)
    python = _fresh_venv(session, venv, f"3.{tag[3:]}")
    session.run(str(python), "-m", "pip", "install", "--quiet", f"{wheel}[test]")
    # -P: the source tree's velmora/ never shadows the installed one.
    session.run(str(python), "-P", "-c",
                'import velmora; print("installed", velmora.__version__, "at", velmora.__file__)')
    session.run(str(python), "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                *_pytest_args(session.posargs), str(ROOT / "tests"))
    return python


@nox.session(name="wheels-test")
def wheels_test(session: nox.Session) -> None:
    """The pytest suite against each wheel this machine loads, each in a fresh environment.

    The wheels are those of wheelhouse/ for this architecture; their
    environments are build/test-wheels/<tags>.
    """
    wheels = sorted((ROOT / "wheelhouse").glob(f"velmora-*-manylinux*{platform.machine()}.whl"))
    if not wheels:
        session.error(f"no {platform.machine()} wheel in wheelhouse/; run the wheels session first")
    pythons = []
    for wheel in wheels:
        tags = "-".join(wheel.stem.split("-")[2:4])
        session.log(f"{wheel.name}: fresh environment, pytest")
        pythons.append(_install_and_test(session, ROOT / "build/test-wheels" / tags, wheel))
    # The README's offline install, as a new user runs it: a fresh
    # environment, wheelhouse/ alone, the learn extra and its dependencies.
    for version in sorted({p.parent.parent.name.split("-")[0] for p in pythons}):
        number = f"3.{version[3:]}"
        session.log(f"offline install, Python {number}")
        offline = _fresh_venv(session, ROOT / f"build/test-wheels/offline-{number}", number)
        session.run(str(offline), "-m", "pip", "install", "--quiet", "--no-index", "--find-links",
                    str(ROOT / "wheelhouse"), "velmora[learn]")
        session.run(str(offline), "-P", "-c", "import velmora; velmora.Router; "
                    "velmora.EngineInternalError; print('offline install: ok')")
    print("every wheel passed; their environments:", *pythons, sep="\n")


@nox.session
def sdist(session: nox.Session) -> None:
    """A wheel built from the sdist alone, checked, and the pytest suite against it.

    The sdist is wheelhouse/'s; the wheel goes to build/sdist-check/wheel and
    into a fresh environment there.
    """
    sdists = sorted((ROOT / "wheelhouse").glob("velmora-*.tar.gz"))
    if len(sdists) != 1:
        session.error("wants exactly one sdist in wheelhouse/; run the wheels session first")
    work = ROOT / "build/sdist-check"
    shutil.rmtree(work / "wheel", ignore_errors=True)
    tools = _fresh_venv(session, work / "tools", "3.12")
    session.run(str(tools), "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir",
                str(work / "wheel"), str(sdists[0]))
    (wheel,) = (work / "wheel").glob("velmora-*.whl")
    session.run(str(tools), str(ROOT / "scripts/check-dist-contents.py"), str(wheel))
    _install_and_test(session, work / "venv", wheel)


@nox.session
def aarch64(session: nox.Session) -> None:
    """The core tests cross-built for aarch64, run under qemu, deciding like the native build."""
    _bash(session, "core-tests-aarch64.sh")


@nox.session
def determinism(session: nox.Session) -> None:
    """The same pull results across CPUs, compilers and every tested wheel."""
    pythons = sorted(glob.glob(str(ROOT / "build/test-wheels/*/bin/python")))
    _bash(session, "check-determinism.sh", *pythons, *session.posargs)


@nox.session
def bench(session: nox.Session) -> None:
    """The benchmarks (--quick for a smoke run), through scripts/bench.sh."""
    _bash(session, "bench.sh", *session.posargs)


@nox.session
def demo(session: nox.Session) -> None:
    """The routing demo, through scripts/demo.sh."""
    _bash(session, "demo.sh", *session.posargs)

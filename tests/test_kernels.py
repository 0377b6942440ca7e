"""The kernel registry seen from Python, and the pinned decision digest.

VELMORA_KERNELS forces a kernel of a family (read once, at the engine's
first use). Every kernel this host has must give the pinned digest of
scripts/determinism_digest.py and pass the bit-exact pull tests; a kernel it
lacks must be refused with a clear error from every construction, never run,
and never break the import.
"""

import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DIGEST = ROOT / "scripts" / "determinism_digest.py"

# The digest of scripts/determinism_digest.py: a deliberate change of the
# engine's decisions changes this line.
PINNED_DIGEST = "eca8b48e743574bf9a3e672756b5c607a5b487b4a19a7cf5f8cdd361271c94db (11944 pulls)"

# What each name needs of the processor, by its /proc/cpuinfo flags.
KERNELS = {
    "baseline": set(),
    "avx2": {"avx2"},
    "avx512": {"avx512f"},
    "portable-text": set(),
    "ssse3-text": {"ssse3"},
    "baseline-math": set(),
    "fma-math": {"avx2", "fma"},
}
ALL_BASELINE = "baseline,portable-text,baseline-math"


def cpu_flags():
    if platform.machine() != "x86_64":
        return set()
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


FLAGS = cpu_flags()
HOST_KERNELS = [name for name, needs in KERNELS.items() if FLAGS is not None and needs <= FLAGS]
MISSING_KERNELS = [name for name in KERNELS if FLAGS is not None and name not in HOST_KERNELS]


def run_python(code_or_file, kernels, *args):
    env = dict(os.environ, VELMORA_KERNELS=kernels)
    command = [sys.executable, "-P", *([str(code_or_file)] if isinstance(code_or_file, Path)
                                       else ["-c", code_or_file]), *args]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)


def test_digest_is_pinned():
    result = run_python(DIGEST, "")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == PINNED_DIGEST


@pytest.mark.slow
@pytest.mark.parametrize("kernels", HOST_KERNELS + [ALL_BASELINE])
def test_every_host_kernel_gives_the_pinned_digest(kernels):
    result = run_python(DIGEST, kernels)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == PINNED_DIGEST


@pytest.mark.slow
@pytest.mark.parametrize("kernels", HOST_KERNELS + [ALL_BASELINE])
def test_every_host_kernel_passes_the_bit_exact_pull_tests(kernels):
    env = dict(os.environ, VELMORA_KERNELS=kernels)
    result = subprocess.run(
        [sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider",
         str(ROOT / "tests" / "test_pull_reference.py"), str(ROOT / "tests" / "test_pull.py")],
        env=env, capture_output=True, text=True, timeout=1200, cwd=ROOT)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]


REFUSAL = """
import velmora
from velmora import BanditEngine
text = '{"bandit_id":1,"name":"n","theta":[0,0,0,0],"cholesky":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"dimensions":4,"arms":[{"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"s"}]}'
for attempt in range(2):
    try:
        BanditEngine(text)
    except BaseException as error:
        print(type(error).__name__, isinstance(error, Exception), error)
    else:
        print("constructed")
"""


def refusal_cases():
    cases = [(name, f'the "{name}" kernel does not run on this processor') for name in MISSING_KERNELS]
    cases.append(("AVX2", 'unknown kernel "AVX2"'))
    cases.append(("baseline,avx2", '"avx2" names a second kernel of the same family'))
    return cases


@pytest.mark.parametrize("kernels, message", refusal_cases())
def test_a_kernel_request_that_cannot_be_met_is_refused_at_every_construction(kernels, message):
    result = run_python(REFUSAL, kernels)
    assert result.returncode == 0, result.stderr  # the import and the refusal do not crash
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        name, is_exception, text = line.split(" ", 2)
        assert is_exception == "False"  # the internal error, derived from BaseException
        assert text == f"VELMORA_KERNELS: {message}" or text.startswith(f"VELMORA_KERNELS: {message} ")


@pytest.mark.parametrize("kernels", ["", ",", " baseline "] + HOST_KERNELS)
def test_a_kernel_request_the_host_meets_constructs(kernels):
    result = run_python(REFUSAL, kernels)
    assert result.stdout.splitlines() == ["constructed", "constructed"], result.stderr

"""The engine computes in its own floating-point environment.

A caller (or any library loaded into the process, e.g. one built with
fast-math options) may leave flush-to-zero, denormals-are-zero or another
rounding direction set on the thread. The engine's results must not move,
and the caller's setting must be in place again after every call. The
setting is made through the C library's fegetenv/fesetenv (ctypes), with
the x86-64 MXCSR or the aarch64 FPCR edited inside the saved environment.
"""

import contextlib
import ctypes
import ctypes.util
import json
import platform
import random

import pytest

from velmora import BanditEngine, FeatureLayout

MACHINE = platform.machine()
LIBM_NAME = ctypes.util.find_library("m")
pytestmark = pytest.mark.skipif(
    MACHINE not in ("x86_64", "aarch64") or LIBM_NAME is None,
    reason="needs glibc's fenv_t layout of x86-64 or aarch64",
)

LIBC = ctypes.CDLL(LIBM_NAME or "libm.so.6")  # fegetenv and fesetenv live in libm

if MACHINE == "x86_64":
    ENV_SIZE, CONTROL_OFFSET, CONTROL_MASK = 32, 28, ~0x3F  # MXCSR, less its status flags
    FTZ_DAZ = 0x8000 | 0x0040
    ROUNDING = {"upward": 0x4000, "downward": 0x2000, "toward zero": 0x6000}
    ROUNDING_BITS = 0x6000
else:
    ENV_SIZE, CONTROL_OFFSET, CONTROL_MASK = 8, 0, ~0  # FPCR
    FTZ_DAZ = 1 << 24
    ROUNDING = {"upward": 1 << 22, "downward": 2 << 22, "toward zero": 3 << 22}
    ROUNDING_BITS = 3 << 22


def _control():
    env = ctypes.create_string_buffer(ENV_SIZE)
    assert LIBC.fegetenv(env) == 0
    return int.from_bytes(env.raw[CONTROL_OFFSET:CONTROL_OFFSET + 4], "little") & CONTROL_MASK


@contextlib.contextmanager
def caller_setting(set_bits, clear_bits=0):
    """Runs the block with the control register's bits changed, then restores it."""
    saved = ctypes.create_string_buffer(ENV_SIZE)
    assert LIBC.fegetenv(saved) == 0
    env = ctypes.create_string_buffer(saved.raw, ENV_SIZE)
    value = int.from_bytes(env.raw[CONTROL_OFFSET:CONTROL_OFFSET + 4], "little")
    value = (value & ~clear_bits) | set_bits
    ctypes.memmove(ctypes.addressof(env) + CONTROL_OFFSET, value.to_bytes(4, "little"), 4)
    assert LIBC.fesetenv(env) == 0
    try:
        yield _control()
    finally:
        LIBC.fesetenv(saved)


SETTINGS = {
    "flush-to-zero": (FTZ_DAZ, 0),
    **{f"rounding {name}": (bits, ROUNDING_BITS) for name, bits in ROUNDING.items()},
    "flush-to-zero, rounding upward": (FTZ_DAZ | ROUNDING["upward"], ROUNDING_BITS),
}

# Subnormal and tiny values, so that products and scores are subnormal; in
# a third of the documents some ordinary values too, in another third huge
# ones, so that some products overflow.
TINY = [-1.1465256049436777e-302, 3e-310, -7.5e-315, 2.5e-308, -4e-320, 5e-324,
        -2.2250738585072014e-308]
ORDINARY = [1.5, -0.75]
HUGE = [1e300, -1.7976931348623157e308]


def extreme_document(seed):
    rnd = random.Random(seed)
    EXTREMES = TINY + [[], ORDINARY, ORDINARY + HUGE][seed % 3]
    arms = [
        {"arm_id": k, "model_name": f"m{k % 3}", "model_provider": "p",
         "system_prompt": f"s{k % 2}", "avg_latency_last_n": rnd.choice(EXTREMES[:3] + [1e-309])}
        for k in range(5)
    ]
    d = FeatureLayout(arms).width
    return json.dumps({
        "bandit_id": seed, "name": "extreme",
        "theta": [rnd.choice(EXTREMES) for _ in range(d)],
        "cholesky": [[rnd.choice(EXTREMES) * rnd.random() if j <= i else 0.0 for j in range(d)]
                     for i in range(d)],
        "dimensions": d, "avg_latency_last_n": 3e-310, "arms": arms,
    })


DOCUMENTS = [extreme_document(seed) for seed in range(6)]


def run(text, check_control=None):
    """Every entry point once or more; the caller's control register checked after each."""
    def checked(result):
        if check_control is not None:
            assert _control() == check_control, "the caller's floating-point setting was not restored"
        return result

    def pull(engine, *args):
        try:
            return checked(engine.pull(*args))
        except ValueError as error:  # every score NaN or -inf: a result too
            checked(None)
            return f"ValueError {error}"

    out = []
    engine = checked(BanditEngine(text, seed=11))
    for index in range(8):
        out.append(pull(engine, None if index % 3 == 0 else 10**index, [2] if index % 2 else None))
    checked(engine.update_from_sync(text))
    out.append(checked(engine.get_arms_json()))
    out.append(pull(engine, 100))
    return out


EXPECTED = {text: run(text) for text in DOCUMENTS}


def test_the_settings_change_plain_arithmetic():
    """So the tests below would catch an engine computing in the caller's setting."""
    tiny, third = 3e-310, 1.0 / 3.0
    with caller_setting(*SETTINGS["flush-to-zero"]):
        flushed = tiny * 0.5
    with caller_setting(*SETTINGS["rounding upward"]):
        upward = third + 1e-17
    assert tiny * 0.5 != 0.0 and flushed == 0.0
    assert upward != third + 1e-17


@pytest.mark.parametrize("setting", sorted(SETTINGS))
@pytest.mark.parametrize("index", range(len(DOCUMENTS)))
def test_results_do_not_depend_on_the_callers_setting(setting, index):
    text = DOCUMENTS[index]
    with caller_setting(*SETTINGS[setting]) as control:
        got = run(text, check_control=control)
    assert got == EXPECTED[text]


def test_documents_reach_subnormal_scores():
    """The documents exercise what flush-to-zero changes: tiny, nonzero scores."""
    tiny = 0
    for results in EXPECTED.values():
        for text in results[:-2]:
            if text.startswith("ValueError"):
                continue
            scores = json.loads(text)["scores"].values()
            tiny += sum(1 for s in scores if s is not None and 0 < abs(s) < 2.2250738585072014e-308)
    assert tiny > 0

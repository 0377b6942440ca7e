"""What a pull's state costs: feature rows that grow with the arms, not with
arms x width, and exclusion buffers that a long list does not leave behind."""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

from argument_doubles import resident_bytes
from conftest import sync_json
from velmora import BanditEngine

# Each builds documents of megabytes, or passes ten million ids.
pytestmark = pytest.mark.slow

UNDER_ASAN = bool(os.environ.get("VELMORA_UNDER_ASAN"))

SHARED_MODEL_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    from velmora import BanditEngine

    models, shared = int(sys.argv[1]), int(sys.argv[2])
    arms = [{"arm_id": k, "model_name": "m%d" % k, "model_provider": "p", "system_prompt": "s"}
            for k in range(models)]
    arms += [{"arm_id": models + k, "model_name": "m0", "model_provider": "p",
              "system_prompt": "s"} for k in range(shared)]
    width = 3 * models + 1
    factor = ",".join("[" + ",".join("1" if j <= i else "0" for j in range(width)) + "]"
                      for i in range(width))
    text = ('{"bandit_id":1,"name":"n","dimensions":%d,"theta":[%s],"cholesky":[%s],"arms":%s}'
            % (width, ",".join("0" * width), factor, json.dumps(arms, separators=(",", ":"))))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    engine = BanditEngine(text, seed=1)
    result = json.loads(engine.pull(100))
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"text": len(text), "grown_kib": grown, "members": len(result["scores"])}))
    """
)


def test_many_arms_sharing_a_model_at_a_large_width_hold_a_few_times_the_document():
    # 300 models make the width 901; 40,000 more arms share one model. Rows
    # of the full width would take 290 MB for this 4.7 MB document.
    run = subprocess.run(
        [sys.executable, "-P", "-c", SHARED_MODEL_SCRIPT, "300", "40000"],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["members"] == 40300
    if not UNDER_ASAN:
        assert report["grown_kib"] * 1024 < 10 * report["text"]


def trimmed_resident_bytes():
    # Freed memory that the allocator keeps for reuse is not held by anyone.
    ctypes.CDLL(None).malloc_trim(0)
    return resident_bytes()


def test_a_long_exclusion_list_leaves_no_buffer_behind():
    engine = BanditEngine(sync_json(), seed=1)
    engine.pull(None, [5])
    before = trimmed_resident_bytes()
    # Ten million ids (80 MB as the engine's buffers): none of them an arm's.
    result = json.loads(engine.pull(None, range(10**6, 11 * 10**6)))
    assert result["arm_index"] >= 0
    after = trimmed_resident_bytes()
    engine.pull(None, [5])
    if not UNDER_ASAN:  # the sanitizer's quarantine holds freed memory back
        assert after - before < 8 * 1024 * 1024

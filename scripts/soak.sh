#!/usr/bin/env bash
# The long soak: a million pulls and exports and a hundred thousand
# constructions, updates and refused calls per workload, with the process's
# resident memory and the reference counts of the objects passed checked to
# stay flat. Prints each workload's growth. Python 3.12 by default;
# VELMORA_PYTHON_VERSION=3.13 picks another. Arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
cd "$root"
python="$("$root/scripts/setup-env.sh" "$version" test)"
VELMORA_SOAK=long "$python" -P -m pytest tests/test_soak.py -q -s "$@"

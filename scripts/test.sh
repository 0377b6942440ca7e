#!/usr/bin/env bash
# The whole test suite: the C++ tests of the engine core (through ctest),
# then the Python tests against the freshly built and installed package;
# the nox sessions `core` and `tests-X.Y` (noxfile.py).
# Python 3.12 by default; VELMORA_PYTHON_VERSION=3.13 picks another.
#   bash scripts/test.sh [--fast] [pytest arguments]
# --fast leaves out the tests marked slow (huge documents, deep nesting,
# the type checks); every other argument goes to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
exec bash "$root/scripts/nox.sh" --stop-on-first-error -s core "tests-${version}" -- "$@"

#!/usr/bin/env bash
# The whole test suite: the C++ tests of the engine core, then the Python
# tests against the freshly built and installed package. Python 3.12 by
# default; VELMORA_PYTHON_VERSION=3.13 picks another.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
cd "$root"

echo "== C++ core tests"
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_PYTHON_MODULE=OFF -DVELMORA_CORE_TESTS=ON >/dev/null
cmake --build build/core-tests >/dev/null
./build/core-tests/velmora_core_tests

echo "== Python ${version}: build and install"
python="$("$root/scripts/setup-env.sh" "$version" test)"
echo "== Python ${version}: pytest"
# -P: never import the source tree's velmora/ in place of the installed one.
"$python" -P -m pytest "$@"

#!/usr/bin/env bash
# The whole test suite: the C++ tests of the engine core (through ctest),
# then the Python tests against the freshly built and installed package.
# Python 3.12 by default; VELMORA_PYTHON_VERSION=3.13 picks another.
#   bash scripts/test.sh [--fast] [pytest arguments]
# --fast leaves out the tests marked slow (huge documents, deep nesting,
# the type checks); every other argument goes to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
cd "$root"

pytest_args=()
for arg in "$@"; do
    if [ "$arg" = "--fast" ]; then
        pytest_args+=(-m "not slow")
    else
        pytest_args+=("$arg")
    fi
done

# The core tests check ln, sin and cos against MPFR: install it where we can,
# otherwise those cases report that they were skipped.
if ! echo '#include <mpfr.h>' | c++ -E -x c++ - >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== installing libmpfr-dev"
        apt-get -o DPkg::Lock::Timeout=900 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
            libmpfr-dev >/dev/null
    else
        echo "== WARNING: no MPFR (libmpfr-dev): the checks of ln, sin and cos are skipped" >&2
    fi
fi

# The fleet tests run a real redis-server on loopback: install Debian's where
# we can, otherwise they report that they were skipped.
if ! command -v redis-server >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== installing redis-server"
        apt-get -o DPkg::Lock::Timeout=900 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
            redis-server >/dev/null
    else
        echo "== WARNING: no redis-server: the fleet tests are skipped" >&2
    fi
fi

echo "== C++ core tests"
# In CI the core must compile without a conversion or shadowing warning.
strict=OFF
if [ -n "${CI:-}" ]; then strict=ON; fi
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_PYTHON_MODULE=OFF -DVELMORA_CORE_TESTS=ON \
    -DVELMORA_STRICT_WARNINGS="$strict" >/dev/null
cmake --build build/core-tests >/dev/null
# One line a case goes to the log; the summary, and any failure in full, here.
if ! ctest --test-dir build/core-tests --output-on-failure -j "$(nproc)" \
    >build/core-tests/ctest.log 2>&1; then
    cat build/core-tests/ctest.log
    exit 1
fi
grep -E "tests passed|Skipped" build/core-tests/ctest.log || true

echo "== Python ${version}: build and install"
python="$("$root/scripts/setup-env.sh" "$version" test)"
echo "== Python ${version}: pytest"
# -P: never import the source tree's velmora/ in place of the installed one.
"$python" -P -m pytest ${pytest_args[@]+"${pytest_args[@]}"}

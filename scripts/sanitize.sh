#!/usr/bin/env bash
# The whole pytest suite against the extension built with AddressSanitizer
# and UndefinedBehaviorSanitizer (gcc, like the normal build). The module is
# built into its own environment .venv-asan-X.Y with its own build directory,
# and the sanitizer runtimes are preloaded into the interpreter, which does
# not link them itself. Python 3.12 by default; VELMORA_PYTHON_VERSION=3.13
# picks another. Arguments are passed on to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
cd "$root"
venv="$root/.venv-asan-$version"

echo "== Python ${version}: sanitized build and install"
python="$("$root/scripts/find-python.sh" "$version")"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv" >&2
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip >&2
"$venv/bin/python" -m pip install --quiet \
    --config-settings=build-dir="$root/build/asan-$version" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.VELMORA_SANITIZE=address,undefined \
    "$root[test]" >&2

runtime() {
    local path
    path="$(gcc -print-file-name="$1")"
    if [ ! -e "$path" ]; then
        echo "error: gcc has no $1 (install the gcc sanitizer runtimes)" >&2
        exit 1
    fi
    realpath "$path"
}
preload="$(runtime libasan.so):$(runtime libubsan.so)"

echo "== Python ${version}: pytest under ASan+UBSan"
# CPython leaks by design at exit, so leak detection stays off here; the soak
# test and scripts/valgrind.sh watch memory instead. VELMORA_UNDER_ASAN lets
# the few tests that measure the process's memory skip those measurements.
env LD_PRELOAD="$preload" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
    VELMORA_UNDER_ASAN=1 \
    "$venv/bin/python" -P -m pytest "$@"

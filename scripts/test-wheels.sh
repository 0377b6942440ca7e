#!/usr/bin/env bash
# Tests the wheels of wheelhouse/ that this machine can load (those for its
# architecture; scripts/build-wheels.sh makes them): each is installed into a
# fresh virtual environment of its own Python version,
# build/test-wheels/<wheel tags>, and the whole pytest suite runs against it
# there. Then the README's offline install runs in a fresh environment per
# Python, from wheelhouse/ alone. Arguments go to pytest. Ends by listing
# the environments' pythons.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shopt -s nullglob
wheels=("$root"/wheelhouse/velmora-*-manylinux*"$(uname -m)".whl)
if [ "${#wheels[@]}" -eq 0 ]; then
    echo "error: no $(uname -m) wheel in wheelhouse/; run scripts/build-wheels.sh first" >&2
    exit 1
fi
pythons=()
for wheel in "${wheels[@]}"; do
    venv="$root/build/test-wheels/$(basename "$wheel" .whl | cut -d- -f3-4)"
    echo "== $(basename "$wheel"): fresh environment, pytest"
    "$root/scripts/install-and-test.sh" "$venv" "$wheel" "$@"
    pythons+=("$venv/bin/python")
done
# The README's offline install, as a new user runs it: a fresh environment,
# wheelhouse/ alone, the learn extra and its dependencies from it.
for python in "${pythons[@]}"; do
    version="$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')"
    offline="$root/build/test-wheels/offline-$version"
    rm -rf "$offline"
    echo "== offline install, Python $version"
    "$("$root/scripts/find-python.sh" "$version")" -m venv "$offline"
    "$offline/bin/python" -m pip install --quiet --no-index --find-links "$root/wheelhouse" \
        'velmora[learn]'
    "$offline/bin/python" -P -c 'import velmora; velmora.Router; velmora.EngineInternalError; print("offline install: ok")'
done
echo "== every wheel passed; their environments:"
printf '%s\n' "${pythons[@]}"

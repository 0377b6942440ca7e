#!/usr/bin/env bash
# The benchmark suite: builds and installs the package with the `bench` extra
# into its own environment (.venv-bench-X.Y unless VELMORA_VENV names
# another), then runs benchmarks/run.py with the arguments given (--quick for
# a smoke run). Python 3.12 by default; VELMORA_PYTHON_VERSION=3.13 picks
# another.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
export VELMORA_VENV="${VELMORA_VENV:-$root/.venv-bench-$version}"
python="$("$root/scripts/setup-env.sh" "$version" bench)"
# Workarounds for old OpenBLAS builds slow a current numpy down: the NumPy
# baseline runs without them. The script's own folder comes first on its
# path, so the source tree's velmora/ never shadows the installed package.
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" "$root/benchmarks/run.py" "$@"

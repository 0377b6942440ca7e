#!/usr/bin/env bash
# Creates (or reuses) the virtual environment .venv-X.Y for Python X.Y ($1,
# default 3.12), then builds and installs the package into it with the extras
# given in $2 (default "test"). Prints the environment's python.
set -euo pipefail
version="${1:-3.12}"
extras="${2:-test}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="$("$root/scripts/find-python.sh" "$version")"
venv="$root/.venv-$version"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv" >&2
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip >&2
"$venv/bin/python" -m pip install --quiet "$root[$extras]" >&2
echo "$venv/bin/python"

#!/usr/bin/env bash
# Prints the path of a working Python interpreter of the version given as $1
# (default 3.12): `pythonX.Y` on PATH if it runs, else a pyenv installation.
set -euo pipefail
version="${1:-3.12}"
if command -v "python${version}" >/dev/null 2>&1 && "python${version}" -c '' >/dev/null 2>&1; then
    command -v "python${version}"
    exit 0
fi
roots=()
if command -v pyenv >/dev/null 2>&1; then roots+=("$(pyenv root)"); fi
roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
for root in "${roots[@]}"; do
    for candidate in "$root"/versions/"${version}"*/bin/python"${version}"; do
        if [ -x "$candidate" ] && "$candidate" -c '' >/dev/null 2>&1; then
            echo "$candidate"
            exit 0
        fi
    done
done
echo "error: no Python ${version} found (tried python${version} on PATH and pyenv versions)" >&2
exit 1

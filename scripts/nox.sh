#!/usr/bin/env bash
# Runs the project's tasks (noxfile.py) with nox from its own small
# environment, build/tools/nox on Python 3.12, made on first use and updated
# when scripts/nox-pins.txt changes. Arguments go to nox:
#   bash scripts/nox.sh -l                          # the sessions
#   bash scripts/nox.sh -s tests-3.13 -- -k pull    # one session, pytest args
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pins="$root/scripts/nox-pins.txt"
venv="$root/build/tools/nox"
stamp="$venv/.pins-sha256"
want="$(sha256sum "$pins" | cut -d' ' -f1)"
mkdir -p "$(dirname "$venv")"
# CI starts several sessions at once: one of them makes the environment.
exec 9>"$venv.lock"
flock 9
if [ ! -x "$venv/bin/python" ]; then
    "$("$root/scripts/find-python.sh" 3.12)" -m venv "$venv" >&2
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    "$venv/bin/python" -m pip install --quiet -r "$pins" >&2
    echo "$want" >"$stamp"
fi
flock -u 9
exec 9>&-
exec "$venv/bin/nox" --noxfile "$root/noxfile.py" "$@"

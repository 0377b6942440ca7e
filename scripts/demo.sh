#!/usr/bin/env bash
# The README's main command: sets up the environment (finding Python 3.12 on
# a fresh machine, building and installing velmora with the demo's extras)
# and runs the routing demo. Arguments go to the demo, e.g. --seed 3 or
# --plot routing.png (which also installs the plotting extra).
# VELMORA_PYTHON_VERSION picks another Python, VELMORA_VENV another venv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
extras="demo"
for arg in "$@"; do
    case "$arg" in
        --plot | --plot=*) extras="demo,plot" ;;
    esac
done
echo "== Python ${version}: build and install velmora[${extras}]" >&2
python="$("$root/scripts/setup-env.sh" "$version" "$extras")"
echo "== routing demo" >&2
# -P: never import the source tree's velmora/ in place of the installed one.
exec "$python" -P "$root/examples/routing_demo.py" "$@"

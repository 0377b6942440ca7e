#!/usr/bin/env bash
# The README's main command: sets up the environment (finding Python 3.12 on
# a fresh machine, building and installing velmora with the demo's extras)
# and runs the routing demo. Arguments go to the demo, e.g. --seed 3 or
# --plot routing.png (which also installs the plotting extra).
# --fleet runs the fleet demo instead (examples/fleet/: Redis, a learner, a
# web service of several workers and a load, on loopback, for --seconds N,
# 60 by default), installing Debian's redis-server first when it is missing.
# VELMORA_PYTHON_VERSION picks another Python, VELMORA_VENV another venv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
extras="demo"
fleet=0
args=()
for arg in "$@"; do
    case "$arg" in
        --plot | --plot=*) extras="demo,plot" ;;
    esac
    if [ "$arg" = "--fleet" ]; then fleet=1; else args+=("$arg"); fi
done
if [ "$fleet" -eq 1 ] && ! command -v redis-server >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== installing redis-server" >&2
        apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
            redis-server >/dev/null
    else
        echo "the fleet demo needs redis-server: install Debian's redis-server" >&2
        exit 1
    fi
fi
echo "== Python ${version}: build and install velmora[${extras}]" >&2
python="$("$root/scripts/setup-env.sh" "$version" "$extras")"
# -P: never import the source tree's velmora/ in place of the installed one.
if [ "$fleet" -eq 1 ]; then
    echo "== fleet demo" >&2
    exec "$python" -P "$root/examples/fleet/run_demo.py" ${args[@]+"${args[@]}"}
fi
echo "== routing demo" >&2
exec "$python" -P "$root/examples/routing_demo.py" ${args[@]+"${args[@]}"}

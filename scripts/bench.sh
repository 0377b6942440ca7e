#!/usr/bin/env bash
# The benchmark suite: builds and installs the package with the `bench` extra
# into its own environment (.venv-bench-X.Y unless VELMORA_VENV names
# another) and runs benchmarks/run.py, benchmarks/route.py,
# benchmarks/reader_vs_orjson.py and benchmarks/refit.py
# with the arguments given (--quick for a smoke run), after building the
# microbenchmarks of the engine core (benchmarks/native/*.cpp, linked to the
# core directly), of which
# bench_pull times each pull's floor for it; then the fleet's benchmarks
# (benchmarks/fleet_*.py, each with a redis-server of its own, installed
# from Debian when missing); then runs each native one with the
# same arguments, with VELMORA_BENCH_DOCUMENTS naming a folder that holds
# the benchmark documents; and benchmarks/drift.py, the forgetting policies on
# a drifting simulation (--write-docs, given to it alone, also writes its table
# and plot into docs/, with the `plot` extra). Python 3.12 by default;
# VELMORA_PYTHON_VERSION=3.13 picks another.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="${VELMORA_PYTHON_VERSION:-3.12}"
export VELMORA_VENV="${VELMORA_VENV:-$root/.venv-bench-$version}"
extras="bench"
args=()
drift_args=()
for arg in "$@"; do
    case "$arg" in
        --write-docs) extras="bench,plot"; drift_args+=("$arg") ;;
        *) args+=("$arg"); drift_args+=("$arg") ;;
    esac
done
set -- ${args[@]+"${args[@]}"}
python="$("$root/scripts/setup-env.sh" "$version" "$extras")"

# The microbenchmarks of the engine core, built first: the Python run asks
# bench_pull for the floor of each pull it times.
shopt -s nullglob
sources=("$root"/benchmarks/native/*.cpp)
build="$root/build/bench-native"
floor=()
if [ ${#sources[@]} -gt 0 ]; then
    generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DVELMORA_PYTHON_MODULE=OFF -DVELMORA_NATIVE_BENCHMARKS=ON >/dev/null
    cmake --build "$build" >/dev/null
    if [ -x "$build/bench_pull" ]; then floor=(--native-floor "$build/bench_pull"); fi
fi

# Workarounds for old OpenBLAS builds slow a current numpy down: the NumPy
# baseline runs without them. The script's own folder comes first on its
# path, so the source tree's velmora/ never shadows the installed package.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" "$root/benchmarks/run.py" "${floor[@]}" "$@"

# Router.route against the bare pull it wraps, beside Vowpal Wabbit's predict.
echo
echo "== route"
"$python" "$root/benchmarks/route.py" "$@"

# Reading documents of 0.5 to 5 MB against orjson.loads of the same text.
echo
echo "== reader_vs_orjson"
"$python" "$root/benchmarks/reader_vs_orjson.py" "$@"

# The model's part of a refit against a NumPy accumulator, and BLAS threads
# under load.
echo
echo "== refit"
"$python" "$root/benchmarks/refit.py" "$@"

# Forgetting policies following a change of the best arm.
echo
echo "== drift"
"$python" "$root/benchmarks/drift.py" ${drift_args[@]+"${drift_args[@]}"}

# The fleet: FleetWorker.route against Router.route and the pull, the
# learner's throughput against Redis alone, the staleness of what the
# workers serve, and the event rate Redis takes under each persistence
# setting; each starts a redis-server of its own on loopback.
if ! command -v redis-server >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
    echo "== installing redis-server"
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
        redis-server >/dev/null
fi
for name in fleet_route fleet_learner fleet_staleness fleet_redis_rate; do
    echo
    echo "== $name"
    "$python" "$root/benchmarks/$name.py" "$@"
done

[ ${#sources[@]} -gt 0 ] || exit 0
# The benchmark documents, for the native programs to read.
export VELMORA_BENCH_DOCUMENTS="$build/documents"
"$python" "$root/benchmarks/documents.py" "$VELMORA_BENCH_DOCUMENTS"
for source in "${sources[@]}"; do
    name="$(basename "$source" .cpp)"
    echo
    echo "== $name"
    "$build/$name" "$@"
done

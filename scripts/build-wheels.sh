#!/usr/bin/env bash
# Builds what a package index serves into wheelhouse/: the sdist and, for
# Python 3.12 and 3.13, a manylinux_2_17 wheel per architecture given as
# arguments (default: x86_64 aarch64; aarch64 is cross-compiled). Each wheel
# is compiled by zig's clang against glibc 2.17 (scripts/zig-toolchain.sh),
# with the project's own CMake flags, then repaired and tagged by auditwheel.
# Adds the wheels of the `learn` extra's dependencies, so that the README's
# offline install works from wheelhouse/ alone. Checks that each extension
# (_engine, _numerics) exports nothing but its own PyInit and that
# every distribution holds exactly the package and the licences
# (scripts/check-dist-contents.py), and prints `auditwheel show` of each
# wheel. Every tool comes from PyPI at the version pinned in
# scripts/wheel-tools.txt, installed into environments under build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pins="$root/scripts/wheel-tools.txt"
archs=("$@")
[ "${#archs[@]}" -gt 0 ] || archs=(x86_64 aarch64)
versions=(3.12 3.13)
work="$root/build/wheels"
wheelhouse="$root/wheelhouse"
cd "$root"

echo "== tools: zig, auditwheel, patchelf"
tools="$("$root/scripts/wheel-tools.sh")"
# auditwheel runs the patchelf beside it.
export PATH="$tools:$PATH"
toolchains=()
for arch in "${archs[@]}"; do
    toolchains+=("$("$root/scripts/zig-toolchain.sh" "$arch")")
done

rm -rf "$work/raw" "$work/repaired" "$wheelhouse"
mkdir -p "$work/raw" "$work/repaired" "$wheelhouse"

# The build environment of one Python: the build backend, CMake and ninja,
# pinned; the wheels build without isolation so that nothing unpinned enters.
build_env() {
    local version="$1" venv="$work/env-$1"
    if [ ! -x "$venv/bin/python" ]; then
        "$("$root/scripts/find-python.sh" "$version")" -m venv "$venv" >&2
    fi
    "$venv/bin/python" -m pip install --quiet -c "$pins" scikit-build-core cmake ninja build >&2
    echo "$venv/bin/python"
}

echo "== sdist"
python312="$(build_env 3.12)"
"$python312" -m build --sdist --no-isolation --outdir "$wheelhouse" "$root" >/dev/null

for version in "${versions[@]}"; do
    python="$(build_env "$version")"
    tag="cp${version/./}"
    for i in "${!archs[@]}"; do
        arch="${archs[$i]}"
        echo "== wheel: Python $version, $arch"
        build_dir="$work/cmake-$tag-$arch"
        rm -rf "$build_dir"
        cross=()
        if [ "$arch" != "$(uname -m)" ]; then
            # The interpreter that builds is not the one that will load the
            # module: name the target's extension suffix and platform.
            cross=(SETUPTOOLS_EXT_SUFFIX=".cpython-${version/./}-$arch-linux-gnu.so"
                _PYTHON_HOST_PLATFORM="linux-$arch")
        fi
        env "${cross[@]}" "$python" -m pip wheel --quiet --no-build-isolation --no-deps \
            --wheel-dir "$work/raw/$arch" \
            --config-settings=build-dir="$build_dir" \
            --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="${toolchains[$i]}" \
            "$root"
        raw="$(ls "$work/raw/$arch"/velmora-*-"$tag"-"$tag"-*.whl)"
        # `auto` takes the oldest policy the wheel meets; it also serves a
        # cross-built wheel, for which an explicit --plat is refused.
        "$tools/auditwheel" repair --plat auto --wheel-dir "$work/repaired" "$raw" 2>&1 |
            grep -v '^INFO:' || true
        repaired="$(ls "$work/repaired"/velmora-*-"$tag"-"$tag"-*"$arch"*.whl)"
        case "$repaired" in
            *.manylinux_2_17_"$arch".whl) mv "$repaired" "$wheelhouse/" ;;
            *) echo "error: $(basename "$repaired") needs a glibc newer than 2.17" >&2; exit 1 ;;
        esac
    done
done

echo "== exported symbols"
for wheel in "$wheelhouse"/velmora-*.whl; do
    unpacked="$work/unpacked/$(basename "$wheel" .whl)"
    rm -rf "$unpacked"
    "$tools/python" -m zipfile -e "$wheel" "$unpacked"
    for name in _engine _numerics; do
        modules=("$unpacked"/velmora/"$name".*.so)
        if [ ! -f "${modules[0]}" ]; then
            echo "error: $(basename "$wheel") has no velmora/$name" >&2
            exit 1
        fi
        for module in "${modules[@]}"; do
            exported="$(nm -D --defined-only "$module" | awk '{print $NF}')"
            if [ "$exported" != "PyInit_$name" ]; then
                echo "error: $(basename "$module") in $(basename "$wheel") exports more than PyInit_$name:" >&2
                echo "$exported" >&2
                exit 1
            fi
        done
    done
done
echo "each extension exports only its own PyInit in every wheel"

echo "== dependencies, for the offline install"
# What pip install --no-index --find-links wheelhouse/ 'velmora[learn]'
# needs beside velmora itself, for each Python and architecture the wheels
# serve (the newest glibc baseline of the dependencies' wheels is theirs).
for version in "${versions[@]}"; do
    for arch in "${archs[@]}"; do
        "$(build_env "$version")" -m pip download --quiet --only-binary=:all: \
            --implementation cp --python-version "$version" \
            --platform "manylinux2014_$arch" --platform "manylinux_2_17_$arch" \
            --platform "manylinux_2_28_$arch" \
            --dest "$wheelhouse" "numpy>=1.26" "orjson>=3.9"
    done
done

echo "== contents"
"$tools/python" "$root/scripts/check-dist-contents.py" --manylinux "$wheelhouse"/velmora-*

echo "== auditwheel show"
for wheel in "$wheelhouse"/velmora-*.whl; do
    "$tools/auditwheel" show "$wheel"
    echo
done
ls -l "$wheelhouse"

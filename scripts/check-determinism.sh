#!/usr/bin/env bash
# Same decisions on every machine: prints the digest of many pull results
# (scripts/determinism_digest.py) computed
#   - natively, by the gcc build of .venv-3.12;
#   - under every kernel this host has, forced with VELMORA_KERNELS one
#     family at a time and all the baseline ones at once (a kernel the host
#     lacks is refused by the engine and listed as not run);
#   - with glibc's AVX2 and FMA variants switched off (GLIBC_TUNABLES);
#   - on an emulated CPU without AVX or FMA (qemu-x86_64 -cpu Nehalem);
#   - on an emulated CPU without SSSE3 either (qemu-x86_64 -cpu qemu64), where
#     the score texts take their portable way;
#   - by an extension built with clang (.venv-clang-3.12, its own build dir);
#   - by every further Python given as an argument (one with velmora
#     installed, e.g. from a built wheel),
# and fails unless all digests are equal, and equal to the digest pinned in
# tests/test_kernels.py. Installs qemu-user and clang with
# apt-get when they are missing and we are root.
#
#   bash scripts/check-determinism.sh [PYTHON ...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
program="$root/scripts/determinism_digest.py"
no_fma="glibc.cpu.hwcaps=-AVX2_Usable,-FMA_Usable,-AVX2,-FMA"

apt_install() {
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "error: $1 is missing; install Debian's $2" >&2
        exit 1
    fi
    echo "== installing $2" >&2
    apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "$2" >&2
}

# "GNU 12.2.0", "Clang 14.0.6": the compiler CMake used in a build directory.
compiler_of() {
    local file id version
    file="$(ls "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -n 1)"
    [ -n "$file" ] || { echo "unknown compiler"; return; }
    id="$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' "$file")"
    version="$(sed -n 's/^set(CMAKE_CXX_COMPILER_VERSION "\(.*\)")$/\1/p' "$file")"
    echo "$id $version"
}

echo "== building the gcc extension (.venv-3.12)"
gcc_python="$(VELMORA_VENV="$root/.venv-3.12" "$root/scripts/setup-env.sh" 3.12 test)"
echo "== building the clang extension (.venv-clang-3.12)"
clangxx="$("$root/scripts/find-clang.sh")"
clang_python="$(VELMORA_VENV="$root/.venv-clang-3.12" "$root/scripts/setup-env.sh" 3.12 test \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER="$clangxx")"
if ! compiler_of "$root/build/.venv-clang-3.12" | grep -q '^Clang '; then
    echo "error: the extension in .venv-clang-3.12 was not built by clang" >&2
    exit 1
fi

labels=()
digests=()
run() {
    local label="$1" digest start
    shift
    start=$SECONDS
    digest="$("$@" -P "$program")"
    labels+=("$label")
    digests+=("$digest")
    printf '%-44s %s  [%ss]\n' "$label" "$digest" "$((SECONDS - start))"
}

echo "== digests"
run "native, $(compiler_of "$root/build/.venv-3.12")" "$gcc_python"
# A construction under a kernel request: succeeds, or fails with the
# engine's refusal, which says why.
probe='
from velmora import BanditEngine
BanditEngine("{\"bandit_id\":1,\"name\":\"n\",\"theta\":[0,0,0,0],\"cholesky\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],\"dimensions\":4,\"arms\":[{\"arm_id\":1,\"model_name\":\"m\",\"model_provider\":\"p\",\"system_prompt\":\"s\"}]}")
'
for kernels in baseline avx2 avx512 portable-text ssse3-text baseline-math fma-math \
    baseline,portable-text,baseline-math; do
    if refusal="$(VELMORA_KERNELS="$kernels" "$gcc_python" -P -c "$probe" 2>&1)"; then
        run "VELMORA_KERNELS=$kernels" env VELMORA_KERNELS="$kernels" "$gcc_python"
    else
        printf '%-44s not run: %s\n' "VELMORA_KERNELS=$kernels" "$(tail -n 1 <<<"$refusal")"
    fi
done
run "GLIBC_TUNABLES without AVX2 and FMA" env GLIBC_TUNABLES="$no_fma" "$gcc_python"
if [ "$(uname -m)" = x86_64 ]; then
    command -v qemu-x86_64 >/dev/null 2>&1 || apt_install qemu-x86_64 qemu-user
    run "qemu-x86_64 -cpu Nehalem (no AVX, no FMA)" qemu-x86_64 -cpu Nehalem "$gcc_python"
    run "qemu-x86_64 -cpu qemu64 (no SSSE3 either)" qemu-x86_64 -cpu qemu64 "$gcc_python"
else
    echo "   (not an x86-64 machine: no Nehalem emulation)"
fi
run "extension built with $(compiler_of "$root/build/.venv-clang-3.12")" "$clang_python"
for python in "$@"; do
    run "$python" "$python"
done

for digest in "${digests[@]}"; do
    if [ "$digest" != "${digests[0]}" ]; then
        echo "== FAILED: the pull results differ between these runs" >&2
        exit 1
    fi
done
pinned="$(sed -n 's/^PINNED_DIGEST = "\(.*\)"$/\1/p' "$root/tests/test_kernels.py")"
if [ "${digests[0]}" != "$pinned" ]; then
    echo "== FAILED: the digests agree, but not with the pinned one: $pinned" >&2
    exit 1
fi
echo "== all ${#digests[@]} digests agree, with the pinned one too"

#!/usr/bin/env bash
# Builds and tests the project a second time, against the real mlx library instead of the bundled mlxcpu layer.
#
#   scripts/system-mlx.sh [ARCHIVE [SHA256]]
#
# ARCHIVE is an mlx 0.31.1 source archive (gzip-compressed tar with one top folder), by default the vendored
# ../shared/vendor/mlx-0.31.1-src.tar.gz beside the checkout. It is refused unless its sha256 is SHA256, by default
# the vendored archive's, and its mlx/version.h says 0.31.1. mlx is built from it once per machine, into
#   ${XDG_CACHE_HOME:-~/.cache}/vesk-transcriber/mlx-0.31.1-<first 12 hex digits of the archive's sha256>/
# (src/, json/, build/, prefix/, and stamp: the full sha256, written only after a complete install). Later runs
# reuse it; another archive gets a directory of its own. The project is then configured into build-mlx/ with
# -DVESK_SYSTEM_MLX=ON and built (benchmarks too, which cost little; the tests of mlxcpu's internals are left
# out), and its tests run; they include the conformance program and the comparison of this worker's events with
# build/'s.
set -euo pipefail

vendored_sha=036af738f0e11223fe570eee83f8989962e2bdb57f1f86d5df420726117ccb6f
if [ $# -gt 2 ]; then
  echo "usage: $0 [ARCHIVE [SHA256]]" >&2
  exit 2
fi
# A relative ARCHIVE is taken from the caller's directory, before the move to the checkout.
archive=${1:+$(realpath -m -- "$1")}
expected=${2:-$vendored_sha}
cd "$(dirname "$0")/.."
archive=${archive:-$PWD/../shared/vendor/mlx-0.31.1-src.tar.gz}

if [ ! -f "$archive" ]; then
  echo "system-mlx: $archive not found" >&2
  exit 1
fi
sha=$(sha256sum "$archive" | cut -d' ' -f1)
if [ "$sha" != "${expected,,}" ]; then
  echo "system-mlx: $archive has sha256 $sha, expected ${expected,,}; refused" >&2
  exit 1
fi
# A digest the caller supplies says only which file it is; the version header says what it holds.
version=$(tar -xzOf "$archive" --wildcards --no-wildcards-match-slash '*/mlx/version.h' 2>/dev/null |
  sed -n 's/^#define MLX_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' | paste -sd.) || true
if [ "$version" != 0.31.1 ]; then
  echo "system-mlx: $archive is not an mlx 0.31.1 source archive (mlx/version.h says '${version}'); refused" >&2
  exit 1
fi
echo "system-mlx: $archive verified (sha256 $sha, mlx $version)"

./scripts/install-packages.sh g++ cmake make pkg-config liblapacke-dev libopenblas-dev libfmt-dev nlohmann-json3-dev

jobs=$(nproc)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vesk-transcriber/mlx-0.31.1-${sha:0:12}"
prefix="$cache/prefix"
mkdir -p "$(dirname "$cache")"

# One build per cache directory even when several checkouts run this at once.
exec 9>"$cache.lock"
flock 9
if [ "$(cat "$cache/stamp" 2>/dev/null)" != "$sha" ]; then
  echo "system-mlx: building mlx into $cache (once per machine)"
  rm -rf "$cache"
  mkdir -p "$cache/src" "$cache/json/single_include"
  tar -xzf "$archive" -C "$cache/src" --strip-components=1
  # mlx's CMakeLists fetches nlohmann-json; with no network it takes the Debian headers from here instead.
  cp -r /usr/include/nlohmann "$cache/json/single_include/"
  cmake -S "$cache/src" -B "$cache/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DMLX_BUILD_METAL=OFF -DMLX_BUILD_CUDA=OFF -DMLX_BUILD_TESTS=OFF -DMLX_BUILD_EXAMPLES=OFF \
    -DMLX_BUILD_BENCHMARKS=OFF -DMLX_BUILD_PYTHON_BINDINGS=OFF -DMLX_BUILD_GGUF=OFF -DBLA_VENDOR=OpenBLAS \
    -DUSE_SYSTEM_FMT=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DFETCHCONTENT_SOURCE_DIR_JSON="$cache/json" >/dev/null
  cmake --build "$cache/build" -j"$jobs"
  cmake --install "$cache/build" >/dev/null
  echo "$sha" >"$cache/stamp"
else
  echo "system-mlx: using mlx from $cache"
fi
flock -u 9

# The comparison test runs the worker of the mlxcpu build beside this one's, when that build is there.
reference=()
[ -x build/vesk-transcriber ] && reference=(-DVESK_REFERENCE_WORKER="$PWD/build/vesk-transcriber")
# MLX_DIR too: once found it is cached, and another archive's prefix must replace the old one.
cmake -S . -B build-mlx -DCMAKE_BUILD_TYPE=Release -DVESK_SYSTEM_MLX=ON -DCMAKE_PREFIX_PATH="$prefix" \
  -DMLX_DIR="$prefix/share/cmake/MLX" -DVESK_BUILD_BENCH=ON "${reference[@]}" >/dev/null
cmake --build build-mlx -j"$jobs"
ctest --test-dir build-mlx --output-on-failure -j"$jobs"

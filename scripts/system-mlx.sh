#!/usr/bin/env bash
# Builds and tests the project a second time, against the real mlx library instead of the bundled mlxcpu layer.
#
# mlx is built from the vendored source tarball (../shared/vendor/ beside the checkout) once per machine, into
#   ${XDG_CACHE_HOME:-~/.cache}/vesk-transcriber/mlx-0.31.1-<first 12 hex digits of the tarball's sha256>/
# (src/, json/, build/, prefix/, and stamp: the full sha256, written only after a complete install). Later runs
# reuse it; a changed tarball gets a directory of its own. The project is then configured into build-mlx/ with
# -DVESK_SYSTEM_MLX=ON and built (benchmarks too, which cost little; the tests of mlxcpu's internals are left
# out), and its tests run; they include the conformance program and the comparison of this worker's events with
# build/'s.
set -euo pipefail
cd "$(dirname "$0")/.."

tarball=../shared/vendor/mlx-0.31.1-src.tar.gz
if [ ! -f "$tarball" ]; then
  echo "system-mlx: $tarball not found" >&2
  exit 1
fi

./scripts/install-packages.sh g++ cmake make pkg-config liblapacke-dev libopenblas-dev libfmt-dev nlohmann-json3-dev

jobs=$(nproc)
sha=$(sha256sum "$tarball" | cut -d' ' -f1)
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
  tar -xzf "$tarball" -C "$cache/src" --strip-components=1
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
# MLX_DIR too: once found it is cached, and a new tarball's prefix must replace the old one.
cmake -S . -B build-mlx -DCMAKE_BUILD_TYPE=Release -DVESK_SYSTEM_MLX=ON -DCMAKE_PREFIX_PATH="$prefix" \
  -DMLX_DIR="$prefix/share/cmake/MLX" -DVESK_BUILD_BENCH=ON "${reference[@]}" >/dev/null
cmake --build build-mlx -j"$jobs"
ctest --test-dir build-mlx --output-on-failure -j"$jobs"

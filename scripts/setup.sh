#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config python3 libopenblas-dev libkissfft-dev nlohmann-json3-dev
          libicu-dev libgtest-dev libgmock-dev libbenchmark-dev espeak-ng sox sentencepiece)
./scripts/install-packages.sh "${packages[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"

#!/usr/bin/env bash
# The model download benchmark: ModelDownloader against curl -o and
# sha256sum on the same file from the loopback file server.
#   bash bench/download.sh [MiB=2048] [folder=/tmp]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j3 --target download_bench >/dev/null
build/release/bench/download_bench "${1:-2048}" "${2:-/tmp}"

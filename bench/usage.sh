#!/usr/bin/env bash
# Benchmark: the usage read-outs over 30 days of full hourly rollups and a full
# audit tail. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target usage_bench >/dev/null
build/bench/bench/usage_bench "${1:-50}"

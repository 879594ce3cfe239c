#!/usr/bin/env bash
# Benchmark: the audit writer on a real SQLite file. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target audit_writer_bench >/dev/null
build/bench/bench/audit_writer_bench "${1:-20000}"

#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_TESTS=ON
cmake --build "$build"

# The tests give each program a HOME of its own; a data root set apart from
# HOME would lead them out of it.
unset XDG_DATA_HOME
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# A hung test fails after 5 minutes instead of stalling the run; a test that
# fails fails the run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

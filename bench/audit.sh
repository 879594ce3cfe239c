#!/usr/bin/env bash
# Benchmark: the audit writer on a real SQLite file: stored events per
# second and the writer thread's CPU time per event. Not part of the test
# command.
#
#   bash bench/audit.sh [events]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_setup
"$build/bench/audit_writer_bench" "${1:-100000}"

#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs them.
#
#   bash fuzz/run.sh [seconds]   runs every target for [seconds] (default 60),
#                                FUZZ_PARALLEL (default 2) at a time, at low
#                                priority; new inputs go to build/fuzz/corpus
#   bash fuzz/run.sh --smoke     runs every target once over its committed
#                                corpus: a check that the clang build builds
#                                (the test build runs the same inputs)
#
# FUZZ_TARGETS="http1 h2" limits the run to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh fuzz

build=build/fuzz
# The small placeholder console is embedded: the targets need no Next.js build.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_FUZZ=ON -DORVANE_CONSOLE_TREE="$PWD/standalone/console-placeholder" >/dev/null
targets=(${FUZZ_TARGETS:-http1 h2 json_body sse_relay anthropic_request anthropic_stream secrets prices answer_parser json_quick})
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# The HTTP targets keep a server running on threads of their own: leak
# checks per input would count its buffers.
options() {
  case "$1" in
    http1|h2) echo "-detect_leaks=0 -timeout=20" ;;
    json_quick) echo "-timeout=10 -dict=fuzz/json_quick.dict" ;;
    *) echo "-timeout=10" ;;
  esac
}

if [ "${1:-}" = "--smoke" ]; then
  for t in "${targets[@]}"; do
    # Each committed input once, no fuzzing.
    # shellcheck disable=SC2046
    "$build/fuzz/fuzz_$t" $(options "$t") fuzz/corpus/"$t"/* > "$build/smoke-$t.log" 2>&1 || {
      tail -40 "$build/smoke-$t.log"
      echo "fuzz smoke run failed: $t"
      exit 1
    }
    echo "fuzz smoke run: $t, $(ls fuzz/corpus/"$t" | wc -l) inputs, ok"
  done
  exit 0
fi

seconds="${1:-60}"
parallel="${FUZZ_PARALLEL:-2}"
mkdir -p "$build/logs"
run_one() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  # shellcheck disable=SC2046
  nice -n 15 "$build/fuzz/fuzz_$t" $(options "$t") -max_total_time="$seconds" -print_final_stats=1 \
    -rss_limit_mb=4096 -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" fuzz/corpus/"$t" \
    > "$build/logs/$t.log" 2>&1
}
status=0
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "${#pids[@]}" -ge "$parallel" ]; do
    if ! wait "${pids[0]}"; then status=1; echo "fuzz: ${names[0]} found a fault (see $build/logs/${names[0]}.log)"; fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; echo "fuzz: ${names[$i]} found a fault (see $build/logs/${names[$i]}.log)"; fi
done
for t in "${targets[@]}"; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/logs/$t.log" | tail -1)
  echo "fuzz: $t: ${execs:-?} executions (${rate:-?}/s), corpus $(ls "$build/corpus/$t" | wc -l) new inputs," \
    "artifacts $(ls "$build/artifacts/$t" | wc -l)"
done
exit "$status"

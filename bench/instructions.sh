#!/usr/bin/env bash
# Instructions per chat request, counted by callgrind: the gateway's own
# work in user space (every thread, the audit writer's included), without
# the kernel's. Unlike a rate, the count does not move with the machine's
# speed, so two builds compare exactly even where CPU time drifts from
# minute to minute, as it does on a shared virtual machine.
#
#   bash bench/instructions.sh [seconds] [gateway binary ...]
#
# Each binary (default: build/bench's gateway) serves non-streamed chat
# requests from nginx through 8 connections for `seconds` (default 8) after
# a warm-up, on a database of its own; the count covers exactly the requests
# answered in that window, and every one of them must be stored.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-8}"
shift || true

source bench/lib.sh
bench_setup valgrind
[ $# -gt 0 ] || set -- "$gateway_bin"

work=$(mktemp -d)
up_port=18291; gw_port=18293
{
bench_nginx_head upstream 1 1024
bench_chat_upstream_server "$up_port"
} > "$work/upstream.conf"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-orvane-bench"
wrk.body = '{"model":"fast__m","messages":[{"role":"user","content":"hi"}]}'
LUA

bench_cleanup_on_exit
nginx -c "$work/upstream.conf" -g 'daemon off;' & pids+=($!)

stored() { sqlite3 -cmd '.timeout 5000' "$1" "SELECT CAST(value AS INTEGER) - 1 FROM meta WHERE key = 'next_id'"; }

for bin in "$@"; do
  db="$work/gw.db"; rm -f "$db" "$db-wal" "$db-shm" "$work"/cg.*
  gateway_bin="$bin" bench_gateway_db "$db" fast "http://127.0.0.1:$up_port"
  ORVANE_DB_PATH="$db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn \
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$bin" serve > "$work/gw.log" 2>&1 & vg=$!
  pids+=($vg)
  for _ in $(seq 120); do curl -sf -o /dev/null "http://127.0.0.1:$gw_port/health" && break; sleep 0.5; done
  wrk -t2 -c8 -d3s -s "$work/post.lua" "http://127.0.0.1:$gw_port/v1/chat/completions" > /dev/null
  sleep 1
  before=$(stored "$db")
  callgrind_control -z "$vg" > /dev/null 2>&1
  wrk -t2 -c8 -d"${duration}s" -s "$work/post.lua" "http://127.0.0.1:$gw_port/v1/chat/completions" > "$work/wrk.out"
  answered=$(awk '/ requests in / {print $1}' "$work/wrk.out")
  # The writer runs behind the answers: the count waits for its last batch.
  if ! wait_stored "$db" $((before + answered)); then
    echo "$bin: only $(( $(stored "$db") - before )) of $answered requests stored" >&2
    exit 1
  fi
  callgrind_control -d "$vg" > /dev/null 2>&1
  kill "$vg"; wait "$vg" 2>/dev/null || true
  total=$(grep -l 'Trigger: dump' "$work"/cg.* | xargs awk '/^summary:/ {s += $2} END {print s}')
  printf '%s: %d requests, %d instructions per request\n' "$bin" "$answered" $((total / answered))
done

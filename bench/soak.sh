#!/usr/bin/env bash
# Soak run: mixed traffic through the real gateway for [minutes] (10 by
# default) against a local upstream that sometimes answers slowly, resets
# mid-stream, answers 500 and 429, and sends long event streams, with
# clients that abort mid-stream. At the end the gateway must still serve,
# its RSS must be within 10 % of its RSS after the first minute, every
# answered request must be stored as an audit event with none dropped, and
# the database must pass PRAGMA integrity_check. Not part of the test command.
#
#   bash bench/soak.sh [minutes] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

minutes="${1:-10}"
connections="${2:-32}"
source bench/lib.sh
bench_setup

work=$(mktemp -d)
gw_port=18383
key="sk-orvane-soak"
bench_cleanup_on_exit

node bench/soak.mjs upstream "$work/upstream.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/upstream.port" ] && break; sleep 0.1; done
up_port=$(cat "$work/upstream.port")

db="$work/soak.db"
ORVANE_DB_PATH="$db" "$gateway_bin" init >/dev/null
hash=$(printf '%s' "$key" | sha256sum | cut -d' ' -f1)
sqlite3 "$db" "INSERT INTO api_keys (id, name, key_hash) VALUES ('00000000-0000-4000-8000-000000000002', 'soak', '$hash');
  INSERT INTO backends (id, name, type, base_url) VALUES ('1', 'soak', 'openai', 'http://127.0.0.1:$up_port');"
ORVANE_DB_PATH="$db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn ORVANE_AUDIT_STORE_PROMPTS=true \
  "$gateway_bin" serve > "$work/gateway.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
url="http://127.0.0.1:$gw_port"
bench_wait_online "$url" "$key"

seconds=$((minutes * 60))
first=$(( seconds < 120 ? seconds / 2 : 60 ))
echo "soak: ${minutes} min, $connections connections, upstream on port $up_port"
node bench/soak.mjs clients "$url" "$key" "$seconds" "$connections" > "$work/clients.json" & clients_pid=$!; pids+=($clients_pid)
sleep "$first"
rss_first=$(rss_mb "$gw_pid")
echo "  RSS after ${first}s: $rss_first MB"
wait "$clients_pid"
cat "$work/clients.json"
answered=$(sed -n 's/.*"answered":\([0-9]*\).*/\1/p' "$work/clients.json")
unsure=$(sed -n 's/.*"failed_before_answer":\([0-9]*\).*/\1/p' "$work/clients.json")

failures=()
wait_stored "$db" "$answered" || true
sleep 1
read -r stored rolled dropped < <(audit_figures "$db" "$url")
rss_end=$(rss_mb "$gw_pid")
health=$(curl -s -o /dev/null -w '%{http_code}' "$url/health" || true)
integrity=$(sqlite3 -cmd '.timeout 5000' "$db" 'PRAGMA integrity_check')
served=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  -d '{"model":"soak__fast","messages":[{"role":"user","content":"still there?"}]}' "$url/v1/chat/completions" || true)

echo "  answered $answered (requests that failed before an answer: $unsure); stored $stored, in rollups $rolled, dropped $dropped"
echo "  RSS at the end: $rss_end MB (after ${first}s: $rss_first MB); /health $health; a new request $served; integrity_check $integrity"
[ "$health" = 200 ] && [ "$served" = 200 ] || failures+=("the gateway no longer serves")
[ "$stored" -eq "$answered" ] && [ "$rolled" -eq "$answered" ] || failures+=("stored events differ from answered requests")
[ "$dropped" = 0 ] || failures+=("audit events dropped")
[ "$integrity" = ok ] || failures+=("integrity_check: $integrity")
awk -v a="$rss_first" -v b="$rss_end" 'BEGIN { exit !(b <= a * 1.10) }' || failures+=("RSS grew more than 10 %")
# The gateway's warnings and errors, counted by kind (time stamps cut off).
grep -E ' (ERROR|WARN) ' "$work/gateway.log" | sed -E 's/^[^ ]+ +//; s/ (error|bytes)=.*//' | sort | uniq -c \
  | sort -rn | head -10 | sed 's/^/  gateway: /' || true
if [ ${#failures[@]} -gt 0 ]; then
  printf '  FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "  soak ok"

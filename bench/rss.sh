#!/usr/bin/env bash
# Benchmark: the gateway's resident memory after load. A fast upstream
# (nginx answering fixed bytes); the gateway on BENCH_CPUS CPUs (4 by
# default), the upstream and the load on others. RSS is read idle, right
# after 2,000 concurrent connections post chat requests for `seconds`, right
# after ten concurrent requests with 9.5 MB bodies, five seconds and one
# minute later.
# Not part of the test command.
#
#   bash bench/rss.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"

source bench/lib.sh
BENCH_CPUS="${BENCH_CPUS:-4}"
bench_setup
bench_cpus
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
up_port=18291; gw_port=18293
key="$bench_key"

{
bench_nginx_head upstream 2 8192
echo '  client_max_body_size 20m;'
bench_chat_upstream_server "$up_port" backlog=4096
} > "$work/upstream.conf"

db="$work/gw.db"
bench_gateway_db "$db" fast "http://127.0.0.1:$up_port"

bench_cleanup_on_exit

taskset -c "$upstream_cpus" nginx -c "$work/upstream.conf" -g 'daemon off;' & pids+=($!)
ORVANE_DB_PATH="$db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn \
  taskset -c "$sut_cpus" "$gateway_bin" serve > "$work/gw.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
bench_wait_online "http://127.0.0.1:$gw_port" "$key"

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_KEY")
wrk.body = '{"model":"fast__m","messages":[{"role":"user","content":"hi"}]}'
LUA
# A 9.5 MB request: under the 10 MiB limit, so it is buffered, parsed and sent on.
python3 - "$work/big.json" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('{"model":"fast__m","messages":[{"role":"user","content":"' + "x" * 9_500_000 + '"}]}')
PY

echo "rss benchmark: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); gateway on CPUs $sut_cpus," \
  "upstream on $upstream_cpus, load on $client_cpus"
sleep 2
echo "  idle:                              $(rss_mb "$gw_pid") MB"
BENCH_KEY="$key" taskset -c "$client_cpus" wrk -t2 -c2000 -d"${duration}s" -s "$work/post.lua" \
  "http://127.0.0.1:$gw_port/v1/chat/completions" > "$work/wrk.out"
echo "  after 2,000 connections (${duration}s): $(rss_mb "$gw_pid") MB ($(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") req/s)"
big=()
for i in $(seq 10); do
  taskset -c "$client_cpus" curl -s -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $key" \
    -H 'Content-Type: application/json' --data-binary "@$work/big.json" \
    "http://127.0.0.1:$gw_port/v1/chat/completions" > "$work/code.$i" & big+=($!)
done
wait "${big[@]}"
echo "  after ten 9.5 MB bodies ($(cat "$work"/code.* | sort | uniq -c | tr -s ' ' | tr '\n' ' ')): $(rss_mb "$gw_pid") MB"
sleep 5
echo "  five seconds later:                $(rss_mb "$gw_pid") MB"
sleep 55
echo "  one minute later:                  $(rss_mb "$gw_pid") MB"

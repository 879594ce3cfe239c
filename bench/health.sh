#!/usr/bin/env bash
# Benchmark: GET /health on the gateway against nginx answering the same
# bytes, at equal CPU: both pinned to the same BENCH_CPUS CPUs (2 by
# default), nginx with one worker per CPU as the gateway has one worker
# thread per CPU, wrk on other CPUs. A gateway started without pinning runs
# beside it, labelled as such. Not part of the test command.
#
#   bash bench/health.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
connections="${2:-64}"
source bench/lib.sh
bench_setup
bench_cpus

work=$(mktemp -d)
gw_port=18181
ng_port=18182
gw2_port=18183
version=$(sed -n 's/.*kProductVersion = "\(.*\)";/\1/p' "$build/include/generated/version.hpp")
body='{"audit":{"buffered":0,"dropped":0,"lost":0},"build":"standalone","status":"ok","version":"'"$version"'"}'

{
bench_nginx_head nginx "$sut_n" 4096
cat <<CONF
  server {
    listen 127.0.0.1:$ng_port backlog=4096;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
} > "$work/nginx.conf"

bench_cleanup_on_exit

ORVANE_DB_PATH="$work/gw1.db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 \
  taskset -c "$sut_cpus" "$gateway_bin" serve > "$work/gw1.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
ORVANE_DB_PATH="$work/gw2.db" ORVANE_BIND="127.0.0.1:$gw2_port" NO_COLOR=1 \
  "$gateway_bin" serve > "$work/gw2.log" 2>&1 & pids+=($!)
taskset -c "$sut_cpus" nginx -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)

for port in $gw_port $gw2_port $ng_port; do
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
    sleep 0.1
  done
done

client_n=$(taskset -c "$client_cpus" nproc)
threads=$(( connections < client_n ? connections : client_n ))
run() {  # prints "requests_per_second p99_ms"
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$1" > "$work/wrk.out"
  read -r rps _ p99 _ < <(wrk_figures "$work/wrk.out")
  echo "$rps $p99"
}

read -r gw_rps gw_p99 < <(run "http://127.0.0.1:$gw_port/health")
read -r ng_rps ng_p99 < <(run "http://127.0.0.1:$ng_port/health")
read -r gw2_rps gw2_p99 < <(run "http://127.0.0.1:$gw2_port/health")

awk -v gr="$gw_rps" -v gp="$gw_p99" -v nr="$ng_rps" -v np="$ng_p99" -v ur="$gw2_rps" -v up="$gw2_p99" \
    -v c="$connections" -v n="$sut_n" -v cpus="$sut_cpus" -v wc="$client_cpus" -v rss="$(rss_mb "$gw_pid")" 'BEGIN {
  printf "GET /health, %d connections; gateway and nginx on CPUs %s (%d workers each), wrk on %s\n", c, cpus, n, wc
  printf "  gateway, %d CPUs:   %10.0f req/s  p99 %8.3f ms  RSS %s MB\n", n, gr, gp, rss
  printf "  nginx, %d CPUs:     %10.0f req/s  p99 %8.3f ms\n", n, nr, np
  printf "  gateway, unpinned: %10.0f req/s  p99 %8.3f ms\n", ur, up
  printf "  throughput ratio at equal CPU (gateway/nginx): %.2f  (goal >= 0.70)\n", gr / nr
  printf "  p99 ratio at equal CPU (gateway/nginx):        %.2f  (goal <= 2.00)\n", gp / np
}'

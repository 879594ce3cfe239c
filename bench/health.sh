#!/usr/bin/env bash
# Benchmark: GET /health on the gateway against nginx answering the same
# bytes, in one run, reported as ratios. Not part of the test command.
#
#   bash bench/health.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
connections="${2:-64}"
threads=4
source bench/lib.sh
bench_setup

work=$(mktemp -d)
gw_port=18181
ng_port=18182
version=$(sed -n 's/.*kProductVersion = "\(.*\)";/\1/p' "$build/include/orvane/build/version.hpp")
body='{"audit":{"buffered":0,"dropped":0,"lost":0},"build":"standalone","status":"ok","version":"'"$version"'"}'

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$ng_port;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF

ORVANE_DB_PATH="$work/bench.db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 \
  "$build/standalone/orvane-standalone" serve > "$work/gateway.log" 2>&1 &
gw_pid=$!
nginx -c "$work/nginx.conf" -g 'daemon off;' &
ng_pid=$!
cleanup() {
  kill "$gw_pid" "$ng_pid" 2>/dev/null || true
  wait "$gw_pid" "$ng_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$gw_port/health" >/dev/null && curl -sf "http://127.0.0.1:$ng_port/health" >/dev/null && break
  sleep 0.1
done

run() {  # prints "requests_per_second p99_ms"
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$1" > "$work/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000}; print v}' "$work/wrk.out")
  echo "$rps $p99"
}

read -r gw_rps gw_p99 < <(run "http://127.0.0.1:$gw_port/health")
read -r ng_rps ng_p99 < <(run "http://127.0.0.1:$ng_port/health")

awk -v gr="$gw_rps" -v gp="$gw_p99" -v nr="$ng_rps" -v np="$ng_p99" -v c="$connections" 'BEGIN {
  printf "GET /health, %d connections\n", c
  printf "  gateway: %10.0f req/s  p99 %8.3f ms\n", gr, gp
  printf "  nginx:   %10.0f req/s  p99 %8.3f ms\n", nr, np
  printf "  throughput ratio (gateway/nginx): %.2f  (goal >= 0.70)\n", gr / nr
  printf "  p99 ratio (gateway/nginx):        %.2f  (goal <= 2.00)\n", gp / np
}'

#!/usr/bin/env bash
# Benchmark: the embedded web console at equal CPU. wrk fetches the entry
# page ("/") and the largest file under _next/static from the gateway (its
# console compiled in) and from nginx serving the same exported folder from
# disk, both pinned to the same BENCH_CPUS CPUs (2 by default; nginx with one
# worker per CPU as the gateway has one worker thread per CPU), wrk on other
# CPUs. A gateway started without pinning runs beside it, labelled as such.
# Before timing, each path's bytes from both servers are compared with the
# file. Not part of the test command.
#
#   bash bench/static.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
connections="${2:-64}"
source bench/lib.sh
bench_setup
bench_cpus

# The folder the gateway embedded: a chosen export or the console built here.
tree=$(sed -n 's/^ORVANE_CONSOLE_TREE:PATH=//p' "$build/CMakeCache.txt")
[ -n "$tree" ] || tree="$PWD/standalone/web/out"
[ -f "$tree/index.html" ] || { echo "no exported console in $tree" >&2; exit 1; }
largest=$(cd "$tree" && find _next/static -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
[ -n "$largest" ] || { echo "no file under $tree/_next/static" >&2; exit 1; }

work=$(mktemp -d)
gw_port=18581
ng_port=18582
gw2_port=18583

# nginx as a static file server would be set up: files from the page cache
# by sendfile, the same cache headers as the gateway's.
{
bench_nginx_head nginx "$sut_n" 4096
cat <<CONF
  sendfile on;
  tcp_nopush on;
  types { text/html html; text/javascript js; text/css css; image/png png; image/x-icon ico; font/woff2 woff2; }
  server {
    listen 127.0.0.1:$ng_port backlog=4096;
    root $tree;
    location = / { add_header Cache-Control "no-cache, no-store, must-revalidate"; try_files /index.html =404; }
    location /_next/static/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
  }
}
CONF
} > "$work/nginx.conf"

bench_cleanup_on_exit

ORVANE_DB_PATH="$work/gw1.db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn \
  taskset -c "$sut_cpus" "$gateway_bin" serve > "$work/gw1.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
ORVANE_DB_PATH="$work/gw2.db" ORVANE_BIND="127.0.0.1:$gw2_port" NO_COLOR=1 ORVANE_LOG=warn \
  "$gateway_bin" serve > "$work/gw2.log" 2>&1 & pids+=($!)
taskset -c "$sut_cpus" nginx -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)

for port in $gw_port $gw2_port $ng_port; do
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
done

# Both servers must answer with the file's exact bytes.
for path in index.html "$largest"; do
  url_path="/$path"
  [ "$path" = index.html ] && url_path="/"
  for port in $gw_port $ng_port; do
    curl -sf -o "$work/got" "http://127.0.0.1:$port$url_path"
    cmp -s "$work/got" "$tree/$path" || { echo "port $port: $url_path differs from $tree/$path" >&2; exit 1; }
  done
done

client_n=$(taskset -c "$client_cpus" nproc)
threads=$(( connections < client_n ? connections : client_n ))
run() {  # prints "requests_per_second p99_ms"
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$1" > "$work/wrk.out"
  read -r rps _ p99 _ < <(wrk_figures "$work/wrk.out")
  echo "$rps $p99"
}

echo "embedded console, $connections connections; gateway and nginx on CPUs $sut_cpus ($sut_n workers each)," \
  "wrk on $client_cpus; ${duration}s per run; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in / "/$largest"; do
  file="${path#/}"
  [ -n "$file" ] || file=index.html
  size=$(stat -c %s "$tree/$file")
  read -r gw_rps gw_p99 < <(run "http://127.0.0.1:$gw_port$path")
  read -r ng_rps ng_p99 < <(run "http://127.0.0.1:$ng_port$path")
  read -r gw2_rps gw2_p99 < <(run "http://127.0.0.1:$gw2_port$path")
  awk -v p="$path" -v s="$size" -v gr="$gw_rps" -v gp="$gw_p99" -v nr="$ng_rps" -v np="$ng_p99" \
      -v ur="$gw2_rps" -v up="$gw2_p99" -v n="$sut_n" -v rss="$(rss_mb "$gw_pid")" 'BEGIN {
    printf "GET %s (%d bytes)\n", p, s
    printf "  gateway, %d CPUs:   %10.0f req/s  p99 %8.3f ms  RSS %s MB\n", n, gr, gp, rss
    printf "  nginx, %d CPUs:     %10.0f req/s  p99 %8.3f ms\n", n, nr, np
    printf "  gateway, unpinned: %10.0f req/s  p99 %8.3f ms\n", ur, up
    printf "  throughput ratio at equal CPU (gateway/nginx): %.2f  (goal >= 0.70)\n", gr / nr
  }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

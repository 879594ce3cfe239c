#!/usr/bin/env bash
# Benchmark: the proxy path at equal CPU. A fast upstream (nginx answering
# fixed bytes) on CPUs of its own; (a) the upstream directly, (b) nginx
# proxy_pass with as many workers as the gateway has worker threads, (c) the
# gateway; (b) and (c) pinned to the same CPUs, wrk on others. Non-streamed
# JSON and a 50-chunk SSE stream with usage. A gateway started without
# pinning runs beside it, labelled as such. Every gateway run checks that
# each answered request was stored as an audit event (meta.next_id - 1 and
# the hourly rollup request counts) and that none was dropped; a run that
# loses events fails. Not part of the test command.
#
#   bash bench/proxy.sh [seconds] [connections]     (BENCH_CPUS=2 by default)
#
# BENCH_PERF=1 also profiles the pinned gateway during its JSON run with
# perf and prints where its time goes.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
connections="${2:-64}"
passes="${BENCH_PASSES:-2}"

source bench/lib.sh
bench_setup
bench_cpus

work=$(mktemp -d)
up_port=18281; px_port=18282; gw_port=18283; gw2_port=18284
key="$bench_key"
json="$bench_chat_json"
sse=""
for i in $(seq 1 50); do
  sse+="data: {\"choices\":[{\"delta\":{\"content\":\"t$i \"}}]}\n\n"
done
sse+="data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":50,\"total_tokens\":59}}\n\ndata: [DONE]\n\n"

# The upstream counts the chat requests each gateway sends it: those are the
# requests the gateway answered, and each must become one stored event.
{
bench_nginx_head upstream 2 4096
cat <<CONF
  log_format counted '.';
  server {
    listen 127.0.0.1:$up_port backlog=4096;
    location ~ /v1/models\$ { default_type application/json; return 200 '{"data":[{"id":"m"}]}'; }
    location = /v1/chat/completions { default_type application/json; return 200 '$json'; }
    location = /sse/v1/chat/completions { default_type text/event-stream; return 200 '$sse'; }
    location = /gw1/v1/chat/completions { access_log $work/gw1.count counted buffer=64k flush=1s; default_type application/json; return 200 '$json'; }
    location = /gw1/sse/v1/chat/completions { access_log $work/gw1.count counted buffer=64k flush=1s; default_type text/event-stream; return 200 '$sse'; }
    location = /gw2/v1/chat/completions { access_log $work/gw2.count counted buffer=64k flush=1s; default_type application/json; return 200 '$json'; }
    location = /gw2/sse/v1/chat/completions { access_log $work/gw2.count counted buffer=64k flush=1s; default_type text/event-stream; return 200 '$sse'; }
  }
}
CONF
} > "$work/upstream.conf"
{
bench_nginx_head proxy "$sut_n" 4096
cat <<CONF
  upstream fast { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$px_port backlog=4096;
    location / { proxy_pass http://fast; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
CONF
} > "$work/proxy.conf"

# One gateway database per gateway; each names the upstream by its own prefix.
make_db() {
  bench_gateway_db "$1" fast "http://127.0.0.1:$up_port/$2" sse "http://127.0.0.1:$up_port/$2/sse"
}
make_db "$work/gw1.db" gw1
make_db "$work/gw2.db" gw2

bench_cleanup_on_exit

taskset -c "$upstream_cpus" nginx -c "$work/upstream.conf" -g 'daemon off;' & pids+=($!)
taskset -c "$sut_cpus" nginx -c "$work/proxy.conf" -g 'daemon off;' & pids+=($!)
ORVANE_DB_PATH="$work/gw1.db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn \
  taskset -c "$sut_cpus" "$gateway_bin" serve > "$work/gw1.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
ORVANE_DB_PATH="$work/gw2.db" ORVANE_BIND="127.0.0.1:$gw2_port" NO_COLOR=1 ORVANE_LOG=warn \
  "$gateway_bin" serve > "$work/gw2.log" 2>&1 & gw2_pid=$!; pids+=($gw2_pid)

for port in $gw_port $gw2_port; do
  bench_wait_online "http://127.0.0.1:$port" "$key"
done

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_KEY")
wrk.body = '{"model":"' .. os.getenv("BENCH_MODEL") .. '","messages":[{"role":"user","content":"hi"}]}'
LUA

client_n=$(taskset -c "$client_cpus" nproc)
# Prints "rps p50_ms p99_ms requests".
run() {
  local url=$1 model=$2 conns=$3 threads
  threads=$(( conns < client_n ? conns : client_n ))
  BENCH_KEY="$key" BENCH_MODEL="$model" taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" \
    --latency -s "$work/post.lua" "$url" > "$work/wrk.out"
  wrk_figures "$work/wrk.out"
}

failures=0
# Checks one gateway's audit after its runs: every request the upstream
# answered for it is stored, in the rows and in the rollups, none dropped.
# Requests the gateway answered with an error of its own never reach the
# upstream's count; they are stored too and shown apart.
check_audit() {
  local name=$1 db=$2 url=$3 count=$4 answered stored rolled dropped errors
  sleep 1.5  # the upstream's counting log flushes every second
  answered=$( (cat "$count" 2>/dev/null || true) | wc -l)
  wait_stored "$db" "$answered" || true
  read -r stored rolled dropped < <(audit_figures "$db" "$url")
  errors=$(gateway_errors "$db")
  local verdict="ok"
  if [ "$stored" -ne $((answered + errors)) ] || [ "$rolled" -ne "$stored" ] || [ "$dropped" != 0 ]; then
    verdict="FAILED"
    failures=$((failures + 1))
  fi
  printf "    audit %-9s answered %d, gateway errors %d, stored %d, in rollups %d, dropped %s: %s\n" "$name" \
    "$answered" "$errors" "$stored" "$rolled" "$dropped" "$verdict"
}

echo "proxy benchmark: $(nproc) cores; gateway and nginx on CPUs $sut_cpus ($sut_n workers each)," \
  "upstream on $upstream_cpus, wrk on $client_cpus; ${duration}s per run"
for pass in $(seq 1 "$passes"); do
  for kind in json sse; do
    if [ "$kind" = json ]; then gw_model="fast__m"; path="/v1/chat/completions"; else gw_model="sse__m"; path="/sse/v1/chat/completions"; fi
    read -r a1_rps a1_p50 a1_p99 _ < <(run "http://127.0.0.1:$up_port$path" m 1)
    read -r c1_rps c1_p50 c1_p99 _ < <(run "http://127.0.0.1:$gw_port/v1/chat/completions" "$gw_model" 1)
    read -r a_rps a_p50 a_p99 _ < <(run "http://127.0.0.1:$up_port$path" m "$connections")
    read -r b_rps b_p50 b_p99 _ < <(run "http://127.0.0.1:$px_port$path" m "$connections")
    if [ -n "${BENCH_PERF:-}" ] && [ "$kind" = json ] && [ "$pass" = 1 ]; then
      perf record -q -F 499 -g -p "$gw_pid" -o "$work/perf.data" -- sleep "$duration" 2>/dev/null &
      perf_pid=$!
    fi
    read -r c_rps c_p50 c_p99 _ < <(run "http://127.0.0.1:$gw_port/v1/chat/completions" "$gw_model" "$connections")
    if [ -n "${perf_pid:-}" ]; then
      wait "$perf_pid" || true
      perf_pid=""
      perf report -i "$work/perf.data" --no-children --sort dso,sym --percent-limit 0.7 --stdio 2>/dev/null \
        | grep -E '^ +[0-9]' | head -45 > "$work/perf.txt" || true
      perf report -i "$work/perf.data" --no-children --sort comm --stdio 2>/dev/null | grep -E '^ +[0-9]' \
        > "$work/perf-threads.txt" || true
    fi
    read -r d_rps d_p50 d_p99 _ < <(run "http://127.0.0.1:$gw2_port/v1/chat/completions" "$gw_model" "$connections")
    awk -v k="$kind" -v pass="$pass" -v c="$connections" -v rss="$(rss_mb "$gw_pid")" -v rss2="$(rss_mb "$gw2_pid")" \
        -v a1p="$a1_p50" -v c1p="$c1_p50" -v n="$sut_n" \
        -v ar="$a_rps" -v ap50="$a_p50" -v ap99="$a_p99" -v br="$b_rps" -v bp50="$b_p50" -v bp99="$b_p99" \
        -v cr="$c_rps" -v cp50="$c_p50" -v cp99="$c_p99" -v dr="$d_rps" -v dp50="$d_p50" -v dp99="$d_p99" 'BEGIN {
      printf "%s, pass %d\n", k, pass
      printf "  1 connection: upstream p50 %.3f ms, gateway p50 %.3f ms, added %.3f ms (goal < 0.15)\n", a1p, c1p, c1p - a1p
      printf "  %d connections:\n", c
      printf "    (a) upstream              %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", ar, ap50, ap99
      printf "    (b) nginx, %d CPUs         %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", n, br, bp50, bp99
      printf "    (c) gateway, %d CPUs       %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", n, cr, cp50, cp99
      printf "    (d) gateway, unpinned     %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", dr, dp50, dp99
      printf "    (c)/(b) at equal CPU %.2f (goal >= 0.40, aim 0.60); RSS %s MB pinned, %s MB unpinned (goal < 40)\n", cr / br, rss, rss2
    }'
    check_audit "pinned" "$work/gw1.db" "http://127.0.0.1:$gw_port" "$work/gw1.count"
    check_audit "unpinned" "$work/gw2.db" "http://127.0.0.1:$gw2_port" "$work/gw2.count"
  done
done
if [ -s "$work/perf.txt" ]; then
  echo "where the pinned gateway's time goes (JSON, $connections connections), by thread:"
  sed 's/^/  /' "$work/perf-threads.txt"
  echo "by function:"
  sed 's/^/  /' "$work/perf.txt"
fi
if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures audit check(s) did not balance: stored events against the requests answered and the gateway's own errors, or events dropped"
  exit 1
fi

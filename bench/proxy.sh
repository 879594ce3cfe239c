#!/usr/bin/env bash
# Benchmark: the proxy path. One run on loopback against a fast upstream
# (nginx answering fixed bytes; small events keep nginx's literal short): (a) the upstream directly, (b) nginx
# proxy_pass to it, (c) the gateway. Non-streamed JSON and a 50-chunk SSE
# stream with usage. Not part of the test command.
#
#   bash bench/proxy.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
connections="${2:-64}"

source bench/lib.sh
bench_setup

work=$(mktemp -d)
up_port=18281; px_port=18282; gw_port=18283
key="sk-orvane-bench"

json='{"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}}'
sse=""
for i in $(seq 1 50); do
  sse+="data: {\"choices\":[{\"delta\":{\"content\":\"t$i \"}}]}\n\n"
done
sse+="data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":50,\"total_tokens\":59}}\n\ndata: [DONE]\n\n"

cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  upstream fast { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$up_port;
    location = /v1/models { default_type application/json; return 200 '{"data":[{"id":"m"}]}'; }
    location = /sse/v1/models { default_type application/json; return 200 '{"data":[{"id":"m"}]}'; }
    location = /v1/chat/completions { default_type application/json; return 200 '$json'; }
    location = /sse/v1/chat/completions { default_type text/event-stream; return 200 '$sse'; }
  }
  server {
    listen 127.0.0.1:$px_port;
    location / { proxy_pass http://fast; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
  }
}
CONF

db="$work/bench.db"
ORVANE_DB_PATH="$db" "$build/standalone/orvane-standalone" init >/dev/null
hash=$(printf '%s' "$key" | sha256sum | cut -d' ' -f1)
sqlite3 "$db" "INSERT INTO api_keys (id, name, key_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'bench', '$hash');
  INSERT INTO backends (id, name, type, base_url) VALUES ('1', 'fast', 'openai', 'http://127.0.0.1:$up_port');
  INSERT INTO backends (id, name, type, base_url) VALUES ('2', 'sse', 'openai', 'http://127.0.0.1:$up_port/sse');"

nginx -c "$work/nginx.conf" -g 'daemon off;' &
ng_pid=$!
ORVANE_DB_PATH="$db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn \
  "$build/standalone/orvane-standalone" serve > "$work/gateway.log" 2>&1 &
gw_pid=$!
cleanup() {
  kill "$gw_pid" "$ng_pid" 2>/dev/null || true
  wait "$gw_pid" "$ng_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 200); do
  if curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$gw_port/v1/models" | grep -q '"online"'; then break; fi
  sleep 0.1
done

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_KEY")
wrk.body = '{"model":"' .. os.getenv("BENCH_MODEL") .. '","messages":[{"role":"user","content":"hi"}]}'
LUA

# Prints "rps p50_ms p99_ms".
run() {
  local url=$1 model=$2 conns=$3
  BENCH_KEY="$key" BENCH_MODEL="$model" wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${duration}s" \
    --latency -s "$work/post.lua" "$url" > "$work/wrk.out"
  awk 'function ms(v) { if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms$/, "", v); return v } sub(/s$/, "", v); return v * 1000 }
       /^Requests\/sec:/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       END { printf "%s %.3f %.3f\n", rps, p50, p99 }' "$work/wrk.out"
}

rss() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$gw_pid/status"; }

echo "proxy benchmark: $(nproc) cores, ${duration}s per run"
for kind in json sse; do
  if [ "$kind" = json ]; then gw_model="fast__m"; path="/v1/chat/completions"; else gw_model="sse__m"; path="/sse/v1/chat/completions"; fi
  for pass in 1 2; do
    read -r a1_rps a1_p50 a1_p99 < <(run "http://127.0.0.1:$up_port$path" m 1)
    read -r c1_rps c1_p50 c1_p99 < <(run "http://127.0.0.1:$gw_port/v1/chat/completions" "$gw_model" 1)
    read -r a_rps a_p50 a_p99 < <(run "http://127.0.0.1:$up_port$path" m "$connections")
    read -r b_rps b_p50 b_p99 < <(run "http://127.0.0.1:$px_port$path" m "$connections")
    read -r c_rps c_p50 c_p99 < <(run "http://127.0.0.1:$gw_port/v1/chat/completions" "$gw_model" "$connections")
    awk -v k="$kind" -v pass="$pass" -v c="$connections" -v rss="$(rss)" \
        -v a1p="$a1_p50" -v c1p="$c1_p50" \
        -v ar="$a_rps" -v ap50="$a_p50" -v ap99="$a_p99" -v br="$b_rps" -v bp50="$b_p50" -v bp99="$b_p99" \
        -v cr="$c_rps" -v cp50="$c_p50" -v cp99="$c_p99" 'BEGIN {
      printf "%s, pass %d\n", k, pass
      printf "  1 connection: upstream p50 %.3f ms, gateway p50 %.3f ms, added %.3f ms (goal < 0.3)\n", a1p, c1p, c1p - a1p
      printf "  %d connections:\n", c
      printf "    (a) upstream  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", ar, ap50, ap99
      printf "    (b) nginx     %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", br, bp50, bp99
      printf "    (c) gateway   %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", cr, cp50, cp99
      printf "    (c)/(b) throughput %.2f (goal >= 0.60); gateway RSS %s MB (goal < 50)\n", cr / br, rss
    }'
  done
done

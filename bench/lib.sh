# Shared set-up of the benchmark scripts (sourced, not run).

# Installs what the benchmarks need (and the Debian packages named as
# arguments) and builds the gateway and the bench programs in build/bench
# (optimised, with symbols for perf).
bench_setup() {
  bash scripts/setup.sh run
  local missing=() p
  for p in wrk nginx-light sqlite3 util-linux "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  build=build/bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF \
    -DORVANE_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target orvane-standalone audit_writer_bench >/dev/null
  gateway_bin="${BENCH_GATEWAY_BIN:-$build/standalone/orvane-standalone}"
}

# CPU sets for a run at equal CPU: the server under test (the gateway, or
# nginx as the reference) gets BENCH_CPUS CPUs (2 by default), and the
# upstream and wrk get CPUs of their own when the machine has enough.
# Sets sut_cpus, upstream_cpus, client_cpus (taskset lists) and sut_n.
bench_cpus() {
  local total n
  total=$(nproc)
  n="${BENCH_CPUS:-2}"
  [ "$n" -gt "$total" ] && n=$total
  sut_n=$n
  sut_cpus="0-$((n - 1))"
  if [ "$total" -ge $((n + 4)) ]; then
    upstream_cpus="$n-$((n + 1))"
    client_cpus="$((n + 2))-$((total - 1))"
  else
    # Too few CPUs to keep them apart: everything else shares the rest.
    upstream_cpus="0-$((total - 1))"
    client_cpus="0-$((total - 1))"
  fi
}

# "rps p50_ms p99_ms requests" from a wrk --latency output file.
wrk_figures() {
  awk 'function ms(v) { if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms$/, "", v); return v } sub(/s$/, "", v); return v * 1000 }
       /^Requests\/sec:/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       / requests in / { n = $1 }
       END { printf "%s %.3f %.3f %s\n", rps, p50, p99, n }' "$1"
}

# Resident memory of a process in MB.
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# Audit figures of a gateway: "stored rollup_requests dropped".
audit_figures() {
  local db=$1 url=$2 stored rolled dropped
  stored=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT CAST(value AS INTEGER) - 1 FROM meta WHERE key = 'next_id'")
  rolled=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT coalesce(sum(requests), 0) FROM rollup_hourly_overall")
  dropped=$(curl -sf "$url/health" | sed -n 's/.*"dropped":\([0-9]*\).*/\1/p')
  echo "$stored $rolled ${dropped:-?}"
}

# Stored events whose request the gateway answered with an error status (an
# upstream that refused or failed the exchange, say): stored, but never
# counted by an upstream that answers every request it gets with 200.
gateway_errors() {
  sqlite3 -cmd '.timeout 5000' "$1" "SELECT coalesce(sum(errors_4xx + errors_5xx), 0) FROM rollup_hourly_overall"
}

# Waits until the gateway has stored `want` events (the writer runs behind
# the answers), for up to 20 s.
wait_stored() {
  local db=$1 want=$2 i stored
  for i in $(seq 200); do
    stored=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT CAST(value AS INTEGER) - 1 FROM meta WHERE key = 'next_id'")
    [ "$stored" -ge "$want" ] && return 0
    sleep 0.1
  done
  return 1
}

# Processes the script starts go into `pids`; when the script ends they are
# stopped and the work folder `$work` is removed.
bench_cleanup_on_exit() {
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null || true; wait "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
}

# The chat benchmarks' key and the answer their upstream gives a
# non-streamed chat request.
bench_key="sk-orvane-bench"
bench_chat_json='{"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}}'

# The top of an nginx configuration, up to the open `http` block with its
# common settings; the caller adds its own and the server blocks. Files are
# kept in $work under `name`.
#   bench_nginx_head <name> <workers> <worker connections>
bench_nginx_head() {
  cat <<CONF
worker_processes $2;
pid $work/$1.pid;
error_log $work/$1-error.log;
events { worker_connections $3; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
CONF
}

# The rest of an upstream's configuration after bench_nginx_head: a server
# on `port` that lists the model "m" and answers every chat request with
# $bench_chat_json. `listen options` (backlog=...) follow the address.
#   bench_chat_upstream_server <port> [<listen options>]
bench_chat_upstream_server() {
  cat <<CONF
  server {
    listen 127.0.0.1:$1${2:+ $2};
    location ~ /v1/models\$ { default_type application/json; return 200 '{"data":[{"id":"m"}]}'; }
    location = /v1/chat/completions { default_type application/json; return 200 '$bench_chat_json'; }
  }
}
CONF
}

# Waits until the gateway at `url` lists its upstream's models online, for
# up to 20 s; the script goes on either way.
#   bench_wait_online <url> <key>
bench_wait_online() {
  local _
  for _ in $(seq 200); do
    if curl -sf -H "Authorization: Bearer $2" "$1/v1/models" | grep -q '"online"'; then break; fi
    sleep 0.1
  done
}

# A gateway database holding $bench_key and the OpenAI-style backends
# given as name and base URL pairs, with ids 1, 2, ...
#   bench_gateway_db <db> <name> <url> [<name> <url> ...]
bench_gateway_db() {
  local db=$1 hash sql id=0
  shift
  ORVANE_DB_PATH="$db" "$gateway_bin" init >/dev/null
  hash=$(printf '%s' "$bench_key" | sha256sum | cut -d' ' -f1)
  sql="INSERT INTO api_keys (id, name, key_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'bench', '$hash');"
  while [ $# -ge 2 ]; do
    id=$((id + 1))
    sql+=" INSERT INTO backends (id, name, type, base_url) VALUES ('$id', '$1', 'openai', '$2');"
    shift 2
  done
  sqlite3 "$db" "$sql"
}

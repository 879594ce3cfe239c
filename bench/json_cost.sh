#!/usr/bin/env bash
# Benchmark: what parsed request bodies may cost. Eight concurrent 10 MB
# chat bodies made of empty arrays ("[[],[],...]") are posted with an API
# key; the gateway's peak resident memory (VmHWM) is read before and after.
# Each is refused with 413 once its parsed document passes the bound, so the
# peak stays a fraction of what eight whole documents would take. Then one
# ordinary 10 MiB body (a long history with tool definitions) must still be
# answered 200.
# Then what parsed bodies cost together: 150 concurrent chats whose extra
# member holds 520,000 empty arrays (1.56 MB each, just under the bound per
# document) share the parse room, each answered 200, 413 or 503; and eight
# concurrent ordinary 9.5 MB chats (950 messages of 10,000 characters) are
# all answered 200. The peak is reset before each of these two phases, so
# each reports its own (with the resident memory it started from).
# Not part of the test command.
#
#   bash bench/json_cost.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/lib.sh
BENCH_CPUS="${BENCH_CPUS:-4}"
bench_setup
bench_cpus

work=$(mktemp -d)
up_port=18301; gw_port=18303
key="$bench_key"

{
bench_nginx_head upstream 2 1024
echo '  client_max_body_size 20m;'
bench_chat_upstream_server "$up_port"
} > "$work/upstream.conf"

db="$work/gw.db"
bench_gateway_db "$db" fast "http://127.0.0.1:$up_port"
bench_cleanup_on_exit

taskset -c "$upstream_cpus" nginx -c "$work/upstream.conf" -g 'daemon off;' & pids+=($!)
ORVANE_DB_PATH="$db" ORVANE_BIND="127.0.0.1:$gw_port" NO_COLOR=1 ORVANE_LOG=warn \
  taskset -c "$sut_cpus" "$gateway_bin" serve > "$work/gw.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
bench_wait_online "http://127.0.0.1:$gw_port" "$key"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
limit = 10 * 1024 * 1024
# 10 MB of empty arrays: three bytes a value.
with open(f"{work}/empties.json", "w") as f:
    f.write("[" + ",".join(["[]"] * 3_300_000) + "]")
# An ordinary body at the limit: tool definitions and a long history.
tools = [{"type": "function", "function": {"name": f"tool_{i}", "description": "Does thing number %d." % i,
          "parameters": {"type": "object", "properties": {
              p: {"type": "string", "description": f"The {p} to use."} for p in ("path", "query", "mode", "limit")},
              "required": ["path"]}}} for i in range(40)]
messages = [{"role": "system", "content": "You are a helpful assistant."}]
i = 0
body = {"model": "fast__m", "tools": tools, "messages": messages}
while True:
    i += 1
    if i % 3 == 0:
        messages.append({"role": "assistant", "content": None, "tool_calls": [{"id": f"call_{i}", "type": "function",
                         "function": {"name": "tool_1", "arguments": json.dumps({"path": f"src/file_{i}.cpp"})}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": "line of output\n" * 12})
    else:
        messages.append({"role": "user" if i % 2 else "assistant", "content": f"Message {i}: " + "words " * 40})
    if i % 200 == 0 and len(json.dumps(body)) > limit - 20000:
        break
text = json.dumps(body)
while len(text) > limit:
    messages.pop()
    text = json.dumps(body)
with open(f"{work}/history.json", "w") as f:
    f.write(text)
# Just under the bound per document once parsed: 64 bytes an empty array.
with open(f"{work}/extra.json", "w") as f:
    f.write('{"model":"fast__m","messages":[{"role":"user","content":"hi"}],"extra":['
            + ",".join(["[]"] * 520_000) + "]}")
# An ordinary long history: 950 messages of 10,000 characters.
long_chat = {"model": "fast__m", "messages": [{"role": "user" if i % 2 == 0 else "assistant",
             "content": ("word " * 2000)[:10_000]} for i in range(950)]}
with open(f"{work}/long.json", "w") as f:
    f.write(json.dumps(long_chat))
print(f"bodies: empties {len(open(f'{work}/empties.json').read())} bytes, history {len(text)} bytes, "
      f"{len(messages)} messages; extra {len(open(f'{work}/extra.json').read())} bytes; "
      f"long {len(open(f'{work}/long.json').read())} bytes")
PY

hwm_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# Starts the peak over from the present resident memory.
reset_peak() { echo 5 > "/proc/$1/clear_refs"; }
# Posts `file` as a keyed chat `n` times at once; the statuses go to
# $work/<tag>.<i>, and "count status" pairs are printed.
post_many() {
  local tag=$1 n=$2 file=$3 i posts=()
  for i in $(seq "$n"); do
    taskset -c "$client_cpus" curl -s -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $key" \
      -H 'Content-Type: application/json' --data-binary "@$file" \
      "http://127.0.0.1:$gw_port/v1/chat/completions" > "$work/$tag.$i" & posts+=($!)
  done
  wait "${posts[@]}"
  cat "$work/$tag".* | sort | uniq -c | tr -s ' ' | tr '\n' ' '
}
echo "json cost benchmark: $(nproc) cores; gateway on CPUs $sut_cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  idle:                      peak $(hwm_mb "$gw_pid") MB"
posts=()
for i in $(seq 8); do
  taskset -c "$client_cpus" curl -s -o "$work/body.$i" -w '%{http_code}\n' -H "Authorization: Bearer $key" \
    -H 'Content-Type: application/json' --data-binary "@$work/empties.json" \
    "http://127.0.0.1:$gw_port/v1/chat/completions" > "$work/code.$i" & posts+=($!)
done
wait "${posts[@]}"
echo "  eight 10 MB empty-array bodies ($(cat "$work"/code.* | sort | uniq -c | tr -s ' ' | tr '\n' ' ')):" \
  "peak $(hwm_mb "$gw_pid") MB, now $(rss_mb "$gw_pid") MB"
echo "  refusal: $(head -c 200 "$work/body.1")"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
  --data-binary "@$work/history.json" "http://127.0.0.1:$gw_port/v1/chat/completions")
echo "  ordinary 10 MiB history with tools: $code, peak $(hwm_mb "$gw_pid") MB"

reset_peak "$gw_pid"
from=$(rss_mb "$gw_pid")
codes=$(post_many crowd 150 "$work/extra.json")
echo "  150 concurrent 1.56 MB bodies of 520,000 empty arrays ($codes): peak $(hwm_mb "$gw_pid") MB" \
  "(from $from MB), now $(rss_mb "$gw_pid") MB"
others=$(cat "$work"/crowd.* | grep -cv '^\(200\|413\|503\)$' || true)
[ "$others" -eq 0 ] || echo "  FAILED: $others answers other than 200, 413 or 503"

reset_peak "$gw_pid"
from=$(rss_mb "$gw_pid")
codes=$(post_many long-chats 8 "$work/long.json")
echo "  eight concurrent 9.5 MB chats of 950 messages ($codes): peak $(hwm_mb "$gw_pid") MB (from $from MB)"
others=$(cat "$work"/long-chats.* | grep -cv '^200$' || true)
[ "$others" -eq 0 ] || echo "  FAILED: $others answers other than 200"
echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"

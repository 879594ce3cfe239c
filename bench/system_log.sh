#!/usr/bin/env bash
# Benchmark: GET /api/system-log over a 256 MiB orvane.log and three model
# logs (inference-*.log, 16 MiB each) in the gateway's log folder. Times
# each of [requests] requests (1000 by default) on one kept-alive
# connection, and compares the gateway's resident memory after the first 20
# with its memory at the end. Not part of the test command.
#
#   bash bench/system_log.sh [requests] [MiB of orvane.log]
set -euo pipefail
cd "$(dirname "$0")/.."

requests="${1:-1000}"
mib="${2:-256}"
source bench/lib.sh
bench_setup

work=$(mktemp -d)
port=18681
logs="$work/home/.local/state/orvane/log"
mkdir -p "$logs"

# Log lines as the gateway and a model server write them, some errors and
# warnings among them, repeated up to the size asked for.
python3 - "$logs" "$mib" <<'PY'
import sys
folder, mib = sys.argv[1], int(sys.argv[2])
def block(kind):
    lines = []
    for i in range(8000):
        if kind == "gateway":
            level = "ERROR" if i % 97 == 0 else "WARN" if i % 31 == 0 else "INFO"
            lines.append(f"2026-12-17T10:{i // 60 % 60:02d}:{i % 60:02d}.{i % 1000:03d}Z {level} orvane_standalone::routes::v1::chat: "
                         f"request finished model=\"fast__m\" status=200 latency_ms={i % 900} tokens={i % 4096}")
        else:
            lines.append(f"slot update_slots: id  0 | task {i} | prompt processing progress, n_past = {i * 7 % 8192}, "
                         f"n_tokens = 512, progress = 0.{i % 100:02d}" + (" error: timeout" if i % 211 == 0 else ""))
    return ("\n".join(lines) + "\n").encode()
def write(name, kind, size):
    b = block(kind)
    with open(f"{folder}/{name}", "wb") as f:
        written = 0
        while written + len(b) <= size:
            f.write(b)
            written += len(b)
        tail = b[: size - written]
        f.write(tail[: tail.rfind(b"\n") + 1])
write("orvane.log", "gateway", mib << 20)
for model in ("qwen3-8b", "gemma-3-12b", "llama-3.2-3b"):
    write(f"inference-{model}.log", "model", 16 << 20)
PY

bench_cleanup_on_exit

HOME="$work/home" ORVANE_DB_PATH="$work/gw.db" ORVANE_BIND="127.0.0.1:$port" NO_COLOR=1 ORVANE_LOG=warn \
  "$gateway_bin" serve > "$work/gw.log" 2>&1 & gw_pid=$!; pids+=($gw_pid)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.1
done

url="http://127.0.0.1:$port/api/system-log"
curl -sf "$url" > "$work/answer.json"
lines=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["lines"]))' "$work/answer.json")

# One curl, one connection, every request timed on its own.
times() {
  local n=$1 i
  for i in $(seq "$n"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done > "$work/curl.cfg"
  curl -s -K "$work/curl.cfg" -w '%{http_code} %{time_total}\n'
}
# CPU seconds the gateway used so far, all threads (user + system).
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$gw_pid/stat"; }
times 20 > /dev/null
rss_before=$(rss_mb "$gw_pid")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpu_before=$(cpu_s)
times "$requests" > "$work/times"
cpu_after=$(cpu_s)
rss_after=$(rss_mb "$gw_pid")

sort -k2 -n "$work/times" | awk -v n="$requests" -v mib="$mib" -v lines="$lines" -v rb="$rss_before" \
    -v ra="$rss_after" -v cpu="$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { print b - a }')" -v load="$load_before" -v loadafter="$(cut -d' ' -f1-3 /proc/loadavg)" '
  { t[NR] = $2 * 1000; if ($1 != 200) bad++ }
  END {
    printf "GET /api/system-log, orvane.log %d MiB + 3 model logs of 16 MiB, %d lines answered; load average %s -> %s\n", mib, lines, load, loadafter
    printf "  %d requests: median %.2f ms, p95 %.2f ms, max %.2f ms (goal < 20 ms); non-200 answers: %d\n",
      n, t[int(n * 0.5) + 1], t[int(n * 0.95)], t[n], bad
    printf "  gateway CPU time: %.2f ms per request (all threads, user + system)\n", cpu * 1000 / n
    printf "  RSS after 20 requests %s MB, after %d more %s MB (goal: unchanged within a few MB)\n", rb, n, ra
  }'

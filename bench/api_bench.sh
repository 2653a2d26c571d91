#!/usr/bin/env bash
# orinth_api throughput and latency, side by side with nginx serving the same /health body.
#
#   bench/api_bench.sh [BUILD_DIR [OTHER_BUILD_DIR]]   (default: build, the Release build of `make build`)
#
# With OTHER_BUILD_DIR that build's orinth_api runs beside this one's, and its /health and
# /validate runs take turns with this one's in every round (a before/after comparison in one run,
# nginx in the same rounds).
#
# Measures, in one run on this machine:
#   1. wrk against nginx's static /health file, orinth_api's GET /health and POST /validate with a
#      2 KB program;
#   2. the p99 latency of GET /health while two long executions run.
# Goals: /health >= 50% of nginx's rate, /validate >= 25% of it, p99 /health < 10 ms during the
# executions. Settings: DURATION (s per run, default 10), ROUNDS (default 3), CONNECTIONS (default
# 64), THREADS (wrk, default 2).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
[[ $build = /* ]] || build="$root/$build"
binary="$build/orinth_api"
other_binary=""
if [[ -n ${2:-} ]]; then
  other="$2"
  [[ $other = /* ]] || other="$root/$other"
  other_binary="$other/orinth_api"
  [[ -x $other_binary ]] || { echo "api_bench: $other_binary is not built" >&2; exit 1; }
fi
duration="${DURATION:-10}"
rounds="${ROUNDS:-3}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "api_bench: $tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "api_bench: $binary is not built" >&2; exit 1; }

work="$(mktemp -d /tmp/orinth-api-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/health" && return 0
    sleep 0.05
  done
  echo "api_bench: nothing answers on port $1" >&2; return 1
}

health_body='{"service":"orinth-kernel","status":"ok","version":"0.3.0"}'

# --- nginx: its own prefix, config and pid file; /health is a static file with the same body ---
nginx_port="$(free_port)"
mkdir -p "$work/nginx/html" "$work/nginx/logs" "$work/nginx/tmp"
printf '%s' "$health_body" > "$work/nginx/html/health"
# nginx's workers run as an unprivileged user: they must be able to read the file.
chmod 755 "$work" "$work/nginx" "$work/nginx/html"
chmod 644 "$work/nginx/html/health"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { root $work/nginx/html; default_type application/json; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)

# --- orinth_api, with python guests found fast (the pyenv shim costs ~0.6 s per start) ---
api_port="$(free_port)"
mkdir -p "$work/bin"
real_python="$(python -c 'import sys; print(sys.executable)' 2>/dev/null || command -v python3)"
ln -s "$(readlink -f "$real_python")" "$work/bin/python"
env -u ORINTH_API_TOKEN -u ORINTH_HOST PATH="$work/bin:$PATH" ORINTH_PORT="$api_port" \
  "$binary" > "$work/api.out" 2> "$work/api.err" &
pids+=($!)
api_pid="${pids[-1]}"
other_pid=""
if [[ -n $other_binary ]]; then
  other_port="$(free_port)"
  env -u ORINTH_API_TOKEN -u ORINTH_HOST PATH="$work/bin:$PATH" ORINTH_PORT="$other_port" \
    "$other_binary" > "$work/other.out" 2> "$work/other.err" &
  pids+=($!)
  other_pid="${pids[-1]}"
fi

wait_port "$nginx_port"
wait_port "$api_port"
[[ -z $other_pid ]] || wait_port "$other_port"
[[ "$(curl -s "http://127.0.0.1:$nginx_port/health")" == "$health_body" ]] || { echo "api_bench: nginx serves another body" >&2; exit 1; }

# --- the 2 KB program for /validate, and wrk's script to post it ---
python3 - "$work/validate.json" <<'EOF'
import json, sys
nodes = []
i = 0
while True:
    nodes.append(f"""  §ACT 0x{i:02X} {{
    ::META {{ _intent: "std.proc.math.compute", _safety: "l0" }}
    ::IN {{ $in_{i}: {i} }}
    ::EXEC<PYTHON> {{ return $in_{i} * 2 }}
    ::OUT {{ $out_{i}: Type<Int> }}
    ::VALIDATE {{ ASSERT $out_{i} >= 0 OR HALT }}
  }}
""")
    program = "§ROOT 0xBE4C {\n  ::CTX { $seed: 1 }\n" + "".join(nodes) + "}\n"
    if len(program.encode()) >= 2048:
        break
    i += 1
with open(sys.argv[1], "w") as out:
    json.dump({"code": program}, out, ensure_ascii=False)
print(f"validate program: {len(program.encode())} bytes, {len(nodes)} action nodes", file=sys.stderr)
EOF
cat > "$work/validate.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local file = io.open("$work/validate.json", "rb")
wrk.body = file:read("*a")
file:close()
EOF
validate_answer="$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "@$work/validate.json" \
  "http://127.0.0.1:$api_port/validate")"
echo "validate answer: $validate_answer" >&2
[[ $validate_answer == *'"valid":true'* ]] || { echo "api_bench: the /validate program does not validate" >&2; exit 1; }

# wrk prints "Requests/sec: N" and, with --latency, "99% T"; T in us, ms or s.
rate() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
p99_ms() {
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$1"
}
errors() { awk '/Non-2xx|Socket errors/ { print }' "$1"; }
# CPU time (user + system, clock ticks) of the given processes: the server's own cost per request
# varies far less with the machine's background load than its request rate does.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    read -r -a fields < "/proc/$pid/stat" || continue
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
requests() { awk '/ requests in / { print $1 }' "$1"; }
cpu_us_per_request() {  # name: from the .cpu file and the wrk output
  local ticks; ticks="$(cat "$work/$1.cpu")"
  awk -v t="$ticks" -v n="$(requests "$work/$1.txt")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", t * 1e6 / hz / n }'
}
run_wrk() {  # name url [lua script]; LIGHT=1: one thread, 4 connections (latency probe, no pile-up);
             # SERVER_PIDS: the processes whose CPU time to count
  local name="$1" url="$2" script="${3:-}"
  local args=(-t"$threads" -c"$connections" -d"${duration}s" --latency)
  [[ -n ${LIGHT:-} ]] && args=(-t1 -c4 -d"${duration}s" --latency)
  [[ -n $script ]] && args+=(-s "$script")
  local before; before="$(cpu_ticks ${SERVER_PIDS:-})"
  wrk "${args[@]}" "$url" > "$work/$name.txt"
  echo $(( $(cpu_ticks ${SERVER_PIDS:-}) - before )) > "$work/$name.cpu"
  local bad; bad="$(errors "$work/$name.txt")"
  [[ -z $bad ]] || echo "  $name: $bad" >&2
}

# On a shared machine the background load drifts: the three throughput runs are interleaved in
# rounds, and each ratio is taken within its round (nginx and orinth_api seconds apart).
echo "wrk: $threads threads, $connections connections, ${duration}s per run, $rounds rounds; $(nproc) cores;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
nginx_pids="$(cat "$work/nginx/nginx.pid") $(pgrep -P "$(cat "$work/nginx/nginx.pid")" | tr '\n' ' ')"
for round in $(seq "$rounds"); do
  SERVER_PIDS="$nginx_pids" run_wrk "nginx_health.$round" "http://127.0.0.1:$nginx_port/health"
  SERVER_PIDS="$api_pid" run_wrk "api_health.$round" "http://127.0.0.1:$api_port/health"
  SERVER_PIDS="$api_pid" run_wrk "api_validate.$round" "http://127.0.0.1:$api_port/validate" "$work/validate.lua"
  if [[ -n $other_pid ]]; then
    SERVER_PIDS="$other_pid" run_wrk "other_health.$round" "http://127.0.0.1:$other_port/health"
    SERVER_PIDS="$other_pid" run_wrk "other_validate.$round" "http://127.0.0.1:$other_port/validate" "$work/validate.lua"
  fi
done
LIGHT=1 run_wrk api_health_light "http://127.0.0.1:$api_port/health"

# --- p99 /health while two long executions run (guests that wait, as long-running work does) ---
long_seconds=$((duration + 10))
long_program="§ROOT 0x1 { §ACT 0x1 { ::EXEC<PYTHON> { import time
time.sleep($long_seconds)
return 1 } ::OUT { \$done: Type<Int> } } }"
long_body="$(python3 -c 'import json,sys; print(json.dumps({"code": sys.argv[1]}))' "$long_program")"
for n in 1 2; do
  curl -s -o "$work/long$n.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary "$long_body" "http://127.0.0.1:$api_port/execute" > "$work/long$n.status" &
  pids+=($!)
done
# Both guests running: the progress stream names each node as it starts.
for _ in $(seq 200); do
  [[ $(grep -c '\[EXEC\]' "$work/api.out" || true) -ge 2 ]] && break
  sleep 0.05
done
sleep 1
LIGHT=1 run_wrk api_health_busy "http://127.0.0.1:$api_port/health"
busy_running="$(for n in 1 2; do [[ -s $work/long$n.status ]] && echo done || echo running; done | sort | uniq -c | tr '\n' ' ')"
wait "${pids[-1]}" "${pids[-2]}" || true
for n in 1 2; do
  [[ "$(cat "$work/long$n.status")" == 200 ]] || echo "api_bench: long execution $n answered $(cat "$work/long$n.status")" >&2
done

rows=()
for round in $(seq "$rounds"); do
  row=""
  for name in nginx_health api_health api_validate; do
    row+="$(rate "$work/$name.$round.txt"),$(cpu_us_per_request "$name.$round"),"
  done
  row+="$(p99_ms "$work/nginx_health.$round.txt"),$(p99_ms "$work/api_health.$round.txt")"
  if [[ -n $other_pid ]]; then
    for name in other_health other_validate; do
      row+=",$(rate "$work/$name.$round.txt"),$(cpu_us_per_request "$name.$round")"
    done
  fi
  rows+=("$row")
done

python3 - "$connections" "$busy_running" "$(rate "$work/api_health_busy.txt")" \
  "$(p99_ms "$work/api_health_busy.txt")" "$(p99_ms "$work/api_health_light.txt")" "${rows[@]}" <<'EOF'
import statistics, sys
connections, during = sys.argv[1], sys.argv[2]
busy, busy_p99, idle_p99 = map(float, sys.argv[3:6])
rounds = [tuple(map(float, row.split(","))) for row in sys.argv[6:]]
others = [r[8:] for r in rounds if len(r) > 8]
rounds = [r[:8] for r in rounds]
def verdict(ok): return "met" if ok else "MISSED"
print("req/s per run, and in brackets the server's CPU time per request (us)")
print(f"{'round':>5} {'nginx /health':>20} {'api /health':>20} {'ratio':>6} {'api /validate':>20} {'ratio':>6}"
      f" {'p99 nginx':>10} {'p99 api':>9}")
for i, (nginx, nginx_cpu, health, health_cpu, validate, validate_cpu, nginx_p99, api_p99) in enumerate(rounds, 1):
    print(f"{i:5} {nginx:12.0f} ({nginx_cpu:5.1f}) {health:12.0f} ({health_cpu:5.1f}) {health / nginx:6.0%}"
          f" {validate:12.0f} ({validate_cpu:5.1f}) {validate / nginx:6.0%} {nginx_p99:8.2f}ms {api_p99:7.2f}ms")
median = statistics.median
health_ratio = median(r[2] / r[0] for r in rounds)
validate_ratio = median(r[4] / r[0] for r in rounds)
health_cpu_ratio = median(r[1] / r[3] for r in rounds)
validate_cpu_ratio = median(r[1] / r[5] for r in rounds)
print()
print(f"{'measure (median over rounds)':46} {'value':>10} {'goal':>8}  verdict")
print(f"{'GET /health, share of nginx req/s':46} {health_ratio:10.0%} {'>= 50%':>8}  {verdict(health_ratio >= 0.5)}")
print(f"{'POST /validate 2 KB, share of nginx req/s':46} {validate_ratio:10.0%} {'>= 25%':>8}  {verdict(validate_ratio >= 0.25)}")
print(f"{'  the same from CPU time per request: /health':46} {health_cpu_ratio:10.0%}")
print(f"{'  the same from CPU time per request: /validate':46} {validate_cpu_ratio:10.0%}")
print(f"{'GET /health p99, 4 conns, no execution, ms':46} {idle_p99:10.2f}")
print(f"{'GET /health p99, 4 conns, 2 executions, ms':46} {busy_p99:10.2f} {'< 10':>8}  {verdict(busy_p99 < 10)}")
print(f"{'GET /health, 4 conns, 2 executions, req/s':46} {busy:10.0f}")
print(f"executions at the end of that run: {during.strip()}")
if others:
    print()
    print("the other build, in the same rounds (req/s, CPU time per request in us):")
    for i, ((nginx, *_), (health, health_cpu, validate, validate_cpu)) in enumerate(zip(rounds, others), 1):
        print(f"{i:5} /health {health:10.0f} ({health_cpu:5.1f}) {health / nginx:6.0%}"
              f"   /validate {validate:10.0f} ({validate_cpu:5.1f}) {validate / nginx:6.0%}")
    print(f"{'  other build: GET /health, share of nginx':46} {median(o[0] / r[0] for r, o in zip(rounds, others)):10.0%}")
    print(f"{'  other build: POST /validate, share of nginx':46} {median(o[2] / r[0] for r, o in zip(rounds, others)):10.0%}")
    print(f"{'  /validate req/s, this build / the other':46} {median(r[4] / o[2] for r, o in zip(rounds, others)):10.2f}")
EOF

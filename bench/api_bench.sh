#!/usr/bin/env bash
# orinth_api throughput and latency, side by side with nginx serving the same /health body.
#
#   bench/api_bench.sh [BUILD_DIR]      (default: build-api-rel; build it with
#     cmake -S . -B build-api-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-api-rel --target orinth_api)
#
# Measures, in one run on this machine:
#   1. wrk against nginx's static /health file, orinth_api's GET /health and POST /validate with a
#      2 KB program;
#   2. the p99 latency of GET /health while two long executions run.
# Goals: /health >= 50% of nginx's rate, /validate >= 25% of it, p99 /health < 10 ms during the
# executions. Settings: DURATION (s, default 10), CONNECTIONS (default 64), THREADS (wrk, default 2).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-api-rel}"
[[ $build = /* ]] || build="$root/$build"
binary="$build/orinth_api"
duration="${DURATION:-10}"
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

wait_port "$nginx_port"
wait_port "$api_port"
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
run_wrk() {  # name url [lua script]; LIGHT=1: one thread, 4 connections (latency probe, no pile-up)
  local name="$1" url="$2" script="${3:-}"
  local args=(-t"$threads" -c"$connections" -d"${duration}s" --latency)
  [[ -n ${LIGHT:-} ]] && args=(-t1 -c4 -d"${duration}s" --latency)
  [[ -n $script ]] && args+=(-s "$script")
  wrk "${args[@]}" "$url" > "$work/$name.txt"
  local bad; bad="$(errors "$work/$name.txt")"
  [[ -z $bad ]] || echo "  $name: $bad" >&2
}

echo "wrk: $threads threads, $connections connections, ${duration}s per run; $(nproc) cores" >&2
run_wrk nginx_health "http://127.0.0.1:$nginx_port/health"
run_wrk api_health "http://127.0.0.1:$api_port/health"
run_wrk api_validate "http://127.0.0.1:$api_port/validate" "$work/validate.lua"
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

nginx_rate="$(rate "$work/nginx_health.txt")"
health_rate="$(rate "$work/api_health.txt")"
validate_rate="$(rate "$work/api_validate.txt")"
busy_rate="$(rate "$work/api_health_busy.txt")"
busy_p99="$(p99_ms "$work/api_health_busy.txt")"
idle_p99="$(p99_ms "$work/api_health_light.txt")"
loaded_p99="$(p99_ms "$work/api_health.txt")"
nginx_p99="$(p99_ms "$work/nginx_health.txt")"

python3 - "$nginx_rate" "$health_rate" "$validate_rate" "$busy_rate" "$busy_p99" "$idle_p99" \
  "$loaded_p99" "$nginx_p99" "$busy_running" "$connections" <<'EOF'
import sys
nginx, health, validate, busy, busy_p99, idle_p99, loaded_p99, nginx_p99 = map(float, sys.argv[1:9])
during, connections = sys.argv[9], sys.argv[10]
def verdict(ok): return "met" if ok else "MISSED"
print(f"{'measure':44} {'value':>14} {'goal':>14}  verdict")
print(f"{'nginx GET /health (static file), req/s':44} {nginx:14.0f}")
print(f"{'orinth_api GET /health, req/s':44} {health:14.0f} {'>= %.0f' % (nginx * 0.5):>14}  "
      f"{verdict(health >= nginx * 0.5)} ({health / nginx:.0%} of nginx)")
print(f"{'orinth_api POST /validate (2 KB), req/s':44} {validate:14.0f} {'>= %.0f' % (nginx * 0.25):>14}  "
      f"{verdict(validate >= nginx * 0.25)} ({validate / nginx:.0%} of nginx)")
print(f"{'p99 at full load (' + connections + ' conns), ms: nginx':44} {nginx_p99:14.2f}")
print(f"{'p99 at full load (' + connections + ' conns), ms: orinth_api':44} {loaded_p99:14.2f}")
print(f"{'GET /health p99, 4 conns, no execution, ms':44} {idle_p99:14.2f}")
print(f"{'GET /health p99, 4 conns, 2 executions, ms':44} {busy_p99:14.2f} {'< 10':>14}  {verdict(busy_p99 < 10)}")
print(f"{'GET /health, 4 conns, 2 executions, req/s':44} {busy:14.0f}")
print(f"executions at the end of that run: {during.strip()}")
EOF

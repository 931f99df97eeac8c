#!/usr/bin/env bash
# Load test of the HTTP server on loopback, in one run:
#   1. wrk against an authenticated JSON GET of the server with the session cookie of a
#      real admin login (cookie decryption, route, JSON reply), once as a non-blocking
#      route answered on the I/O thread (GET /api/bench/me) and once run on a request
#      worker as every database route is (GET /api/bench/me/worker), and against nginx
#      serving a static file of the same size; prints the rates and the ratios;
#   2. the time from exec of the real program to its first HTTP 200 (GET /) at a normal
#      start (the database and the reserved accounts made by an earlier start);
#   3. the program's idle memory (VmRSS, VmHWM) a few seconds after start.
# Installs wrk and nginx-light (Debian) when missing. Never asserts anything.
#
#   bench/http_bench.sh [build dir, default build-bench]   (DURATION=10s CONNECTIONS=64 THREADS=2)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
# An existing build directory keeps its build type and options (RelWithDebInfo by default).
cmake -S "$src" -B "$build" -G Ninja -DKT_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j3 http_bench_server app >/dev/null

work=$(mktemp -d)
# nginx's workers run as its unprivileged user when started as root: they must be able to
# walk into the served folder (mktemp makes it 0700), else they answer 403.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() { awk '/Requests\/sec/ {print $2}'; }

# ---- 1. the server and nginx under wrk -------------------------------------------------
export KT_ADMIN_PASSWORD="Bench-pass1!"
export KT_LOG=warn  # the per-request info line would measure the log file (nginx logs nothing)
mkdir -p "$work/server"
"$build/bench/http_bench_server" "$work/server" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 200); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^PORT/ {print $2}' "$work/server.out")
curl -s -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$KT_ADMIN_PASSWORD\"}" "http://127.0.0.1:$port/api/auth/login" >/dev/null
cookie=$(awk '$6 == "sessionid" {print "sessionid=" $7}' "$work/cookies")
body=$(curl -s -H "Cookie: $cookie" "http://127.0.0.1:$port/api/bench/me")
size=${#body}

mkdir -p "$work/nginx/www"
head -c "$size" /dev/zero | tr '\0' 'x' >"$work/nginx/www/me.json"
nport=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $work/nginx/www; }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/me.json" >/dev/null && break; sleep 0.05; done
# Time only what is comparable: both must answer 200 with a body of the same size.
check_reply() {  # name url [curl args...]
  local name=$1 url=$2
  shift 2
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@" "$url" || true)
  if [ "$got" != "200 $size" ]; then
    echo "http_bench: $name answers '$got' (status, bytes), expected '200 $size'" >&2
    tail -n 5 "$work/nginx/error.log" "$work/server.err" >&2 2>/dev/null || true
    exit 1
  fi
}
check_reply "the server" "http://127.0.0.1:$port/api/bench/me" -H "Cookie: $cookie"
check_reply "the server's worker route" "http://127.0.0.1:$port/api/bench/me/worker" -H "Cookie: $cookie"
check_reply "nginx" "http://127.0.0.1:$nport/me.json"

ours=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "Cookie: $cookie" "http://127.0.0.1:$port/api/bench/me" | rate)
worker=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "Cookie: $cookie" "http://127.0.0.1:$port/api/bench/me/worker" | rate)
theirs=$(wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$nport/me.json" | rate)

# ---- 2. exec to the first HTTP 200, 3. idle memory ----------------------------------------
mkdir -p "$work/app/static/spa"
cp "$build/kt-app/app" "$work/app/app"
echo '<!doctype html><title>lab</title>' >"$work/app/static/spa/index.html"
hport=$(free_port)
# A first start writes the default settings.toml, creates the database and the reserved
# accounts (two password hashes); once it has done so it is stopped, the ports are moved
# off the defaults and the timed start is a normal one. (Stopped any earlier, the timed
# start would finish the first one's work.)
(cd "$work/app" && KT_LOG=info exec ./app >/dev/null 2>"$work/first.log") &
first=$!
for _ in $(seq 400); do grep -q 'Found or created reserved users' "$work/first.log" 2>/dev/null && break; sleep 0.05; done
kill -INT "$first"
wait "$first" || true
python3 - "$work/app/settings.toml" "$hport" "$(free_port)" "$(free_port)" <<'PY'
import re, sys
path, http, ws, tcp = sys.argv[1], *sys.argv[2:]
text = open(path).read()
for section, port in (("http", http), ("ws", ws), ("tcp", tcp)):
    text = re.sub(r"(\[servers\.%s\]\nip = \"[^\"]*\"\nport = )\d+" % section, r"\g<1>" + port, text)
open(path, "w").write(text)
PY
(python3 - "$work/app" "$hport" <<'PY'
import os, socket, subprocess, sys, time
root, port = sys.argv[1], int(sys.argv[2])
t0 = time.monotonic()
p = subprocess.Popen(["./app"], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        if s.recv(16).startswith(b"HTTP/1.1 200"):
            break
    except OSError:
        time.sleep(0.0005)
    if time.monotonic() - t0 > 20:
        break
took = time.monotonic() - t0
time.sleep(3)
status = open(f"/proc/{p.pid}/status").read()
fields = {l.split(":")[0]: l.split(":")[1].strip() for l in status.splitlines() if ":" in l}
p.send_signal(2)
p.wait(timeout=10)
print(f"start_ms={took * 1000:.1f}")
for key in ("VmRSS", "VmHWM", "Threads"):
    print(f"{key}={fields[key].split()[0]}")
PY
) >"$work/start.txt"

# ---- the figures -------------------------------------------------------------------------
python3 - "$work/start.txt" "$size" "$ours" "$worker" "$theirs" <<'PY'
import sys
start = dict(line.strip().split("=", 1) for line in open(sys.argv[1]) if "=" in line)
size, ours, worker, nginx = int(sys.argv[2]), *map(float, sys.argv[3:6])
rows = [
    ("reply size", f"{size} bytes", ""),
    ("server, JSON GET on an I/O thread", f"{ours:.0f} req/s", ""),
    ("server, JSON GET on a request worker", f"{worker:.0f} req/s", ""),
    ("nginx, static file of the same size", f"{nginx:.0f} req/s", ""),
    ("ratio server / nginx, I/O thread", f"{ours / nginx:.2f}", ""),
    ("ratio server / nginx, request worker", f"{worker / nginx:.2f}", ">= 0.8"),
    ("exec to first HTTP 200", f"{float(start['start_ms']):.1f} ms", ""),
    ("idle memory VmRSS (3 s after start)", f"{int(start['VmRSS']) / 1024:.1f} MB", ""),
    ("peak memory VmHWM", f"{int(start['VmHWM']) / 1024:.1f} MB", ""),
    ("threads", start["Threads"], ""),
]
width = max(len(r[0]) for r in rows)
print(f"{'figure':<{width}}  {'value':>14}  goal")
for name, value, goal in rows:
    print(f"{name:<{width}}  {value:>14}  {goal}")
PY

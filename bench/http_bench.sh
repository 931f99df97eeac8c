#!/usr/bin/env bash
# Load test of the HTTP server on loopback, in one run:
#   1. wrk against authenticated GETs of the server with the session cookie of a real
#      admin login, each beside nginx serving that route's very reply bytes as a static
#      file, with the ratio and its goal:
#        GET /api/bench/me            a JSON reply built from the session, non-blocking
#                                     (answered on the I/O thread);
#        GET /api/bench/me/worker     the same body as a plain route (on a request worker);
#        GET /api/app/containers/types, GET /api/app/setup/{own id} and
#        GET /api/users/{own id}/setups (a database read: the account's five saved
#                                     setups) through the real route table;
#   2. a login flood: FLOOD_CLIENTS (96 and 384) anonymous clients on 127.0.0.2, each on a
#      kept-alive connection posting failing logins as fast as they are answered, and
#      meanwhile the administrator's login from 127.0.0.1 and a read (GET
#      /api/users/{own id}/setups), each timed beside its goal;
#   3. the time from exec of the real program to its first HTTP 200 (GET /) at a normal
#      start (the database and the reserved accounts made by an earlier start);
#   4. the program's idle memory (VmRSS, VmHWM) a few seconds after start.
# wrk and nginx come from scripts/setup.sh. Never asserts anything.
#
#   bench/http_bench.sh [build dir, default build-bench]   (DURATION=10s CONNECTIONS=64 THREADS=2
#                                                          FLOOD_CLIENTS="96 384")
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
flood_clients=${FLOOD_CLIENTS:-96 384}

command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] || bash "$src/scripts/setup.sh"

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
me=$(curl -s -H "Cookie: $cookie" "http://127.0.0.1:$port/api/bench/me" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
# The account's saved setups, for the database read below: a handful, as a user keeps.
for i in 1 2 3 4 5; do
  curl -s -o /dev/null -H "Cookie: $cookie" -H 'Content-Type: application/json' \
    -d "{\"force\":false,\"name\":\"bench $i\",\"description\":\"setup $i\",\"setup\":{\"devices\":{},\"containers\":{}}}" \
    "http://127.0.0.1:$port/api/users/$me/setups/save"
done

# Each timed route beside nginx serving its very reply bytes as a static file.
#   name|path|goal of the ratio server / nginx
routes=(
  "JSON GET on an I/O thread|/api/bench/me|"
  "JSON GET on a request worker|/api/bench/me/worker|"
  "GET /api/app/containers/types|/api/app/containers/types|0.5"
  "GET /api/app/setup/{own id}|/api/app/setup/$me|0.5"
  "GET /api/users/{own id}/setups|/api/users/$me/setups|0.8"
)
mkdir -p "$work/nginx/www"
for i in "${!routes[@]}"; do
  IFS='|' read -r _ path _ <<<"${routes[$i]}"
  got=$(curl -s -o "$work/nginx/www/$i.json" -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port$path")
  if [ "$got" != 200 ]; then
    echo "http_bench: the server answers $got to GET $path" >&2
    tail -n 5 "$work/server.err" >&2 || true
    exit 1
  fi
done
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
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/0.json" >/dev/null && break; sleep 0.05; done
# Time only what is comparable: both must answer 200 with a body of the same size.
check_reply() {  # name url size [curl args...]
  local name=$1 url=$2 size=$3
  shift 3
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@" "$url" || true)
  if [ "$got" != "200 $size" ]; then
    echo "http_bench: $name answers '$got' (status, bytes), expected '200 $size'" >&2
    tail -n 5 "$work/nginx/error.log" "$work/server.err" >&2 2>/dev/null || true
    exit 1
  fi
}
: >"$work/rates.txt"
for i in "${!routes[@]}"; do
  IFS='|' read -r name path goal <<<"${routes[$i]}"
  size=$(stat -c %s "$work/nginx/www/$i.json")
  check_reply "the server, GET $path" "http://127.0.0.1:$port$path" "$size" -H "Cookie: $cookie"
  check_reply "nginx, $i.json" "http://127.0.0.1:$nport/$i.json" "$size"
  ours=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "Cookie: $cookie" "http://127.0.0.1:$port$path" | rate)
  theirs=$(wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$nport/$i.json" | rate)
  printf '%s|%s|%s|%s|%s\n' "$name" "$size" "$ours" "$theirs" "$goal" >>"$work/rates.txt"
done

# ---- 2. a login flood from one address ----------------------------------------------------
# The flood runs in a process of its own, so that timing the administrator's requests does
# not wait on the flood's own loop. Each figure is the slowest of five, taken once every
# flooding client has had an answer.
cat >"$work/flood.py" <<'PY'
import asyncio, sys
port, clients = int(sys.argv[1]), int(sys.argv[2])
body = b'{"username":"nobody","password":"Wrong-pass1!"}'
attempt = (b"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
answered = [0] * clients
async def client(i):
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))
            while True:
                writer.write(attempt)
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                await reader.readexactly(length)
                answered[i] += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            await asyncio.sleep(0.01)
async def main():
    tasks = [asyncio.create_task(client(i)) for i in range(clients)]
    while min(answered) == 0:
        await asyncio.sleep(0.05)
    print("FLOODING", flush=True)
    await asyncio.gather(*tasks)
asyncio.run(main())
PY
: >"$work/flood.txt"
for n in $flood_clients; do
  python3 "$work/flood.py" "$port" "$n" >"$work/flood.out" 2>/dev/null &
  flood=$!
  for _ in $(seq 600); do grep -q FLOODING "$work/flood.out" 2>/dev/null && break; sleep 0.05; done
  login_s=0 read_s=0
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
      -d "{\"username\":\"admin\",\"password\":\"$KT_ADMIN_PASSWORD\"}" "http://127.0.0.1:$port/api/auth/login")
    login_s=$(python3 -c "print(max($login_s, $t))")
    t=$(curl -s -o /dev/null -w '%{time_total}' -H "Cookie: $cookie" "http://127.0.0.1:$port/api/users/$me/setups")
    read_s=$(python3 -c "print(max($read_s, $t))")
  done
  kill "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
  printf '%s|%s|%s\n' "$n" "$login_s" "$read_s" >>"$work/flood.txt"
done

# ---- 3. exec to the first HTTP 200, 4. idle memory ----------------------------------------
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
python3 - "$src/bench" "$work/app/settings.toml" "$hport" "$(free_port)" "$(free_port)" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import program
program.move_ports(sys.argv[2], dict(zip(("http", "ws", "tcp"), sys.argv[3:])))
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
python3 - "$work/start.txt" "$work/rates.txt" "$work/flood.txt" <<'PY'
import sys
start = dict(line.strip().split("=", 1) for line in open(sys.argv[1]) if "=" in line)
rows = []
for line in open(sys.argv[2]):
    name, size, ours, nginx, goal = line.rstrip("\n").split("|")
    ours, nginx = float(ours), float(nginx)
    ratio = ours / nginx if nginx else 0.0
    verdict = "" if not goal else ("met" if ratio >= float(goal) else "MISSED")
    rows.append((f"server, {name} ({size} B)", f"{ours:.0f} req/s", ""))
    rows.append(("  nginx, the same bytes", f"{nginx:.0f} req/s", ""))
    rows.append(("  ratio server / nginx", f"{ratio:.2f}", f">= {goal} {verdict}" if goal else ""))
for line in open(sys.argv[3]):
    clients, login_s, read_s = line.rstrip("\n").split("|")
    for what, took in (("administrator's login", login_s), ("read of the saved setups", read_s)):
        ms = float(took) * 1000
        rows.append((f"{what}, {clients} clients flooding logins", f"{ms:.0f} ms",
                     "<= 500 ms " + ("met" if ms <= 500 else "MISSED")))
rows += [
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

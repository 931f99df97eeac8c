#!/usr/bin/env bash
# What large requests cost the real program in memory, beside their goals:
#   1. a 4 MB CSV of tiny cells posted as recipe input, and a 3.8 MB setup file of tiny
#      JSON elements uploaded: the peak growth of resident memory during the request
#      (VmHWM, started over just before it) against 8 times the body, and what stays
#      afterwards;
#      the same for JSON bodies of plain routes: 8 MB of "[0,0,...]" to setups/batch, and a
#      4 MB sandbox update whose `display` is an array of 120,000 short strings (what
#      stays is the drawing the state keeps until it is replaced);
#   2. eight such CSV files at once (what the body budget admits): the peak growth
#      and how many were parsed or refused with 503 (at most two parses at a time);
#   3. 2,000 batch "download" requests with 60 KB path lists: the memory that the
#      download keys keep (32 per account, 1,024 in all);
#   4. eight stored setups of 7 MB downloaded twice at once: the peak growth while the
#      two archives are written (entry by entry, one row at a time) against 64 MB;
#   5. 40 batch "download" requests with 2 MB of ids each: what the program keeps
#      (a key holds at most 10,000 ids; longer lists are refused);
#   6. readers that never read: 40 GETs of a stored 6 MB setup, then 52 downloads of an
#      archive of two such setups: the peak growth while they stall against 64 MB, and
#      the administrator's login meanwhile against 2 s.
# And, in a program of its own (the last block): idle memory a minute after floods one
# after another (slow bodies on 600 connections, 40 unread replies of a 6 MB setup,
# failing logins from 96 clients, 32 WebSocket sockets bursting joins), against its
# start plus 16 MB.
# Never asserts anything.
#
#   bench/memory_bench.sh [build dir, default build-bench]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
if [ ! -x "$build/kt-app/app" ]; then
  export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
  cmake -S "$src" -B "$build" -G Ninja -DKT_BUILD_BENCHMARKS=ON >/dev/null
  ninja -C "$build" -j2 app >/dev/null
fi

# Each block runs a program of its own from a fresh root: requests, then floods.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for block in requests floods; do
  mkdir -p "$work/$block/app"
  cp "$build/kt-app/app" "$work/$block/app/app"
done

KT_LOG=warn python3 - "$work/requests/app" "$src/bench" <<'PY'
import io, json, os, re, signal, socket, sqlite3, subprocess, sys, threading, time, zipfile

root = sys.argv[1]
password = "Bench-pass1!"
env = dict(os.environ, KT_ADMIN_PASSWORD=password)
sys.path.insert(0, sys.argv[2])
from program import Program, print_rows, wait

app = Program(root, env)
proc, http, ws, status, request = app.proc, app.http, app.ws, app.status, app.request


def reset_peak():
    with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
        f.write("5")


def settle(limit, seconds=10):
    wait(lambda: status("VmRSS") <= limit, seconds)
    return status("VmRSS")


def at_once(n, call):
    """call(0) ... call(n - 1), each on a thread of its own, all at once; their answers."""
    answers = [None] * n

    def one(i):
        answers[i] = call(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def up():
    try:
        return request("GET", "/api/auth/login")[0] != 0
    except OSError:
        return False


try:
    wait(up, 60)
    code, head, body = request("POST", "/api/auth/login", ["Content-Type: application/json"],
                               json.dumps({"username": "admin", "password": password}).encode())
    cookie = re.search(r"Set-Cookie: ([^;]+)", head, re.I).group(1)
    me = json.loads(body)["data"]["user_id"]
    auth = [f"Cookie: {cookie}"]

    def form(name, kind, data):
        return (b"--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode() +
                b"\"\r\nContent-Type: " + kind.encode() + b"\r\n\r\n" + data + b"\r\n--bench--\r\n")

    csv = b"0,0,0,0,0,0,0,0,0,0\n" * 200_000
    setup = b'{"name":"big","setup":[0' + b",0" * 1_899_980 + b"]}"
    tiny = b"[0" + b",0" * 3_999_998 + b"]"
    display = b'[' + b",".join(b'"%032d"' % i for i in range(120_000)) + b']'
    sandbox = (b'{"sandbox_data":{"containers":{"1":{"centroid":{"x":0,"y":0},"display":' + display +
               b',"dragEnabled":false,"rotation":0,"selected":false,"x":0,"y":0}}}}')
    multipart = "multipart/form-data; boundary=bench"
    uploads = [
        ("4 MB CSV of tiny cells as recipe input", "/api/app/recipe/input/L", multipart, form("t.csv", "text/csv", csv)),
        ("3.8 MB setup file of tiny elements", f"/api/users/{me}/setups/upload", multipart,
         form("s.json", "application/json", setup)),
        ("8 MB of [0,0,...] to setups/batch", f"/api/users/{me}/setups/batch", "application/json", tiny),
        ("4.3 MB sandbox update, an array display", f"/api/app/sandbox/{me}/update", "application/json", sandbox),
    ]
    rows = []
    idle = status("VmRSS")
    rows.append(("idle memory before the requests", f"{idle / 2**20:.1f} MB", ""))
    for name, target, kind, body in uploads:
        request("POST", target, auth + [f"Content-Type: {kind}"], body)
        start = settle(idle + 8 * 2**20)
        reset_peak()
        code, _, reply = request("POST", target, auth + [f"Content-Type: {kind}"], body)
        peak = status("VmHWM") - start
        kept = settle(start) - start
        rows.append((f"{name}: peak growth", f"{peak / 2**20:.1f} MB",
                     f"<= {8 * len(body) / 2**20:.1f} MB (8x body) {'met' if peak <= 8 * len(body) else 'MISSED'}"))
        rows.append((f"  kept afterwards", f"{kept / 2**20:.1f} MB", "~0 (no value stored, or the same drawing again)"))
        rows.append((f"  answer", str(code), reply[:100]))

    # The drawing the state keeps, against none.
    request("POST", f"/api/app/sandbox/{me}/update", auth + ["Content-Type: application/json"],
            b'{"sandbox_data":{}}')
    start = settle(idle + 8 * 2**20)
    request("POST", f"/api/app/sandbox/{me}/update", auth + ["Content-Type: application/json"], sandbox)
    kept = settle(start) - start
    rows.append(("  the array display kept in the state", f"{kept / 2**20:.1f} MB",
                 f"~{len(display) / 2**20:.1f} MB (its text)"))

    name, target, _, body = uploads[0]
    start = settle(idle + 8 * 2**20)
    reset_peak()
    answers = at_once(8, lambda i: request("POST", target,
                                           auth + ["Content-Type: multipart/form-data; boundary=bench"], body))
    peak = status("VmHWM") - start
    busy = sum(1 for a in answers if a[0] == 503)
    goal = 8 * len(body) + 2 * 8 * len(body)
    rows.append(("8 such CSV files at once: peak growth", f"{peak / 2**20:.1f} MB",
                 f"<= {goal / 2**20:.1f} MB (8 bodies + 2 parses) {'met' if peak <= goal else 'MISSED'}"))
    rows.append(("  parsed / refused with 503", f"{8 - busy} / {busy}", "at most 2 at a time"))

    paths = []
    size = 0
    while size < 60_000:
        paths.append(f"run/log_{len(paths)}")
        size += len(paths[-1]) + 3
    batch = json.dumps({"method": "download", "ids": [1], "paths": paths}).encode()
    start = settle(idle + 8 * 2**20)
    t0 = time.monotonic()
    for i in range(int(os.environ.get("KT_BENCH_LINKS", "2000"))):
        request("POST", f"/api/users/{me}/recipe_logs/batch", auth + ["Content-Type: application/json"], batch)
    took = time.monotonic() - t0
    kept = settle(start) - start
    rows.append((f"{os.environ.get('KT_BENCH_LINKS', '2000')} download links of 60 KB path lists: kept", f"{kept / 2**20:.1f} MB",
                 f"32 keys of this account ({32 * len(batch) / 2**20:.1f} MB of lists as text); {took:.1f} s"))

    def dechunk(head, data):
        if "transfer-encoding: chunked" not in head.lower():
            return data, True
        out, pos = b"", 0
        while True:
            eol = data.find(b"\r\n", pos)
            if eol < 0:
                return out, False
            size = int(data[pos:eol], 16)
            if size == 0:
                return out, True
            out += data[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2

    def fetch_raw(target):
        s = socket.create_connection(("127.0.0.1", http), timeout=60)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{http}\r\nConnection: close\r\n{auth[0]}\r\n\r\n".encode())
        chunks = []
        while True:
            try:
                chunk = s.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        s.close()
        data = b"".join(chunks)
        head, _, rest = data.partition(b"\r\n\r\n")
        body, whole = dechunk(head.decode(errors="replace"), rest)
        return (int(head[9:12]) if len(head) >= 12 else 0), body, whole

    db = sqlite3.connect(f"{root}/local/app.db", timeout=5)
    ids = []
    for i in range(8):
        cur = db.execute("INSERT INTO setup (name, setup, user_id, public) VALUES (?, ?, ?, 0)",
                         (f"big {i}", json.dumps({"blob": chr(97 + i) * 7_000_000}), me))
        ids.append(cur.lastrowid)
    db.commit()
    db.close()

    def download_link():
        code, _, reply = request("POST", f"/api/users/{me}/setups/batch", auth + ["Content-Type: application/json"],
                                 json.dumps({"method": "download", "ids": ids}).encode())
        return re.sub(r"^http://[^/]+", "", json.loads(reply)["data"]["link"])

    fetch_raw(download_link())  # warms the workers' caches
    links = [download_link(), download_link()]
    start = settle(idle + 8 * 2**20)
    reset_peak()
    got = at_once(2, lambda i: fetch_raw(links[i]))
    peak = status("VmHWM") - start
    valid = 0
    for code, body, whole in got:
        try:
            z = zipfile.ZipFile(io.BytesIO(body))
            valid += code == 200 and whole and z.testzip() is None and len(z.infolist()) == 8
        except zipfile.BadZipFile:
            pass
    rows.append(("2 downloads of 8 stored 7 MB setups at once: peak growth", f"{peak / 2**20:.1f} MB",
                 f"<= 64 MB {'met' if peak <= 64 * 2**20 else 'MISSED'}; {valid} of 2 archives valid"))

    big = json.dumps({"method": "download", "ids": list(range(1, 300_000))}).encode()
    start = settle(idle + 16 * 2**20)
    codes = []
    for i in range(40):
        codes.append(request("POST", f"/api/users/{me}/setups/batch", auth + ["Content-Type: application/json"], big)[0])
    kept = settle(start) - start
    rows.append((f"40 download links of {len(big) / 2**20:.1f} MB id lists: kept", f"{kept / 2**20:.1f} MB",
                 f"~0 (at most 10,000 ids a key); answers {sorted(set(codes))}"))
    # 1,024 silent WebSocket sockets of one account: what they keep, and how many stay.
    start = settle(idle + 8 * 2**20)
    sockets = []
    for i in range(1024):
        s = socket.create_connection(("127.0.0.1", ws), timeout=10)
        s.sendall((f"GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:{ws}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   f"Cookie: {cookie}\r\n\r\n").encode())
        sockets.append(s)

    seen = [b""] * len(sockets)

    def still_open(i):
        # Open until the server ends it or sends a close frame (0x88 after the 101 head).
        sockets[i].setblocking(False)
        try:
            while True:
                chunk = sockets[i].recv(65536)
                if not chunk:
                    return False
                seen[i] += chunk
        except BlockingIOError:
            pass
        except OSError:
            return False
        return b"\x88" not in seen[i].partition(b"\r\n\r\n")[2]

    wait(lambda: sum(still_open(i) for i in range(len(sockets))) <= 32, 10)
    held = status("VmRSS") - start
    standing = sum(still_open(i) for i in range(len(sockets)))
    for s in sockets:
        s.close()
    rows.append(("1,024 silent WebSocket sockets of one account: held", f"{held / 2**20:.1f} MB",
                 f"{standing} left open (at most 32 an account)"))

    # 6. Readers that never read (on their own: two rows of their own, warmed first), stored
    # compact, as the program stores a saved setup.
    db = sqlite3.connect(f"{root}/local/app.db", timeout=5)
    stalled_ids = []
    for i in range(2):
        cur = db.execute("INSERT INTO setup (name, setup, user_id, public) VALUES (?, ?, ?, 0)",
                         (f"stalled {i}", json.dumps({"blob": chr(65 + i) * 6_000_000}, separators=(",", ":")), me))
        stalled_ids.append(cur.lastrowid)
    db.commit()
    db.close()
    one = f"/api/users/{me}/setups/{stalled_ids[0]}"

    def archive_link():
        code, _, reply = request("POST", f"/api/users/{me}/setups/batch", auth + ["Content-Type: application/json"],
                                 json.dumps({"method": "download", "ids": stalled_ids}).encode())
        return re.sub(r"^http://[^/]+", "", json.loads(reply)["data"]["link"])

    def timed_login():
        t0 = time.monotonic()
        code, _, _ = request("POST", "/api/auth/login", ["Content-Type: application/json"],
                             json.dumps({"username": "admin", "password": password}).encode())
        return code, time.monotonic() - t0

    fetch_raw(one)
    fetch_raw(archive_link())
    for name, count, target in (("40 unread GETs of a stored 6 MB setup", 40, lambda: one),
                                ("52 stalled downloads of two 6 MB setups", 52, archive_link)):
        start = settle(idle + 16 * 2**20)
        reset_peak()
        readers = []
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", http), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(f"GET {target()} HTTP/1.1\r\nHost: 127.0.0.1:{http}\r\n{auth[0]}\r\n\r\n".encode())
            readers.append(s)
        fetch_raw(one)  # a reader that reads, after them: their bodies have begun
        code, took = timed_login()
        time.sleep(1)
        peak = status("VmHWM") - start
        for s in readers:
            s.close()
        rows.append((f"{name}: peak growth", f"{peak / 2**20:.1f} MB",
                     f"<= 64 MB {'met' if peak <= 64 * 2**20 else 'MISSED'}; "
                     f"login {code} in {took:.2f} s (< 2 s {'met' if code == 200 and took < 2 else 'MISSED'})"))
finally:
    app.stop()

print_rows(rows)
PY

# ---- idle memory after floods -------------------------------------------------------
# A program of its own, from a fresh root: its idle memory, then floods one after another
# (each held a while, then cut), then its idle memory every 10 s for a minute.
KT_LOG=warn python3 - "$work/floods/app" "$src/bench" <<'PY'
import json, os, re, signal, socket, sqlite3, subprocess, sys, threading, time

root = sys.argv[1]
password = "Bench-pass1!"
guest_password = "Bench-guest1!"
env = dict(os.environ, KT_ADMIN_PASSWORD=password, KT_GUEST_PASSWORD=guest_password)
hold = float(os.environ.get("KT_BENCH_FLOOD_SECONDS", "10"))
sys.path.insert(0, sys.argv[2])
from program import Program, print_rows, wait

app = Program(root, env)
proc, http, ws, status, request = app.proc, app.http, app.ws, app.status, app.request


def login(name, secret):
    code, head, body = request("POST", "/api/auth/login", ["Content-Type: application/json"],
                               json.dumps({"username": name, "password": secret}).encode())
    if code != 200:
        return None, None
    return re.search(r"Set-Cookie: ([^;]+)", head, re.I).group(1), json.loads(body)["data"]["user_id"]


def opened(n, port, head):
    """n sockets, each sent `head` and then never read; those the server took."""
    out = []
    for _ in range(n):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(head)
            out.append(s)
        except OSError:
            pass
    return out


def ws_frame(text):
    data = text.encode()
    n = len(data)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return b"\x81" + size + b"\0\0\0\0" + data  # a zero mask leaves the bytes as they are


def up():
    try:
        return request("GET", "/api/auth/login")[0] != 0
    except OSError:
        return False


rows = []
try:
    wait(up, 60)
    cookie, me = login("guest", guest_password)
    if cookie is None:
        raise SystemExit("the guest cannot log in")
    db = sqlite3.connect(f"{root}/local/app.db", timeout=5)
    big = db.execute("INSERT INTO setup (name, setup, user_id, public) VALUES (?, ?, ?, 0)",
                     ("big", json.dumps({"blob": "x" * 6_000_000}), me)).lastrowid
    db.commit()
    db.close()
    time.sleep(5)
    start = status("VmRSS")
    rows.append(("idle memory before the floods", f"{start / 2**20:.1f} MB", ""))
    with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
        f.write("5")

    # Slow bodies: a whole header, one byte of the body.
    slow = (f"POST /api/users/{me}/setups/save HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
            f"Content-Type: application/json\r\nContent-Length: 300\r\n\r\n{{").encode()
    held = opened(600, http, slow)
    time.sleep(hold)
    rows.append(("  600 slow bodies: connections taken", str(len(held)), ""))
    for s in held:
        s.close()

    # Replies of a 6 MB setup nobody reads.
    unread = opened(40, http, f"GET /api/users/{me}/setups/{big} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              f"Cookie: {cookie}\r\n\r\n".encode())
    time.sleep(hold)
    for s in unread:
        s.close()

    # Failing logins from 96 clients, each as fast as it is answered.
    end = time.monotonic() + hold
    tries = [0]

    def fail_logins():
        while time.monotonic() < end:
            try:
                request("POST", "/api/auth/login", ["Content-Type: application/json"],
                        b'{"username":"admin","password":"wrong"}')
                tries[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=fail_logins) for _ in range(96)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows.append(("  failing logins answered", str(tries[0]), ""))

    # WebSocket sockets in the lab room bursting joins, never reading.
    sockets = opened(32, ws, (f"GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:{ws}\r\nUpgrade: websocket\r\n"
                              f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: {cookie}\r\n\r\n").encode())
    join = ws_frame(json.dumps({"request": "join", "payload": {"user_id": "L", "app_user_id": str(me)}}))
    end = time.monotonic() + hold
    while time.monotonic() < end:
        for s in list(sockets):
            try:
                s.settimeout(0.01)
                s.sendall(join * 50)
            except OSError:
                sockets.remove(s)
        time.sleep(0.2)
    for s in sockets:
        s.close()

    peak = status("VmHWM")
    after = status("VmRSS")
    rows.append(("peak during the floods", f"{(peak - start) / 2**20:+.1f} MB", ""))
    rows.append(("idle memory as the floods end", f"{(after - start) / 2**20:+.1f} MB", ""))
    for t in range(10, 61, 10):
        time.sleep(10)
        now = status("VmRSS")
        goal = "" if t < 60 else f"<= +16 MB {'met' if now - start <= 16 * 2**20 else 'MISSED'}"
        rows.append((f"idle memory {t} s after the floods", f"{(now - start) / 2**20:+.1f} MB", goal))
finally:
    app.stop()

print_rows(rows)
PY

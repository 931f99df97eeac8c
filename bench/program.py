"""The real program as the bench scripts run it: from a fresh root, a first start that
writes the default settings, the database and the reserved accounts, its servers moved to
free ports, then the start measured; its figures from /proc, and single HTTP requests.

    sys.path.insert(0, bench_dir); import program
    app = program.Program(root, env)        # prepared, then started
    app.request("GET", "/api/auth/login"); app.status("VmRSS")
"""
import os
import re
import signal
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait(ready, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(0.05)
    return False


def move_ports(settings_path, ports):
    """Puts the servers of settings.toml on `ports` ({"http": 8123, "ws": ..., "tcp": ...})."""
    text = open(settings_path).read()
    for section, port in ports.items():
        text = re.sub(r"(\[servers\.%s\]\nip = \"[^\"]*\"\nport = )\d+" % section, r"\g<1>%d" % int(port), text)
    open(settings_path, "w").write(text)


def prepare(root, env):
    """The first start in `root`, stopped once it has written its settings and database;
    the servers then move to free ports, which are returned."""
    first = subprocess.Popen(["./app"], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: os.path.exists(f"{root}/settings.toml") and os.path.exists(f"{root}/local/app.db"), 30)
    time.sleep(1)
    first.send_signal(signal.SIGINT)
    first.wait(timeout=20)
    ports = {"http": free_port(), "ws": free_port(), "tcp": free_port()}
    move_ports(f"{root}/settings.toml", ports)
    return ports


def start(root, env):
    return subprocess.Popen(["./app"], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def status(pid, field):
    """A figure of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when it is not there."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


def request(port, method, target, headers=(), body=b""):
    """One request on a connection of its own: (status code, head, body text)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    head += "".join(h + "\r\n" for h in headers) + f"Content-Length: {len(body)}\r\n\r\n"
    try:
        s.sendall(head.encode() + body)
    except OSError:
        pass  # refused before the whole body was read: the answer is there to read
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    code = int(head[9:12]) if len(head) >= 12 else 0
    return code, head.decode(errors="replace"), rest.decode(errors="replace")


class Program:
    """The program prepared in `root` and started: its process, ports, figures and requests."""

    def __init__(self, root, env):
        ports = prepare(root, env)
        self.http, self.ws = ports["http"], ports["ws"]
        self.proc = start(root, env)

    def status(self, field):
        return status(self.proc.pid, field)

    def request(self, method, target, headers=(), body=b""):
        return request(self.http, method, target, headers, body)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=20)


def print_rows(rows):
    """A table of (figure, value, goal) rows."""
    width = max(len(r[0]) for r in rows)
    print(f"{'figure':<{width}}  {'value':>10}  goal")
    for name, value, goal in rows:
        print(f"{name:<{width}}  {value:>10}  {goal}")

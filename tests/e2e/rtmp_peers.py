"""Helpers of the RTMP end-to-end tests: nginx with its RTMP module, started
from a configuration of the test's own on a free loopback port, and waits
for TCP listeners."""

import os
import shutil
import socket
import subprocess
import time

from harness import free_port, require

NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def tcp_listening(port: int) -> bool:
    """Whether something accepts TCP connections on this loopback port."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_tcp(test, proc: subprocess.Popen, port: int, name: str) -> None:
    """Waits up to 30 s until `proc` (called `name`) listens on a TCP port."""
    deadline = time.monotonic() + 30
    while not tcp_listening(port):
        test.assertIsNone(proc.poll(), f"{name} ended before listening: {proc.stderr.read()!r}")
        test.assertLess(time.monotonic(), deadline, f"{name} did not listen")
        time.sleep(0.05)


def wait_nginx_plays(test, port: int, name: str, count: int) -> None:
    """Waits up to 30 s until nginx on `port` (started by start_nginx) has
    logged `count` "play" commands for the stream `name`."""
    log = os.path.join(test.path("nginx"), "error.log")
    deadline = time.monotonic() + 30
    while True:
        with open(log, encoding="utf-8", errors="replace") as f:
            plays = sum(1 for line in f if f"play: name='{name}'" in line)
        if plays >= count:
            return
        test.assertLess(time.monotonic(), deadline, f"nginx did not see {count} players of {name}")
        time.sleep(0.05)


def start_nginx(test, applications: str = "application live { live on; }") -> int:
    """nginx in the foreground, one process, with the RTMP module and the given
    applications, on a free port; returns the port. The test's cleanup stops
    it."""
    require("nginx")
    if not os.path.exists(NGINX_MODULE):
        raise AssertionError("libnginx-mod-rtmp is not installed; run scripts/deps.sh")
    port = free_port()
    root = test.path("nginx")
    os.makedirs(os.path.join(root, "logs"), exist_ok=True)
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"""load_module {NGINX_MODULE};
daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log info;
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    chunk_size 4096;
    {applications}
  }}
}}
""")
    proc = test.start([shutil.which("nginx"), "-p", root, "-c", conf])
    wait_tcp(test, proc, port, "nginx")
    return port

#!/usr/bin/env python3
"""The dashboard under an operator's load, next to nginx serving the same
files and the same answers (recorded from our server): the floor.

A server with 20 configured paths, 5 of them fed by ffmpeg over RTSP, a
dashboard password and a logged-in session:

1. First page: headless Chromium, each time in a fresh profile with the
   session's cookie, from the start of the navigation until the overview and
   the live paths are drawn from their first answers; the median over
   --loads loads, and the same after a reload (files revalidated). nginx
   serves web/dashboard and the recorded answers; its long polls are
   refused, so that the page parks them (it retries after 3 s) instead of
   spinning on answers that do not wait.
2. Open dashboards: --dashboards dashboards' refresh rhythms (overview every
   3 s, live paths and viewers every 2 s, updates every 30 s) and long polls
   of the log and the events, replayed over keep-alive connections for
   --seconds; the server's CPU beyond its own with the feeds alone, in
   percent of one core. nginx gets the same requests at the same rate (its
   long polls answer at once; the replay then waits out the poll's time).

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/dashboard_bench.py [--loads 30] [--dashboards 50] [--seconds 60]

VELM_BIN names another build's program (a debug build checks the run, not
the figures). Everything listens on 127.0.0.1.
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import QUIET_CONF  # noqa: E402
from bench_server import free_port  # noqa: E402

SERVER = os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive"))
WEB = os.path.join(ROOT, "web", "dashboard")
NODE_MODULES = os.path.join(ROOT, "tests", "e2e", "browser", "node_modules")
PASSWORD = "bench-password-1"
WORD = "velmo"
PATHS = 20
FED = 5
WRITE_TIMEOUT = 10  # the long polls wait 8 s


def conf(rtsp: int, dashboard: int) -> str:
    paths = "".join(f"  cam{i:02d}:\n" for i in range(PATHS))
    return (QUIET_CONF.replace("rtsp: no", "rtsp: yes").replace("dashboard: no", "dashboard: yes") +
            f"""rtspAddress: 127.0.0.1:{rtsp}
rtspTransports: [tcp]
dashboardAddress: 127.0.0.1:{dashboard}
dashboardPass: {PASSWORD}
writeTimeout: {WRITE_TIMEOUT}s
paths:
{paths}""")


def request(url: str, cookie: str = "", data: bytes | None = None) -> tuple[int, dict, bytes]:
    req = urllib.request.Request(url, data=data)
    if cookie:
        req.add_header("Cookie", cookie)
    if data is not None:
        req.add_header("X-Requested-With", WORD)
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, dict(r.headers), r.read()


def cpu_seconds(pids: list[int]) -> float:
    """User and system time of the processes so far."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def children(pid: int) -> list[int]:
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True, check=False).stdout
    return [int(p) for p in out.split()]


NGINX_CONF = """
user root;
worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx.err warn;
events {{ worker_connections 4096; }}
http {{
  include /etc/nginx/mime.types;
  types {{ text/javascript js; }}
  access_log off;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  etag on;
  server {{
    listen 127.0.0.1:{port};
    location = / {{ add_header Cache-Control no-cache; add_header X-Frame-Options DENY;
                    root {web}; rewrite ^ /index.html break; }}
    location /static/ {{ add_header Cache-Control no-cache; alias {web}/; }}
{api}
  }}
}}
"""


# What the page asks of the API when it loads (its first answers and those of
# the views it keeps fresh in the background): recorded from our server, so
# that the page served by nginx does the same work as ours. A route answers
# its recording whatever the query.
RECORDED = ("session", "overview", "paths", "viewers", "update", "logs?after=0&wait=0", "events?after=0&wait=0",
            "network", "streampaths", "levels", "playergrid", "outputs", "ndi", "recorder", "recordings",
            "recordings/folder", "recordings/spans?path=cam00", "services", "clips", "storage", "health", "history",
            "settings", "live/thumb?path=cam00", "outputs/qr.png?text=x")


def nginx_api(answers: dict[str, tuple[str, str]]) -> str:
    """Locations for the recorded answers: route -> (file, content type)."""
    out = []
    for route, (path, kind) in sorted(answers.items()):
        park = 'if ($arg_wait = "1") { return 503; } ' if route in ("logs", "events") else ""
        out.append(f"    location = /api/{route} {{ {park}default_type {kind}; alias {path}; }}")
    return "\n".join(out)


async def http_get(conn: list, host: str, target: str, cookie: str) -> int:
    """One GET over the keep-alive connection conn ([reader, writer]); a
    connection the server closed while idle (its read time-out) is opened
    again, as a browser does."""
    for attempt in (0, 1):
        if conn[1] is None or conn[1].is_closing() or conn[0].at_eof():
            conn[0], conn[1] = await asyncio.open_connection(*conn[2])
        try:
            return await http_exchange(conn[0], conn[1], host, target, cookie)
        except (asyncio.IncompleteReadError, ConnectionError):
            conn[1].close()
            conn[1] = None
            if attempt:
                raise
    raise AssertionError("unreachable")


async def http_exchange(reader, writer, host: str, target: str, cookie: str) -> int:
    writer.write(f"GET {target} HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length, chunked = 0, False
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
        elif name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if not chunked:
        await reader.readexactly(length)
        return status
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        await reader.readexactly(size + 2)
        if size == 0:
            return status


async def replay(port: int, cookie: str, dashboards: int, poll_wait: float, warmup: float, seconds: float,
                 pids: list[int]) -> tuple[float, float]:
    """Every dashboard's rhythms over its own keep-alive connections; after
    `warmup` (long polls in their steady state), the CPU time of `pids` and
    the answers over `seconds`: (share of one core, answers per second)."""
    host = f"127.0.0.1:{port}"
    answered = 0

    async def every(period: float, targets: list[str], offset: float) -> None:
        nonlocal answered
        conns = [[None, None, ("127.0.0.1", port)] for _ in targets]
        await asyncio.sleep(offset)
        while True:
            started = time.monotonic()
            await asyncio.gather(*(http_get(c, host, t, cookie) for c, t in zip(conns, targets)))
            answered += len(targets)
            await asyncio.sleep(max(0.0, period - (time.monotonic() - started)))

    async def follow(route: str, offset: float) -> None:
        nonlocal answered
        conn = [None, None, ("127.0.0.1", port)]
        await asyncio.sleep(offset)
        after, wait = 0, 0
        while True:
            started = time.monotonic()
            await http_get(conn, host, f"/api/{route}?after={after}&wait={wait}", cookie)
            answered += 1
            if wait:
                # A server that does not hold the poll: the page would ask
                # again only after the poll's time.
                await asyncio.sleep(max(0.0, poll_wait - (time.monotonic() - started)))
            after, wait = 1 << 40, 1

    tasks = []
    for d in range(dashboards):
        o = d / dashboards
        tasks += [every(3, ["/api/overview"], 3 * o), every(2, ["/api/paths", "/api/viewers"], 2 * o),
                  every(30, ["/api/update"], 30 * o), follow("logs", o), follow("events", o)]
    running = [asyncio.create_task(t) for t in tasks]
    await asyncio.sleep(warmup)
    for t in running:
        if t.done():
            t.result()  # a failed dashboard fails the run
    cpu, count, started = cpu_seconds(pids), answered, time.monotonic()
    await asyncio.sleep(seconds)
    elapsed = time.monotonic() - started
    result = ((cpu_seconds(pids) - cpu) / elapsed, (answered - count) / elapsed)
    for t in running:
        t.cancel()
    await asyncio.gather(*running, return_exceptions=True)
    return result


def first_page(loads_n: int, base: str, nginx_base: str, name: str, value: str) -> bool:
    """Step 1: the first page in Chromium, ours and nginx's; False when the driver failed."""
    out = subprocess.run(["node", os.path.join(ROOT, "bench", "dashboard_load.js"), str(loads_n),
                          f"ours={base}/={name}:{value}", f"nginx={nginx_base}/"],
                         capture_output=True, text=True, check=False,
                         env=dict(os.environ, NODE_PATH=NODE_MODULES))
    if out.returncode != 0:
        print(f"dashboard_load.js failed:\n{out.stderr[-3000:]}", file=sys.stderr)
        return False
    loads = {r["site"]: r for r in map(json.loads, out.stdout.splitlines())}
    print(f"first page, median of {loads_n} fresh-profile loads (ms): navigation to overview and live "
          "paths drawn")
    for kind in ("first", "reload"):
        ours = statistics.median(loads["ours"][kind])
        floor = statistics.median(loads["nginx"][kind])
        print(f"  {kind:6}  ours {ours:6.1f}   nginx {floor:6.1f}   ratio {ours / floor:4.2f}")
    return True


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loads", type=int, default=30, help="0: no first-page loads")
    ap.add_argument("--dashboards", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    needs = [SERVER, "/usr/sbin/nginx", shutil.which("ffmpeg") or ""]
    if args.loads > 0:
        needs += ["/usr/bin/chromium", NODE_MODULES]
    for need in needs:
        if not os.path.exists(need):
            print(f"{need or 'ffmpeg'} is missing", file=sys.stderr)
            return 2
    procs: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory(prefix="dashboard-bench-") as tmp:
        os.chmod(tmp, 0o755)
        try:
            rtsp, port, nginx_port = free_port(), free_port(), free_port()
            with open(os.path.join(tmp, "velmlive.yml"), "w", encoding="utf-8") as f:
                f.write(conf(rtsp, port))
            # The serving process itself: a supervising parent would find
            # another copy's instance lock (any server of this user on the
            # machine) and leave at once.
            server = subprocess.Popen([SERVER, os.path.join(tmp, "velmlive.yml")], stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(tmp, "server.log"), "wb"),
                                      env=dict(os.environ, NORIX_CHILD="1", NORIX_PUBLIC_IP_URL=""))
            procs.append(server)
            base = f"http://127.0.0.1:{port}"
            for _ in range(600):
                try:
                    request(base + "/api/session")
                    break
                except OSError:
                    if server.poll() is not None:
                        print(f"the server ended with {server.returncode}", file=sys.stderr)
                        return 1
                    time.sleep(0.1)
            for i in range(FED):
                procs.append(subprocess.Popen(
                    ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                     "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-f", "rtsp",
                     "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam{i:02d}"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            _, headers, _ = request(base + "/api/login", data=json.dumps({"pass": PASSWORD}).encode())
            cookie = headers["Set-Cookie"].split(";", 1)[0]
            for _ in range(600):
                paths = json.loads(request(base + "/api/paths", cookie)[2])
                if sum(p["online"] for p in paths["items"]) == FED:
                    break
                time.sleep(0.1)
            else:
                print("the feeds did not come online", file=sys.stderr)
                return 1

            # The recorded answers, and nginx serving them with the files.
            folder = os.path.join(tmp, "api")
            os.makedirs(folder)
            answers = {}
            for target in RECORDED:
                route = target.split("?", 1)[0]
                try:
                    _, headers, body = request(f"{base}/api/{target}", cookie)
                except urllib.error.HTTPError:  # not there yet (a picture): nginx answers 404 as we did
                    continue
                path = os.path.join(folder, route.replace("/", "_"))
                with open(path, "wb") as f:
                    f.write(body)
                answers[route] = (path, headers.get("Content-Type", "application/json").split(";", 1)[0])
            with open(os.path.join(tmp, "nginx.conf"), "w", encoding="utf-8") as f:
                f.write(NGINX_CONF.format(tmp=tmp, port=nginx_port, web=WEB, api=nginx_api(answers)))
            nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", tmp, "-c", os.path.join(tmp, "nginx.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(nginx)
            nginx_base = f"http://127.0.0.1:{nginx_port}"
            for _ in range(100):
                try:
                    request(nginx_base + "/")
                    break
                except OSError:
                    time.sleep(0.1)

            # 1. The first page (none with --loads 0).
            name, value = cookie.split("=", 1)
            if args.loads > 0 and not first_page(args.loads, base, nginx_base, name, value):
                return 1

            # 2. Open dashboards: the server's CPU with the feeds alone, then
            # with the dashboards; nginx's with the same requests.
            pids = [server.pid] + children(server.pid)
            if os.environ.get("BENCH_PID_FILE"):  # for a profiler to attach to the server
                with open(os.environ["BENCH_PID_FILE"], "w", encoding="ascii") as f:
                    f.write(str(server.pid))
            before = cpu_seconds(pids)
            time.sleep(args.seconds)
            idle = (cpu_seconds(pids) - before) / args.seconds
            nginx_pids = [nginx.pid] + children(nginx.pid)
            result = {}
            for site, p, ps in (("ours", port, pids), ("nginx", nginx_port, nginx_pids)):
                result[site] = asyncio.run(replay(p, cookie, args.dashboards, WRITE_TIMEOUT - 2, 2 * WRITE_TIMEOUT,
                                                  args.seconds, ps))
            ours_cpu, rate = result["ours"]
            print(f"{args.dashboards} open dashboards for {args.seconds:.0f} s, {rate:.0f} answers/s:")
            print(f"  ours: {100 * (ours_cpu - idle):.2f}% of one core added (feeds alone {100 * idle:.2f}%)")
            print(f"  nginx: {100 * result['nginx'][0]:.2f}% of one core ({result['nginx'][1]:.0f} answers/s)")
        finally:
            for p in reversed(procs):
                p.terminate()
            for p in procs:
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

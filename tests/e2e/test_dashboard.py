"""The dashboard of the program, started from its YAML file: Chromium logs
in (and is refused a wrong password), sees the shell and logs out; without a
password the shell shows at once; over HTTPS the app comes over HTTP/2.
curl meets the cookie, the request-origin check, the lock-out of wrong
passwords, the headers of the page and of the static files, a reload with a
new password and an address in use; a client in another network namespace
is refused without a password. Every browser scenario is driven by
tests/e2e/browser/dashboard.js, whose screenshots are kept in the build
folder (screenshots/dashboard_*.png)."""

import json
import os
import re
import socket
import subprocess
import threading
import time

from harness import (QUIET_CONF, E2ETestCase, NetnsPairTestCase, ServerProcess, free_port, program, require,
                     write_atomically)

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER = os.path.join(HERE, "browser")


def origin_word() -> str:
    with open(os.path.join(HERE, "..", "..", "web", "dashboard", "app.js"), encoding="utf-8") as f:
        return re.search(r"^export const REQUEST_ORIGIN_WORD = '([a-z]{5})';$", f.read(), re.M).group(1)


def shots_dir(test) -> str:
    d = os.path.join(os.path.dirname(os.environ.get("VELM_TOOLS", test.tmp)), "screenshots")
    os.makedirs(d, exist_ok=True)
    return d


class Reply:
    def __init__(self, status: int, headers: dict, body: str):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def parse_curl(out: str) -> Reply:
    head, _, body = out.partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers: dict[str, list[str]] = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return Reply(status, headers, body)


def remote_client(case: NetnsPairTestCase, rtsp: bool = False):
    """Starts a dashboard with a password in the case's first network
    namespace and logs a client in from the second one, another computer to
    the server. Returns the client's curl (its arguments: curl's, ending with
    the URL) and the dashboard's base URL."""
    require("curl")
    port = free_port()
    word = origin_word()
    conf = QUIET_CONF.replace("dashboard: no", f"dashboard: yes\ndashboardAddress: :{port}\n"
                              "dashboardPass: s3cretpass")
    if rtsp:
        conf = conf.replace("rtsp: no", "rtsp: yes")
    write_atomically(case.path("velmlive.yml"), conf)
    srv = ServerProcess(case, case.in_ns(case.ns_a, program(), case.path("velmlive.yml")))
    srv.wait_line("[dashboard] listener opened on")
    jar = case.path("jar.txt")
    base = f"http://{case.ADDR_A}:{port}"

    def curl(*args: str) -> Reply:
        return parse_curl(case.run_cmd(case.in_ns(case.ns_b, "curl", "-s", "-i", "--max-time", "30", "-b", jar,
                                                  "-c", jar, "-H", f"X-Requested-With: {word}", *args))
                          .stdout.decode())

    case.assertEqual(curl("--data-binary", '{"pass":"s3cretpass"}', f"{base}/api/login").status, 200)
    return curl, base


class DashboardCase(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("curl")
        self.word = origin_word()
        self.port = free_port()
        self.jar = self.path("cookies.txt")
        self.scheme = "http"

    def conf_text(self, extra: str = "") -> str:
        # The settings given in `extra` replace those of the quiet configuration.
        given = {line.split(":")[0] for line in extra.splitlines() if line and not line.startswith(" ")}
        conf = "".join(line + "\n" for line in QUIET_CONF.splitlines() if line.split(":")[0] not in given)
        conf = conf.replace("dashboard: no", f"dashboard: yes\ndashboardAddress: 127.0.0.1:{self.port}")
        return conf + extra

    def serve(self, extra: str = "", wait: bool = True) -> ServerProcess:
        write_atomically(self.path("velmlive.yml"), self.conf_text(extra))
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        if wait:
            self.srv.wait_line("[dashboard] listener opened on")
        return self.srv

    @property
    def base(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def curl(self, method: str, target: str, *args: str, origin: bool = True, jar: bool = True) -> Reply:
        cmd = ["curl", "-s", "-i", "-k", "--max-time", "60", "-X", method]
        if method == "HEAD":
            cmd = ["curl", "-s", "-I", "-k", "--max-time", "60"]
        if jar:
            cmd += ["-b", self.jar, "-c", self.jar]
        if origin:
            cmd += ["-H", f"X-Requested-With: {self.word}"]
        out = subprocess.run(cmd + list(args) + [self.base + target], capture_output=True, check=False, timeout=90)
        return parse_curl(out.stdout.decode(errors="replace"))

    def login(self, password: str, **kw) -> Reply:
        return self.curl("POST", "/api/login", "-H", "Content-Type: application/json", "--data-binary",
                         json.dumps({"pass": password}), **kw)

    def browser(self, scenario: str, url: str | None = None, **args) -> dict:
        require("chromium", "node")
        self.assertTrue(os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/deps.sh")
        res = self.run_cmd(["node", os.path.join(BROWSER, "dashboard.js"), scenario, url or self.base + "/",
                            shots_dir(self), json.dumps(args)], timeout=180, check=False)
        out = res.stdout.decode(errors="replace").strip()
        result = json.loads(out.splitlines()[-1]) if out else {}
        self.assertEqual(res.returncode, 0, f"{scenario}: {json.dumps(result, indent=1)}\n"
                         f"{res.stderr.decode(errors='replace')[-3000:]}\n{self.srv.text()[-3000:]}")
        for shot in result["shots"]:
            self.assertGreater(os.path.getsize(shot), 0)
        return result


class DashboardTest(DashboardCase):
    def test_browser_logs_in_and_out(self) -> None:
        self.serve("dashboardPass: s3cretpass\nappearance: dark\nappearanceAccent: '#ff0066'\n")
        result = self.browser("login", password="s3cretpass", wrong="not-it", theme="dark", accent="#ff0066")
        self.assertEqual(result["facts"]["wrong"], "wrong password")
        self.srv.wait_line("[dashboard] wrong password from 127.0.0.1")
        self.srv.wait_line("[dashboard] login from 127.0.0.1:")
        self.assertNotIn("s3cretpass", self.srv.text())
        self.assertNotIn("not-it", self.srv.text())

    def test_browser_without_password_shows_the_shell(self) -> None:
        self.serve()
        self.srv.wait_line("WAR [dashboard] no password is set ('dashboardPass'): the dashboard can be opened "
                           "from this computer only")
        self.browser("shell")

    def test_https_serves_the_app_over_http2_with_secure_cookies(self) -> None:
        require("openssl")
        cert, key = self.path("server.crt"), self.path("server.key")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                      "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                      "-out", cert])
        self.serve(f"dashboardEncryption: yes\ndashboardServerCert: {cert}\ndashboardServerKey: {key}\n"
                   "dashboardPass: s3cretpass\n")
        self.scheme = "https"
        self.srv.wait_line(f"open https://localhost:{self.port}/ in a browser")
        result = self.browser("https", password="s3cretpass")
        self.assertTrue(any(p == "/static/app.js" for p, _ in result["facts"]["protocols"]), result)
        r = self.login("s3cretpass")
        self.assertEqual(r.status, 200, r.body)
        self.assertRegex(r.headers["set-cookie"][0],
                         r"^norix_session=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict$")

    def test_cookie_origin_check_headers_and_lock_out(self) -> None:
        self.serve("dashboardPass: s3cretpass\n")
        # The page and the files.
        page = self.curl("GET", "/", jar=False, origin=False)
        self.assertEqual(page.status, 200)
        self.assertEqual(page.headers["x-frame-options"], ["DENY"])
        self.assertIn("<title>VELM Live</title>", page.body)
        get = self.curl("GET", "/static/app.js", jar=False, origin=False)
        head = self.curl("HEAD", "/static/app.js", jar=False, origin=False)
        self.assertEqual((get.status, head.status), (200, 200))
        self.assertEqual(head.body, "")
        for h in ("content-type", "content-length", "etag", "cache-control", "accept-ranges"):
            self.assertEqual(head.headers.get(h), get.headers.get(h), h)
        self.assertEqual(get.headers["cache-control"], ["no-cache"])
        self.assertNotIn("x-frame-options", get.headers)
        etag = get.headers["etag"][0]
        again = self.curl("GET", "/static/app.js", "-H", f"If-None-Match: {etag}", jar=False, origin=False)
        self.assertEqual(again.status, 304)
        self.assertEqual(again.body, "")

        # The request-origin check comes first.
        r = self.curl("POST", "/api/login", "--data-binary", '{"pass":"s3cretpass"}', origin=False)
        self.assertEqual((r.status, r.json()), (403, {"error": "missing X-Requested-With header"}))
        # A malformed body.
        r = self.curl("POST", "/api/login", "--data-binary", '{"pass":')
        self.assertEqual(r.status, 400)
        self.assertTrue(r.json()["error"].startswith("json: "), r.body)

        # The cookie of a login.
        r = self.login("s3cretpass")
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}))
        cookie = r.headers["set-cookie"][0]
        self.assertRegex(cookie, r"^norix_session=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict$")
        self.assertNotIn("Secure", cookie)
        self.assertTrue(self.curl("GET", "/api/session", origin=False).json()["authorized"])

        # Five wrong passwords at once lock this host: each is answered after
        # 2 s, the fifth is logged as the lock-out, and the next attempt, even
        # with the right password, is refused at once.
        replies: list[Reply] = []
        threads = [threading.Thread(target=lambda: replies.append(self.login("nope", jar=False))) for _ in range(5)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertEqual([(r.status, r.json()["error"]) for r in replies], [(401, "wrong password")] * 5)
        self.srv.wait_line("WAR [dashboard] too many wrong passwords from 127.0.0.1, locked out for 5m0s")
        r = self.login("s3cretpass", jar=False)
        self.assertEqual(r.status, 401)
        m = re.fullmatch(r"too many wrong passwords, try again in (\d+) seconds", r.json()["error"])
        self.assertIsNotNone(m, r.body)
        self.assertLessEqual(int(m.group(1)), 301)
        self.assertNotIn("s3cretpass", self.srv.text())

    def test_new_password_recreates_the_dashboard(self) -> None:
        self.serve("dashboardPass: firstpass1\n")
        self.assertEqual(self.login("firstpass1").status, 200)
        self.assertTrue(self.curl("GET", "/api/session", origin=False).json()["authorized"])
        write_atomically(self.path("velmlive.yml"), self.conf_text("dashboardPass: secondpass2\n"))
        self.srv.wait_line("[dashboard] listener is closing")
        self.srv.wait_line("[dashboard] listener opened on", count=2)
        s = self.curl("GET", "/api/session", origin=False).json()
        self.assertEqual((s["authorized"], s["reason"]), (False, "login required"))
        r = self.curl("GET", "/api/overview", origin=False)
        self.assertEqual((r.status, r.json()), (401, {"error": "login required"}))
        self.assertEqual(self.login("secondpass2").status, 200)
        self.assertEqual(self.curl("GET", "/api/overview", origin=False).status, 200)

    def test_address_in_use_fails_the_start(self) -> None:
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", self.port))
        holder.listen()
        srv = self.serve(wait=False)
        code = srv.proc.wait(timeout=60)
        self.assertNotEqual(code, 0, srv.text())
        self.assertIn(f"ERR listen tcp 127.0.0.1:{self.port}: Address already in use", srv.text())
        self.assertNotIn("[dashboard] listener opened", srv.text())


class DashboardNetnsTest(NetnsPairTestCase):
    """The server in one namespace, the client in the other: without a
    password the dashboard refuses it."""

    def test_other_computer_is_refused_without_password(self) -> None:
        require("curl")
        port = 9990
        tmp_conf = self.path("velmlive.yml")
        with open(tmp_conf, "w", encoding="utf-8") as f:
            f.write(QUIET_CONF.replace("dashboard: no", f"dashboard: yes\ndashboardAddress: :{port}"))
        srv = ServerProcess(self, self.in_ns(self.ns_a, program(), tmp_conf))
        srv.wait_line("[dashboard] listener opened on")
        out = self.run_cmd(self.in_ns(self.ns_b, "curl", "-s", "-i", "--max-time", "30",
                                      f"http://{self.ADDR_A}:{port}/api/session")).stdout.decode()
        r = parse_curl(out)
        self.assertEqual(r.status, 200)
        s = r.json()
        self.assertEqual((s["authorized"], s["localClient"], s["passwordSet"]), (False, False, False))
        self.assertEqual(s["reason"], "no password is set: the dashboard can be opened only on the computer that "
                         "runs VELM Live. Set a password from there in order to access it from other devices")
        # The page itself is served; the API is not.
        out = self.run_cmd(self.in_ns(self.ns_b, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                      f"http://{self.ADDR_A}:{port}/")).stdout.decode()
        self.assertEqual(out, "200")
        r = parse_curl(self.run_cmd(self.in_ns(self.ns_b, "curl", "-s", "-i", "--max-time", "30",
                                               f"http://{self.ADDR_A}:{port}/api/overview")).stdout.decode())
        self.assertEqual((r.status, r.json()["error"]), (401, s["reason"]))

    def test_close_wait_is_for_this_computer_only(self) -> None:
        curl, base = remote_client(self)
        self.assertEqual(curl(f"{base}/api/overview").status, 200)  # logged in
        for args in ([f"{base}/api/app/close-wait?now=1"],
                     ["--data-binary", '{"seq":1,"action":"quit"}', f"{base}/api/app/close"]):
            r = curl(*args)
            self.assertEqual((r.status, r.json()), (403, {"error": "only from this computer"}), args)


class DashboardPagesTest(DashboardCase):
    """The overview, the live paths with their viewers, the log and the
    update controls of a server that relays a feed."""

    def publish(self, path: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                           "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
                           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                           "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", "tcp",
                           f"rtsp://127.0.0.1:{self.rtsp}/{path}"])

    def read(self, url: str, *input_args: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-nostdin", "-v", "error", *input_args, "-i", url, "-f", "null", "-"])

    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg")
        self.rtsp, self.hls = free_port(), free_port()
        self.extra = (f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
                      f"hls: yes\nhlsAddress: 127.0.0.1:{self.hls}\nhlsVariant: mpegts\nhlsAlwaysRemux: yes\n"
                      "writeTimeout: 4s\n"
                      "paths:\n  cam:\n  call/x:\n  multiview:\n  callx:\n")

    def test_overview_live_paths_viewers_and_log(self) -> None:
        self.serve(self.extra)
        last = self.curl("GET", "/api/logs?after=0", origin=False).json()["entries"][-1]["id"]
        # Nothing newer on an idle server: {"entries": []} after writeTimeout
        # minus 2 s.
        started = time.monotonic()
        r = self.curl("GET", f"/api/logs?after={last}&wait=1", origin=False)
        self.assertEqual(r.body, '{"entries":[]}')
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        # The log follows by long poll, as the page does: each poll that
        # waits returns with the lines that came meanwhile, the publisher's
        # among them.
        publisher = self.publish("cam")
        seen: list[str] = []
        for _ in range(60):
            entries = self.curl("GET", f"/api/logs?after={last}&wait=1", origin=False).json()["entries"]
            self.assertTrue(all(e["id"] > last for e in entries), entries)
            last = entries[-1]["id"] if entries else last
            seen += [e["message"] for e in entries]
            if any("is publishing to path 'cam'" in m for m in seen):
                break
        self.assertTrue(any("is publishing to path 'cam'" in m for m in seen), seen)

        # Three HLS readers of one program, two RTSP readers.
        for _ in range(3):
            self.read(f"http://127.0.0.1:{self.hls}/cam/index.m3u8")
        for _ in range(2):
            self.read(f"rtsp://127.0.0.1:{self.rtsp}/cam", "-rtsp_transport", "tcp")
        result = self.browser("paths", path="cam", online=True, tracks=2,
                              viewers=[["HLS", 3], ["RTSP", 1], ["RTSP", 1]], hidden=["call/x", "multiview"],
                              shown=["callx"], shot="paths_live")
        self.assertEqual(sorted(result["facts"]["path"]["tracks"]), ["H264", "MPEG-4 Audio"], result)

        result = self.browser("overview")
        rows = {r["name"]: r for r in result["facts"]["servers"]}
        self.assertEqual(list(rows), ["RTSP", "RTMP", "HLS", "WebRTC", "SRT", "MoQ", "Playback", "Control API",
                                      "Metrics"])
        self.assertEqual(rows["RTSP"]["state"], "on")
        self.assertEqual(rows["RTSP"]["listeners"], f"127.0.0.1:{self.rtsp} (TCP), :8322 (TCP/TLS)")
        self.assertEqual(rows["HLS"]["listeners"], f"127.0.0.1:{self.hls} (TCP/HTTP)")
        self.assertEqual(rows["RTMP"]["state"], "off")
        self.browser("pages")

        # The feed ends: the path goes offline.
        publisher.kill()
        self.browser("paths", path="cam", online=False, shot="paths_offline")

    def test_update_controls_when_updates_are_off(self) -> None:
        self.serve()
        state = self.curl("GET", "/api/update", origin=False).json()
        self.assertEqual((state["enabled"], state["ready"]), (False, False))
        self.assertRegex(state["current"], r"^v\d+\.\d+\.\d+$")
        r = self.curl("POST", "/api/update/check")
        self.assertEqual((r.status, r.json()), (400, {"error": "updates are off (updateCheck in the configuration)"}))
        r = self.curl("POST", "/api/update/install")
        self.assertEqual((r.status, r.json()), (400, {"error": "no update is ready"}))
        r = self.curl("POST", "/api/app/close", "--data-binary", '{"seq":1,"action":"Quit"}')
        self.assertEqual((r.status, r.json()), (400, {"error": "invalid action"}))


class DashboardUpdateTest(DashboardCase):
    """The update controls with the program's self-updater, against the
    self-updater's test update server (a signed manifest and its file over
    HTTPS); a copy of the program, which the install replaces."""

    def test_check_now_shows_the_ready_version_and_install_restarts(self) -> None:
        import http.server
        import shutil
        import ssl
        import test_selfupdate as su

        require("openssl")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"])
        folder = su.Folder()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), su.UpdateFolder)
        server.folder = folder
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        url = f"https://127.0.0.1:{server.server_address[1]}/updates/"
        publisher = su.SelfUpdateTest("test_damaged_file_is_deleted")
        publisher.tmp, publisher.folder = self.tmp, folder
        publisher.publish(os.urandom(1 << 20))

        os.makedirs(self.path("bin"))
        exe = self.path("bin/velmlive")
        shutil.copy2(program(), exe)
        write_atomically(self.path("velmlive.yml"), self.conf_text(
            f"updateCheck: yes\nupdateSchedule: manual\nupdateURL: {url}\n"))
        # The server itself, without the supervisor that would restart it.
        self.srv = ServerProcess(self, [exe, self.path("velmlive.yml")],
                                 env=dict(os.environ, SSL_CERT_FILE=cert, NORIX_CHILD="1"))
        self.srv.wait_line("[dashboard] listener opened on")
        state = self.curl("GET", "/api/update", origin=False).json()
        self.assertEqual((state["enabled"], state["ready"]), (True, False))

        result = self.browser("update", version="9.0.0", install=True)
        self.assertEqual((result["facts"]["latest"], result["facts"]["install"]), ("9.0.0", 200))
        self.assertEqual(self.srv.proc.wait(timeout=60), 75, self.srv.text())
        self.srv.wait_line("[dashboard] listener is closing")


class DashboardCloseDialogTest(E2ETestCase):
    """The close handshake of the app window, with the tool's bridge in the
    place of the close guard."""

    def serve(self, *args: str) -> subprocess.Popen:
        from harness import tool
        # Its log goes to a file: a pipe nobody reads would stop it once full.
        self.app = self.start([tool("dashboard_app"), *args], stdin=subprocess.PIPE,
                              stderr=open(self.path("dashboard_app.log"), "wb"))
        line = self.app.stdout.readline().decode().strip()
        self.assertTrue(line.startswith("listening "), line)
        self.base = "http://" + line.split(" ", 1)[1]
        return self.app

    def answers(self, count: int) -> list[str]:
        return [self.app.stdout.readline().decode().strip() for _ in range(count)]

    def dialog(self, answer: str, tray: bool) -> dict:
        require("chromium", "node")
        self.serve(*(["--tray"] if tray else []))
        driver = self.start(["node", os.path.join(BROWSER, "dashboard.js"), "closedialog", self.base + "/",
                             shots_dir(self), json.dumps({"answer": answer})])
        ready = driver.stdout.readline().decode().strip()
        if ready != "ready":  # (its standard error ends only with it)
            self.fail(ready + driver.stderr.read().decode(errors="replace")[-2000:])
        self.app.stdin.write(b"close\n")
        self.app.stdin.flush()
        out, err = driver.communicate(timeout=120)
        result = json.loads(out.decode().strip().splitlines()[-1])
        with open(self.path("dashboard_app.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertEqual(driver.returncode, 0, json.dumps(result, indent=1) + err.decode(errors="replace")[-2000:] +
                         "\n" + log[-3000:])
        return result

    def test_quit_reaches_the_guard(self) -> None:
        result = self.dialog("quit", tray=False)
        self.assertEqual(self.answers(2), ["answer 1 ack", "answer 1 quit"])
        self.assertEqual(result["facts"]["buttons"], ["Cancel", "Quit"])

    def test_background_and_escape(self) -> None:
        result = self.dialog("background", tray=True)
        self.assertEqual(self.answers(2), ["answer 1 ack", "answer 1 background"])
        self.assertEqual(result["facts"]["buttons"], ["Keep running in the background", "Cancel", "Quit"])

    def test_escape_cancels(self) -> None:
        self.dialog("escape", tray=False)
        self.assertEqual(self.answers(2), ["answer 1 ack", "answer 1 cancel"])

    def test_plain_tab_never_polls(self) -> None:
        require("chromium", "node")
        self.serve()
        res = self.run_cmd(["node", os.path.join(BROWSER, "dashboard.js"), "plaintab", self.base + "/",
                            shots_dir(self), "{}"], timeout=120, check=False)
        self.assertEqual(res.returncode, 0, res.stdout.decode(errors="replace")[-3000:])

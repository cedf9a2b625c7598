"""The control API of the program, started from its YAML file with "api"
requiring credentials: curl meets the authentication steps and the routes,
reads the redacted configuration, sends it back unchanged (every secret is
kept: a publisher with its old password still gets in), is refused bad
bodies without any change, and adds, patches, replaces, deletes and pages
path configurations."""

import json
import subprocess

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require

SECRETS = ["adminpass1", "pubpass22", "dashsecret", "tunneltoken", "teletoken", "https://hook.example/secret",
           "edgesecret", "golivesecret", "srtreadsecret1", "srtpubsecret1", "pathkey-secret", "httpauthpass"]


class ControlAPITest(E2ETestCase):
    def curl(self, *args: str, user: str | None = "admin:adminpass1") -> tuple[int, dict, str]:
        cmd = ["curl", "-s", "-i", "--max-time", "30", "-H", "Expect:"]
        if user is not None:
            cmd += ["-u", user]
        out = subprocess.run(cmd + list(args), capture_output=True, check=False).stdout.decode(errors="replace")
        head, _, body = out.partition("\r\n\r\n")
        while head.startswith("HTTP/1.1 100"):
            head, _, body = body.partition("\r\n\r\n")
        lines = head.split("\r\n")
        status = int(lines[0].split()[1]) if lines and lines[0] else 0
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(": ")
            headers[k.lower()] = v
        return status, headers, body

    def call(self, method: str, url: str, body: str | None = None) -> tuple[int, str]:
        args = ["-X", method, self.base + url]
        if body is not None:
            args += ["--data-binary", body]
        status, _, text = self.curl(*args)
        return status, text

    def setUp(self) -> None:
        super().setUp()
        require("curl", "ffmpeg")
        self.port = free_port()
        self.rtsp = free_port()
        conf = QUIET_CONF.replace("api: no", f"api: yes\napiAddress: 127.0.0.1:{self.port}")
        conf = conf.replace("rtsp: no", f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]")
        conf += f"""\
authInternalUsers:
- user: admin
  pass: adminpass1
  ips: []
  permissions:
  - action: api
- user: pub
  pass: pubpass22
  ips: []
  permissions:
  - action: publish
dashboardPass: dashsecret
tunnelToken: tunneltoken
alertTelegramToken: teletoken
alertWebhookURL: https://hook.example/secret
edgePass: edgesecret
goLivePass: golivesecret
pathDefaults:
  srtReadPassphrase: srtreadsecret1
paths:
  cam:
    publishKey: pathkey-secret
    srtPublishPassphrase: srtpubsecret1
  pulled:
    source: rtsp://user:httpauthpass@127.0.0.1:1/x
    sourceOnDemand: yes
  Zed:
  ~^re.*$:
"""
        with open(self.path("velmlive.yml"), "w") as f:
            f.write(conf)
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        self.srv.wait_line(f"[API] started with listener on 127.0.0.1:{self.port} (TCP/HTTP)")
        self.base = f"http://127.0.0.1:{self.port}"

    def tearDown(self) -> None:
        self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])
        super().tearDown()

    def global_doc(self) -> str:
        status, text = self.call("GET", "/v3/config/global/get")
        self.assertEqual(status, 200, text)
        return text

    def test_authentication_and_routes(self) -> None:
        status, headers, body = self.curl(self.base + "/v3/info", user=None)
        self.assertEqual(status, 401)
        self.assertEqual(headers.get("www-authenticate"), 'Basic realm="relaynox"')
        self.assertEqual(json.loads(body), {"status": "error", "error": "authentication error"})

        status, headers, body = self.curl(self.base + "/v3/info", user="admin:wrong")
        self.assertEqual(status, 401)
        self.assertNotIn("www-authenticate", headers)
        self.assertEqual(json.loads(body), {"status": "error", "error": "authentication error"})
        self.srv.wait_line("[API] [conn 127.0.0.1:")
        warned = [l for l in self.srv.lines if "[API] [conn 127.0.0.1:" in l and "failed to authenticate" in l]
        self.assertEqual(len(warned), 1, warned)
        self.assertIn("WAR", warned[0])

        for url in ("/v3/info", "/nothing/at/all", "/v3/config/paths/delete/cam"):
            status, headers, body = self.curl("-X", "OPTIONS", "-H", "Access-Control-Request-Method: DELETE",
                                              self.base + url, user=None)
            self.assertEqual(status, 204, url)
            self.assertEqual(headers.get("access-control-allow-methods"), "OPTIONS, GET, POST, PATCH, DELETE")
            self.assertEqual(headers.get("access-control-allow-headers"), "Authorization, Content-Type")
            self.assertEqual(body, "")

        self.assertEqual(self.curl(self.base + "/v3/nothing", user=None)[0], 401)
        status, _, body = self.curl(self.base + "/v3/nothing")
        self.assertEqual((status, body), (404, "404 page not found"))
        self.assertEqual(self.curl("-X", "DELETE", self.base + "/v3/info")[0], 404)

        status, headers, body = self.curl(self.base + "/v3/info")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        info = json.loads(body)
        self.assertRegex(info["version"], r"^v\d+\.\d+\.\d+$")
        self.assertRegex(info["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")

        status, _, body = self.curl("-X", "POST", self.base + "/v3/auth/jwks/refresh")
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))

    def test_documents_hide_secrets_and_keep_them_when_sent_back(self) -> None:
        docs = {
            "global": ("/v3/config/global/get", "/v3/config/global/patch"),
            "defaults": ("/v3/config/path-defaults/get", "/v3/config/path-defaults/patch"),
        }
        for name in ("cam", "pulled", "Zed"):
            docs[name] = (f"/v3/config/paths/get/{name}", f"/v3/config/paths/patch/{name}")
        self.publish()
        read = {}
        for key, (get, _) in docs.items():
            status, text = self.call("GET", get)
            self.assertEqual(status, 200, text)
            for secret in SECRETS:
                self.assertNotIn(secret, text, f"{key} shows {secret}")
            read[key] = text
        self.assertIn("<redacted>", read["global"])
        self.assertEqual(json.loads(read["cam"])["publishKey"], "<redacted>")
        self.assertEqual(self.call("GET", "/v3/config/pathdefaults/get"), (200, read["defaults"]))
        status, listed = self.call("GET", "/v3/config/paths/list")
        for secret in SECRETS:
            self.assertNotIn(secret, listed)

        for key, (get, patch) in docs.items():
            with self.subTest(key):
                status, text = self.call("PATCH", patch, read[key])
                self.assertEqual((status, text), (200, '{"status":"ok"}'))
                self.assertEqual(self.call("GET", get), (200, read[key]))

        # The publisher's password survived the round trip.
        self.publish()

    def publish(self) -> None:
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc2=size=160x120:rate=10", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast",
                            "-pix_fmt", "yuv420p", "-f", "rtsp", "-rtsp_transport", "tcp",
                            f"rtsp://pub:pubpass22@127.0.0.1:{self.rtsp}/cam?key=pathkey-secret"],
                           check=False, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr.decode() + self.srv.text()[-3000:])

    def test_refused_bodies_change_nothing(self) -> None:
        before = self.global_doc()
        big = self.path("big.json")
        with open(big, "w") as f:
            f.write('{"logLevel":"debug"' + " " * (10 * 1024 * 1024) + "}")
        cases = [
            ('{"logLevel":"debug","nope":1}', 'json: unknown field "nope"'),
            ('{"authInternalUsers":[{"user":"x","permissions":null}]}',
             'cannot set slice "authInternalUsers[0].permissions" to nil'),
            ('{"logLevel":', None),
            ("@" + big, "size exceeds maximum allowed"),
        ]
        for body, message in cases:
            with self.subTest(body[:40]):
                status, text = self.call("PATCH", "/v3/config/global/patch", body)
                self.assertEqual(status, 400, text)
                err = json.loads(text)
                self.assertEqual(err["status"], "error")
                if message is None:
                    self.assertTrue(err["error"])
                else:
                    self.assertEqual(err["error"], message)
                self.assertEqual(self.global_doc(), before)
        self.assertEqual(self.srv.text().count("reloading configuration (API request)"), 0)

    def test_path_writes_and_paging(self) -> None:
        cases = [
            ("POST", "/v3/config/paths/add/new1", '{"source":"publisher"}', 200, None),
            ("POST", "/v3/config/paths/add/new1", "{}", 400, "path already exists"),
            ("POST", "/v3/config/paths/add/bad/", "{}", 400, None),
            ("PATCH", "/v3/config/paths/patch/new1", '{"maxReaders":3}', 200, None),
            ("PATCH", "/v3/config/paths/patch/none", "{}", 404, "path not found"),
            ("POST", "/v3/config/paths/replace/new2", '{"maxReaders":2}', 200, None),
            ("POST", "/v3/config/paths/replace/new1", "{}", 200, None),
            ("DELETE", "/v3/config/paths/delete/none", None, 404, "path not found"),
            ("DELETE", "/v3/config/paths/delete/new2", None, 200, None),
            ("DELETE", "/v3/config/paths/delete/", None, 400, "invalid name"),
            ("GET", "/v3/config/paths/get/new2", None, 404, "path configuration not found"),
            ("GET", "/v3/config/paths/get/reXYZ", None, 404, "path configuration not found"),
        ]
        for method, url, body, want, message in cases:
            with self.subTest(f"{method} {url}"):
                status, text = self.call(method, url, body)
                self.assertEqual(status, want, text)
                if message is not None:
                    self.assertEqual(json.loads(text), {"status": "error", "error": message})
                elif want == 200 and method != "GET":
                    self.assertEqual(text, '{"status":"ok"}')
        self.assertIn("bad/", self.call("POST", "/v3/config/paths/add/bad/", "{}")[1])
        new1 = json.loads(self.call("GET", "/v3/config/paths/get/new1")[1])
        self.assertEqual(new1["maxReaders"], 0)  # replaced by an empty entry

        # Entries in byte order: upper case first, "~" entries last.
        names = ["Zed", "cam", "new1", "pulled", "~^re.*$"]
        cases = [
            ("", 200, len(names), 1, names),
            ("?itemsPerPage=2&page=1", 200, len(names), 3, names[2:4]),
            ("?itemsPerPage=2&page=2", 200, len(names), 3, names[4:]),
            ("?page=7", 200, len(names), 1, []),
            ("?itemsPerPage=&page=", 200, len(names), 1, names),
            ("?itemsPerPage=0", 400, "invalid items per page", None, None),
            ("?itemsPerPage=-1", 400, 'parsing "-1": invalid syntax', None, None),
            ("?itemsPerPage=2147483648", 400, 'parsing "2147483648": value out of range', None, None),
            ("?page=-1", 400, 'parsing "-1": invalid syntax', None, None),
        ]
        for query, want, count, pages, items in cases:
            with self.subTest(query):
                status, text = self.call("GET", "/v3/config/paths/list" + query)
                self.assertEqual(status, want, text)
                doc = json.loads(text)
                if want != 200:
                    self.assertEqual(doc, {"status": "error", "error": count})
                    continue
                self.assertEqual(doc["itemCount"], count)
                self.assertEqual(doc["pageCount"], pages)
                self.assertEqual([p["name"] for p in doc["items"]], items)
        self.assertIn("[API] invalid items per page", self.srv.text())

    def test_write_that_moves_the_listener(self) -> None:
        # The change is applied and its reload moves the API to its new
        # address: the request, answered by the API that closes, is told so.
        port = free_port()
        status, text = self.call("PATCH", "/v3/config/global/patch", json.dumps({"apiAddress": f"127.0.0.1:{port}"}))
        self.assertEqual((status, text), (200, '{"status":"ok"}'))
        self.srv.wait_line(f"[API] started with listener on 127.0.0.1:{port} (TCP/HTTP)")
        self.base = f"http://127.0.0.1:{port}"
        self.assertEqual(json.loads(self.global_doc())["apiAddress"], f"127.0.0.1:{port}")


if __name__ == "__main__":
    import unittest

    unittest.main()

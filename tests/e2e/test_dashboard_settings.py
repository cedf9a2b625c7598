"""The settings page, the password form and the import of an older setup,
against the program started from its YAML file. Chromium moves the RTMP
listener (the file's line replaced in place, or the file left alone without
"save"), and ffmpeg publishes to the new port and not the old; a value out
of range shows the configuration's message. Chromium changes the password
and logs in with the new one, which python3-nacl verifies in the file.
curl sends the page's own values back, secrets redacted, and no secret
changes. Chromium imports a tunnel client's file and an older server's
paths."""

import json
import os
import subprocess
import time

import nacl.exceptions
import nacl.pwhash
import test_dashboard
from harness import QUIET_CONF, ServerProcess, free_port, program_in, require, write_atomically

SECRETS = "tunnelToken: tok3n-secret\nedgePass: edg3-secret\ngoLivePass: g0-secret\n"


class SettingsTest(test_dashboard.DashboardCase):
    def file_text(self) -> str:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return f.read()

    def wait_file(self, needle: str, timeout: float = 30) -> str:
        """The configuration file once it holds `needle` (a change whose reload
        restarts the dashboard is written after its answer)."""
        deadline = time.monotonic() + timeout
        while needle not in (text := self.file_text()):
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.1)
        return text

    def publish(self, port: int, seconds: str | None = None) -> list[str]:
        require("ffmpeg")
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=10", *(["-t", seconds] if seconds else []), "-c:v", "libx264", "-g", "10",
                "-f", "flv", f"rtmp://127.0.0.1:{port}/live/cam"]

    def test_browser_moves_rtmp_and_shows_refusals(self) -> None:
        old, new, other = free_port(), free_port(), free_port()
        self.serve(f"rtmp: yes\nrtmpAddress: 127.0.0.1:{old}  # the encoders\n{SECRETS}paths:\n  live/cam:\n")
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{old}")
        before = self.file_text()

        # Save on: the line is replaced in place, comment and all; the rest
        # stays byte for byte.
        result = self.browser("settings", key="rtmpAddress", value=f"127.0.0.1:{new}", save=True,
                              bad={"key": "bitrateAlertMbps", "value": 900})
        facts = result["facts"]
        self.assertEqual(len(facts["groups"]), 9)
        self.assertTrue(facts["saveShown"])
        for key in ("tunnelToken", "edgePass", "goLivePass"):
            self.assertEqual(facts["secrets"][key], "<redacted>", key)
        self.assertEqual(facts["error"], "'bitrateAlertMbps' must be between 0.5 and 500")
        after = self.wait_file(f'rtmpAddress: "127.0.0.1:{new}"\n')
        self.assertEqual(after, before.replace(f"rtmpAddress: 127.0.0.1:{old}  # the encoders\n",
                                               f'rtmpAddress: "127.0.0.1:{new}"\n'))
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{new}")
        self.srv.wait_line("[dashboard] settings changed by 127.0.0.1:")

        self.assertNotEqual(self.run_cmd(self.publish(old, "1"), timeout=60, check=False).returncode, 0)
        encoder = self.start(self.publish(new))
        self.srv.wait_line("is publishing to path 'live/cam'")
        encoder.kill()

        # Save off: live only, the file untouched.
        self.browser("settings", key="rtmpAddress", value=f"127.0.0.1:{other}", save=False)
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{other}")
        self.assertEqual(self.file_text(), after)
        self.assertNotIn("redacted", self.file_text())
        self.assertNotIn("secret", self.srv.text())

    def test_curl_sends_the_page_back(self) -> None:
        self.serve(f"{SECRETS}alertWebhookURL: https://hooks.example.com/t0ken\n")
        page = self.curl("GET", "/api/settings", origin=False)
        self.assertEqual(page.status, 200, page.body)
        values = page.json()["values"]
        self.assertEqual(len(values), 93)
        self.assertEqual(page.json()["confPath"], self.path("velmlive.yml"))
        for key in ("tunnelToken", "edgePass", "goLivePass", "alertWebhookURL"):
            self.assertEqual(values[key], "<redacted>", key)
        self.assertNotIn("secret", page.body)

        r = self.curl("POST", "/api/settings", "--data-binary", json.dumps({"values": values, "save": True}))
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r.body)
        # Every value went into the file; no secret changed.
        self.srv.wait_line("[dashboard] settings changed by 127.0.0.1:")
        before = self.wait_file('bitrateAlertMbps: ')
        for line in ("tunnelToken: tok3n-secret\n", "edgePass: edg3-secret\n", "goLivePass: g0-secret\n",
                     "alertWebhookURL: https://hooks.example.com/t0ken\n"):
            self.assertIn(line, before)
        self.assertNotIn("redacted", before)
        r = self.curl("GET", "/api/settings", origin=False)
        self.assertEqual(r.json()["values"], values)

        # An unknown key stops the whole post.
        r = self.curl("POST", "/api/settings", "--data-binary",
                      json.dumps({"values": {"bitrateAlertMbps": 7, "x": 1}, "save": True}))
        self.assertEqual((r.status, r.json()), (400, {"error": "setting 'x' can't be changed from the dashboard"}))
        r = self.curl("GET", "/api/settings", origin=False)
        self.assertEqual(r.json()["values"]["bitrateAlertMbps"], values["bitrateAlertMbps"])
        self.assertEqual(self.file_text(), before)

    def test_password_change(self) -> None:
        self.serve("dashboardPass: old-pass\n")
        self.assertEqual(self.login("old-pass").status, 200)
        started = time.monotonic()
        r = self.curl("POST", "/api/password", "--data-binary", json.dumps({"current": "nope", "new": "n3w-pass-1"}))
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertEqual((r.status, r.json()), (401, {"error": "current password: wrong password"}))
        r = self.curl("POST", "/api/password", "--data-binary", json.dumps({"current": "old-pass", "new": "abc"}))
        self.assertEqual((r.status, r.json()),
                         (400, {"error": "the new password must be at least 4 characters long"}))

        result = self.browser("password", current="old-pass", next="n3w-pass-1", short="abc")
        self.assertEqual(result["facts"]["shortError"], "the new password must be at least 4 characters long")
        self.assertTrue(result["facts"]["loggedIn"])
        text = self.wait_file('dashboardPass: "argon2:$argon2id$')
        stored = next(line for line in text.splitlines() if line.startswith("dashboardPass:"))
        encoded = json.loads(stored.partition(": ")[2]).removeprefix("argon2:")
        self.assertTrue(nacl.pwhash.verify(encoded.encode(), b"n3w-pass-1"))
        with self.assertRaises(nacl.exceptions.InvalidkeyError):
            nacl.pwhash.verify(encoded.encode(), b"old-pass")
        self.assertNotIn("n3w-pass-1", text)
        self.assertNotIn("n3w-pass-1", self.srv.text())
        self.srv.wait_line("[dashboard] password changed from 127.0.0.1:")

        self.assertEqual(self.login("old-pass").status, 401)
        self.assertEqual(self.login("n3w-pass-1").status, 200)

    def test_password_without_a_file(self) -> None:
        env = {key: "no" for key in ("RLX_RTSP", "RLX_RTMP", "RLX_HLS", "RLX_WEBRTC", "RLX_SRT", "RLX_MOQ", "RLX_API",
                                     "RLX_METRICS", "RLX_PPROF", "RLX_PLAYBACK", "RLX_TUNNEL", "RLX_EDGE",
                                     "RLX_NETLOG", "RLX_UPDATECHECK", "RLX_GOLIVE", "RLX_NDI")}
        env.update(RLX_DASHBOARD="yes", RLX_DASHBOARDADDRESS=f"127.0.0.1:{self.port}", RLX_DASHBOARDPASS="old-pass")
        self.srv = ServerProcess(self, [program_in(self.tmp)], env=dict(os.environ, **env))
        self.srv.wait_line("[dashboard] listener opened on")
        self.assertEqual(self.login("old-pass").status, 200)
        r = self.curl("POST", "/api/password", "--data-binary", json.dumps({"current": "nope", "new": "n3w-pass-1"}))
        self.assertEqual((r.status, r.json()), (400, {"error": "there's no configuration file to save the password "
                                                                "into"}))
        self.assertEqual(self.curl("GET", "/api/settings", origin=False).json()["confPath"], "")

    def test_import(self) -> None:
        rtsp = free_port()
        self.serve(f"rtspAddress: 127.0.0.1:{rtsp}\napiAddress: 127.0.0.1:9997\npaths:\n  cam1:\n")
        tunnel = self.path("tunnel client.yml")
        write_atomically(tunnel, "serverAddr: 127.0.0.1\nserverPort: 7000\ntoken: tun-t0ken\nproxies:\n"
                                 f"  - name: cameras\n    localPort: {rtsp}\n"
                                 "  - name: control\n    localPort: 9997\n"
                                 "  - name: other\n    localPort: 12345\n")
        old = self.path("old server.yml")
        write_atomically(old, "paths:\n  cam1:\n  cam2:\n    source: publisher\n  empty:\n"
                              "  stage: {label: Main stage}\n  all_others:\n  ~^live/.*$:\n")
        result = self.browser("import", tunnel=f'"{tunnel}"', server=f"  {old} ", again=True)
        facts = result["facts"]
        self.assertEqual(facts["report"], [
            "tunnel: 127.0.0.1:7000, services rtsp",
            "not imported: control (port 9997, not exposed for safety), other (port 12345)",
            "paths added: cam2, empty, stage",
            "paths already present: cam1"])
        self.assertEqual(facts["again"], ["no new paths to add", "paths already present: cam1, cam2, empty, stage"])
        self.assertEqual(facts["empty"], "choose at least one file to import")
        text = self.file_text()
        for line in ('tunnelServices: ["rtsp"]\n', 'tunnelToken: "tun-t0ken"\n', "tunnel: true\n",
                     '  "cam2": {"label":"cam2","source":"publisher"}\n', '  "empty": {"label":"empty"}\n',
                     '  "stage": {"label":"Main stage"}\n'):
            self.assertIn(line, text)
        self.assertNotIn('"all_others"', text)
        self.assertNotIn('"~^live', text)

        missing = self.path("missing.yml")
        for body, error in (({"tunnelConfigPath": missing}, "tunnel client configuration: stat "),
                            ({"relaynoxPath": missing}, "Relaynox configuration: stat ")):
            r = self.curl("POST", "/api/import", "--data-binary", json.dumps(body))
            self.assertEqual(r.status, 400, r.body)
            self.assertTrue(r.json()["error"].startswith(error + missing), r.body)


if __name__ == "__main__":
    import unittest
    unittest.main()

"""Presets against the program started from its YAML file: the built-ins
without a presets file, save with and without overwrite, delete; a saved
setup applied after a path was removed and the RTMP listener moved brings
both back, live (ffmpeg publishes to the old port again) and in the file;
the presets file is private (0600); export leaves the token out and import
numbers a name that is taken; a damaged presets file is reported and kept.
Chromium saves, exports (the download's name), imports and applies (the
counts shown, the route the app adopts)."""

import json
import os
import stat
import time

import test_dashboard
from harness import free_port, require


class PresetsTest(test_dashboard.DashboardCase):
    def presets_file(self) -> str:
        return self.path("velmlive-presets.json")

    def file_text(self) -> str:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return f.read()

    def wait_file(self, needle: str, timeout: float = 30) -> str:
        """The configuration file once it holds `needle`."""
        deadline = time.monotonic() + timeout
        while needle not in (text := self.file_text()):
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.1)
        return text

    def post(self, target: str, body: dict | str):
        text = body if isinstance(body, str) else json.dumps(body)
        return self.curl("POST", target, "-H", "Content-Type: application/json", "--data-binary", text)

    def publish(self, port: int) -> list[str]:
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=10", "-c:v", "libx264", "-g", "10", "-f", "flv",
                f"rtmp://127.0.0.1:{port}/live/a"]

    def test_builtins_save_overwrite_delete(self) -> None:
        self.serve("tunnelToken: t0k3n-secret\n")
        r = self.curl("GET", "/api/presets", origin=False)
        self.assertEqual(r.status, 200, r.body)
        presets = r.json()["presets"]
        self.assertEqual([p["name"] for p in presets], ["PORT FORWARDING", "VELM SERVER"])
        for p in presets:
            self.assertEqual((p["builtin"], p["paths"], p["hasTunnelToken"]), (True, 0, False))

        r = self.post("/api/presets", {"name": "velm server", "route": "vps"})
        self.assertEqual((r.status, r.json()), (400, {"error": "a preset named 'velm server' already exists"}))
        r = self.post("/api/presets", {"name": "velm server", "route": "vps", "overwrite": True})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((r.json()["name"], r.json()["builtin"]), ("VELM SERVER", False))
        self.assertNotIn("t0k3n", r.body)
        self.srv.wait_line("[dashboard] preset 'VELM SERVER' saved by 127.0.0.1:")
        self.assertEqual(stat.S_IMODE(os.stat(self.presets_file()).st_mode), 0o600)

        r = self.curl("DELETE", "/api/presets?name=VELM%20SERVER")
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}))
        self.assertTrue(self.curl("GET", "/api/presets", origin=False).json()["presets"][1]["builtin"])
        r = self.curl("DELETE", "/api/presets?name=VELM%20SERVER")
        self.assertEqual(r.status, 400)
        self.assertEqual(r.json()["error"], "'VELM SERVER' is built into VELM Live and can't be removed "
                                            "(overwrite it to keep your own version)")

        # Export without the token; three imports under free names.
        self.assertEqual(self.post("/api/presets", {"name": "studio"}).status, 200)
        exported = self.curl("GET", "/api/presets/export?name=studio", origin=False)
        self.assertEqual(exported.status, 200, exported.body)
        self.assertNotIn("tunnelToken", exported.body)
        self.assertEqual(self.curl("DELETE", "/api/presets?name=studio").status, 200)
        names = [self.post("/api/presets/import", exported.body).json()["name"] for _ in range(3)]
        self.assertEqual(names, ["studio", "studio (2)", "studio (3)"])
        r = self.post("/api/presets/import", "[1]")
        self.assertEqual(r.status, 400)
        self.assertTrue(r.json()["error"].startswith("not a preset file: "), r.body)

        # A damaged file is reported, never overwritten.
        with open(self.presets_file(), "w", encoding="utf-8") as f:
            f.write('{"presets": [')
        for r in (self.curl("GET", "/api/presets", origin=False), self.post("/api/presets", {"name": "x"})):
            self.assertEqual(r.status, 500)
            self.assertTrue(r.json()["error"].startswith("velmlive-presets.json is corrupted: "), r.body)
        with open(self.presets_file(), encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"presets": [')

    def test_apply_brings_back_a_path_and_the_rtmp_listener(self) -> None:
        require("ffmpeg")
        old, new = free_port(), free_port()
        self.serve(f"rtmp: yes\nrtmpAddress: 127.0.0.1:{old}\ntunnelToken: t0k3n-secret\n"
                   "paths:\n  live/a:\n    label: Cam A\n  live/b:\n  live/c:\n")
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{old}")
        facts = self.browser("presetsSave", name="studio", route="home", paths=3)["facts"]
        self.assertIn("3 paths", facts["rowText"])
        self.assertIn("route home", facts["rowText"])
        self.assertEqual(facts["exportName"], "norix-preset-studio.json")
        self.assertNotIn("tunnelToken", facts["exportText"])
        self.assertEqual(json.loads(facts["exportText"])["name"], "studio")
        self.assertEqual(facts["imported"], "studio (2)")

        r = self.curl("DELETE", "/api/streampaths?name=live/c")
        self.assertEqual(r.status, 200, r.body)
        r = self.post("/api/settings", {"values": {"rtmpAddress": f"127.0.0.1:{new}"}, "save": True})
        self.assertEqual(r.status, 200, r.body)
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{new}")

        facts = self.browser("presetsApply", name="studio")["facts"]
        self.assertEqual(facts["toast"], '"studio" applied: 1 added, 0 removed, 0 relabeled')
        self.assertEqual(facts["route"], "home")
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{old}", count=2)
        self.srv.wait_line("[dashboard] preset 'studio' applied by 127.0.0.1:")
        text = self.wait_file(f'rtmpAddress: "127.0.0.1:{old}"')
        self.assertRegex(text, r'\n  "?live/c"?: ')
        encoder = self.start(self.publish(old))
        self.srv.wait_line("is publishing to path 'live/a'")
        encoder.kill()
        self.assertEqual(stat.S_IMODE(os.stat(self.presets_file()).st_mode), 0o600)

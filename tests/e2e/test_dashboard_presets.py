"""Presets against the program started from its YAML file: the built-ins
without a presets file, save with and without overwrite, delete; a saved
setup applied after a path was removed and the RTMP listener moved brings
both back, live (ffmpeg publishes to the old port again) and in the file;
the presets file is private (0600); export leaves the token out and import
numbers a name that is taken; a damaged presets file is reported and kept."""

import json
import os
import stat

import test_dashboard
from harness import free_port, require


class PresetsTest(test_dashboard.DashboardCase):
    def presets_file(self) -> str:
        return self.path("velmlive-presets.json")

    def file_text(self) -> str:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return f.read()

    def post(self, target: str, body: dict | str, method: str = "POST"):
        text = body if isinstance(body, str) else json.dumps(body)
        return self.curl(method, target, "-H", "Content-Type: application/json", "--data-binary", text)

    def publish(self, port: int, seconds: str = "1") -> list[str]:
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=10", "-t", seconds, "-c:v", "libx264", "-g", "10", "-f", "flv",
                f"rtmp://127.0.0.1:{port}/a"]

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
        self.serve(f"rtmp: yes\nrtmpAddress: 127.0.0.1:{old}\npaths:\n  a:\n    label: Cam A\n  b:\n  c:\n")
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{old}")
        r = self.post("/api/presets", {"name": "studio", "route": "home"})
        self.assertEqual((r.status, r.json()["paths"]), (200, 3), r.body)

        r = self.post("/api/streampaths", {"name": "c"}, method="DELETE")
        self.assertEqual(r.status, 200, r.body)
        r = self.post("/api/settings", {"values": {"rtmpAddress": f"127.0.0.1:{new}"}, "save": True})
        self.assertEqual(r.status, 200, r.body)
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{new}")

        r = self.post("/api/presets/apply", {"name": "STUDIO"})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json(), {"status": "ok", "route": "home", "added": 1, "removed": 0, "relabeled": 0})
        self.srv.wait_line(f"[RTMP] started with listener on 127.0.0.1:{old}", count=2)
        self.srv.wait_line("[dashboard] preset 'studio' applied by 127.0.0.1:")
        text = self.file_text()
        self.assertIn(f'rtmpAddress: "127.0.0.1:{old}"', text)
        self.assertRegex(text, r'\n  "?c"?: ')
        self.run_cmd(self.publish(old), timeout=60)
        self.srv.wait_line("is publishing to path 'a'")
        self.assertEqual(stat.S_IMODE(os.stat(self.presets_file()).st_mode), 0o600)

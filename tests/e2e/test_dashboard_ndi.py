"""The dashboard's NDI controls and slate pictures, with the server started
from its YAML file, curl as the client and Chromium on the NDI page.

- Chromium turns the NDI output of "cam" on with 720p2997, hold 2000 and
  audio delay -120: the control API shows true, "2s" and "-120ms"; the file
  gets ndi, ndiFormat and ndiAudioDelay and no ndiOfflineHold; a hold of 40s
  shows the configuration's refusal; a body with only the name is refused.
  The runtime check, the NDI test and the search for sources show their
  results on the page.
- Slate pictures made by ffmpeg: 16x16 and 8192x8192 PNG and JPEG upload;
  15x100, 8193x100, WebP, GIF, an empty body and 10,485,761 bytes get their
  refusals (10,485,760 pass); a JPEG after a PNG removes the PNG; GET
  answers no-cache and a range request 206; Chromium shows a new picture;
  "a/b" and "a_b" keep a file each.
- An NDI source as the feed of a publisher path: "ndiInput" and the derived
  "runOnInit" in the running configuration, both cleared by a stop; a path
  with an RTSP source is refused.
- The real program as the NDI worker (which this build does not have yet):
  the source listing fails with the run's error; the NDI test answers
  "terminated"."""

import glob
import json
import os
import urllib.request

import yaml

from harness import free_port, require
from test_dashboard import DashboardCase

MAX = 10485760


class NDIPagesTest(DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        self.api = free_port()
        self.serve(f"api: yes\napiAddress: 127.0.0.1:{self.api}\n"
                   "paths:\n  cam:\n    label: Stage\n  pull:\n    source: rtsp://127.0.0.1:1/x\n"
                   "  a/b:\n  a_b:\n")

    def running(self, name: str) -> dict:
        url = f"http://127.0.0.1:{self.api}/v3/config/paths/get/{urllib.request.quote(name, safe='')}"
        with urllib.request.urlopen(url, timeout=30) as r:
            return json.load(r)

    def settled(self, name: str, key: str, ok) -> str:
        """The running value of a path's setting once `ok` holds for it. A
        change from the dashboard is applied and then written to the file;
        the file watcher's reload of an earlier write can come between the
        two and show that write's state until the reload of this one."""
        return self.wait_for(f"{name}'s {key} in the running configuration",
                             lambda: (lambda v: (v,) if ok(v) else None)(self.running(name)[key]))[0]

    def entry(self, name: str) -> dict:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return yaml.safe_load(f)["paths"][name] or {}

    def post_json(self, target: str, body: dict):
        return self.curl("POST", target, "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))

    def picture(self, name: str, size: str, args: list[str]) -> str:
        """A one-colour picture made by ffmpeg, scaled to the size (the test
        sources themselves round odd sizes down)."""
        out = self.path(name)
        w, h = size.split("x")
        self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x336699:size=64x64:rate=1",
                      "-frames:v", "1", "-vf", f"scale={w}:{h}", *args, out], timeout=120)
        return out

    def upload(self, name: str, file: str):
        return self.curl("POST", f"/api/streampaths/slate?name={urllib.request.quote(name, safe='')}",
                         "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "--data-binary",
                         f"@{file}")

    def test_output_settings_from_the_page(self) -> None:
        result = self.browser("ndiOutput", path="cam", format="720p2997", hold="2000", delay="-120", badHold="40s")
        facts = result["facts"]
        self.assertEqual((facts["hold"], facts["delay"], facts["format"]), ("2s", "-120ms", "720p2997"), facts)
        self.assertEqual(facts["badStatus"], 400)
        self.assertIn("'ndiOfflineHold' must be between 0s and 30s", facts["error"])
        # Without an NDI manager: an empty detection, and the test is refused.
        self.assertEqual(facts["detection"], "nothing detected")
        self.assertEqual(facts["test"], "failed: terminated")
        self.assertRegex(facts["sources"], r"^unable to look for NDI sources: exit status \d+$")
        cam = self.running("cam")
        self.assertEqual((cam["ndi"], cam["ndiFormat"], cam["ndiOfflineHold"], cam["ndiAudioDelay"]),
                         (True, "720p2997", "2s", "-120ms"))
        entry = self.entry("cam")
        self.assertEqual((entry["ndi"], entry["ndiFormat"], entry["ndiAudioDelay"]), (True, "720p2997", "-120ms"))
        self.assertNotIn("ndiOfflineHold", entry)
        self.srv.wait_line("[dashboard] path 'cam': NDI output enabled, NDI format 720p2997, NDI hold 2s, "
                           "NDI audio delay -120ms by 127.0.0.1:")

        r = self.post_json("/api/streampaths/ndi", {"name": "cam"})
        self.assertEqual((r.status, json.loads(r.body)), (400, {"error": "nothing to change"}))

    def test_slate_pictures(self) -> None:
        require("ffmpeg")
        slates = self.path("slates")
        for name, size, args in [("small.png", "16x16", []), ("large.png", "8192x8192", ["-pix_fmt", "rgb24"]),
                                 ("small.jpg", "16x16", ["-pix_fmt", "yuvj444p"]),
                                 ("large.jpg", "8192x8192", ["-pix_fmt", "yuvj420p"])]:
            r = self.upload("cam", self.picture(name, size, args))
            self.assertEqual((r.status, r.body), (200, '{"status":"ok"}'), name)
            ext = os.path.splitext(name)[1]
            want = os.path.join(slates, "cam" + ext)
            self.assertEqual(self.settled("cam", "ndiSlate", lambda v, want=want: v == want), want)
            # One picture per path: a JPEG removes the PNG and the other way round.
            self.assertEqual(sorted(os.listdir(slates)), ["cam" + ext], name)
        self.srv.wait_line("[dashboard] path 'cam': new slate image 8192x8192 (by 127.0.0.1:")

        r = self.curl("GET", "/api/streampaths/slate?name=cam&v=1")
        self.assertEqual((r.status, r.headers["cache-control"], r.headers["content-type"]),
                         (200, ["no-cache"], ["image/jpeg"]))
        r = self.curl("GET", "/api/streampaths/slate?name=cam", "-H", "Range: bytes=0-1")
        self.assertEqual((r.status, r.headers["content-length"]), (206, ["2"]))

        big = self.picture("pad.png", "64x64", [])
        with open(big, "rb") as f:
            data = f.read()
        for name, size in [("exact.png", MAX), ("over.png", MAX + 1)]:
            with open(self.path(name), "wb") as f:
                f.write(data + bytes(size - len(data)))
        refused = [
            (self.picture("narrow.png", "15x100", []), "the image must be between 16x16 and 8192x8192 pixels"),
            (self.picture("wide.png", "8193x100", []), "the image must be between 16x16 and 8192x8192 pixels"),
            (self.picture("p.webp", "64x64", ["-c:v", "libwebp"]), "the image must be a PNG or JPEG file"),
            (self.picture("p.gif", "64x64", []), "the image must be a PNG or JPEG file"),
            (os.devnull, "the image must be a PNG or JPEG file"),
            (self.path("over.png"), "the image is too big (10 MB at most)"),
        ]
        for file, error in refused:
            r = self.upload("cam", file)
            self.assertEqual((r.status, json.loads(r.body)), (400, {"error": error}), file)
        self.assertEqual(sorted(os.listdir(slates)), ["cam.jpg"])
        r = self.upload("cam", self.path("exact.png"))
        self.assertEqual(r.status, 200, r.body)

        # "a/b" and "a_b" keep their own pictures.
        self.assertEqual(self.upload("a_b", self.picture("ab1.png", "32x32", [])).status, 200)
        self.assertEqual(self.upload("a/b", self.picture("ab2.jpg", "48x48", ["-pix_fmt", "yuvj420p"])).status, 200)
        ab, a_b = self.settled("a/b", "ndiSlate", bool), self.settled("a_b", "ndiSlate", bool)
        self.assertNotEqual(ab, a_b)
        self.assertEqual(os.path.getsize(a_b), os.path.getsize(self.path("ab1.png")))
        self.assertEqual(os.path.getsize(ab), os.path.getsize(self.path("ab2.jpg")))
        self.assertEqual(glob.glob(os.path.join(slates, "*.tmp")), [])

        # Chromium shows a new picture at once.
        result = self.browser("ndiSlate", path="cam", file=self.picture("new.png", "640x360", []))
        self.assertEqual((result["facts"]["width"], result["facts"]["height"]), (640, 360), result["facts"])
        want = os.path.join(slates, "cam.png")
        self.assertEqual(self.settled("cam", "ndiSlate", lambda v: v == want), want)

        r = self.curl("POST", "/api/streampaths/slate?name=cam&remove=1")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.settled("cam", "ndiSlate", lambda v: v == ""), "")
        self.assertNotIn("ndiSlate", self.entry("cam"))
        r = self.curl("GET", "/api/streampaths/slate?name=cam")
        self.assertEqual((r.status, json.loads(r.body)), (404, {"error": "no slate image"}))

    def test_ndi_source_as_feed(self) -> None:
        r = self.post_json("/api/streampaths/ndiinput", {"name": "cam", "source": "STUDIO (Camera 2)"})
        self.assertEqual(r.status, 200, r.body)
        cam = self.running("cam")
        self.assertEqual(cam["ndiInput"], "STUDIO (Camera 2)")
        self.assertIn(" ndi-worker --ingest --source 'STUDIO (Camera 2)' --url ", cam["runOnInit"])
        self.assertTrue(cam["runOnInitRestart"])
        self.assertEqual(self.entry("cam").get("ndiInput"), "STUDIO (Camera 2)")
        self.assertNotIn("runOnInit", self.entry("cam"))

        r = self.post_json("/api/streampaths/ndiinput", {"name": "cam", "source": ""})
        self.assertEqual(r.status, 200, r.body)
        cam = self.running("cam")
        self.assertEqual((cam["ndiInput"], cam["runOnInit"], cam["runOnInitRestart"]), ("", "", False))
        self.assertNotIn("ndiInput", self.entry("cam"))

        r = self.post_json("/api/streampaths/ndiinput", {"name": "pull", "source": "STUDIO (Camera 2)"})
        self.assertEqual((r.status, json.loads(r.body)),
                         (400, {"error": "this path receives its feed from elsewhere (VPS edge or a source)"}))

    def test_sources_and_test_without_a_worker(self) -> None:
        r = self.curl("GET", "/api/ndi/sources")
        self.assertEqual(r.status, 500, r.body)
        self.assertRegex(json.loads(r.body)["error"], r"^unable to look for NDI sources: exit status \d+$")
        r = self.curl("POST", "/api/ndi/test")
        self.assertEqual((r.status, json.loads(r.body)), (400, {"error": "terminated"}))
        self.srv.wait_line("[dashboard] NDI test source started by 127.0.0.1:")
        r = self.curl("GET", "/api/ndi")
        body = json.loads(r.body)
        self.assertEqual(len(body["formats"]), 16)
        self.assertNotIn("detection", body)

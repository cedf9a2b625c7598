"""The recorder panel against the program started from its YAML file, with
ffmpeg publishing over RTSP. curl starts, pauses, resumes and stops the
path's recording: the entry gets "record: true" and loses it again, the rest
of the file unchanged; the segments appear and grow; the stop leaves a STOP
cut in recording.json; ffmpeg stays connected throughout; "restart" is
refused. Record settings for all paths switch to MPEG-TS, which ffprobe
reads. Chromium starts and stops the path on the panel and places a
marker. The recordings folder refuses to move while a path is paused, and
refuses a relative folder, one holding "%", one inside the second copy's
and one on a read-only mount;
after the stop new segments land in the new folder and the old ones stay;
the free space is what df shows; an empty folder goes back to the default."""

import glob
import json
import os
import subprocess
import time

import test_dashboard
from harness import ServerProcess, free_port, program, require, write_atomically


class RecorderTest(test_dashboard.DashboardCase):
    def file_text(self) -> str:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return f.read()

    def action(self, name: str, action: str):
        return self.curl("POST", "/api/recorder", "--data-binary", json.dumps({"name": name, "action": action}))

    def segments(self, ext: str) -> dict[str, int]:
        return {f: os.path.getsize(f) for f in glob.glob(os.path.join(self.path("rec"), "cam", "*" + ext))}

    def wait_for(self, fn, what: str, timeout: float = 30):
        deadline = time.monotonic() + timeout
        while not (value := fn()):
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)
        return value

    def panel_item(self, name: str) -> dict:
        items = self.curl("GET", "/api/recorder", origin=False).json()["items"]
        return next(i for i in items if i["name"] == name)

    def test_curl_and_browser(self) -> None:
        require("ffmpeg", "ffprobe")
        rtsp = free_port()
        rec = self.path("rec")
        self.serve(f"rtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]\n"
                   f"pathDefaults:\n  recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f\n"
                   "paths:\n  # the front camera\n  cam:\n    source: publisher\n")
        before = self.file_text()
        encoder = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=10", "-c:v", "libx264", "-g", "10", "-f", "rtsp",
                              "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam"])
        self.srv.wait_line("is publishing to path 'cam'")

        r = self.action("cam", "start")
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r.body)
        self.assertEqual(self.file_text(), before.replace("  cam:\n", "  cam:\n    record: true\n"))
        first = self.wait_for(lambda: {f: s for f, s in self.segments(".mp4").items() if s > 0}, "no segment")
        self.wait_for(lambda: any(self.segments(".mp4").get(f, 0) > s for f, s in first.items()), "no growth")

        r = self.action("cam", "pause")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.file_text(), before)
        item = self.panel_item("cam")
        self.assertEqual((item["recording"], item["paused"]), (False, True))
        # No STOP cut for a pause.
        if os.path.exists(self.path("recording.json")):
            with open(self.path("recording.json"), encoding="utf-8") as f:
                self.assertNotIn("cam", json.load(f).get("cuts") or {})
        r = self.action("cam", "restart")
        self.assertEqual((r.status, r.json()), (400, {"error": "invalid action"}))
        self.assertEqual(self.file_text(), before)

        self.assertEqual(self.action("cam", "resume").status, 200)
        self.assertEqual(self.panel_item("cam")["paused"], False)
        self.assertEqual(self.action("cam", "stop").status, 200)
        self.assertEqual(self.file_text(), before)
        with open(self.path("recording.json"), encoding="utf-8") as f:
            self.assertEqual(len(json.load(f)["cuts"]["cam"]), 1)
        self.assertIsNone(encoder.poll())
        self.srv.wait_line("[dashboard] path 'cam': recording stopped by 127.0.0.1:")

        # Record settings for all paths: MPEG-TS segments.
        r = self.curl("POST", "/api/recorder/settings", "--data-binary",
                      json.dumps({"all": True, "format": "mpegts", "deleteAfter": "168h"}))
        self.assertEqual(r.status, 200, r.body)
        self.assertIn('    recordDeleteAfter: "168h0m0s"\n', self.file_text())
        for bad, message in (({"segmentDuration": "59s"}, "a file must last between 1 minute and 24 hours"),
                             ({"segmentDuration": "24h0m1s"}, "a file must last between 1 minute and 24 hours"),
                             ({"deleteAfter": "1d"}, "invalid duration '1d'"), ({"format": "FMP4"}, "invalid format")):
            r = self.curl("POST", "/api/recorder/settings", "--data-binary", json.dumps({"all": True, **bad}))
            self.assertEqual((r.status, r.json()), (400, {"error": message}))
        self.assertEqual(self.action("cam", "start").status, 200)
        ts = self.wait_for(lambda: [f for f, s in self.segments(".ts").items() if s > 10000], "no .ts segment")
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "json", ts[0]],
                               capture_output=True, check=True, timeout=60)
        self.assertEqual(json.loads(probe.stdout)["format"]["format_name"], "mpegts")
        self.assertEqual(self.action("cam", "stop").status, 200)

        # The panel in Chromium.
        result = self.browser("recorder", path="cam", marker="Goal")
        facts = result["facts"]
        self.assertEqual((facts["started"], facts["stopped"]), ("recording", "stopped"))
        self.assertEqual(facts["markers"], ["Goal 2"])
        self.assertEqual(facts["folder"], rec)
        self.assertIsNone(encoder.poll())
        encoder.kill()

    def test_folder(self) -> None:
        require("ffmpeg", "df")
        rtsp = free_port()
        rec, moved = self.path("rec"), self.path("moved")
        # The server sees a read-only mount of its own at `ro`.
        require("unshare", "mount")
        ro = self.path("ro")
        os.makedirs(ro)
        write_atomically(self.path("velmlive.yml"), self.conf_text(
            f"rtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]\n"
            f"pathDefaults:\n  recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f\n"
            "paths:\n  cam:\n    label: Front\n"))
        self.srv = ServerProcess(self, ["unshare", "-m", "sh", "-c",
                                        f"mount --bind '{ro}' '{ro}' && mount -o remount,bind,ro '{ro}' && "
                                        f"exec '{program()}' '{self.path('velmlive.yml')}'"])
        self.srv.wait_line("[dashboard] listener opened on")
        before = self.file_text()
        encoder = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=10", "-c:v", "libx264", "-g", "10", "-f", "rtsp",
                              "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam"])
        self.srv.wait_line("is publishing to path 'cam'")
        self.assertEqual(self.action("cam", "start").status, 200)
        old = self.wait_for(lambda: [f for f, s in self.segments(".mp4").items() if s > 0], "no segment")
        self.assertEqual(self.action("cam", "pause").status, 200)

        def move(folder: str):
            return self.curl("POST", "/api/recordings/folder", "--data-binary", json.dumps({"folder": folder}))

        r = move(moved)
        self.assertEqual((r.status, r.json()["error"]),
                         (409, "stop the recordings first (Front): the folder can't change while a file is being written"))
        self.assertEqual(self.action("cam", "stop").status, 200)
        with open(self.path("recording.json"), encoding="utf-8") as f:
            meta = json.load(f)
        meta["copy"] = {"enabled": True, "folder": self.path("copies")}
        with open(self.path("recording.json"), "w", encoding="utf-8") as f:
            json.dump(meta, f)
        for folder, message in (
                ("recordings", "give the full path of a folder, for instance D:\\VELM Live recordings or \\\\NAS\\recordings"),
                (self.path("a%b"), "the name of the folder can't contain %"),
                (os.path.join(ro, "rec"), f"the folder {ro}/rec can't be made or reached: mkdir {ro}/rec: "
                                          "read-only file system"),
                (ro, f"VELM Live can't write in {ro}: open {ro}/.norix-write-test: read-only file system"),
                (os.path.join(self.path("copies"), "rec"), f"the second copy goes to {self.path('copies')}: the recordings must be "
                                             "in another folder (Record settings > Second copy)")):
            r = move(folder)
            self.assertEqual((r.status, r.json()["error"]), (400, message), folder)
        self.assertEqual(self.file_text(), before)

        r = move(moved)
        self.assertEqual((r.status, r.json()), (200, {"status": "ok", "folder": moved, "old": rec}), r.body)
        self.assertEqual(self.file_text(), before + f'recordFolder: "{moved}"\n')
        self.assertEqual(self.action("cam", "start").status, 200)
        self.wait_for(lambda: [f for f in glob.glob(os.path.join(moved, "cam", "*.mp4")) if os.path.getsize(f) > 0],
                      "no segment in the new folder")
        self.assertEqual(self.action("cam", "stop").status, 200)
        for f in old:
            self.assertTrue(os.path.exists(f), f)

        got = self.curl("GET", "/api/recordings/folder", origin=False).json()
        self.assertEqual((got["folder"], got["custom"], got["default"], got["busy"]), (moved, True, rec, []))
        df = subprocess.run(["df", "-B1", "--output=size,avail", moved], capture_output=True, check=True, timeout=30)
        size, avail = (int(x) for x in df.stdout.decode().split()[-2:])
        self.assertEqual(got["total"], size)
        # Others write to the same disk meanwhile.
        self.assertLess(abs(got["free"] - avail), size // 100)

        r = move("")
        self.assertEqual((r.status, r.json()["folder"]), (200, rec), r.body)
        self.assertEqual(self.file_text(), before + 'recordFolder: ""\n')
        self.assertIsNone(encoder.poll())
        encoder.kill()

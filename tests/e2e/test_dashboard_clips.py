"""Clips with the server program started from its YAML file: two paths
recorded as fMP4 from ffmpeg over RTSP, one with sound ("cam", labelled
Cam A) and one video only ("vid", Cam B), and curl, ffprobe and ffmpeg on
the dashboard's clip routes.

A clip has the requested length in ffprobe, decodes without a word from
ffmpeg and has a picture 180 lines high; one request for both paths and an
unknown one makes "name · Cam A" and "name · Cam B" and skips the third; the
file answers byte ranges. Exports go from "working" to "ready": the MP3 at
44,100 Hz with its tags, "small" at most 720 lines, "vertical" 1080x1920 by
libx264 in yuv420p once the hardware encoders failed; the MP3 of the video
only clip ends "this clip has no sound". kill -9 during an export leaves
"clip.mp4" as it was and the next start says "interrupted: make it again";
asked again, the export is made. With the clips folder on a full file
system, making a clip answers 500 with the system's message and leaves no
folder, an export ends in "error" with "clip.mp4" intact, and no recording
is touched. In Chromium, the clips page makes a clip and exports "small"
until its button shows it ready; the screenshot is kept."""

import datetime
import filecmp
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time

from harness import E2ETestCase, ServerProcess, free_port, pid_alive, program, quiet_conf, require, write_atomically
from test_dashboard import shots_dir

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_NAME = "%Y-%m-%d_%H-%M-%S-%f"


def origin_word() -> str:
    with open(os.path.join(HERE, "..", "..", "web", "dashboard", "app.js"), encoding="utf-8") as f:
        return re.search(r"^export const REQUEST_ORIGIN_WORD = '([a-z]{5})';$", f.read(), re.M).group(1)


def zombie(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().split()[2] == "Z"
    except OSError:
        return True


def rfc3339(t: datetime.datetime) -> str:
    return t.isoformat(timespec="microseconds")


class DashboardClipsTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "curl")
        self.word = origin_word()
        self.rec = self.path("rec")
        self.confdir = self.path("conf")
        self.clips = os.path.join(self.confdir, "clips")
        os.makedirs(self.clips)
        # The clips folder is a file system of its own, so that it can be
        # filled up.
        self.tmpfs = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", self.clips],
                                    capture_output=True, check=False).returncode == 0
        if self.tmpfs:
            self.addCleanup(subprocess.run, ["umount", "-l", self.clips], check=False)
        self.conf_path = os.path.join(self.confdir, "velmlive.yml")

    # ---- helpers ----

    def serve(self, publish: bool = True) -> ServerProcess:
        if publish:
            self.port = free_port()
            self.rtsp = free_port()
            rec = {"record": True, "recordPath": f"{self.rec}/%path/{RECORD_NAME}", "recordFormat": "fmp4",
                   "recordSegmentDuration": "1s", "recordPartDuration": "500ms"}
            conf = {**quiet_conf(), "rtsp": True, "rtspAddress": f"127.0.0.1:{self.rtsp}",
                    "rtspTransports": ["tcp"], "dashboard": True, "dashboardAddress": f"127.0.0.1:{self.port}",
                    "readTimeout": "10s", "writeTimeout": "10s",
                    "paths": {"cam": {**rec, "label": "Cam A"}, "vid": {**rec, "label": "Cam B"}}}
            write_atomically(self.conf_path, json.dumps(conf))  # JSON is YAML
        srv = ServerProcess(self, [program(), self.conf_path])
        srv.wait_line("[dashboard] listener opened on")
        if not publish:
            return srv
        srv.wait_line("[RTSP] started with listener")
        source = self.path("source.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-preset", "veryfast",
                    "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", source)
        for path, audio in (("cam", []), ("vid", ["-an"])):
            self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                        "-i", source, "-c", "copy", *audio, "-f", "rtsp", "-rtsp_transport", "tcp",
                        f"rtsp://127.0.0.1:{self.rtsp}/{path}"])
        srv.wait_line("[path cam] [recorder] recording 2 tracks")
        srv.wait_line("[path vid] [recorder] recording 1 track")
        return srv

    def url(self, target: str) -> str:
        return f"http://127.0.0.1:{self.port}/api{target}"

    def post(self, target: str, body: dict) -> tuple[int, dict]:
        out = subprocess.run(["curl", "-s", "--max-time", "120", "-w", "\n%{http_code}", "-X", "POST",
                              "-H", f"X-Requested-With: {self.word}", "-H", "Content-Type: application/json",
                              "--data-binary", json.dumps(body), self.url(target)],
                             capture_output=True, check=False, timeout=150)
        text, _, code = out.stdout.decode(errors="replace").rpartition("\n")
        return int(code or 0), json.loads(text) if text else {}

    def get(self, target: str) -> tuple[int, dict]:
        out = subprocess.run(["curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", self.url(target)],
                             capture_output=True, check=False, timeout=90)
        text, _, code = out.stdout.decode(errors="replace").rpartition("\n")
        try:
            return int(code or 0), json.loads(text) if text else {}
        except json.JSONDecodeError:
            return int(code or 0), {"raw": text}

    def clip(self, clip_id: str) -> dict:
        status, listing = self.get("/clips")
        self.assertEqual(status, 200, listing)
        return next(c for c in listing["items"] if c["id"] == clip_id)

    def settled(self, clip_id: str, fmt: str, timeout: float = 300) -> dict:
        """The export once it has left "working"."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.clip(clip_id)["exports"][fmt]
            if state["state"] != "working":
                return state
            self.assertLess(time.monotonic(), deadline, f"export {fmt} of {clip_id} still working")
            time.sleep(0.2)

    def probe(self, path: str, entries: str) -> dict:
        out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries", entries, path],
                             capture_output=True, check=True, timeout=60)
        return json.loads(out.stdout)

    def segments(self, path: str) -> list[str]:
        return sorted(glob.glob(os.path.join(self.rec, path, "*.mp4")))

    def span(self) -> tuple[datetime.datetime, datetime.datetime]:
        """Three seconds fully recorded on both paths."""
        deadline = time.monotonic() + 120
        while not (self.segments("cam") and self.segments("vid")):
            self.assertLess(time.monotonic(), deadline, "nothing recorded")
            time.sleep(0.1)
        first = max(datetime.datetime.strptime(os.path.splitext(os.path.basename(self.segments(p)[0]))[0],
                                               RECORD_NAME).astimezone() for p in ("cam", "vid"))
        start = first + datetime.timedelta(seconds=1)
        end = start + datetime.timedelta(seconds=3)
        while datetime.datetime.now().astimezone() < end + datetime.timedelta(seconds=2):
            self.assertLess(time.monotonic(), deadline, "the recordings do not reach the end of the clip")
            time.sleep(0.2)
        return start, end

    def folder(self, clip_id: str) -> str:
        return os.path.join(self.clips, clip_id)

    # ---- the test ----

    def test_clips(self) -> None:
        srv = self.serve()
        start, end = self.span()
        times = {"start": rfc3339(start), "end": rfc3339(end)}

        # -- One clip: its length, a silent decode, a picture 180 high, ranges.
        status, made = self.post("/clips", {"path": "cam", "name": "Goal", **times})
        self.assertEqual(status, 200, made)
        self.assertRegex(made["id"], r"^[0-9a-f]{16}$")
        self.assertEqual(made["exports"]["original"]["state"], "ready")
        mp4 = os.path.join(self.folder(made["id"]), "clip.mp4")
        self.assertEqual(made["size"], os.path.getsize(mp4))
        length = float(self.probe(mp4, "format=duration")["format"]["duration"])
        self.assertAlmostEqual(length, 3.0, delta=0.25)
        self.assertAlmostEqual(made["duration"], 3.0, delta=0.25)
        decode = subprocess.run(["ffmpeg", "-v", "error", "-i", mp4, "-f", "null", "-"], capture_output=True,
                                check=True, timeout=120)
        self.assertEqual(decode.stderr, b"")
        thumb = self.probe(os.path.join(self.folder(made["id"]), "thumb.jpg"), "stream=height")
        self.assertEqual(thumb["streams"][0]["height"], 180)
        srv.wait_line('clip "Goal" saved: \'cam\', 3s (by 127.0.0.1')
        ranged = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-r", "0-99",
                                 self.url(f"/clips/file?id={made['id']}")], capture_output=True, timeout=60)
        self.assertEqual(ranged.stdout, b"206")

        # -- Both paths and an unknown one.
        status, several = self.post("/clips", {"paths": ["cam", "vid", "nope"], "name": "Both", **times})
        self.assertEqual(status, 200, several)
        self.assertEqual([c["name"] for c in several["items"]], ["Both \u00b7 Cam A", "Both \u00b7 Cam B"])
        self.assertEqual(several["skipped"], ["nope"])
        silent = several["items"][1]

        # -- Refusals with their messages.
        for target, body, want in (
                ("/clips", {"path": "cam", "name": "n" * 121, **times}, (400, "the name must be 1 to 120 characters, on one line")),
                ("/clips", {"path": "cam", "name": "x", "start": "2026-03-01T10:00:00Z", "end": "2026-03-01T22:00:00.000000001Z"},
                 (400, "a clip must be between 1 second and 12h0m0s long")),
                ("/clips/share", {"id": made["id"], "days": 366}, (400, "invalid expiry")),
                ("/clips/export", {"id": made["id"][:15], "format": "mp3"}, (400, "clip not found"))):
            status, answer = self.post(target, body)
            self.assertEqual((status, answer.get("error")), want, body)
        for query, want in ((f"id={made['id']}&format=webm", (400, "invalid format")),
                            (f"id={made['id'][:15]}", (404, "clip not found"))):
            status, answer = self.get(f"/clips/file?{query}")
            self.assertEqual((status, answer.get("error")), want, query)

        # -- Share links: 32 hexadecimal digits, 7 days.
        status, shared = self.post("/clips/share", {"id": made["id"], "days": 7})
        self.assertEqual(status, 200, shared)
        link = shared["shares"][0]
        self.assertRegex(link["token"], r"^[0-9a-f]{32}$")
        created = datetime.datetime.fromisoformat(link["created"])
        self.assertEqual(datetime.datetime.fromisoformat(link["expires"]) - created, datetime.timedelta(days=7))

        # -- Exports: working, then ready.
        for fmt in ("mp3", "small", "vertical"):
            status, answer = self.post("/clips/export", {"id": made["id"], "format": fmt})
            self.assertEqual(status, 200, answer)
            self.assertIn(answer["exports"][fmt]["state"], ("working", "ready"))
        status, answer = self.post("/clips/export", {"id": silent["id"], "format": "mp3"})
        self.assertEqual(status, 200, answer)
        for fmt, file in (("mp3", "audio.mp3"), ("small", "small.mp4"), ("vertical", "vertical.mp4")):
            state = self.settled(made["id"], fmt)
            self.assertEqual(state["state"], "ready", state)
            self.assertEqual(state["size"], os.path.getsize(os.path.join(self.folder(made["id"]), file)))
        self.assertEqual(self.settled(silent["id"], "mp3"),
                         {"state": "error", "size": 0, "error": "this clip has no sound"})
        self.assertEqual(glob.glob(os.path.join(self.folder(silent["id"]), "*.tmp")), [])

        audio = self.probe(os.path.join(self.folder(made["id"]), "audio.mp3"), "stream=sample_rate:format_tags")
        self.assertEqual(audio["streams"][0]["sample_rate"], "44100")
        tags = {k.lower(): v for k, v in audio["format"]["tags"].items()}
        self.assertEqual(tags["title"], "Goal")
        self.assertEqual(tags["date"], start.strftime("%Y-%m-%d"))
        self.assertEqual(tags["comment"], "Recorded with VELM Live (Cam A)")
        small = self.probe(os.path.join(self.folder(made["id"]), "small.mp4"), "stream=codec_type,height")
        self.assertLessEqual(next(s["height"] for s in small["streams"] if s["codec_type"] == "video"), 720)
        vertical_file = os.path.join(self.folder(made["id"]), "vertical.mp4")
        vertical = self.probe(vertical_file, "stream=codec_type,codec_name,width,height,pix_fmt")
        video = next(s for s in vertical["streams"] if s["codec_type"] == "video")
        self.assertEqual((video["codec_name"], video["width"], video["height"], video["pix_fmt"]),
                         ("h264", 1080, 1920, "yuv420p"))
        with open(vertical_file, "rb") as f:
            self.assertIn(b"x264 - core", f.read(), "not made by libx264")
        fetched = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null",
                                  self.url(f"/clips/file?id={made['id']}&format=mp3&download=1")],
                                 capture_output=True, timeout=60).stdout.decode()
        self.assertIn('Content-Disposition: attachment; filename="Goal.mp3"', fetched)
        self.assertIn("Content-Type: audio/mpeg", fetched)

        # -- kill -9 during an export: the clip stays, the export is marked
        # and made again on request.
        target = several["items"][0]
        original = os.path.join(self.folder(target["id"]), "clip.mp4")
        copy = self.path("before-kill.mp4")
        shutil.copyfile(original, copy)
        status, answer = self.post("/clips/export", {"id": target["id"], "format": "vertical"})
        self.assertEqual(answer["exports"]["vertical"]["state"], "working", answer)
        child = srv.pid
        srv.stop(signal.SIGKILL)
        deadline = time.monotonic() + 60
        while pid_alive(child) and not zombie(child):
            self.assertLess(time.monotonic(), deadline, "the server outlived its supervisor")
            time.sleep(0.05)
        self.assertTrue(filecmp.cmp(original, copy, shallow=False))
        srv = self.serve(publish=False)
        self.assertEqual(self.clip(target["id"])["exports"]["vertical"],
                         {"state": "error", "size": 0, "error": "interrupted: make it again"})
        status, answer = self.post("/clips/export", {"id": target["id"], "format": "vertical"})
        self.assertEqual(answer["exports"]["vertical"]["state"], "working", answer)
        self.assertEqual(self.settled(target["id"], "vertical")["state"], "ready")
        self.assertTrue(filecmp.cmp(original, copy, shallow=False))

        # -- A full clips folder: 500 with the system's message, nothing left
        # behind, an export in "error" with the clip intact, the recordings
        # untouched.
        if not self.tmpfs:
            print("the clips folder could not be a file system of its own: the full-disk part was left out")
            return
        recordings = {f: os.path.getsize(f) for p in ("cam", "vid") for f in self.segments(p)}
        before = sorted(os.listdir(self.clips))
        filler = os.path.join(self.clips, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for block in (1 << 20, 4096, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * block)
                except OSError:
                    pass
        finally:
            os.close(fd)
        status, answer = self.post("/clips", {"path": "cam", "name": "Full", **times})
        self.assertEqual(status, 500, answer)
        self.assertIn("no space left on device", answer["error"].lower())
        self.assertEqual(sorted(os.listdir(self.clips)), sorted(before + ["filler"]))
        # Room for the record of the export, not for its file.
        os.truncate(filler, os.path.getsize(filler) - (64 << 10))
        status, answer = self.post("/clips/export", {"id": target["id"], "format": "small"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.settled(target["id"], "small"),
                         {"state": "error", "size": 0, "error": "the file could not be made"})
        self.assertTrue(filecmp.cmp(original, copy, shallow=False))
        self.assertEqual(glob.glob(os.path.join(self.folder(target["id"]), "*.tmp")), [])
        for f, size in recordings.items():
            self.assertEqual(os.path.getsize(f), size, f)
        os.remove(filler)
        srv.wait_line('export small of clip "Both \u00b7 Cam A" failed: exit status')

    def test_clips_page(self) -> None:
        require("chromium", "node")
        browser = os.path.join(HERE, "browser")
        self.assertTrue(os.path.isdir(os.path.join(browser, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/deps.sh")
        srv = self.serve()
        start, end = self.span()
        local = "%Y-%m-%dT%H:%M:%S"
        args = {"path": "cam", "name": "From the page", "start": start.strftime(local),
                "end": (start + datetime.timedelta(seconds=3)).strftime(local), "timeout": 120}
        res = self.run_cmd(["node", os.path.join(browser, "dashboard.js"), "clips", f"http://127.0.0.1:{self.port}/",
                            shots_dir(self), json.dumps(args)], timeout=240, check=False)
        out = res.stdout.decode(errors="replace").strip()
        result = json.loads(out.splitlines()[-1]) if out else {}
        self.assertEqual(res.returncode, 0, f"{json.dumps(result, indent=1)}\n{res.stderr.decode(errors='replace')[-3000:]}"
                         f"\n{srv.text()[-3000:]}")
        self.assertEqual(result["facts"]["name"], "From the page")
        self.assertEqual(result["facts"]["thumbHeight"], 180)
        self.assertIn("Small (720p)", result["facts"]["small"])
        self.assertIn("format=small", result["facts"]["href"])
        for shot in result["shots"]:
            self.assertGreater(os.path.getsize(shot), 0)

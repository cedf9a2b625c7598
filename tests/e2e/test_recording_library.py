"""The recordings library's own file, "recording.json", with the server
program started from its YAML file, a path recording 1 s segments that are
deleted 3 s after they end, fed by ffmpeg over RTSP, and curl for the
dashboard's routes.

A stretch kept with curl keeps its segment while the record cleaner deletes
those around it; released, it goes at a later pass. While recording.json
holds broken JSON the cleaner deletes nothing; the dashboard sets the file
aside as ".bad-YYYYMMDD-HHMMSS" with its event, and the next marker writes a
new file. Markers are placed, renamed, moved and removed (UTC, 12-hex ids,
an event only for placing); refused requests, a full disk among them, leave
the file byte for byte unchanged. kill -9 of the server during 200
concurrent marker requests leaves a file that parses and holds every marker
answered 200."""

import concurrent.futures
import datetime
import glob
import json
import os
import re
import signal
import subprocess
import threading

from harness import E2ETestCase, ServerProcess, free_port, program, quiet_conf, require, write_atomically

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_NAME = "%Y-%m-%d_%H-%M-%S-%f"


def origin_word() -> str:
    with open(os.path.join(HERE, "..", "..", "web", "dashboard", "app.js"), encoding="utf-8") as f:
        return re.search(r"^export const REQUEST_ORIGIN_WORD = '([a-z]{5})';$", f.read(), re.M).group(1)


def utc_text(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


class RecordingLibraryTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "curl", "jq")
        self.word = origin_word()
        self.rec = self.path("rec")
        # The configuration folder is a small file system of its own, so that
        # it can be filled up.
        self.confdir = self.path("conf")
        os.makedirs(self.confdir)
        self.tmpfs = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.confdir],
                                    capture_output=True, check=False).returncode == 0
        if self.tmpfs:
            self.addCleanup(subprocess.run, ["umount", "-l", self.confdir], check=False)
        self.meta = os.path.join(self.confdir, "recording.json")

    # ---- helpers ----

    def serve(self) -> ServerProcess:
        self.port = free_port()
        rtsp = free_port()
        conf = {**quiet_conf(), "rtsp": True, "rtspAddress": f"127.0.0.1:{rtsp}", "rtspTransports": ["tcp"],
                "dashboard": True, "dashboardAddress": f"127.0.0.1:{self.port}",
                "readTimeout": "5s", "writeTimeout": "5s",
                "paths": {"cam": {"record": True, "recordPath": f"{self.rec}/%path/{RECORD_NAME}",
                                  "recordFormat": "fmp4", "recordSegmentDuration": "1s",
                                  "recordPartDuration": "500ms", "recordDeleteAfter": "3s"}}}
        conf_path = os.path.join(self.confdir, "velmlive.yml")
        write_atomically(conf_path, json.dumps(conf))  # JSON is YAML
        srv = ServerProcess(self, [program(), conf_path])
        srv.wait_line("[dashboard] listener opened on")
        srv.wait_line("[RTSP] started with listener")
        clip = self.path("clip.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "2", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", clip)
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", clip, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                    f"rtsp://127.0.0.1:{rtsp}/cam"])
        srv.wait_line("[path cam] [recorder] recording 1 track")
        return srv

    def curl(self, target: str, body: dict | str) -> tuple[int, dict]:
        data = body if isinstance(body, str) else json.dumps(body)
        out = subprocess.run(["curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", "-X", "POST",
                              "-H", f"X-Requested-With: {self.word}", "-H", "Content-Type: application/json",
                              "--data-binary", data, f"http://127.0.0.1:{self.port}/api{target}"],
                             capture_output=True, check=False, timeout=90)
        text, _, code = out.stdout.decode(errors="replace").rpartition("\n")
        try:
            answer = json.loads(text) if text else {}
        except json.JSONDecodeError:
            answer = {"raw": text}
        return int(code or 0), answer

    def events(self) -> list[str]:
        out = subprocess.run(["curl", "-s", "--max-time", "60", f"http://127.0.0.1:{self.port}/api/events"],
                             capture_output=True, check=True, timeout=90)
        return [e["message"] for e in json.loads(out.stdout)["entries"]]

    def jq(self, expr: str):
        out = subprocess.run(["jq", "-c", expr, self.meta], capture_output=True, check=True, timeout=60)
        return json.loads(out.stdout)

    def meta_bytes(self) -> bytes:
        with open(self.meta, "rb") as f:
            return f.read()

    def segments(self) -> list[str]:
        return sorted(f for f in glob.glob(os.path.join(self.rec, "cam", "*.mp4")))

    def start_of(self, segment: str) -> datetime.datetime:
        """The start of a segment, from its name (the machine's local time)."""
        name = os.path.splitext(os.path.basename(segment))[0]
        return datetime.datetime.strptime(name, RECORD_NAME).astimezone()

    def wait_until(self, what, message: str, srv: ServerProcess, timeout: float = 90):
        return self.wait_for(what, timeout, message + "\n" + srv.text()[-3000:])

    def wait_for(self, what, timeout: float, message: str):
        import time
        deadline = time.monotonic() + timeout
        while True:
            value = what()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(message)
            time.sleep(0.1)

    def made_since(self, seen: set[str], n: int) -> bool:
        """Whether n segments were started since `seen` was listed."""
        return len(set(self.segments()) - seen) >= n

    # ---- the test ----

    def test_library_file(self) -> None:
        srv = self.serve()

        # -- A stretch kept: its segment stays while those around it go.
        self.wait_until(lambda: len(self.segments()) >= 3, "no segments", srv)
        segs = self.segments()
        kept = segs[1]
        before, after = segs[0], segs[2]
        start = self.start_of(kept)
        code, answer = self.curl("/recorder/keep", {"path": "cam", "start": utc_text(start),
                                                    "end": utc_text(start + datetime.timedelta(milliseconds=300)),
                                                    "kept": True})
        self.assertEqual((code, answer), (200, {"status": "ok"}))
        self.assertEqual(self.jq(".kept.cam | length"), 1)
        self.wait_until(lambda: not os.path.exists(before) and not os.path.exists(after),
                        "the segments around the kept one stay", srv)
        self.assertTrue(os.path.exists(kept), "the kept segment was deleted")
        # Released: it goes at a later pass.
        code, _ = self.curl("/recorder/keep", {"path": "cam", "start": utc_text(start),
                                               "end": utc_text(start + datetime.timedelta(milliseconds=300)),
                                               "kept": False})
        self.assertEqual(code, 200)
        self.assertIsNone(self.jq(".kept"))
        self.wait_until(lambda: not os.path.exists(kept), "the released segment stays", srv)

        # -- Broken JSON: the cleaner deletes nothing.
        write_atomically(self.meta, '{"kept": {"cam": [')
        held = set(self.segments())
        # Every segment on disk now has expired 8 segments later (3 s after
        # its end, at passes 1.5 s apart).
        self.wait_until(lambda: self.made_since(held, 8), "recording stopped", srv)
        self.assertLessEqual(held, set(self.segments()), "a segment was deleted while recording.json was broken")
        # The dashboard sets the file aside, and the marker writes a new one.
        code, marker = self.curl("/recorder/marker", {"label": "after the damage"})
        self.assertEqual(code, 200, marker)
        bad = [f for f in os.listdir(self.confdir) if f.startswith("recording.json.bad-")]
        self.assertEqual(len(bad), 1, os.listdir(self.confdir))
        self.assertRegex(bad[0], r"^recording\.json\.bad-\d{8}-\d{6}$")
        with open(os.path.join(self.confdir, bad[0]), encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"kept": {"cam": [')
        self.assertEqual(self.jq("[.markers[].label]"), ["after the damage"])
        messages = self.events()
        self.assertTrue(any(m.startswith("recording.json was damaged (") and f"it was kept as {bad[0]};" in m
                            for m in messages), messages)
        # The cleaner deletes again.
        self.wait_until(lambda: not (held & set(self.segments())), "the cleaner stays stopped", srv)

        # -- Markers: placed, renamed, moved, removed.
        code, placed = self.curl("/recorder/marker", {"label": "  Goal   one "})
        self.assertEqual(code, 200, placed)
        self.assertRegex(placed["id"], r"^[0-9a-f]{12}$")
        self.assertTrue(placed["at"].endswith("Z"), placed)
        self.assertEqual(placed["label"], "Goal one")
        code, past = self.curl("/recorder/marker", {"label": "past", "at": "2026-01-01T10:00:00+02:00"})
        self.assertEqual((code, past["at"]), (200, "2026-01-01T08:00:00Z"))
        code, renamed = self.curl("/recorder/marker", {"id": placed["id"], "label": "Goal 1"})
        self.assertEqual((code, renamed["at"], renamed["label"]), (200, placed["at"], "Goal 1"))
        code, moved = self.curl("/recorder/marker", {"id": placed["id"], "label": "Goal 1",
                                                     "at": "2026-01-01T09:30:00.5-01:00"})
        self.assertEqual((code, moved["at"]), (200, "2026-01-01T10:30:00.5Z"))
        code, removed = self.curl("/recorder/marker", {"id": past["id"], "remove": True})
        self.assertEqual((code, removed), (200, {"id": "", "at": "0001-01-01T00:00:00Z", "label": ""}))
        self.assertEqual(self.jq("[.markers[] | [.id, .at, .label]]"),
                         [[marker["id"], marker["at"], "after the damage"],
                          [placed["id"], "2026-01-01T10:30:00.5Z", "Goal 1"]])
        placed_events = [m for m in self.events() if m.startswith("marker ")]
        self.assertEqual(placed_events, ['marker "after the damage" placed', 'marker "Goal one" placed', 'marker "past" placed'])

        # -- Refusals leave the file as it was.
        frozen = self.meta_bytes()
        refusals = [
            ("/recorder/marker", {"label": "x" * 61}, 400, "the name of a marker can have 60 characters at most"),
            ("/recordings/rename", {"path": "cam", "start": utc_text(start), "title": "é" * 121}, 400,
             "the name can have 120 characters at most"),
            ("/recorder/keep", {"path": "nothere", "kept": True}, 404, "path 'nothere' not found"),
            ("/recordings/rename", {"path": "nothere", "title": "x"}, 404, "path 'nothere' not found"),
            ("/recorder/marker", {"id": "000000000000", "label": "x"}, 400, "marker not found"),
            ("/recorder/marker", {"remove": True}, 400, "marker not found"),
        ]
        for target, body, status, error in refusals:
            self.assertEqual(self.curl(target, body), (status, {"error": error}), body)
        self.assertEqual(self.meta_bytes(), frozen)
        code, titled = self.curl("/recordings/rename", {"path": "cam", "start": utc_text(start),
                                                        "title": " Morning\tshow "})
        self.assertEqual((code, titled), (200, {"status": "ok", "title": "Morning show"}))
        self.assertEqual(self.jq(".titles.cam[0].title"), "Morning show")

        if self.tmpfs:
            frozen = self.meta_bytes()
            filler = os.path.join(self.confdir, "filler")
            subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=4k"], capture_output=True, check=False)
            code, answer = self.curl("/recorder/marker", {"label": "disk full"})
            self.assertEqual(code, 400, answer)
            self.assertIn("no space left on device", answer.get("error", ""))
            self.assertEqual(self.meta_bytes(), frozen)
            os.remove(filler)
        else:
            print("no tmpfs (mount refused): the full-disk case is left out")

        # -- kill -9 during 200 concurrent marker requests.
        answered = []
        lock = threading.Lock()
        enough = threading.Event()

        def place(i: int) -> None:
            code, answer = self.curl("/recorder/marker", {"label": f"burst {i}"})
            if code == 200:
                with lock:
                    answered.append(answer["id"])
                    if len(answered) >= 40:
                        enough.set()

        with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
            futures = [pool.submit(place, i) for i in range(200)]
            self.assertTrue(enough.wait(120), "markers were not answered")
            self.assertEqual(srv.stop(signal.SIGKILL), -signal.SIGKILL)
            for f in futures:
                f.result()
        with open(self.meta, encoding="utf-8") as f:
            stored = {m["id"] for m in json.load(f)["markers"]}
        self.assertLessEqual(set(answered), stored, "a marker answered 200 is missing after kill -9")
        print(f"{len(answered)} of 200 markers answered before kill -9, {len(stored)} stored")

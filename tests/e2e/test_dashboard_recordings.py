"""The recordings page against the program started from its YAML file, with
ffmpeg publishing testsrc and a sine over RTSP to a path that records 10 s
files, and the server under a session bus of its own (dbus-run-session)
where a python3-dbus stand-in is the file manager.

Two runs with a STOP cut between them are two takes; a publisher stopped
and started again 5 s later makes a break inside the second; the sizes are
those of stat. A file comes whole and in byte ranges (206, 304 on
If-Modified-Since), and the Part's refusals hold (a start 1 ns off, an
unknown path, an MPEG-TS clip, 12 h 1 s). A clip lasts what was asked for
and decodes cleanly; a client killed mid-clip leaves another download
running. Pictures are JPEGs 144 lines high, and four asked for at once run
at most three ffmpeg. The live file is not deleted, a finished one is, with
its event. Reveal from 127.0.0.1 hands the file's URI to the file manager,
and from another network namespace gets 403. Chromium shows the two takes
and a loaded picture (screenshots/dashboard_recordings.png)."""

import datetime
import glob
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import test_dashboard
from harness import NetnsPairTestCase, ServerProcess, free_port, program, require, write_atomically

HERE = os.path.dirname(os.path.abspath(__file__))

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# In ffmpeg's place for the pictures (the calls that read the cut from
# standard input): each call leaves a mark while it runs and writes how many
# marks it saw, and waits for the file "go" before it decodes. Other calls
# go straight to ffmpeg.
FFMPEG_GATE = """#!/bin/sh
case "$*" in *pipe:0*) ;; *) exec ffmpeg "$@" ;; esac
d='{dir}'
: > "$d/run.$$"
ls "$d" | grep -c '^run\\.' >> "$d/counts"
while [ ! -e "$d/go" ]; do sleep 0.05; done
ffmpeg "$@"
rc=$?
rm -f "$d/run.$$"
exit $rc
"""


def stamp(t: str) -> float:
    return datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()


def rfc3339(ts: float) -> str:
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


class RecordingsPageTest(test_dashboard.DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "dbus-run-session", "jq")
        self.rtsp = free_port()
        self.rec = self.path("rec")
        self.gate = self.path("gate")
        os.makedirs(self.gate)
        with open(os.path.join(self.gate, "ffmpeg"), "w", encoding="utf-8") as f:
            f.write(FFMPEG_GATE.format(dir=self.gate))
        os.chmod(os.path.join(self.gate, "ffmpeg"), 0o755)

    # ---- helpers ----

    def serve_on_bus(self) -> None:
        """The server on a session bus of its own, where the stand-in file
        manager owns its name before the server starts."""
        bus = self.path("bus")
        os.makedirs(bus)
        self.shown = self.path("shown.txt")
        with open(self.path("bus.conf"), "w", encoding="utf-8") as f:
            f.write(BUS_CONF.format(dir=bus))
        pattern = f"{self.rec}/%path/%Y-%m-%d_%H-%M-%S-%f"
        write_atomically(self.path("velmlive.yml"), self.conf_text(
            f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
            f"ndiFFmpegPath: {self.gate}\n"
            f"pathDefaults:\n  recordPath: {pattern}\n  recordSegmentDuration: 10s\n  recordPartDuration: 1s\n"
            "paths:\n  cam:\n    label: Stage\n  ts:\n    recordFormat: mpegts\n"))
        # The session bus and the stand-in under dbus-run-session; the server
        # is given the bus's address once the stand-in owns its name.
        ready, address = self.path("standin.ready"), self.path("bus.address")
        bus_proc = self.start(["dbus-run-session", f"--config-file={self.path('bus.conf')}", "--", "sh", "-c",
                               'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$1"; exec "$2" "$3" "$4" "$5"', "sh",
                               address, sys.executable, os.path.join(HERE, "file_manager_standin.py"), self.shown,
                               ready], stderr=subprocess.DEVNULL)
        self.wait_for(lambda: os.path.exists(ready) or bus_proc.poll() is not None, "the stand-in did not start")
        self.assertIsNone(bus_proc.poll(), "the stand-in ended")
        with open(address, encoding="utf-8") as f:
            env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": f.read()}
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=env)
        self.srv.wait_line("[dashboard] listener opened on")

    def publish(self) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                           "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                           "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", "tcp",
                           f"rtsp://127.0.0.1:{self.rtsp}/cam"])

    def get(self, target: str, *args: str):
        return self.curl("GET", target, *args, origin=False)

    def post(self, target: str, body: dict):
        return self.curl("POST", target, "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))

    def record(self, action: str) -> None:
        r = self.post("/api/recorder", {"name": "cam", "action": action})
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r.body)

    def spans(self) -> list[dict]:
        r = self.get("/api/recordings/spans?path=cam")
        self.assertEqual(r.status, 200, r.body)
        return r.json()["spans"]

    def wait_for(self, fn, what: str, timeout: float = 90):
        deadline = time.monotonic() + timeout
        while not (value := fn()):
            srv = getattr(self, "srv", None)
            self.assertLess(time.monotonic(), deadline, what + "\n" + (srv.text()[-3000:] if srv else ""))
            time.sleep(0.2)
        return value

    def wait_new_span(self, known: int, seconds: float) -> list[dict]:
        """Waits until there are more than `known` spans and the newest holds
        `seconds` of recording."""
        return self.wait_for(lambda: (s := self.spans()) and len(s) > known and s[-1]["duration"] >= seconds and s,
                             f"no span {known + 1} of {seconds} s")

    def cuts(self) -> list | None:
        """The STOP cuts of cam in recording.json, read with jq."""
        if not os.path.exists(self.path("recording.json")):
            return None
        out = subprocess.run(["jq", "-c", ".cuts.cam", self.path("recording.json")], capture_output=True, check=True,
                             timeout=60)
        return json.loads(out.stdout)

    def cam(self) -> dict:
        r = self.get("/api/recordings")
        self.assertEqual(r.status, 200, r.body)
        return next(i for i in r.json()["items"] if i["name"] == "cam")

    def q(self, **params) -> str:
        return urllib.parse.urlencode(params)

    def probe(self, path: str, *entries: str) -> dict:
        out = subprocess.run(["ffprobe", "-v", "error", *entries, "-of", "json", path], capture_output=True,
                             check=True, timeout=60)
        return json.loads(out.stdout)

    # ---- the test ----

    def test_takes_files_clips_pictures_and_reveal(self) -> None:
        self.serve_on_bus()
        encoder = self.publish()
        self.srv.wait_line("is publishing to path 'cam'")

        # Run 1, a STOP, run 2; its publisher leaves for 5 s and comes back.
        self.record("start")
        self.wait_new_span(0, 4)
        self.record("stop")
        self.assertEqual(len(self.wait_for(self.cuts, "no STOP cut")), 1)
        run1 = self.spans()
        self.record("start")
        self.wait_new_span(len(run1), 3)
        # While recording, the newest file is refused.
        live = self.cam()["segments"][0]
        r = self.post("/api/recordings/delete", {"path": "cam", "start": live["start"]})
        self.assertEqual((r.status, r.json()), (400, {"error": "this file is being recorded: stop the recording first"}))
        os.killpg(encoder.pid, signal.SIGTERM)
        encoder.wait(timeout=30)
        self.srv.wait_line("[path cam] [recorder] recording stopped", count=2)
        before_gap = self.spans()
        time.sleep(5)  # the break itself, not a wait for anything
        encoder = self.publish()
        self.srv.wait_line("is publishing to path 'cam'", count=2)
        self.wait_new_span(len(before_gap), 3)
        self.record("stop")
        self.srv.wait_line("[path cam] [recorder] recording stopped", count=3)

        cam = self.cam()
        takes = cam["takes"]
        self.assertEqual(len(takes), 2, json.dumps(takes, indent=1))
        self.assertEqual([t["breaks"] for t in takes], [1, 0], json.dumps(takes, indent=1))
        self.assertEqual([t["live"] for t in takes], [False, False])
        files = sorted(glob.glob(os.path.join(self.rec, "cam", "*.mp4")))
        self.assertEqual(len(cam["segments"]), len(files))
        # Newest first, each with stat's size.
        self.assertEqual([s["size"] for s in cam["segments"]], [os.path.getsize(f) for f in reversed(files)])
        self.assertEqual(cam["totalSize"], sum(os.path.getsize(f) for f in files))
        self.assertEqual(sum(len(t["files"]) for t in takes), len(files))
        self.assertEqual(sum(t["size"] for t in takes), cam["totalSize"])
        self.assertEqual((cam["label"], cam["segmentDuration"], cam["format"]), ("Stage", "10s", "fmp4"))

        # -- One file: ranges, conditions, refusals.
        oldest = cam["segments"][-1]
        with open(files[0], "rb") as f:
            whole = f.read()
        r = self.get("/api/recordings/file?" + self.q(path="cam", start=oldest["start"]), "-r", "100-199")
        self.assertEqual(r.status, 206, r.headers)
        self.assertEqual(r.headers["content-type"], ["video/mp4"])
        self.assertEqual(r.headers["content-range"], [f"bytes 100-199/{len(whole)}"])
        out = subprocess.run(["curl", "-s", "-r", "100-199", "-o", "-", self.base + "/api/recordings/file?" +
                              self.q(path="cam", start=oldest["start"])], capture_output=True, check=True, timeout=60)
        self.assertEqual(out.stdout, whole[100:200])
        modified = r.headers["last-modified"][0]
        r = self.get("/api/recordings/file?" + self.q(path="cam", start=oldest["start"]),
                     "-H", f"If-Modified-Since: {modified}")
        self.assertEqual(r.status, 304)
        r = self.get("/api/recordings/file?" + self.q(path="cam", start=oldest["start"], download="1"), "-I")
        self.assertRegex(r.headers["content-disposition"][0],
                         r'^attachment; filename="cam_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4"$')
        off = datetime.datetime.fromisoformat(oldest["start"].replace("Z", "+00:00"))
        nano_off = off.strftime("%Y-%m-%dT%H:%M:%S.") + f"{off.microsecond * 1000 + 1:09d}" + off.strftime("%z")
        nano_off = nano_off[:-2] + ":" + nano_off[-2:]
        for target, status, message in (
                ("/api/recordings/file?" + self.q(path="cam", start=nano_off), 404, "recording not found"),
                ("/api/recordings/file?" + self.q(path="nope", start=oldest["start"]), 404, "path 'nope' not found"),
                ("/api/recordings/clip?" + self.q(path="ts", start=oldest["start"], end=rfc3339(stamp(oldest["start"]) + 1)),
                 400, "clips can be made only from recordings in fMP4 format"),
                ("/api/recordings/clip?" + self.q(path="cam", start=oldest["start"],
                                                  end=rfc3339(stamp(oldest["start"]) + 12 * 3600 + 1)),
                 400, "a clip can be 12h0m0s long at most")):
            r = self.get(target)
            self.assertEqual((r.status, r.json()), (status, {"error": message}), target)

        # -- A clip of 2.5 s inside run 1: its length, and a clean decode.
        first = run1[0]
        c0 = stamp(first["start"]) + 0.5
        clip = self.path("clip.mp4")
        r = self.get("/api/recordings/clip?" + self.q(path="cam", start=rfc3339(c0), end=rfc3339(c0 + 2.5),
                                                      check="1"))
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}))
        res = subprocess.run(["curl", "-s", "-o", clip, "-D", "-", self.base + "/api/recordings/clip?" +
                              self.q(path="cam", start=rfc3339(c0), end=rfc3339(c0 + 2.5))],
                             capture_output=True, check=True, timeout=60)
        head = res.stdout.decode()
        self.assertIn("Content-Disposition: attachment; filename=\"cam_", head)
        duration = float(self.probe(clip, "-show_entries", "format=duration")["format"]["duration"])
        self.assertAlmostEqual(duration, 2.5, delta=0.1)
        decode = subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-f", "null", "-"], capture_output=True,
                                check=False, timeout=60)
        self.assertEqual((decode.returncode, decode.stderr), (0, b""))
        self.srv.wait_line("[dashboard] clip of 'cam' downloaded: ")

        # -- A client killed mid-clip; another download of the whole runs on.
        whole_range = self.q(path="cam", start=rfc3339(stamp(run1[0]["start"])),
                             end=rfc3339(stamp(self.spans()[-1]["start"]) + self.spans()[-1]["duration"]))
        slow_out = self.path("slow.mp4")
        slow = self.start(["curl", "-s", "--limit-rate", "20k", "-o", slow_out,
                           self.base + "/api/recordings/clip?" + whole_range])
        self.wait_for(lambda: os.path.exists(slow_out) and os.path.getsize(slow_out) > 0, "the slow clip sent nothing")
        fast_out = self.path("fast.mp4")
        fast = self.start(["curl", "-s", "-f", "-o", fast_out, self.base + "/api/recordings/clip?" + whole_range])
        os.killpg(slow.pid, signal.SIGKILL)
        self.assertEqual(fast.wait(timeout=120), 0)
        decode = subprocess.run(["ffmpeg", "-v", "error", "-i", fast_out, "-f", "null", "-"], capture_output=True,
                                check=False, timeout=120)
        self.assertEqual((decode.returncode, decode.stderr), (0, b""))

        # -- Four pictures at once: three ffmpeg run, the fourth waits.
        times = [rfc3339(int(stamp(first["start"])) + 1 + i) for i in range(4)]
        answers: dict[str, object] = {}

        def picture(t: str) -> None:
            jpeg = self.path(f"thumb-{t}.jpg")
            res = subprocess.run(["curl", "-s", "-o", jpeg, "-w", "%{http_code} %{content_type}",
                                  self.base + "/api/recordings/thumb?" + self.q(path="cam", t=t)],
                                 capture_output=True, check=False, timeout=120)
            answers[t] = (res.stdout.decode(), jpeg)

        threads = [threading.Thread(target=picture, args=(t,)) for t in times]
        for t in threads:
            t.start()
        self.wait_for(lambda: len(glob.glob(os.path.join(self.gate, "run.*"))) >= 3, "three pictures did not start")
        ps = subprocess.run(["ps", "-eo", "pid,ppid,args"], capture_output=True, check=True, timeout=30).stdout.decode()
        # Forks of a shell in ffmpeg's place show its command line for a moment:
        # only those started by the server count.
        procs = [line.split(None, 2) for line in ps.splitlines()[1:]]
        gates = {pid for pid, _, args in procs if args.startswith(f"/bin/sh {self.gate}/ffmpeg")}
        running = [pid for pid in gates if next(pp for p, pp, _ in procs if p == pid) not in gates]
        self.assertEqual(len(running), 3, running)
        with open(os.path.join(self.gate, "go"), "w", encoding="utf-8"):
            pass
        for t in threads:
            t.join(timeout=120)
        with open(os.path.join(self.gate, "counts"), encoding="utf-8") as f:
            counts = [int(x) for x in f.read().split()]
        self.assertEqual(len(counts), 4)
        self.assertLessEqual(max(counts), 3)
        for t in times:
            status, jpeg = answers[t]
            self.assertEqual(status, "200 image/jpeg", t)
            stream = self.probe(jpeg, "-show_entries", "stream=codec_name,height")["streams"][0]
            self.assertEqual((stream["codec_name"], stream["height"]), ("mjpeg", 144))

        # -- Reveal from this computer: the stand-in is handed the URI.
        r = self.post("/api/recordings/reveal", {"path": "cam", "start": oldest["start"]})
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r.body)
        self.wait_for(lambda: os.path.exists(self.shown), "the file manager was not called")
        with open(self.shown, encoding="utf-8") as f:
            self.assertEqual(f.read(), "file://" + urllib.parse.quote(os.path.abspath(files[0]), safe="/-._~") + "\n")

        # -- The page in Chromium: the two takes and a loaded picture.
        result = self.browser("recordings", path="cam", takes=2)
        self.assertEqual(result["facts"]["takes"], 2)
        self.assertEqual(result["facts"]["thumbHeight"], 144)

        # -- A finished file goes, with its event.
        r = self.post("/api/recordings/delete", {"path": "cam", "start": oldest["start"]})
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r.body)
        self.assertFalse(os.path.exists(files[0]))
        events = [e["message"] for e in self.get("/api/events").json()["entries"]]
        self.assertTrue(any(m.startswith('recording of "cam" from ') and m.endswith(" deleted") for m in events),
                        events)
        self.srv.wait_line('[dashboard] recording of "cam" from ')
        self.assertIsNone(encoder.poll())


class RevealRefusedTest(NetnsPairTestCase):
    """Reveal from another computer: 403 before the body is read."""

    def test_reveal_from_another_computer(self) -> None:
        curl, base = test_dashboard.remote_client(self)
        r = curl("--data-binary", "not even JSON", f"{base}/api/recordings/reveal")
        self.assertEqual((r.status, r.json()), (403, {"error": "folders can be opened only from this computer"}))

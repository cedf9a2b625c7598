"""Recording sessions against the program started from its YAML file, with
ffmpeg publishing testsrc and a sine over RTSP to two paths, one recording
fMP4 ("cam", labelled "Stage") and one MPEG-TS ("ts").

Starting both recordings with curl opens one session with the default name;
stopping one keeps it open, stopping the last closes it; markers at 5 s, 8 s
and 95 s of recording give the chapters 0:00 A and 1:35 C; the refusals
hold. The session's ZIP passes unzip -t and python3 zipfile (CRCs, names,
"ts/" for the MPEG-TS files, two clips of one name, times), its MP4 has the
length recorded and "markers.txt" is the expected CRLF text; a curl killed
mid-download leaves no file behind; temporary files of older versions an
hour old are removed at start and younger ones stay. Chromium shows the
session with its chapter list and downloads its ZIP
(screenshots/dashboard_sessions.png).

A second test records on a small tmpfs of the server's own (a mount
namespace of its own) until the session is larger than the disk's free
space: its ZIP completes and the free space does not move while it runs."""

import datetime
import glob
import json
import os
import signal
import subprocess
import time
import zipfile

import test_dashboard
from harness import ServerProcess, free_port, program, require, write_atomically

RECORD_NAME = "%Y-%m-%d_%H-%M-%S-%f"


def parse(t: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))


def rfc3339(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def dos(t: datetime.datetime) -> tuple:
    """A time as a ZIP's MS-DOS fields hold it: local, even seconds."""
    t = t.astimezone()
    return (t.year, t.month, t.day, t.hour, t.minute, t.second // 2 * 2)


def set_age(path: str, minutes: float) -> None:
    t = time.time() - minutes * 60
    os.utime(path, (t, t))


class SessionsTest(test_dashboard.DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "unzip")
        self.rtsp = free_port()
        self.rec = self.path("rec")

    # ---- helpers ----

    def conf(self) -> str:
        pattern = f"{self.rec}/%path/{RECORD_NAME}"
        return self.conf_text(
            f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
            f"pathDefaults:\n  recordPath: {pattern}\n  recordSegmentDuration: 10s\n  recordPartDuration: 1s\n"
            "paths:\n  cam:\n    label: Stage\n  ts:\n    recordFormat: mpegts\n")

    def publish(self, path: str, size: str = "320x240", extra: tuple = (), rate: int = 25) -> subprocess.Popen:
        """ffmpeg publishing a test picture of `rate` frames a second, one key
        frame a second, with a sine."""
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                           "-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}",
                           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                           "-c:v", "libx264", "-preset", "ultrafast", "-g", str(rate), "-pix_fmt", "yuv420p", *extra,
                           "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", "tcp",
                           f"rtsp://127.0.0.1:{self.rtsp}/{path}"])

    def post(self, target: str, body: dict) -> tuple[int, dict]:
        r = self.curl("POST", target, "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))
        return r.status, r.json() if r.body else {}

    def record(self, path: str, action: str) -> None:
        self.assertEqual(self.post("/api/recorder", {"name": path, "action": action}), (200, {"status": "ok"}))

    def services(self) -> list[dict]:
        r = self.curl("GET", "/api/services", origin=False)
        self.assertEqual(r.status, 200, r.body)
        return r.json()["services"]

    def wait_for(self, fn, what: str, timeout: float = 120):
        deadline = time.monotonic() + timeout
        while not (value := fn()):
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.2)
        return value

    def recorded_to(self, path: str, first: datetime.datetime, seconds: float) -> None:
        """Waits until the recording of `path` holds `seconds` from `first` on:
        what was recorded, not the time that passed (a publisher starved of
        CPU sends slower than real time, and its recording lags)."""
        def reached() -> bool:
            r = self.curl("GET", f"/api/recordings/spans?path={path}", origin=False)
            spans = r.json()["spans"] if r.status == 200 else []
            return bool(spans) and (parse(spans[-1]["start"]) + datetime.timedelta(seconds=spans[-1]["duration"])
                                    >= first + datetime.timedelta(seconds=seconds))
        self.wait_for(reached, f"{path}'s recording does not reach {seconds} s", 300)

    def download(self, sid: str, out: str, *args: str) -> int:
        res = subprocess.run(["curl", "-s", "-o", out, "-w", "%{http_code}", "--max-time", "300", *args,
                              f"{self.base}/api/services/zip?id={sid}"], capture_output=True, timeout=330,
                             check=False)
        self.assertEqual(res.returncode, 0, f"curl ended with {res.returncode}")
        return int(res.stdout or 0)

    def check_zip(self, path: str) -> dict[str, zipfile.ZipInfo]:
        self.assertEqual(subprocess.run(["unzip", "-t", "-qq", path], capture_output=True, check=False).returncode, 0,
                         subprocess.run(["unzip", "-t", path], capture_output=True, check=False).stdout[-2000:])
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            return {i.filename: i for i in z.infolist()}

    def expected_markers_text(self, s: dict) -> str:
        out = f"{s['name']}\r\n\r\nMarkers:\r\n"
        for m in s["markers"]:
            out += f"{parse(m['at']).astimezone().strftime('%H:%M:%S')}  {m['label']}\r\n"
        if s["liveChapters"]:
            out += ("\r\nYouTube chapters (the video of the live, from the start of the session):\r\n"
                    + s["liveChapters"].replace("\n", "\r\n") + "\r\n")
        for src in s["sources"]:
            if src["chapters"]:
                out += f"\r\nYouTube chapters ({src['label']}.mp4):\r\n" + src["chapters"].replace("\n", "\r\n") + "\r\n"
        return out

    # ---- the tests ----

    def test_sessions_chapters_and_zip(self) -> None:
        # Temporary files of an older version: an hour and a minute old, and
        # a minute less than an hour.
        os.makedirs(self.rec)
        for name, age in ((".zip-1.mp4", 61), (".zip-2.mp4", 59)):
            with open(os.path.join(self.rec, name), "wb") as f:
                f.write(b"x")
            set_age(os.path.join(self.rec, name), age)
        write_atomically(self.path("velmlive.yml"), self.conf())
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        self.srv.wait_line("[dashboard] listener opened on")
        self.assertFalse(os.path.exists(os.path.join(self.rec, ".zip-1.mp4")))
        self.assertTrue(os.path.exists(os.path.join(self.rec, ".zip-2.mp4")))
        os.remove(os.path.join(self.rec, ".zip-2.mp4"))

        # Over a hundred seconds of recording: few frames a second keep the
        # server's work small.
        self.publish("cam", rate=5)
        self.publish("ts", rate=5)
        self.srv.wait_line("is publishing to path 'cam'")
        self.srv.wait_line("is publishing to path 'ts'")
        self.assertEqual(self.services(), [])

        # -- Both started with curl: one session, named by its start.
        self.record("cam", "start")
        self.record("ts", "start")
        listed = self.services()
        self.assertEqual(len(listed), 1, listed)
        s = listed[0]
        self.assertRegex(s["id"], r"^[0-9a-f]{12}$")
        self.assertEqual(s["name"], "Recording \u00b7 " + parse(s["start"]).astimezone().strftime("%a %-d %b %H:%M"))
        self.assertEqual(s["started"], ["cam", "ts"])
        self.assertTrue(s["live"])
        sid = s["id"]

        # -- The refusals.
        for body, error in (({"action": "start"}, "a session is already going on: end it first"),
                            ({"action": "rename", "id": sid, "name": "\u00e9" * 121}, "the name is too long"),
                            ({"action": "keep", "id": "000000000000", "kept": True}, "service not found")):
            self.assertEqual(self.post("/api/services", body), (400, {"error": error}), body)

        # -- Markers at 5 s, 8 s and 95 s of cam's recording.
        cam = self.wait_for(lambda: next((x for x in self.services()[0]["sources"] if x["path"] == "cam"), None),
                            "cam's recording does not show", 60)
        first = parse(cam["start"])
        for at, label in ((5, "A"), (8, "B"), (95, "C")):
            status, _ = self.post("/api/recorder/marker",
                                  {"label": label, "at": rfc3339(first + datetime.timedelta(seconds=at))})
            self.assertEqual(status, 200)

        # Two clips of one name while it records.
        self.recorded_to("cam", first, 22)
        for _ in range(2):
            status, made = self.post("/api/clips", {"path": "cam", "name": "Goal",
                                                    "start": rfc3339(first + datetime.timedelta(seconds=10)),
                                                    "end": rfc3339(first + datetime.timedelta(seconds=20))})
            self.assertEqual(status, 200, made)

        self.recorded_to("cam", first, 100)
        # -- Stopping one keeps it open; stopping the last closes it.
        self.record("ts", "stop")
        self.assertTrue(self.services()[0]["live"])
        self.record("cam", "stop")
        s = self.services()[0]
        self.assertFalse(s["live"])
        self.assertEqual([x["path"] for x in s["sources"]], ["cam", "ts"])
        cam = s["sources"][0]
        self.assertEqual(cam["label"], "Stage")
        self.assertEqual(cam["chapters"], "0:00 A\n1:35 C")
        self.assertRegex(s["liveChapters"], r"^0:00 A\n1:3[5-9] C$")
        self.assertEqual(s["chapters"], cam["chapters"] if cam["recorded"] >= s["sources"][1]["recorded"]
                         else s["sources"][1]["chapters"])
        self.assertEqual(len(s["clips"]), 2)

        # -- Check, then the archive.
        r = self.curl("GET", f"/api/services/zip?id={sid}&check=1", origin=False)
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}))
        zpath = self.path("session.zip")
        self.assertEqual(self.download(sid, zpath), 200)
        entries = self.check_zip(zpath)
        ts_files = sorted(os.path.basename(f) for f in glob.glob(os.path.join(self.rec, "ts", "*.ts")))
        self.assertEqual(sorted(entries), sorted(["Stage.mp4", "clips/Goal.mp4", "clips/Goal (2).mp4", "markers.txt"]
                                                 + [f"ts/{f}" for f in ts_files]))
        self.assertEqual(entries["Stage.mp4"].date_time, dos(parse(cam["start"])))
        for f in ts_files:
            start = datetime.datetime.strptime(os.path.splitext(f)[0], RECORD_NAME).astimezone()
            self.assertEqual(entries[f"ts/{f}"].date_time, dos(start), f)
            self.assertEqual(entries[f"ts/{f}"].file_size, os.path.getsize(os.path.join(self.rec, "ts", f)))
        for name in ("clips/Goal.mp4", "clips/Goal (2).mp4"):
            self.assertEqual(entries[name].date_time, dos(parse(s["clips"][0]["start"])), name)

        out = self.path("unzipped")
        with zipfile.ZipFile(zpath) as z:
            z.extractall(out)
            self.assertEqual(z.read("markers.txt").decode(), self.expected_markers_text(s))
        probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                           "format=duration", os.path.join(out, "Stage.mp4")],
                                          capture_output=True, check=True, timeout=60).stdout)
        self.assertAlmostEqual(float(probe["format"]["duration"]), cam["recorded"], delta=1.5)

        # -- A session without recordings.
        self.assertEqual(self.post("/api/services", {"action": "start", "name": "  Empty   one "})[0], 200)
        empty = self.services()[0]
        self.assertEqual(empty["name"], "Empty one")
        self.assertEqual(self.post("/api/services", {"action": "end", "id": empty["id"]})[0], 200)
        r = self.curl("GET", f"/api/services/zip?id={empty['id']}&check=1", origin=False)
        self.assertEqual((r.status, r.json()), (404, {"error": "nothing was recorded in this session"}))

        # -- A curl killed mid-download leaves nothing behind, and the next
        # download is whole.
        part = self.path("partial.zip")
        slow = subprocess.Popen(["curl", "-s", "--limit-rate", "200k", "-o", part,
                                 f"{self.base}/api/services/zip?id={sid}"], start_new_session=True)
        self.wait_for(lambda: os.path.exists(part) and os.path.getsize(part) > 0, "the download does not start")
        os.killpg(slow.pid, signal.SIGKILL)
        slow.wait()
        self.assertEqual(glob.glob(os.path.join(self.rec, ".zip-*")), [])
        self.assertEqual(self.download(sid, self.path("again.zip")), 200)
        self.assertEqual(sorted(self.check_zip(self.path("again.zip"))), sorted(entries))
        self.srv.wait_line(f'service "{s["name"]}" downloaded as a ZIP', count=2)

        # -- The page shows the session and its chapters, and downloads it.
        result = self.browser("sessions", id=sid, chapters=s["liveChapters"], zip=self.path("browser.zip"))
        self.assertEqual(result["facts"]["name"], s["name"])
        self.assertEqual(sorted(self.check_zip(self.path("browser.zip"))), sorted(entries))
        self.assertTrue(result["facts"]["filename"].endswith(".zip"), result["facts"])

    def test_zip_larger_than_the_free_space(self) -> None:
        """The recordings on a 48 MiB tmpfs in a mount namespace of the
        server's own; the session outgrows the free space."""
        require("unshare")
        os.makedirs(self.rec)
        write_atomically(self.path("velmlive.yml"), self.conf())
        self.srv = ServerProcess(self, ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        'mount -t tmpfs -o size=48m tmpfs "$1" && exec "$2" "$3"', "sh",
                                        self.rec, program(), self.path("velmlive.yml")])
        self.srv.wait_line("[dashboard] listener opened on")
        # unshare and sh hand their process over to the server: its view of
        # the folder is the small disk.
        disk = f"/proc/{self.srv.proc.pid}/root{self.rec}"

        def free() -> int:
            st = os.statvfs(disk)
            return st.f_bavail * st.f_frsize

        total = os.statvfs(disk).f_blocks * os.statvfs(disk).f_frsize
        self.assertLessEqual(total, 48 << 20, "the recordings are not on the small disk")
        # Noise keeps the bit rate near 6 Mbit/s.
        self.publish("cam", "640x360", ("-vf", "noise=alls=40:allf=t", "-b:v", "6M", "-maxrate", "6M",
                                        "-bufsize", "2M"))
        self.srv.wait_line("is publishing to path 'cam'")
        self.record("cam", "start")
        sid = self.services()[0]["id"]
        # Until more than half the disk is recordings.
        self.wait_for(lambda: free() < total // 2 - (2 << 20), "the recordings do not fill the disk", 180)
        self.record("cam", "stop")
        self.srv.wait_line("[path cam] [recorder] recording stopped")
        used = sum(os.path.getsize(f) for f in glob.glob(f"{disk}/cam/*.mp4"))
        before = free()
        self.assertGreater(used, before)

        # The download, slowed so that the free space is watched while it
        # runs.
        zpath = self.path("big.zip")
        dl = subprocess.Popen(["curl", "-s", "--limit-rate", "4M", "-o", zpath, "-w", "%{http_code}",
                               f"{self.base}/api/services/zip?id={sid}"], stdout=subprocess.PIPE,
                              start_new_session=True)
        lowest = before
        while dl.poll() is None:
            lowest = min(lowest, free())
            time.sleep(0.05)
        self.assertEqual(dl.stdout.read(), b"200")
        self.assertEqual(dl.returncode, 0)
        # Nothing of the archive is written to the disk (a page of slack
        # for the recorder's last flush).
        self.assertGreater(lowest, before - (1 << 20))
        entries = self.check_zip(zpath)
        self.assertEqual(sorted(entries), ["Stage.mp4"])
        self.assertGreater(entries["Stage.mp4"].file_size, before)

"""Recording health and the storage watch against the program started from
its YAML file, with ffmpeg publishing over RTSP to recording paths.

A publisher suspended with SIGSTOP (its connection kept open by a long
readTimeout) raises one "stopped writing" error, and the recorder panel
shows "Not writing"; SIGCONT brings "is writing again"; a publisher that is
killed raises nothing. With 1-minute files, a publisher that reconnects four
times in a row gives the "keeps dropping" warning once. Chromium shows the
panel's warning and the storage page with its chart.

On a 512-MiB tmpfs fed at about 8 Mbit/s the disk warning comes once with
the recording time left. With "recordCleanup" on and 1 GB, the oldest
finished files go, 200 at most per check, with the warning event, while a
stretch kept through the keep route and the newest file of a recording path
stay; with only those left, the error event comes."""

import datetime
import json
import os
import re
import signal
import subprocess
import time

import test_dashboard
from harness import ServerProcess, free_port, program, require, write_atomically


def publisher_args(port: int, path: str, rate: str = "") -> list[str]:
    """ffmpeg publishing a test picture over RTSP; with `rate`, a noisy one
    encoded at about that bitrate."""
    video = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-c:v", "libx264", "-g", "10"]
    if rate:
        video = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-vf", "noise=alls=80:allf=t",
                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", rate, "-maxrate", rate,
                 "-bufsize", rate]
    return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", *video, "-f", "rtsp",
            "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{port}/{path}"]


class RecHealthTest(test_dashboard.DashboardCase):
    def wait_for(self, fn, what: str, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while not (value := fn()):
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.2)
        return value

    def files(self, folder: str) -> dict[str, int]:
        out = {}
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                try:
                    out[name] = os.path.getsize(os.path.join(folder, name))
                except FileNotFoundError:
                    pass
        return out

    def stop_publisher(self, p: subprocess.Popen) -> None:
        """Kills a publisher and waits until its session is gone."""
        n = self.srv.text().count("] destroyed: ")
        p.kill()
        p.wait()
        self.srv.wait_line("] destroyed: ", count=n + 1)

    def health(self) -> dict:
        return self.curl("GET", "/api/recorder", origin=False).json()["health"]

    def events(self) -> list[dict]:
        return self.curl("GET", "/api/events", origin=False).json()["entries"]

    def test_stalled_restarting_and_browser(self) -> None:
        require("ffmpeg")
        rtsp = free_port()
        rec = self.path("rec")
        # The folder exists from earlier recordings: the first storage check
        # reads its disk.
        os.makedirs(rec)
        self.serve(f"readTimeout: 2m\nrtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]\n"
                   f"pathDefaults:\n  recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f\n"
                   "  recordSegmentDuration: 1m\n"
                   "paths:\n  cam:\n    source: publisher\n    record: true\n")
        cam = os.path.join(rec, "cam")
        encoder = self.start(publisher_args(rtsp, "cam"))
        self.srv.wait_line("is publishing to path 'cam'")
        first = self.wait_for(lambda: {f: s for f, s in self.files(cam).items() if s > 0}, "no segment")
        self.wait_for(lambda: any(self.files(cam).get(f, 0) > s for f, s in first.items()), "no growth")

        # Suspended, its connection open: one error, with the seconds since
        # the file last grew.
        stopped_at = time.monotonic()
        os.kill(encoder.pid, signal.SIGSTOP)
        line = self.srv.wait_line('recording of "cam" stopped writing: nothing new for ', timeout=90)
        took = time.monotonic() - stopped_at
        seconds = int(re.search(r"nothing new for (\d+) s", line).group(1))
        self.assertGreaterEqual(seconds, 20, line)
        self.assertIn("[dashboard]", line)
        print(f"stall reported after {took:.1f} s with 'nothing new for {seconds} s'")
        self.assertTrue(self.health()["warnings"]["cam"].startswith("Not writing: nothing new for "))
        alerts = [e for e in self.events() if "stopped writing" in e["message"]]
        self.assertEqual([e["level"] for e in alerts], ["error"])

        # The browser, while the recording stands still.
        result = self.browser("storage", path="cam")
        facts = result["facts"]
        self.assertTrue(facts["warning"].startswith("Not writing"), facts)
        self.assertEqual(facts["dir"], rec)
        self.assertEqual([p[0] for p in facts["paths"]], ["cam"])
        self.assertEqual(facts["samples"], 1)
        self.assertFalse(facts["cleanup"])

        os.kill(encoder.pid, signal.SIGCONT)
        self.srv.wait_line('recording of "cam" is writing again', timeout=60)
        self.assertEqual(self.srv.text().count("stopped writing"), 1)

        # Killed: the source goes away and nothing is raised; the panel stays
        # quiet for longer than a stall takes to be reported.
        self.stop_publisher(encoder)
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            self.assertEqual(self.health()["warnings"], {})
            time.sleep(1)
        self.assertEqual(self.srv.text().count("stopped writing"), 1)

        # Five connections in a row, each long enough for a check to see its
        # file: four files came early, one warning.
        for _ in range(5):
            before = set(self.files(cam))
            p = self.start(publisher_args(rtsp, "cam"))
            self.wait_for(lambda: set(self.files(cam)) - before, "no new segment")
            time.sleep(11)  # two checks, 5 s apart, see the new file
            self.stop_publisher(p)
        line = self.srv.wait_line('recording of "cam" started a new file ', timeout=30)
        self.assertIn('WAR [dashboard] recording of "cam" started a new file 4 times in 10 minutes: the feed keeps '
                      "dropping (check the source and its network)", line)
        # More may count: the suspended publisher, once resumed, sent the
        # minute it had missed at once, and the recorder began its 1-minute
        # files seconds apart.
        self.assertRegex(self.health()["warnings"]["cam"], r"^Unstable: \d+ new files in 10 min$")
        self.assertEqual(self.srv.text().count("the feed keeps dropping"), 1)

    def test_tmpfs_disk_warning_and_cleanup(self) -> None:
        require("ffmpeg", "unshare", "nsenter", "mount")
        rtsp = free_port()
        rec = self.path("rec")
        os.makedirs(rec)
        # A 512-MiB tmpfs in a mount namespace of its own, which every server
        # of the test joins; the test reaches it through /proc.
        holder = self.start(["unshare", "-m", "--propagation", "private", "sh", "-c",
                             f"mount -t tmpfs -o size=512m tmpfs '{rec}' && echo ready && exec sleep 3600"])
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        disk = f"/proc/{holder.pid}/root{rec}"

        # 250 old recordings of "old", one a second from 2020-01-01 00:00:00
        # local time.
        old = os.path.join(disk, "old")
        os.makedirs(old)
        t0 = datetime.datetime(2020, 1, 1, 0, 0, 0)
        names = []
        for i in range(250):
            t = t0 + datetime.timedelta(seconds=i)
            names.append(t.strftime("%Y-%m-%d_%H-%M-%S-000000.mp4"))
            with open(os.path.join(old, names[-1]), "wb") as f:
                f.write(b"x" * 1000)

        def serve(cleanup: bool) -> None:
            conf = self.conf_text(
                f"rtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]\n"
                f"recordCleanup: {'yes' if cleanup else 'no'}\nrecordCleanupMinFreeGB: 1\n"
                f"pathDefaults:\n  recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f\n  recordDeleteAfter: 0s\n"
                "paths:\n  cam:\n    source: publisher\n    record: true\n  old:\n")
            write_atomically(self.path("velmlive.yml"), conf)
            self.srv = ServerProcess(self, ["nsenter", "-t", str(holder.pid), "-m", program(),
                                            self.path("velmlive.yml")])
            self.srv.wait_line("[dashboard] listener opened on")

        # Cleanup off: about 8 Mbit/s fill the disk; one warning with the time
        # left.
        serve(cleanup=False)
        encoder = self.start(publisher_args(rtsp, "cam", rate="8M"))
        self.srv.wait_line("is publishing to path 'cam'")
        line = self.srv.wait_line("the disk of the recordings has about ", timeout=120)
        m = re.search(r"has about (\d+) min of recording left at the current rate \(\d+ MB free\)$", line)
        self.assertIsNotNone(m, line)
        print("disk warning:", line)
        # The first old file's stretch is kept through the keep route (the
        # first ten files).
        start = t0.astimezone().isoformat()
        end = (t0 + datetime.timedelta(seconds=9.5)).astimezone().isoformat()
        r = self.curl("POST", "/api/recorder/keep", "--data-binary",
                      json.dumps({"path": "old", "start": start, "end": end, "kept": True}))
        self.assertEqual(r.status, 200, r.body)
        st = self.curl("GET", "/api/storage", origin=False).json()
        self.assertEqual(st["dir"], rec)
        self.assertEqual(st["total"], 512 << 20)
        self.assertEqual(st["paths"]["old"], 250 * 1000)
        self.assertGreater(st["paths"]["cam"], 0)
        self.assertEqual(st["clips"], 0)
        self.assertEqual(len(st["samples"]), 1)
        self.assertEqual((st["cleanup"], st["cleanupMinFreeGB"]), (False, 1))
        # Ten seconds more at the same rate keep the warning single.
        time.sleep(10)
        self.assertEqual(self.srv.text().count("the disk of the recordings has about"), 1)
        self.assertEqual([e["level"] for e in self.events() if "the disk of the recordings" in e["message"]],
                         ["warn"])
        encoder.kill()
        encoder.wait()
        self.srv.stop()

        # Cleanup on with 1 GB: the check at the start deletes the 200
        # oldest unkept files.
        serve(cleanup=True)
        line = self.srv.wait_line("disk almost full: ")
        self.assertIn("disk almost full: 200 old recording files deleted (195 KB, from Jan 1 00:00 to Jan 1 00:03)",
                      line)
        left = sorted(os.listdir(old))
        self.assertEqual(left, names[:10] + names[210:])
        self.srv.stop()

        # Then the rest; the newest file of "cam", a recording path, stays.
        cam_files = sorted(os.listdir(os.path.join(disk, "cam")))
        serve(cleanup=True)
        line = self.srv.wait_line("disk almost full: ")
        self.assertIn(f"disk almost full: {40 + len(cam_files) - 1} old recording files deleted", line)
        self.assertEqual(sorted(os.listdir(old)), names[:10])
        self.assertEqual(sorted(os.listdir(os.path.join(disk, "cam"))), cam_files[-1:])
        self.srv.stop()

        # Only kept files and that one are left: the error event, and
        # nothing deleted.
        serve(cleanup=True)
        want = re.compile(r"^disk almost full \(\d+ MB free\) and no old recording can be deleted \(the others are "
                          r"kept or being recorded\)$")
        errors = self.wait_for(lambda: [e for e in self.events() if want.match(e["message"])], "no error event")
        self.assertEqual([e["level"] for e in errors], ["error"])
        self.assertEqual(sorted(os.listdir(old)), names[:10])
        self.assertEqual(sorted(os.listdir(os.path.join(disk, "cam"))), cam_files[-1:])
        self.assertNotIn("disk almost full (", self.srv.text())  # an event, not a log line

        # A publisher writes a new file; the next check, 2 minutes on,
        # deletes the one before it and leaves the file being written.
        encoder = self.start(publisher_args(rtsp, "cam"))
        self.srv.wait_line("is publishing to path 'cam'")
        live = self.wait_for(lambda: [f for f in os.listdir(os.path.join(disk, "cam")) if f not in cam_files],
                             "no new segment")
        line = self.srv.wait_line("disk almost full: ", timeout=180)
        self.assertIn("disk almost full: 1 old recording files deleted", line)
        self.assertEqual(sorted(os.listdir(os.path.join(disk, "cam"))), live)
        self.assertEqual(sorted(os.listdir(old)), names[:10])
        self.assertIsNone(encoder.poll())
        self.stop_publisher(encoder)

"""Re-compression of finished recordings and the second copy, against the
program started from its YAML file.

With ffmpeg publishing a noisy test picture at about 20 Mbit/s over RTSP to
a path that records short segments and "recordCompress" at 2 Mbit/s: a
finished segment is re-encoded to about 2 Mbit/s with the same codec and
length (ffprobe), "/get" of the playback server still serves it, the event
comes; the segment being written is never touched. The server killed with
SIGKILL while ffmpeg re-encodes leaves the original as it was (cmp) and no
".compressing" among the listed recordings; after the supervisor's restart
the next pass replaces it. curl turns the second copy on: refused for a
relative folder, one inside the recordings folder and a missing one; then
finished recordings (a file waiting for the re-compression counted in
"waiting" and copied after it) and clips land in the copy folder with the
same bytes and modification time. Chromium turns the copy on from the
record settings and shows the copied count.

With the copy folder on a tmpfs of the server's own mount namespace: too
small for the next file, "is full" and nothing written, then "works again";
unmounted, one "can't be reached"; remounted read-only, "N files can't be
copied (tried again every 30 minutes)"; with ffmpeg not found a recording
above the limit is copied at once. The server killed with SIGKILL mid-copy
leaves only a ".copying" file, which the next pass replaces."""

import filecmp
import glob
import json
import os
import shutil
import subprocess
import time

import test_dashboard
from harness import ServerProcess, free_port, program, require, server_child, write_atomically


def publisher_args(port: int, path: str) -> list[str]:
    """ffmpeg publishing a noisy test picture at well above the 2 Mbit/s the
    recordings are re-compressed to (about 20 Mbit/s asked, what the small
    noisy picture gives) over RTSP."""
    return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
            "testsrc2=size=320x180:rate=25", "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-preset",
            "ultrafast", "-g", "25", "-b:v", "20M", "-maxrate", "20M", "-bufsize", "20M", "-f", "rtsp",
            "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{port}/{path}"]


def probe(path: str) -> dict:
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name:format=duration,size", "-of", "json", path],
                         capture_output=True, check=True, timeout=60).stdout
    j = json.loads(out)
    size = int(j["format"]["size"])
    duration = float(j["format"]["duration"])
    return {"codec": j["streams"][0]["codec_name"], "duration": duration, "mbps": size * 8 / duration / 1e6}


class RecCopyCase(test_dashboard.DashboardCase):
    def wait_for(self, fn, what: str, timeout: float = 180):
        deadline = time.monotonic() + timeout
        while not (value := fn()):
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)
        return value

    def segments(self, name: str = "cam") -> list[str]:
        return sorted(glob.glob(os.path.join(self.path("rec"), name, "*.mp4")))

    def panel(self) -> dict:
        return self.curl("GET", "/api/recorder", origin=False).json()

    def copy_status(self) -> dict:
        return self.panel()["copy"]

    def events(self, needle: str) -> list[str]:
        entries = self.curl("GET", "/api/events", origin=False).json()["entries"]
        return [e["message"] for e in entries if needle in e["message"]]

    def set_copy(self, enabled: bool, folder: str):
        return self.curl("POST", "/api/recorder/copy", "--data-binary",
                         json.dumps({"enabled": enabled, "folder": folder}))

    def age(self, files: list[str], seconds: int = 300) -> None:
        """Marks finished files as untouched for a while, as if recorded
        earlier: the loops take only files idle for 2 minutes."""
        t = time.time() - seconds
        for f in files:
            os.utime(f, (t, t))

    def assert_copied(self, src: str, dst: str) -> None:
        self.assertTrue(filecmp.cmp(src, dst, shallow=False), dst)
        self.assertEqual(os.stat(src).st_mtime_ns, os.stat(dst).st_mtime_ns, dst)


class RecompressAndCopyTest(RecCopyCase):
    def test_recompress_kill_and_copy(self) -> None:
        require("ffmpeg", "ffprobe")
        rtsp = free_port()
        playback = free_port()
        rec = self.path("rec")
        self.serve(f"rtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]\n"
                   f"playback: yes\nplaybackAddress: 127.0.0.1:{playback}\n"
                   "recordCompress: yes\nrecordCompressMbps: 2\n"
                   f"pathDefaults:\n  recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f\n"
                   "  recordSegmentDuration: 12s\n"
                   "paths:\n  cam:\n    source: publisher\n    record: true\n")
        self.start(publisher_args(rtsp, "cam"))
        self.srv.wait_line("is publishing to path 'cam'")
        # Three files: the first two are finished.
        self.wait_for(lambda: len(self.segments()) >= 3, "no third segment", timeout=120)
        first, second = self.segments()[:2]
        self.age([first, second])
        originals = {f: self.path(os.path.basename(f) + ".orig") for f in (first, second)}
        for f, keep in originals.items():
            shutil.copy2(f, keep)
        before = probe(first)
        self.assertGreater(before["mbps"], 3.0, before)

        # SIGKILL while ffmpeg writes the working file: the original stays,
        # the working file is no recording.
        work = first + ".compressing"
        self.wait_for(lambda: os.path.exists(work) and os.path.getsize(work) > 0, "no working file")
        child = server_child(self.srv.proc)
        os.kill(child, 9)
        self.assertTrue(filecmp.cmp(first, originals[first], shallow=False))
        self.srv.wait_line("[dashboard] listener opened on", count=2, timeout=120)
        listed = json.dumps(self.curl("GET", "/api/recordings", origin=False).json())
        self.assertNotIn(".compressing", listed)

        # The restarted server's first pass replaces it; the file being
        # written meanwhile is never touched.
        line = self.srv.wait_line('recording of "cam" compressed: ', timeout=240)
        print(line)
        self.assertFalse(os.path.exists(work))
        after = probe(first)
        print(f"before {before}, after {after}")
        self.assertEqual(after["codec"], before["codec"])
        self.assertLess(abs(after["duration"] - before["duration"]), 2.0)
        self.assertGreater(after["mbps"], 1.0)
        self.assertLess(after["mbps"], 3.0)
        self.assertEqual(len(self.events('recording of "cam" compressed: ')), 1)
        self.assertEqual(os.stat(first).st_mtime_ns, os.stat(originals[first]).st_mtime_ns)

        # "/get" still serves the span with the new file.
        spans = json.loads(self.run_cmd(["curl", "-s", f"http://127.0.0.1:{playback}/list?path=cam"]).stdout)
        self.assertTrue(spans, spans)
        out = self.path("span.mp4")
        self.ffmpeg("-i", spans[0]["url"] + "&format=mp4", "-t", "20", "-c", "copy", out)
        self.assertGreater(probe(out)["duration"], 10)

        # The second copy, with curl: refusals, then the finished files, the
        # second one only once it has been re-compressed.
        copies = self.path("copies")
        os.makedirs(copies)
        for folder, message in (
                ("copies", "give the full path of a folder, for instance D:\\VELM Live copy or \\\\NAS\\recordings"),
                (os.path.join(rec, "cam"), "the copy must be outside the recordings folder"),
                (rec, "the copy must be outside the recordings folder"),
                (self.path("none"), f"the folder {self.path('none')} doesn't exist or can't be reached")):
            r = self.set_copy(True, folder)
            self.assertEqual((r.status, r.json()), (400, {"error": message}), folder)
        clip = os.path.join(self.path("clips"), "0123456789abcdef")
        os.makedirs(clip)
        shutil.copy2(originals[second], os.path.join(clip, "clip.mp4"))
        write_atomically(os.path.join(clip, "clip.json"), "{}")
        r = self.set_copy(True, copies + "/")
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r.body)

        dest = lambda f: os.path.join(copies, "recordings", "cam", os.path.basename(f))
        self.wait_for(lambda: os.path.exists(dest(first)), "the re-compressed file was not copied", timeout=60)
        self.assert_copied(first, dest(first))
        # A pass copies one file after the other: the clip's files may come
        # after the recording's.
        for name in ("clip.mp4", "clip.json"):
            copied = os.path.join(copies, "clips", "0123456789abcdef", name)
            self.wait_for(lambda copied=copied: os.path.exists(copied), f"{name} was not copied", timeout=60)
            self.assert_copied(os.path.join(clip, name), copied)
        status = self.copy_status()
        print(f"copy status: {status}")
        if not os.path.exists(dest(second)):
            # Still above the limit: it waits for its re-compression.
            self.assertGreaterEqual(status["waiting"], 1, status)
        self.srv.wait_line('recording of "cam" compressed: ', count=2, timeout=240)
        self.wait_for(lambda: os.path.exists(dest(second)), "the second file was not copied after its re-compression")
        self.assert_copied(second, dest(second))
        self.assertFalse(filecmp.cmp(second, originals[second], shallow=False))

        # Chromium: the copy on from the record settings, and the count.
        self.assertEqual(self.set_copy(False, "").status, 200)
        result = self.browser("reccopy", folder=copies)
        print(f"browser: {result['facts']}")
        self.assertGreaterEqual(result["facts"]["copied"], 3)


class RecCopyFaultsTest(RecCopyCase):
    def test_tmpfs_full_unmounted_read_only_and_kill(self) -> None:
        require("unshare", "nsenter", "mount")
        rec = self.path("rec")
        mnt = self.path("mnt")
        os.makedirs(mnt)
        os.makedirs(os.path.join(rec, "cam"))
        disk_copy = self.path("disk-copy")
        os.makedirs(disk_copy)

        def recording(name: str, size: int) -> str:
            f = os.path.join(rec, "cam", name + ".mp4")
            with open(f, "wb") as out:
                out.write(os.urandom(size))
            self.age([f])
            return f

        a = recording("2026-01-01_10-00-00-000000", 300_000)
        big = recording("2026-01-01_10-01-00-000000", 3_000_000)
        # "recordCompress" is on, but ffmpeg can't be found: nothing waits.
        conf = self.conf_text("recordCompress: yes\nrecordCompressMbps: 0.5\n"
                              f"ndiFFmpegPath: {self.path('no-ffmpeg')}\n"
                              f"pathDefaults:\n  recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f\n"
                              "paths:\n  cam:\n")
        write_atomically(self.path("velmlive.yml"), conf)
        self.srv = ServerProcess(self, ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                        f"mount -t tmpfs -o size=1m tmpfs '{mnt}' && mkdir '{mnt}/copy' && "
                                        f"exec '{program()}' '{self.path('velmlive.yml')}'"])
        self.srv.wait_line("[dashboard] listener opened on")
        ns = server_child(self.srv.proc)

        def in_ns(*args: str) -> None:
            subprocess.run(["nsenter", "-t", str(ns), "-m", *args], check=True, timeout=30)

        copy = os.path.join(mnt, "copy")
        dest = lambda f: os.path.join(copy, "recordings", "cam", os.path.basename(f))

        # Full: the small file goes, the next is bigger than the free space.
        r = self.set_copy(True, copy)
        self.assertEqual(r.status, 200, r.body)
        full = self.wait_for(lambda: [m for m in self.events("second copy") if "is full" in m], "no full event")
        print(full)
        self.assertTrue(full[0].startswith(f"second copy of the recordings: the folder {copy} is full ("), full)
        status = self.copy_status()
        self.assertEqual(status["copied"], 1, status)
        self.assertEqual(status["waiting"], 0, status)
        in_ns("sh", "-c", f"ls -la '{copy}/recordings/cam'; test -f '{dest(a)}' && ! test -e '{dest(big)}' && "
                          f"! test -e '{dest(big)}.copying'")

        # Room again: the big one is copied, then "works again".
        in_ns("mount", "-o", "remount,size=16m", mnt)
        self.assertEqual(self.set_copy(True, copy).status, 200)
        self.wait_for(lambda: self.events("works again"), "no works-again event", timeout=60)
        in_ns("cmp", big, dest(big))

        # Unmounted: the folder can't be reached, told once.
        in_ns("umount", mnt)
        b = recording("2026-01-01_10-02-00-000000", 1000)
        away = self.wait_for(lambda: [m for m in self.events("second copy") if "can't be reached" in m],
                             "no unreachable event")
        self.assertEqual(away, [f"second copy of the recordings: the folder {copy} can't be reached "
                                "(is the disk or the NAS connected?)"])

        # Back, read-only: every file fails, one message with the count.
        in_ns("sh", "-c", f"mount -t tmpfs -o size=16m tmpfs '{mnt}' && mkdir '{copy}' && "
                          f"mount -o remount,ro '{mnt}'")
        ro = self.wait_for(lambda: [m for m in self.events("second copy") if "files can't be copied" in m],
                           "no read-only event")
        print(ro)
        self.assertTrue(ro[0].startswith("second copy of the recordings: 3 files can't be copied (tried again every "
                                         f"30 minutes); first: {os.path.basename(a)} can't be copied: "), ro)
        self.assertIn("read-only file system", ro[0])
        self.assertEqual(len(self.events("can't be reached")), 1)

        # A big file to a folder on the disk; SIGKILL while it is written
        # leaves only its ".copying" file, and the next pass replaces it.
        huge = recording("2026-01-01_10-03-00-000000", 400_000_000)
        self.assertEqual(self.set_copy(True, disk_copy).status, 200)
        partial = os.path.join(disk_copy, "recordings", "cam", os.path.basename(huge) + ".copying")
        self.wait_for(lambda: os.path.exists(partial), "no .copying file", timeout=120)
        os.kill(server_child(self.srv.proc), 9)
        self.srv.wait_line("[dashboard] listener opened on", count=2, timeout=120)
        self.assertFalse(os.path.exists(os.path.join(disk_copy, "recordings", "cam", os.path.basename(huge))))
        self.assertEqual(self.set_copy(True, disk_copy).status, 200)
        final = os.path.join(disk_copy, "recordings", "cam", os.path.basename(huge))
        self.wait_for(lambda: os.path.exists(final), "the big file was not copied again")
        self.assert_copied(huge, final)
        self.assertFalse(os.path.exists(partial))
        for f in (a, big, b):
            self.assert_copied(f, os.path.join(disk_copy, "recordings", "cam", os.path.basename(f)))

"""Recording schedules against the program started from its YAML file, a
"golive.json" that names UTC, and ffmpeg publishing over RTSP to two paths,
"cam" and "ts"; the recordings lie on a 64 MiB tmpfs of the server's own (a
mount namespace of its own).

A schedule saved with curl for the next minute, recording both paths: the
save warns that the occurrence needs more than the small disk has free;
once it starts, the open session's key is "rec:<id>@<day>@<HH:MM>" and both
paths write segments; the operator stops "ts", which is not started again;
at the end "cam" stops with a STOP cut and the session ends with its event.
Then Chromium adds a schedule in the editor (after a save of another screen
made its first save stale: 409, the list shown again) and finds it under the
upcoming occurrences (screenshots/dashboard_schedules*.png)."""

import datetime
import glob
import json
import os
import re
import time

import test_dashboard
from harness import ServerProcess, free_port, program, require, write_atomically

RECORD_NAME = "%Y-%m-%d_%H-%M-%S-%f"


def parse(t: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))


class SchedulesTest(test_dashboard.DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "unshare")
        self.rtsp = free_port()
        self.rec = self.path("rec")

    def publish(self, path: str) -> None:
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                    "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.rtsp}/{path}"])

    def post(self, target: str, body: dict) -> tuple[int, dict]:
        r = self.curl("POST", target, "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))
        return r.status, r.json() if r.body else {}

    def page(self) -> dict:
        r = self.curl("GET", "/api/services", origin=False)
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def meta(self) -> dict:
        with open(self.path("recording.json"), encoding="utf-8") as f:
            return json.load(f)

    def events(self) -> list[str]:
        r = self.curl("GET", "/api/events", origin=False)
        self.assertEqual(r.status, 200, r.body)
        return [e["message"] for e in r.json()["entries"]]

    def wait_for(self, fn, what: str, timeout: float = 180):
        deadline = time.monotonic() + timeout
        while not (value := fn()):
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.2)
        return value

    def segments(self, path: str) -> list[str]:
        return sorted(glob.glob(f"{self.disk}/{path}/*.mp4"))

    def test_schedule_for_the_next_minute(self) -> None:
        os.makedirs(self.rec)
        write_atomically(self.path("golive.json"), json.dumps({"timeZone": "UTC", "events": []}))
        pattern = f"{self.rec}/%path/{RECORD_NAME}"
        write_atomically(self.path("velmlive.yml"), self.conf_text(
            f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
            f"pathDefaults:\n  recordPath: {pattern}\n  recordSegmentDuration: 10s\n  recordPartDuration: 1s\n"
            "paths:\n  cam:\n    label: Stage\n  ts:\n"))
        self.srv = ServerProcess(self, ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        'mount -t tmpfs -o size=64m tmpfs "$1" && exec "$2" "$3"', "sh",
                                        self.rec, program(), self.path("velmlive.yml")])
        self.srv.wait_line("[dashboard] listener opened on")
        self.disk = f"/proc/{self.srv.proc.pid}/root{self.rec}"
        st = os.statvfs(self.disk)
        self.assertLessEqual(st.f_blocks * st.f_frsize, 64 << 20, "the recordings are not on the small disk")
        self.publish("cam")
        self.publish("ts")
        self.srv.wait_line("is publishing to path 'cam'")
        self.srv.wait_line("is publishing to path 'ts'")

        page = self.page()
        self.assertEqual(page["timeZone"], "UTC")
        self.assertIsNone(page["upcoming"])

        # The next whole minute, with at least 15 s to save it.
        now = datetime.datetime.now(datetime.timezone.utc)
        start = (now + datetime.timedelta(seconds=75)).replace(second=0, microsecond=0)
        end = start + datetime.timedelta(minutes=1)
        schedule = {"id": "svc", "name": "Service", "days": None, "date": start.strftime("%Y-%m-%d"),
                    "start": start.strftime("%H:%M"), "end": end.strftime("%H:%M"), "sources": ["cam", "ts"],
                    "skip": None, "enabled": True}
        status, body = self.post("/api/recorder/schedules", {"schedules": [schedule], "withGoLive": False, "rev": 0})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["rev"], 1)
        # Two paths for a minute at the rate assumed without recordings
        # (1 MB/s): 114.4 MB, more than the small disk.
        when = f"{start.strftime('%a')} {start.day} {start.strftime('%b %H:%M')}\u2013{end.strftime('%H:%M')}"
        self.assertEqual(len(body["warnings"]), 1, body)
        self.assertRegex(body["warnings"][0],
                         "^" + re.escape(f'"Service" ({when}) needs about 114 MB, the disk has ') + r"\d+ MB free$")
        page = self.page()
        self.assertEqual(page["upcoming"][0]["key"], f"rec:svc@{schedule['date']}@{schedule['start']}")
        self.assertEqual(page["upcoming"][0]["when"], when)

        # The start: the session of the occurrence, and segments of both.
        key = f"rec:svc@{schedule['date']}@{schedule['start']}"
        # The session opens first, then the paths start and join it.
        opened = self.wait_for(lambda: [s for s in self.page()["services"]
                                        if s.get("key") == key and s.get("scheduled") == ["cam", "ts"]],
                               "no session for the occurrence")[0]
        late = (parse(opened["start"]) - start).total_seconds()
        self.assertEqual(opened["name"], f"Service \u00b7 {start.strftime('%a')} {start.day} {start.strftime('%b')}")
        self.assertEqual(parse(opened["until"]), end)
        self.wait_for(lambda: self.segments("cam") and self.segments("ts"), "no segments")
        self.assertIn('scheduled recording "Service" started', self.events())

        # The operator stops "ts": it stays stopped for the rest of the
        # occurrence.
        self.assertEqual(self.post("/api/recorder", {"name": "ts", "action": "stop"}), (200, {"status": "ok"}))
        self.srv.wait_line("[path ts] [recorder] recording stopped")
        ts_files = self.segments("ts")

        # The end: "cam" stops with a STOP cut, the session ends.
        ended = self.wait_for(lambda: [s for s in self.page()["services"]
                                       if s["id"] == opened["id"] and not s["end"].startswith("0001-")],
                              "the session did not end", 240)[0]
        self.assertGreaterEqual(parse(ended["end"]), end)
        self.assertIn(f'scheduled recording "{opened["name"]}" ended', self.events())
        self.srv.wait_line("[path cam] [recorder] recording stopped")
        meta = self.meta()
        self.assertEqual(len(meta["cuts"]["cam"]), 1)
        self.assertGreaterEqual(parse(meta["cuts"]["cam"][0]), end)
        self.assertEqual(len(meta["cuts"]["ts"]), 1)  # the operator's
        self.assertEqual(self.segments("ts"), ts_files)
        self.assertEqual([s for s in meta["services"] if s["id"] == opened["id"]][0]["stopped"], ["ts"])
        self.assertEqual(self.events().count('path "ts": recording started'), 1)
        print(f"session opened {late:.1f} s after the start, ended "
              f"{(parse(ended['end']) - end).total_seconds():.1f} s after the end")

        # -- The editor in Chromium.
        tomorrow = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1))
        day = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"][tomorrow.weekday()]
        other = {"id": "other", "name": "Other screen", "days": ["sun"], "date": "", "start": "7:00", "end": "8:00",
                 "sources": [], "skip": [], "enabled": True}
        result = self.browser("schedules", name="Evening prayer", day=day, start="19:30", end="20:15", source="cam",
                              other=other)
        facts = result["facts"]
        self.assertIn("the schedules were changed meanwhile", facts["refused"])
        self.assertEqual(facts["schedules"], ["Service", "Other screen", "Evening prayer"])
        self.assertEqual(facts["heading"], "Upcoming (UTC)")
        self.assertTrue(any("Evening prayer" in u for u in facts["upcoming"]), facts["upcoming"])
        saved = self.meta()["schedules"]
        self.assertEqual(saved[2]["name"], "Evening prayer")
        self.assertEqual((saved[2]["days"], saved[2]["start"], saved[2]["end"], saved[2]["sources"]),
                         ([day], "19:30", "20:15", ["cam"]))
        self.assertEqual(self.meta()["schedulesRev"], 3)

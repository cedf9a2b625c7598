"""Feed health, alerts and the daily history of the dashboard, with the
program started from its YAML file: ffmpeg publishes "cam" over SRT and
"small" over RTSP; Chromium's health page grades both, cam with its SRT
figures; a bitrate limit under cam's bitrate gives it the limit's reason and
one warning event after 10 s, which a local webhook receiver gets as JSON;
the page's test button answers 200, then 400 for an unreachable webhook and
for a destination that is not complete; a killed publisher leaves the page.
The history page draws a day from a fixture file. Screenshots are kept with
those of the other dashboard tests (screenshots/dashboard_*.png)."""

import http.server
import json
import os
import threading
import time

from harness import free_port, require, write_atomically
from test_dashboard import DashboardCase

LIMIT_REASON = "more than the limit of 0.5 Mbps: lower the bitrate of the encoder"


class Hook:
    """A local webhook receiver that keeps every JSON body posted to it."""

    def __init__(self, test) -> None:
        self.bodies: list[dict] = []
        self.cond = threading.Condition()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:  # noqa: N802 (the standard library's name)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with hook.cond:
                    hook.bodies.append(json.loads(body))
                    hook.cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"

    def wait(self, pred, timeout: float = 60) -> list[dict]:
        with self.cond:
            ok = self.cond.wait_for(lambda: any(pred(b) for b in self.bodies), timeout)
            assert ok, self.bodies
            return [b for b in self.bodies if pred(b)]


class FeedHealthTest(DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg")
        self.srt, self.rtsp = free_port("udp"), free_port()
        self.hook = Hook(self)
        # cam: about 1.5 Mbit/s, filler included; small: well under 0.5.
        self.cam_ts = self.path("cam.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=20", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-b:v", "1500k", "-minrate", "1500k",
                    "-maxrate", "1500k", "-bufsize", "750k", "-x264-params", "nal-hrd=cbr", "-f", "mpegts",
                    self.cam_ts)
        self.small_mp4 = self.path("small.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=20", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-b:v", "100k", self.small_mp4)

    def settings(self, alerts: str, limit: bool) -> str:
        return f"""\
srt: yes
srtAddress: 127.0.0.1:{self.srt}
rtsp: yes
rtspAddress: 127.0.0.1:{self.rtsp}
rtspTransports: [tcp]
bitrateAlert: {"yes" if limit else "no"}
bitrateAlertMbps: 0.5
{alerts}
authInternalUsers:
- user: any
  permissions:
  - action: publish
  - action: read
paths:
  all_others:
"""

    def reload(self, alerts: str, limit: bool) -> None:
        write_atomically(self.path("velmlive.yml"), self.conf_text(self.settings(alerts, limit)))

    def publish_cam(self):
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                           "-i", self.cam_ts, "-c", "copy", "-f", "mpegts",
                           f"srt://127.0.0.1:{self.srt}?streamid=publish:cam&pkt_size=1316"])

    def events(self) -> list[dict]:
        return self.curl("GET", "/api/events?after=0").json()["entries"]

    def test_grades_alerts_and_history(self) -> None:
        hook = f"alertWebhookURL: {self.hook.url}\nalertLevel: warn"
        self.serve(self.settings(hook, limit=False))
        # A day recorded earlier, beside the configuration file.
        os.makedirs(self.path("history"))
        with open(self.path("history/2025-01-05.jsonl"), "w", encoding="utf-8") as f:
            for i in range(120):
                t = 1736064000 + 60 * i
                f.write(json.dumps({"t": t, "p": "cam", "k": 4000 + 10 * i, "m": 4500 + 10 * i, "l": 0.2,
                                    "r": 35, "v": i // 20}, separators=(",", ":")) + "\n")
                f.write(json.dumps({"t": t, "p": "small", "k": 300, "m": 320, "l": -1, "r": -1, "v": 0},
                                   separators=(",", ":")) + "\n")

        cam = self.publish_cam()
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", self.small_mp4, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                    f"rtsp://127.0.0.1:{self.rtsp}/small"])

        # Both graded; cam with its SRT figures.
        feeds = self.browser("health", feeds=[{"name": "cam", "score": "ok", "srt": True},
                                              {"name": "small", "score": "ok", "srt": False}],
                             shot="health_ok")["facts"]["feeds"]
        self.assertGreater(feeds["cam"]["rtt"], 0)
        self.assertGreaterEqual(feeds["cam"]["latency"], 120)
        self.assertEqual(feeds["small"]["latency"], 0)

        # The limit, now under cam's bitrate: after 10 s its reason and one
        # warning, forwarded to the webhook.
        self.reload(hook, limit=True)
        feeds = self.browser("health", feeds=[{"name": "cam", "score": "warn", "reason": LIMIT_REASON},
                                              {"name": "small", "score": "ok"}],
                             shot="health_limit", testAlert=200)["facts"]
        self.assertEqual(feeds["testAlert"], 200)
        warning = self.hook.wait(lambda b: b["level"] == "warn" and 'feed "cam" is receiving' in b["message"])[0]
        self.assertTrue(warning["message"].endswith("more than the limit of 0.5 Mbit/s: lower the bitrate of its "
                                                    "encoder"), warning)
        self.assertEqual(sorted(warning), ["content", "level", "message", "source", "text", "time"])
        self.assertEqual(warning["source"], "VELM Live")
        self.assertEqual(warning["text"], "[VELM Live warn] " + warning["message"])
        self.hook.wait(lambda b: b["message"] == "Test alert: alerts from VELM Live arrive here.")
        limits = [e for e in self.events() if 'feed "cam" is receiving' in e["message"]]
        self.assertEqual(len(limits), 1, limits)
        self.assertEqual(limits[0]["level"], "warn")

        # The test button's refusals.
        closed = f"http://127.0.0.1:{free_port()}/hook"
        for alerts, error in ((f"alertWebhookURL: {closed}", "unable to reach the webhook"),
                              ("alertTelegramToken: '123:abc'", "no alert destination is configured")):
            self.reload(alerts, limit=True)
            deadline = time.monotonic() + 60
            while True:
                r = self.curl("POST", "/api/alerts/test")
                if r.status == 400 and r.json() == {"error": error} or time.monotonic() > deadline:
                    break
                time.sleep(0.2)  # until the new settings apply
            self.assertEqual((r.status, r.json()), (400, {"error": error}))

        # A publisher that goes leaves the page.
        cam.kill()
        cam.wait()
        self.browser("health", feeds=[{"name": "small"}], absent=["cam"], shot="health_gone")

        # A day from the fixture file.
        facts = self.browser("history", date="2025-01-05", feeds=[{"name": "cam", "label": "cam"},
                                                                  {"name": "small", "label": "small"}])["facts"]
        self.assertIn("2025-01-05", facts["days"])
        cam_card = next(c for c in facts["cards"] if c["name"] == "cam")
        self.assertEqual(cam_card["charts"], 4)  # bitrate, loss, RTT, viewers
        small_card = next(c for c in facts["cards"] if c["name"] == "small")
        self.assertEqual(small_card["charts"], 2)  # no SRT figures

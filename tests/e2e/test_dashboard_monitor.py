"""The stream monitor, the network page and the live thumbnails of the
dashboard, with the program started from its YAML file. An ffmpeg publisher
started, killed and restarted gives "is online", "went offline" and
"reconnected after N s offline"; stopped (SIGSTOP) for 8 s after 25 s of
publishing, it gives one bitrate drop, and once continued one recovery. The
public address comes from a local `openssl s_server -WWW` trusted through
SSL_CERT_FILE; a thumbnail of a 1280x720 path is a 320x180 JPEG that two
requests at once share, that lasts 8 s and no longer. Chromium shows the
network page and the picture of each live path (screenshots
dashboard_network.png and dashboard_live_thumbs.png)."""

import json
import os
import signal
import subprocess
import threading
import time
import urllib.request

from harness import ServerProcess, free_port, program, require, write_atomically
from test_dashboard import DashboardCase

IP = "203.0.113.7"


class MonitorCase(DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.rtsp = free_port()

    def settings(self, extra: str = "") -> str:
        return (f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n" + extra +
                "authInternalUsers:\n- user: any\n  permissions:\n  - action: publish\n  - action: read\n"
                "paths:\n  cam:\n  all_others:\n")

    # "cam" is configured: it stays listed while nobody publishes, which is
    # what a reconnection needs; the other paths come and go with their
    # publishers.
    def events(self) -> list[dict]:
        return self.curl("GET", "/api/events?after=0").json()["entries"]

    def wait_event(self, pred, timeout: float = 60) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events() if pred(e["message"])]
            if found:
                return found[-1]
            self.assertLess(time.monotonic(), deadline, [e["message"] for e in self.events()])
            time.sleep(0.5)

    def publish(self, source: str, name: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                           "-i", source, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                           f"rtsp://127.0.0.1:{self.rtsp}/{name}"])


class StreamMonitorTest(MonitorCase):
    def test_online_offline_reconnect_drop_and_recovery(self) -> None:
        # About 1.5 Mbit/s, filler included.
        cam = self.path("cam.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=20", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-b:v", "1500k", "-minrate", "1500k",
                    "-maxrate", "1500k", "-bufsize", "750k", "-x264-params", "nal-hrd=cbr", "-f", "mpegts", cam)
        self.serve(self.settings("readTimeout: 10s\n"))

        first = self.publish(cam, "cam")
        self.wait_event(lambda m: m == 'stream "cam" is online')
        # The server's time offline starts at a tick of its monitor after
        # this, and ends at a tick before the event is read below: the
        # test's span holds it. (From the moment the test saw the offline
        # event the span was shorter by the events' polling and a busy
        # machine's slow answers, and could be shorter than the server's.)
        gone = time.monotonic()
        first.kill()
        first.wait()
        self.wait_event(lambda m: m == 'stream "cam" went offline')
        second = self.publish(cam, "cam")
        back = self.wait_event(lambda m: m.startswith('stream "cam" reconnected after '))
        away = float(back["message"].split("after ")[1].split(" s")[0])
        self.assertLessEqual(away, time.monotonic() - gone + 2)
        self.assertEqual(back["level"], "warn")

        # 25 s of publishing (the bitrate's warm-up passes in real time),
        # then 8 s stopped, under the read time-out.
        time.sleep(25)
        os.kill(second.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 8
        drop = self.wait_event(lambda m: m.startswith('stream "cam": incoming bitrate dropped from '), timeout=8)
        self.assertEqual(drop["level"], "warn")
        while time.monotonic() < deadline:  # the rest of the 8 s
            time.sleep(0.5)
        os.kill(second.pid, signal.SIGCONT)
        rec = self.wait_event(lambda m: m.startswith('stream "cam": incoming bitrate recovered ('), timeout=30)
        self.assertEqual(rec["level"], "info")
        messages = [e["message"] for e in self.events()]
        self.assertEqual(sum(m.startswith('stream "cam": incoming bitrate dropped') for m in messages), 1, messages)
        self.assertEqual(sum(m.startswith('stream "cam": incoming bitrate recovered') for m in messages), 1, messages)
        self.assertNotIn('stream "cam" went offline', messages[messages.index(back["message"]):])


class NetworkPageTest(MonitorCase):
    def setUp(self) -> None:
        super().setUp()
        require("openssl")
        self.cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", key, "-out", self.cert])
        www = self.path("www")
        os.makedirs(www)
        with open(os.path.join(www, "ip"), "w", encoding="utf-8") as f:
            f.write(IP + "\n")
        with open(os.path.join(www, "hello"), "w", encoding="utf-8") as f:
            f.write("hello\n")
        self.ip_port = free_port()
        self.start(["openssl", "s_server", "-quiet", "-WWW", "-accept", f"127.0.0.1:{self.ip_port}",
                    "-cert", self.cert, "-key", key], cwd=www)
        self.wait_tcp(self.ip_port)

    def wait_tcp(self, port: int) -> None:
        import socket
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the what-is-my-IP stand-in did not start")
                time.sleep(0.1)

    def serve_with(self, url: str, extra: str) -> None:
        write_atomically(self.path("velmlive.yml"), self.conf_text(self.settings(extra)))
        env = dict(os.environ, SSL_CERT_FILE=self.cert, NORIX_PUBLIC_IP_URL=url)
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=env)
        self.srv.wait_line("[dashboard] listener opened on")

    def network(self, pred, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            n = self.curl("GET", "/api/network").json()
            if pred(n) or time.monotonic() > deadline:
                return n
            time.sleep(0.2)

    def test_detection_events_and_page(self) -> None:
        url = f"https://127.0.0.1:{self.ip_port}/ip"
        self.serve_with(url, "publicAddress: 198.51.100.1\ntunnel: no\n")
        n = self.network(lambda n: n["detectedIP"])
        self.assertEqual(n["detectedIP"], IP)
        self.assertTrue(n["detectedAtValid"])
        self.assertRegex(n["detectedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
        self.assertEqual(n["home"], "198.51.100.1")
        self.assertEqual(n["publicAddress"], "198.51.100.1")
        self.assertEqual(n["detectError"], "")
        self.assertEqual(n["vps"], "")
        self.assertEqual(n["vpsPorts"], {})
        self.assertTrue(n["localClient"])
        self.assertEqual(n["endpoints"]["rtsp"], {"enabled": True, "scheme": "rtsp", "port": self.rtsp,
                                                   "proto": "tcp"})
        warnings = [e for e in self.events() if e["message"].startswith("the public IP of this server")]
        self.assertEqual([(e["level"], e["message"]) for e in warnings],
                         [("warn", f"the public IP of this server is {IP}, but the configured public address is "
                                   "198.51.100.1")])
        facts = self.browser("network", home="198.51.100.1", detected=IP, shot="network")["facts"]
        self.assertIn(f"{self.rtsp}/tcp", facts["ports"]["rtsp"])

    def test_an_answer_that_is_no_address(self) -> None:
        url = f"https://127.0.0.1:{self.ip_port}/hello"
        self.serve_with(url, "tunnel: no\n")
        n = self.network(lambda n: n["detectError"])
        self.assertEqual(n["detectError"], f"invalid answer from {url}")
        self.assertEqual(n["detectedIP"], "")
        self.assertEqual(n["home"], "")
        self.assertFalse(n["detectedAtValid"])
        self.assertNotIn("detectedAt", n)
        self.assertFalse([e for e in self.events() if "public IP" in e["message"]])


class LiveThumbTest(MonitorCase):
    def fetch(self, target: str) -> tuple[int, dict, bytes]:
        # Without the session cookie: the dashboard has no password and the
        # client is this computer.
        req = urllib.request.Request(self.base + target)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
        except urllib.error.HTTPError as e:
            return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()

    def probe(self, jpeg: bytes) -> dict:
        f = self.path("thumb.jpg")
        with open(f, "wb") as out:
            out.write(jpeg)
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "json",
                            f])
        return json.loads(res.stdout)["streams"][0]

    def test_pictures_shared_reused_and_refused(self) -> None:
        big = self.path("big.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=10", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-f", "mpegts", big)
        small = self.path("small.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-f", "mpegts", small)
        self.serve(self.settings())
        self.publish(big, "big")
        self.publish(small, "live/small")
        deadline = time.monotonic() + 30
        while {p["name"] for p in self.curl("GET", "/api/paths").json()["items"] if p["online"]} != {"big", "live/small"}:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)

        # Two requests at once share one grab.
        answers: list = [None, None]

        def get(i: int) -> None:
            answers[i] = self.fetch("/api/live/thumb?path=big")
        threads = [threading.Thread(target=get, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first = answers[0]
        self.assertEqual(first[0], 200, first)
        self.assertEqual(first[1]["content-type"], "image/jpeg")
        self.assertEqual(first[1]["cache-control"], "no-store")
        self.assertEqual(answers[1][2], first[2])
        taken = time.monotonic()
        self.assertEqual(self.probe(first[2]), {"codec_name": "mjpeg", "width": 320, "height": 180})

        # 5 s later the same picture; 9 s later a new one.
        time.sleep(max(0.0, 5 - (time.monotonic() - taken)))
        self.assertEqual(self.fetch("/api/live/thumb?path=big")[2], first[2])
        time.sleep(max(0.0, 9.5 - (time.monotonic() - taken)))
        later = self.fetch("/api/live/thumb?path=big")
        self.assertEqual(later[0], 200)
        self.assertNotEqual(later[2], first[2])

        # A path nobody publishes: 404, and at once again (remembered 8 s).
        status, _, body = self.fetch("/api/live/thumb?path=nobody")
        self.assertEqual((status, body), (404, b""))
        started = time.monotonic()
        self.assertEqual(self.fetch("/api/live/thumb?path=nobody")[:1], (404,))
        self.assertLess(time.monotonic() - started, 2)
        for bad in ("call/desk", "a/../b"):
            self.assertEqual(self.fetch(f"/api/live/thumb?path={bad}")[:1], (400,), bad)

        # Chromium: a picture on each live path's card.
        self.browser("liveThumbs", paths=["big", "live/small"], shot="live_thumbs")

        # Without the RTSP server: 404.
        write_atomically(self.path("velmlive.yml"), self.conf_text(self.settings().replace("rtsp: yes", "rtsp: no")))
        deadline = time.monotonic() + 30
        while True:
            status, _, body = self.fetch("/api/live/thumb?path=big")
            if status == 404 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual((status, body), (404, b""))

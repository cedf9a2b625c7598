"""The Media over QUIC read and publish pages of the program, in headless
Chromium (browser/moq_pages.js: fake camera and microphone, granted; the
page server's certificate trusted by its key's hash).

ffmpeg publishes over RTSP and the read page plays the path: its canvas
shows two different pictures, its message line stays empty, and its mute
button shows until clicked. The publish page publishes the fake camera and
microphone with each video codec the browser encodes; ffprobe and ffmpeg
read the path over RTSP, decode it cleanly and see a key frame every
"video-keyframe-interval" frames. A path without a publisher shows the
server's reason and plays once published; a path that asks for credentials
is read with those the browser was given (the credentials mirror), and a
wrong password shows the server's reason and is tried again."""

import base64
import hashlib
import json
import os
import subprocess

from harness import E2ETestCase, ServerProcess, free_port, free_tcp_udp_port, free_udp_pair, program, quiet_conf, \
    require

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
RETRYING = ", retrying in some seconds"

# The feeds of the read page: name, ffmpeg's codec options.
FEEDS = [
    ("h264_opus", ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-bf", "0",
                   "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2"]),
    ("h264_aac", ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-bf", "0",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"]),
    ("vp9_opus", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "30", "-b:v", "500k",
                  "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2", "-strict", "experimental"]),
]

# The video codecs of the publish page: codec string, ffprobe's name.
PUBLISHED = [
    ("avc3.640028", "h264"),
    ("vp8", "vp8"),
    ("vp09.00.10.08", "vp9"),
    ("av01.0.04M.08", "av1"),
]
KEYFRAME_INTERVAL = 20


class MoQPagesTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "chromium", "node", "openssl")
        self.rtsp_port = free_port()
        self.http_port = free_tcp_udp_port()
        self.moq_port = free_port("udp")
        rtp = free_udp_pair()
        anyone = [{"action": a, "path": "~^(cam.*|pub.*|late)$"} for a in ("read", "publish")]
        conf = {**quiet_conf(),
                "logLevel": "debug",
                "rtsp": True,
                "rtspAddress": f"127.0.0.1:{self.rtsp_port}",
                "rtpAddress": f"127.0.0.1:{rtp}",
                "rtcpAddress": f"127.0.0.1:{rtp + 1}",
                "rtspTransports": ["tcp"],
                "moq": True,
                "moqHTTP2Address": f"127.0.0.1:{self.http_port}",
                "moqHTTP3Address": f"127.0.0.1:{self.http_port}",
                "moqQUICAddress": f"127.0.0.1:{self.moq_port}",
                "authInternalUsers": [
                    {"user": "any", "ips": [], "permissions": anyone},
                    {"user": "me", "pass": "secret", "ips": [],
                     "permissions": [{"action": a, "path": "sec"} for a in ("read", "publish")]},
                ],
                "paths": {"all_others": {}}}
        conf_path = self.path("velmlive.yml")
        with open(conf_path, "w", encoding="utf-8") as f:
            json.dump(conf, f)  # JSON is YAML
        self.srv = ServerProcess(self, [program(), conf_path])
        self.srv.wait_line("[MoQ] started with listeners")
        # The page server's certificate, trusted by its key's hash alone.
        pubkey = self.run_cmd(["openssl", "x509", "-in", self.path("auto.crt"), "-pubkey", "-noout"]).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pubkey, capture_output=True,
                             check=True).stdout
        self.spki = base64.b64encode(hashlib.sha256(der).digest()).decode()

    def rtsp(self, path: str) -> str:
        return f"rtsp://127.0.0.1:{self.rtsp_port}/{path}"

    def feed(self, path: str, codec_args: list[str], user: str = "") -> None:
        """ffmpeg publishing a test picture and tone over RTSP, in real time,
        until the test ends."""
        target = self.rtsp(path).replace("rtsp://", f"rtsp://{user}@") if user else self.rtsp(path)
        self.start(["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", *codec_args,
                    "-f", "rtsp", "-rtsp_transport", "tcp", target], stdin=subprocess.DEVNULL)

    def page(self, action: str, target: str, shots: str, *credentials: str) -> subprocess.Popen:
        """The page driver, whose steps are read with `step`."""
        return self.start(["node", os.path.join(BROWSER, "moq_pages.js"), action,
                           f"https://127.0.0.1:{self.http_port}{target}", self.spki, self.path(shots), *credentials],
                          stdin=subprocess.PIPE)

    def step(self, driver: subprocess.Popen, name: str) -> dict:
        """The driver's next step, which must be `name`; the driver bounds
        each of its waits."""
        line = driver.stdout.readline().decode()
        self.assertTrue(line, f"the driver ended before {name}: {driver.stderr.read().decode()[-3000:]}")
        seen = json.loads(line)
        self.assertEqual(seen.get("step"), name, f"{seen}\nserver log:\n{self.srv.text()[-4000:]}")
        return seen

    def assert_playing(self, seen: dict, shots: str) -> None:
        self.assertEqual(seen["message"], "")
        self.assertEqual((seen["width"], seen["height"]), (320, 240))
        with open(self.path(shots + "-1.png"), "rb") as a, open(self.path(shots + "-2.png"), "rb") as b:
            self.assertNotEqual(a.read(), b.read())

    def test_read_page(self) -> None:
        for name, codec_args in FEEDS:
            with self.subTest(feed=name):
                self.feed("cam_" + name, codec_args)
                driver = self.page("read", f"/cam_{name}/", name)
                seen = self.step(driver, "playing")
                self.assert_playing(seen, name)
                self.assertTrue(seen["muteShown"], seen)
                self.assertEqual(self.step(driver, "unmuted")["muteShown"], False)
                self.assertEqual(driver.wait(timeout=60), 0)

    def test_read_page_waits_for_a_publisher(self) -> None:
        driver = self.page("read-error", "/late/", "late")
        error = self.step(driver, "error")["message"]
        self.assertEqual(error, "no stream is available on path 'late'" + RETRYING)
        self.feed("late", FEEDS[0][1])
        self.assert_playing(self.step(driver, "playing"), "late")
        self.assertEqual(driver.wait(timeout=60), 0)

    def test_read_page_with_credentials(self) -> None:
        self.feed("sec", FEEDS[0][1], user="me:secret")
        driver = self.page("read-wrong-pass", "/sec/", "sec", "me", "secret")
        self.assert_playing(self.step(driver, "playing"), "sec")
        texts = self.step(driver, "wrong-pass")["texts"]
        # The server's reason, then the same after the pause.
        self.assertEqual(len(texts), 2)
        self.assertEqual(texts[0], texts[1])
        self.assertTrue(texts[0].endswith(RETRYING), texts)
        self.assertIn("authentication failed", texts[0])
        self.assertEqual(driver.wait(timeout=60), 0)

    def test_publish_page(self) -> None:
        for codec, probe_name in PUBLISHED:
            with self.subTest(codec=codec):
                path = "pub_" + probe_name
                query = (f"video-codec={codec}&video-width=640&video-height=360"
                         f"&video-keyframe-interval={KEYFRAME_INTERVAL}")
                driver = self.page("publish", f"/{path}/publish?{query}", path)
                form = self.step(driver, "form")
                # What Debian's Chromium encodes: no H.265, no AAC.
                self.assertEqual(form["videoCodecs"], [c for c, _ in PUBLISHED])
                self.assertEqual(form["audioCodecs"], ["opus"])
                self.assertNotEqual(form["videoDevice"], "none")
                self.assertIn(f"video-codec={codec.replace('.', '.')}", form["query"])
                self.assertIn("audio-voice=true", form["query"])
                self.assertEqual(self.step(driver, "published")["message"], "")

                probe = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of",
                                      "json", self.rtsp(path)], timeout=60).stdout
                streams = json.loads(probe)["streams"]
                self.assertEqual([s["codec_name"] for s in streams], [probe_name, "opus"])
                self.assertEqual((streams[0]["width"], streams[0]["height"]), (640, 360))
                decoded = self.run_cmd(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", self.rtsp(path),
                                        "-t", "5", "-f", "null", "-"], timeout=120)
                self.assertEqual(decoded.stderr.decode(), "")
                frames = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                       "-show_frames", "-show_entries", "frame=key_frame", "-of", "csv=p=0",
                                       "-read_intervals", "%+4", self.rtsp(path)], timeout=120).stdout.decode()
                keys = [i for i, line in enumerate(frames.split()) if line.startswith("1")]
                self.assertGreaterEqual(len(keys), 2, frames)
                self.assertEqual({b - a for a, b in zip(keys, keys[1:])}, {KEYFRAME_INTERVAL})

                driver.stdin.close()
                closed = self.step(driver, "closed")
                self.assertEqual(closed["message"], "")
                self.assertEqual(driver.wait(timeout=60), 0)

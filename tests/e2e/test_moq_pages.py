"""The Media over QUIC read page of the program, in headless Chromium
(browser/moq_pages.js: the page server's certificate trusted by its key's
hash).

ffmpeg publishes over RTSP (H.264 with Opus or AAC, VP9 with Opus) and the
read page plays the path: its canvas shows two different pictures, its
message line stays empty, and its mute button shows until clicked. A path
that asks for credentials is read with those the browser was given (the
credentials mirror), and a wrong password shows the server's reason and is
tried again."""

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



class MoQPagesTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "chromium", "node", "openssl")
        self.feeds: list[subprocess.Popen] = []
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
        log = open(self.path(f"ffmpeg-{path}.log"), "wb")  # pylint: disable=consider-using-with
        self.addCleanup(log.close)
        self.feeds.append(self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", *codec_args,
                    "-f", "rtsp", "-rtsp_transport", "tcp", target], stdin=subprocess.DEVNULL, stderr=log))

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
        if seen.get("step") != name:
            feeds = f"feeds: {[p.poll() for p in self.feeds]}\n"
            for f in sorted(os.listdir(self.tmp)):
                if f.startswith("ffmpeg-"):
                    with open(self.path(f), encoding="utf-8", errors="replace") as log:
                        feeds += f"{f}: {log.read()[-2000:]}\n"
            rtsp = "\n".join(line for line in self.srv.text().splitlines() if "RTSP" in line)
            self.fail(f"{seen}\n{feeds}RTSP:\n{rtsp[-3000:]}\nserver log:\n{self.srv.text()[-4000:]}")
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

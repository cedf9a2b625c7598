"""The Media over QUIC read and publish pages of the program, in headless
Chromium (browser/moq_pages.js: fake camera and microphone, granted; the
page server's certificate trusted by its key's hash).

ffmpeg publishes over RTSP (H.264 with Opus or AAC, VP9 with Opus) and the
read page plays the path: its canvas shows two different pictures, its
message line stays empty, and its mute button shows until clicked. The
publish page publishes the fake camera and microphone with each video codec
the browser encodes; ffprobe reads the path's tracks over RTSP, and a file
recorded of it (for VP8, the path over RTSP) decodes cleanly with a key frame
every "video-keyframe-interval" frames. A path without a publisher shows the
server's reason and plays once published; an H.265 path tells that the
browser cannot decode it; a path that asks for credentials is read with
those the browser was given (the credentials mirror), and a wrong password
shows the server's reason and is tried again."""

import base64
import hashlib
import json
import os
import queue
import subprocess
import threading
import time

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

# The video codecs of the publish page, in its order: codec string,
# ffprobe's name.
PUBLISHED = [
    ("av01.0.04M.08", "av1"),
    ("vp09.00.10.08", "vp9"),
    ("vp8", "vp8"),
    ("avc3.640028", "h264"),
]
KEYFRAME_INTERVAL = 10
# The longest wait for the driver's next step: beyond its own bound of each
# step, so that a stuck driver is reported rather than waited on.
STEP_LIMIT = 150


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
                # The published paths are recorded too, in files that begin
                # with a key frame.
                "paths": {"~^pub_": {"record": True, "recordPath": self.path("rec/%path/%Y-%m-%d_%H-%M-%S-%f"),
                                     "recordFormat": "fmp4", "recordSegmentDuration": "3s"},
                          "all_others": {}}}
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
        log = open(self.path(f"driver-{shots}.log"), "wb")  # pylint: disable=consider-using-with
        self.addCleanup(log.close)
        driver = self.start(["node", os.path.join(BROWSER, "moq_pages.js"), action,
                             f"https://127.0.0.1:{self.http_port}{target}", self.spki, self.path(shots),
                             *credentials], stdin=subprocess.PIPE, stderr=log)
        # Its lines are read by a thread of their own, so that a wait for
        # the next one is bounded.
        driver.lines = queue.Queue()

        def read() -> None:
            for line in driver.stdout:
                driver.lines.put(line.decode())
            driver.lines.put("")

        threading.Thread(target=read, daemon=True).start()
        driver.shots = shots
        return driver

    def report(self, driver: subprocess.Popen) -> str:
        """What the driver, the page, the feeds and the server said."""
        out = f"feeds: {[p.poll() for p in self.feeds]}\n"
        own = (f"driver-{driver.shots}.log", f"{driver.shots}-console.log")
        for f in sorted(os.listdir(self.tmp)):
            if f.startswith("ffmpeg-") or f in own:
                with open(self.path(f), encoding="utf-8", errors="replace") as log:
                    out += f"{f}: {log.read()[-2000:]}\n"
        rtsp = "\n".join(line for line in self.srv.text().splitlines() if "RTSP" in line)
        return f"{out}RTSP:\n{rtsp[-3000:]}\nserver log:\n{self.srv.text()[-4000:]}"

    def step(self, driver: subprocess.Popen, name: str) -> dict:
        """The driver's next step, which must be `name`; the driver bounds
        each of its waits, and this wait is bounded too."""
        try:
            line = driver.lines.get(timeout=STEP_LIMIT)
        except queue.Empty:
            self.fail(f"no step {name} from the driver in {STEP_LIMIT} s\n{self.report(driver)}")
        if not line:
            self.fail(f"the driver ended ({driver.wait(timeout=30)}) before {name}\n{self.report(driver)}")
        seen = json.loads(line)
        if seen.get("step") != name:
            self.fail(f"{seen}\n{self.report(driver)}")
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

    def test_read_page_of_h265(self) -> None:
        # Debian's Chromium has no H.265 decoder: the page says so, and
        # tries again.
        self.feed("cam_h265", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                               "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2"])
        driver = self.page("read-error", "/cam_h265/", "h265")
        error = self.step(driver, "error")["message"]
        self.assertRegex(error, r"^the browser you are using does not support video codec hev1\.\S+" + RETRYING + "$")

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

    def recorded(self, path: str, video_packets: int = 0) -> str:
        """A whole file recorded of a path: the second, once a third has
        begun; with `video_packets`, the first whole file from the second on
        that holds that many pictures (a browser on a busy machine may
        encode only a few in the time of one file)."""
        folder = self.path(f"rec/{path}")
        deadline = time.monotonic() + 90
        checked = 1
        while True:
            files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            while checked < len(files) - 1:  # whole files: a later one has begun
                name = os.path.join(folder, files[checked])
                checked += 1
                if video_packets == 0 or self.video_packets(name) >= video_packets:
                    return name
            self.assertLess(time.monotonic(), deadline,
                            f"no whole file of {video_packets} pictures recorded of {path}: {files}\n"
                            f"{self.srv.text()[-3000:]}")
            time.sleep(0.1)

    def video_packets(self, name: str) -> int:
        """The number of pictures in a recorded file."""
        out = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                            "stream=nb_read_packets", "-of", "csv=p=0", name]).stdout.decode().strip()
        return int(out or 0)

    def test_published_tracks_share_one_timeline(self) -> None:
        """The browser times its camera and its microphone by capture clocks
        of their own (the camera's counts from the machine's start); the
        page puts both on one timeline, so the path's recording cuts every
        file at the segment duration from the first on, and every file
        holds both tracks, starting near 0."""
        path = "pub_timeline"
        driver = self.page("publish", f"/{path}/publish?video-codec=avc3.640028&video-width=640&video-height=360"
                           f"&video-keyframe-interval={KEYFRAME_INTERVAL}", path)
        self.step(driver, "form")
        self.assertEqual(self.step(driver, "published")["message"], "")
        second = self.recorded(path)
        for name in sorted(os.listdir(os.path.dirname(second)))[:2]:
            with self.subTest(file=name):
                probe = json.loads(self.run_cmd(
                    ["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                     "format=duration:stream=codec_type,start_time,nb_read_packets", "-of", "json",
                     os.path.join(os.path.dirname(second), name)], timeout=60).stdout)
                # 3-s segments, cut at the first key frame past 3 s.
                self.assertGreaterEqual(float(probe["format"]["duration"]), 2.9, probe)
                self.assertEqual([s["codec_type"] for s in probe["streams"]], ["video", "audio"])
                for stream in probe["streams"]:
                    self.assertGreater(int(stream.get("nb_read_packets", 0)), 0, probe)
                    self.assertLess(float(stream["start_time"]), 1.0, probe)
        driver.stdin.close()
        self.assertEqual(self.step(driver, "closed")["message"], "")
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
                self.assertIn(f"video-codec={codec}", form["query"])
                self.assertIn("audio-voice=true", form["query"])
                self.assertEqual(self.step(driver, "published")["message"], "")

                # Over RTSP: the tracks (ffmpeg 5.1 has no reader of AV1
                # over RTP, and shows the track without a codec name).
                probe = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of",
                                      "json", self.rtsp(path)], timeout=60).stdout
                streams = json.loads(probe)["streams"]
                self.assertEqual([s.get("codec_name", "av1" if s["codec_type"] == "video" else "") for s in streams],
                                 [probe_name, "opus"])
                if probe_name != "av1":
                    self.assertEqual((streams[0]["width"], streams[0]["height"]), (640, 360))
                # Decoded cleanly, with a key frame every
                # "video-keyframe-interval" frames: a recorded file, which
                # begins with one (a reader over RTSP joins between two, and
                # the decoders of H.264, VP9 and AV1 complain of the frames
                # before it); VP8, which recordings do not keep, over RTSP
                # (its decoder drops those frames quietly). The timestamps
                # are the camera's own, which come at uneven intervals.
                source = ([self.rtsp(path)] if probe_name == "vp8" else
                          [self.recorded(path, video_packets=3 * KEYFRAME_INTERVAL)])
                input_args = ["-rtsp_transport", "tcp"] if probe_name == "vp8" else []
                probe = self.run_cmd(["ffprobe", "-v", "error", *input_args, "-show_streams", "-of", "json",
                                      *source], timeout=60).stdout
                streams = json.loads(probe)["streams"]
                self.assertEqual([s["codec_name"] for s in streams], [probe_name, "opus"])
                self.assertEqual((streams[0]["width"], streams[0]["height"]), (640, 360))
                decoded = self.run_cmd(["ffmpeg", "-v", "error", *input_args, "-i", *source, "-t", "5",
                                        "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "null", "-"])
                self.assertEqual(decoded.stderr.decode(), "")
                # Key frames as the container or the RTP payload marks them
                # (VP9's decoder also counts the intra-only frames that the
                # encoder may add).
                packets = self.run_cmd(["ffprobe", "-v", "error", *input_args, "-select_streams", "v",
                                        "-show_entries", "packet=flags", "-of", "csv=p=0", "-read_intervals", "%+5",
                                        *source]).stdout.decode().split()
                keys = [i for i, flags in enumerate(packets) if flags.startswith("K")]
                if probe_name != "vp8":
                    self.assertEqual(keys[:1], [0], packets)
                # The encoder may add key frames of its own (VP9's does), but
                # few, and those asked for come every interval.
                self.assertLess(len(keys), len(packets) / 3, packets)
                asked = [set(range(k, len(packets), KEYFRAME_INTERVAL)) for k in keys if k < KEYFRAME_INTERVAL]
                self.assertTrue(any(len(a) >= 3 and a <= set(keys) for a in asked), packets)

                driver.stdin.close()
                closed = self.step(driver, "closed")
                self.assertEqual(closed["message"], "")
                self.assertEqual(driver.wait(timeout=60), 0)

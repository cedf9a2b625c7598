"""Input paths and what can become one, with the server started from its YAML
file under a virtual X server (one 1280x720 screen) and a private PulseAudio
daemon with a null sink, curl as the client, ffmpeg and ffprobe as peers.

- The device list names the screen and the sink's monitor; the screen's
  formats carry its size; two seconds of ffmpeg with the capture layer's input
  arguments make a file that ffprobe shows at 1280x720 with 48 kHz sound. A
  format request without "video" is refused; with "ndiFFmpegPath" naming a
  missing file, both lists are empty and "error" says why.
- Uploads by "curl -F": the file is listed with its size, "a|b.mov" is stored
  as a_b.mov, notes.txt is refused, and a curl killed mid-upload leaves
  neither the file nor its ".upload".
- Adds: a media file with record writes the absolute mediaInput and record
  into the YAML entry and the worker command into the running configuration
  (control API); "sdi" and "camera" write the same entry; 8x8@30 and an
  existing name are refused and the file stays as it was. Changes: an empty
  "audio" removes captureAudio from the entry, an empty "audioOffset" and a
  quality on a publisher path are refused.
- Open folder: the stand-in opener on PATH gets the folder; another computer
  gets 403.
- Chromium runs the wizard (screen, format, add) and the path shows "camera"."""

import json
import os
import signal
import subprocess
import time
import urllib.request

import yaml

from harness import NetnsPairTestCase, ServerProcess, free_port, program, require, tool, write_atomically
from test_dashboard import DashboardCase, remote_client


class InputsCase(DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "Xvfb", "pulseaudio", "pactl")
        self.api = free_port()
        # A virtual X server on a display number of its own choice, printed
        # once it takes connections.
        xvfb = self.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"],
                          stderr=subprocess.DEVNULL)
        self.display = ":" + xvfb.stdout.readline().decode().strip()
        self.assertNotEqual(self.display, ":")
        # The test's own PulseAudio with a null sink, on a socket of its own.
        pulse = self.path("pulse")
        os.makedirs(pulse, mode=0o700)
        self.pulse_server = f"unix:{pulse}/native"
        self.env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER=self.pulse_server, HOME=pulse)
        self.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                    "--use-pid-file=no", "-L", f"module-native-protocol-unix socket={pulse}/native auth-anonymous=1",
                    "-L", "module-null-sink sink_name=velmsink"], stderr=subprocess.DEVNULL,
                   env=dict(self.env, XDG_RUNTIME_DIR=pulse))
        deadline = time.monotonic() + 60
        while self.run_cmd(["pactl", "list", "short", "sources"], check=False, env=self.env).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "PulseAudio did not start")
            time.sleep(0.1)

    def serve_inputs(self, extra: str = "", env: dict | None = None) -> ServerProcess:
        write_atomically(self.path("velmlive.yml"),
                         self.conf_text(f"api: yes\napiAddress: 127.0.0.1:{self.api}\n" + extra))
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=env or self.env)
        self.srv.wait_line("[dashboard] listener opened on")
        return self.srv

    def post_json(self, target: str, body: dict):
        return self.curl("POST", target, "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))

    def entry(self, name: str) -> dict:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return (yaml.safe_load(f)["paths"] or {}).get(name)

    def running(self, name: str) -> dict:
        url = f"http://127.0.0.1:{self.api}/v3/config/paths/get/{urllib.request.quote(name, safe='')}"
        with urllib.request.urlopen(url, timeout=30) as r:
            return json.load(r)

    def clip(self, name: str, seconds: int = 1) -> str:
        out = self.path(name)
        self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      f"testsrc=size=320x240:rate=25:duration={seconds}", "-c:v", "libx264", "-preset", "ultrafast",
                      "-pix_fmt", "yuv420p", out], timeout=120)
        return out

    def wait_until(self, what: str, fn, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while True:
            got = fn()
            if got:
                return got
            self.assertLess(time.monotonic(), deadline, f"no {what} within {timeout} s")
            time.sleep(0.05)


class InputDevicesTest(InputsCase):
    def test_screen_and_sink_are_devices_that_capture(self) -> None:
        self.serve_inputs("paths:\n  all_others:\n")
        r = self.curl("GET", "/api/inputs/devices")
        self.assertEqual(r.status, 200, r.body)
        devices = r.json()
        self.assertIn({"name": "Screen 1", "sdi": False}, devices["video"])
        self.assertIn({"name": "velmsink.monitor", "sdi": False}, devices["audio"])
        self.assertNotIn("error", devices)
        r = self.curl("GET", "/api/inputs/formats?video=Screen%201")
        self.assertEqual((r.status, r.json()), (200, {"formats": ["1280x720@60", "1280x720@30", "1280x720@25"]}))
        r = self.curl("GET", "/api/inputs/formats")
        self.assertEqual((r.status, r.json()), (400, {"error": "invalid device"}))

        # The capture layer's arguments, run by ffmpeg for two seconds.
        args = self.run_cmd([tool("capture_args"), "Screen 1", "velmsink.monitor", "1280x720@30"],
                            env=self.env).stdout.decode().splitlines()
        self.assertIn("x11grab", args)
        out = self.path("capture.mp4")
        self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, "-t", "2", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out], env=self.env, timeout=120)
        probe = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-show_streams", "-of", "json", out])
                           .stdout.decode())
        video = [s for s in probe["streams"] if s["codec_type"] == "video"]
        audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
        self.assertEqual((video[0]["width"], video[0]["height"]), (1280, 720))
        self.assertEqual(audio[0]["sample_rate"], "48000")

    def test_missing_ffmpeg(self) -> None:
        missing = self.path("nowhere/ffmpeg.exe")
        self.serve_inputs(f"ndiFFmpegPath: {missing}\n")
        r = self.curl("GET", "/api/inputs/devices")
        self.assertEqual((r.status, r.json()),
                         (200, {"video": [], "audio": [], "error": f"ffmpeg not found at '{missing}'"}))
        r = self.curl("GET", "/api/inputs/formats?video=Screen%201")
        self.assertEqual((r.status, r.json()), (500, {"error": f"ffmpeg not found at '{missing}'"}))


class MediaUploadTest(InputsCase):
    def test_uploads(self) -> None:
        self.serve_inputs()
        clip = self.clip("clip.mp4")
        r = self.curl("POST", "/api/inputs/media", "-F", f"file=@{clip}")
        self.assertEqual((r.status, r.json()), (200, {"name": "clip.mp4"}))
        media = self.path("media")
        listing = self.curl("GET", "/api/inputs/media").json()
        self.assertEqual(listing["dir"], media)
        self.assertEqual([(f["name"], f["size"]) for f in listing["files"]], [("clip.mp4", os.path.getsize(clip))])
        with open(clip, "rb") as a, open(os.path.join(media, "clip.mp4"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        r = self.curl("POST", "/api/inputs/media", "-F", f"file=@{clip};filename=a|b.mov")
        self.assertEqual((r.status, r.json()), (200, {"name": "a_b.mov"}))
        r = self.curl("POST", "/api/inputs/media", "-F", f"file=@{clip};filename=notes.txt")
        self.assertEqual((r.status, r.json()),
                         (400, {"error": "unsupported file: use a video file (mp4, mov, mkv, ts...)"}))

        # A curl killed halfway: neither the file nor its ".upload" stays.
        big = self.path("big.mp4")
        with open(big, "wb") as f:
            f.write(os.urandom(8 << 20))
        cmd = ["curl", "-s", "--limit-rate", "1M", "-H", f"X-Requested-With: {self.word}", "-F", f"file=@{big}",
               self.base + "/api/inputs/media"]
        uploader = self.start(cmd)
        partial = os.path.join(media, "big.mp4.upload")
        self.wait_until("partial upload", lambda: os.path.exists(partial) and os.path.getsize(partial) > 0)
        os.killpg(uploader.pid, signal.SIGKILL)
        uploader.wait()
        self.wait_until("cleanup", lambda: not os.path.exists(partial))
        self.assertEqual(sorted(os.listdir(media)), ["a_b.mov", "clip.mp4"])


class InputPathsTest(InputsCase):
    def test_adds_and_changes(self) -> None:
        self.serve_inputs("paths:\n  cam:\n    captureVideo: Screen 1\n    captureAudio: velmsink.monitor\n"
                          "  site:\n")
        clip = self.clip("clip.mp4")
        self.assertEqual(self.curl("POST", "/api/inputs/media", "-F", f"file=@{clip}").status, 200)
        r = self.post_json("/api/inputs", {"kind": "media", "name": "loop", "file": "clip.mp4", "record": True})
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}))
        want = os.path.join(self.path("media"), "clip.mp4")
        self.assertEqual(self.entry("loop"), {"mediaInput": want, "record": True})
        running = self.running("loop")
        self.assertIn(f" ndi-worker --capture --media '{want}'", running["runOnInit"])
        self.assertTrue(running["runOnInitRestart"])
        self.srv.wait_line(f"[dashboard] input 'loop' added: the media file \"clip.mp4\" (by 127.0.0.1:")

        for kind in ("sdi", "camera"):
            r = self.post_json("/api/inputs", {"kind": kind, "name": f"{kind}1", "video": "Screen 1",
                                               "audio": "velmsink.monitor", "format": "1280x720@30"})
            self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), kind)
        self.assertEqual(self.entry("sdi1"), self.entry("camera1"))
        self.assertEqual(self.entry("camera1"), {"captureVideo": "Screen 1", "captureAudio": "velmsink.monitor",
                                                 "captureFormat": "1280x720@30"})

        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            before = f.read()
        for body, error in (({"kind": "camera", "name": "x", "video": "Screen 1", "format": "8x8@30"},
                             "invalid size '8x8': use for instance 1920x1080"),
                            ({"kind": "camera", "name": "cam", "video": "Screen 1"}, "path 'cam' already exists")):
            r = self.post_json("/api/inputs", body)
            self.assertEqual((r.status, r.json()), (400, {"error": error}))
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), before)

        r = self.post_json("/api/inputs/set", {"name": "cam", "audio": ""})
        self.assertEqual((r.status, r.json()), (200, {"status": "ok"}))
        self.assertEqual(self.entry("cam"), {"captureVideo": "Screen 1"})
        self.assertEqual(self.running("cam")["captureAudio"], "")
        for body, error in (({"name": "cam", "audioOffset": ""}, "invalid lip sync ''"),
                            ({"name": "site", "quality": "low"},
                             "'site' is sent by a site: its encoder sets the quality")):
            r = self.post_json("/api/inputs/set", body)
            self.assertEqual((r.status, r.json()), (400, {"error": error}))

    def test_open_folder(self) -> None:
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        note = self.path("opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > {note}.tmp && mv {note}.tmp {note}\n")
        os.chmod(opener, 0o755)
        self.serve_inputs(env=dict(self.env, PATH=bin_dir + ":" + os.environ["PATH"]))
        r = self.post_json("/api/openfolder", {"what": "media"})
        self.assertEqual((r.status, r.json()), (200, {"dir": self.path("media")}))
        self.wait_until("the opener's note", lambda: os.path.exists(note))
        with open(note, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.path("media"))

    def test_browser_wizard(self) -> None:
        self.serve_inputs("paths:\n  all_others:\n")
        facts = self.browser("inputWizard", name="desk", screen="Screen 1", format="1280x720@30")["facts"]
        self.assertEqual(facts["status"], 200, facts)
        self.assertEqual(facts["formats"][:3], ["", "1280x720@60", "1280x720@30"])
        self.assertIn("velmsink.monitor", facts["audio"])
        self.assertEqual(facts["kind"], "camera")
        self.assertEqual(facts["settingsFormat"], "1280x720@30")
        self.assertEqual(self.entry("desk"), {"label": "Desktop", "captureVideo": "Screen 1",
                                              "captureFormat": "1280x720@30"})


class OpenFolderNetnsTest(NetnsPairTestCase):
    """A logged-in client on another computer may not open folders."""

    def test_other_computer_is_refused(self) -> None:
        curl, base = remote_client(self)
        r = curl("--data-binary", '{"what":"media"}', f"{base}/api/openfolder")
        self.assertEqual((r.status, r.json()), (403, {"error": "folders can be opened only from this computer"}))

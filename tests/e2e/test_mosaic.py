"""The mosaic with the program started from its YAML file: two ffmpeg
publishers of solid red and blue (red with a 1 kHz sine) become one
1920x1080 picture with sound, published as the path "multiview", whose tile
centres read red and blue in a decoded frame; nine publishers of distinct
colours make a 1280x720 3x3 picture whose nine tile centres read their
colours. In both, a stopped publisher turns its tile into the dark grey
OFFLINE tile and its return brings the colour back. A killed mosaic ffmpeg
is started again, and a SIGKILL of the server leaves none behind. Bad requests get their messages; QR codes of links decode back
to the link. A stand-in ffmpeg that fails every run gives one keeps-failing
event, and a mosaic left on with the RTSP server off is in error."""

import json
import os
import signal
import subprocess

from harness import cmdline, descendants, free_port, require, server_child, write_atomically
from test_dashboard import DashboardCase
from test_playergrid import alive

RED = (255, 0, 0)
BLUE = (0, 0, 255)
OFFLINE_GREY = (20, 20, 20)


def near(got: tuple[int, int, int], want: tuple[int, int, int], tolerance: int = 40) -> bool:
    return all(abs(g - w) <= tolerance for g, w in zip(got, want))


class MosaicCase(DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.rtsp = free_port()

    def rtsp_conf(self, on: bool = True) -> str:
        return (f"rtsp: {'yes' if on else 'no'}\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
                "authInternalUsers:\n- user: any\n  permissions:\n  - action: publish\n  - action: read\n"
                "  - action: api\n")

    def url(self, path: str) -> str:
        return f"rtsp://127.0.0.1:{self.rtsp}/{path}"

    def post_mosaic(self, body: dict):
        return self.curl("POST", "/api/outputs/mosaic", "-H", "Content-Type: application/json", "--data-binary",
                         json.dumps(body))

    def outputs(self) -> dict:
        r = self.curl("GET", "/api/outputs", origin=False)
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def events(self) -> list[str]:
        return [e["message"] for e in self.curl("GET", "/api/events", origin=False).json()["entries"]]

    def waited_state(self) -> str:
        return (f"{json.dumps(self.outputs(), indent=1)}\npixels: {getattr(self, 'last_pixels', None)}\n"
                f"{super().waited_state()}")

    def mosaic_ffmpegs(self) -> list[int]:
        """The running mosaic ffmpegs below the server (not its probes)."""
        out = []
        for pid in descendants(self.srv.proc.pid):
            args = cmdline(pid)
            if args and "-filter_complex" in args and alive(pid):
                out.append(pid)
        return out


class MosaicTest(MosaicCase):
    def publish(self, path: str, colour: str, sine: bool = False) -> subprocess.Popen:
        sound = ["-f", "lavfi", "-i", "sine=f=1000:sample_rate=48000", "-c:a", "aac", "-ac", "2"] if sine else []
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                           f"color=c={colour}:s=320x180:r=30", *sound, "-pix_fmt", "yuv420p", "-c:v", "libx264",
                           "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-f", "rtsp",
                           "-rtsp_transport", "tcp", self.url(path)])

    def frame(self, width: int, height: int) -> bytes | None:
        """One decoded picture of the mosaic, as RGB; None when the picture
        has another size: while the mosaic restarts, readers of the path get
        its always-available stand-in."""
        out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                              "-i", self.url("multiview"), "-an", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                              "rgb24", "-"], capture_output=True, check=False, timeout=60)
        if len(out.stdout) != width * height * 3:
            self.last_pixels = f"{len(out.stdout)} bytes: {out.stderr.decode(errors='replace')[-500:]}"
            return None
        return out.stdout

    @staticmethod
    def pixel(frame: bytes, width: int, x: int, y: int) -> tuple[int, int, int]:
        i = (y * width + x) * 3
        return frame[i], frame[i + 1], frame[i + 2]

    def probes_read(self, width: int, height: int, points: list[tuple[int, int, tuple[int, int, int]]]) -> bool:
        f = self.frame(width, height)
        if f is None:
            return False
        self.last_pixels = [self.pixel(f, width, x, y) for x, y, _ in points]
        return all(near(p, want) for p, (_, _, want) in zip(self.last_pixels, points))

    def test_two_sources_with_sound(self) -> None:
        extra = "".join(f"  s{i:02d}:\n" for i in range(17))
        self.serve(self.rtsp_conf() + "paths:\n  red:\n  blue:\n" + extra)

        # Without "mosaic.json": the defaults, off.
        o = self.outputs()
        self.assertEqual(o["settings"], {"on": False, "sources": [], "size": "1080p", "sound": ""})
        self.assertEqual(o["status"], {"state": "off", "hardware": False, "failures": 0, "tiles": []})
        self.assertEqual((o["path"], o["online"], o["sizes"], o["maxTiles"]), ("multiview", False,
                                                                              ["1080p", "720p"], 16))
        self.assertEqual([s["name"] for s in o["sources"]][:2], ["blue", "red"])

        # Bad requests, in the order of the checks; none changes anything.
        seventeen = [f"s{i:02d}" for i in range(17)]
        for body, message in [
            ({"on": True, "sources": ["nope"], "size": "4k"}, "invalid size"),
            ({"on": True, "sources": ["red", "nope"], "size": "1080p"}, "source 'nope' not found"),
            ({"on": True, "sources": seventeen, "size": "720p"}, "the mosaic shows at most 16 sources"),
            ({"on": True, "sources": ["red"], "size": "720p", "sound": "gone"}, "source 'gone' not found"),
            ({"on": "yes"}, None),
        ]:
            r = self.post_mosaic(body)
            self.assertEqual(r.status, 400, r.body)
            if message is not None:
                self.assertEqual(r.json(), {"error": message})
        self.assertFalse(os.path.exists(self.path("mosaic.json")))

        # Sixteen distinct sources (one named twice) are accepted; off.
        r = self.post_mosaic({"on": False, "sources": seventeen[:16] + ["s00"], "size": "720p"})
        self.assertEqual((r.status, r.json()["settings"]["sources"]), (200, seventeen[:16]))

        # QR codes: only links, at most 512 bytes.
        for text in ["ftp://x", "rtsp://" + "a" * 506]:
            r = self.curl("GET", "/api/outputs/qr.png?text=" + text, origin=False)
            self.assertEqual((r.status, r.json()), (400, {"error": "invalid link"}), text)
        link = "rtsp://127.0.0.1:8554/" + "m" * (512 - len("rtsp://127.0.0.1:8554/"))
        self.assertEqual(len(link), 512)
        png = self.path("qr.png")
        out = subprocess.run(["curl", "-s", "-D", "-", "-o", png, "-b", self.jar,
                              f"{self.base}/api/outputs/qr.png?text={link}"], capture_output=True, check=True)
        head = out.stdout.decode().lower()
        self.assertIn(" 200", head.splitlines()[0])
        self.assertIn("content-type: image/png", head)
        self.assertIn("cache-control: no-store", head)
        size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                               png], capture_output=True, check=True).stdout.decode().strip()
        self.assertEqual(size, "280,280")
        # The QR code reads back as the link (zbarimg comes with scripts/deps.sh).
        got = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, check=True).stdout.decode()
        self.assertEqual(got.strip(), link)

        # Two publishers; the mosaic on, with red's sound.
        self.publish("red", "red", sine=True)
        blue = self.publish("blue", "blue")
        self.wait_for("both sources online",
                      lambda: sum(s["online"] for s in self.outputs()["sources"] if s["name"] in ("red", "blue")) == 2)
        r = self.post_mosaic({"on": True, "sources": ["red", "blue"], "size": "1080p", "sound": "red"})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json(), {"settings": {"on": True, "sources": ["red", "blue"], "size": "1080p",
                                                 "sound": "red"}})
        # The earlier change logged a line of its own: wait for this one's.
        line = self.srv.wait_line('on=true sources=[red blue] size=1080p sound="red"')
        self.assertIn('[dashboard] mosaic settings changed by 127.0.0.1:', line)
        with open(self.path("mosaic.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"on": True, "sources": ["red", "blue"], "size": "1080p",
                                            "sound": "red"})

        self.srv.wait_line("[dashboard] Mosaic (multiview) started: 2 sources, encoder libx264", timeout=90)
        o = self.outputs()
        self.assertEqual((o["status"]["state"], o["status"]["encoder"], o["status"]["hardware"]),
                         ("running", "libx264", False))
        self.assertEqual([t["name"] for t in o["status"]["tiles"]], ["red", "blue"])
        self.wait_for("multiview online", lambda: self.outputs()["online"])

        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json",
             self.url("multiview")], capture_output=True, check=True, timeout=60).stdout)
        streams = {s["codec_type"]: s for s in probe["streams"]}
        v, a = streams["video"], streams["audio"]
        self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", 1920, 1080))
        self.assertEqual(v["r_frame_rate"], "30/1")
        self.assertEqual((a["codec_name"], a["sample_rate"], a["channels"]), ("aac", "48000", 2))

        # Tiles of 960x540 at (0, 270) and (960, 270).
        centres = [(480, 540, RED), (1440, 540, BLUE)]
        self.wait_for("red and blue tiles", lambda: self.probes_read(1920, 1080, centres))
        self.assertEqual(self.events().count("Mosaic (multiview) started: 2 sources, encoder libx264"), 1)

        # Blue stops: its tile turns OFFLINE (dark grey away from the word),
        # and its return brings the colour back.
        blue.kill()
        blue.wait()
        self.wait_for("blue offline in the mosaic", lambda: [t["online"] for t in
                                                            self.outputs()["status"]["tiles"]] == [True, False])
        offline = [(480, 540, RED), (1000, 300, OFFLINE_GREY)]
        self.wait_for("the OFFLINE tile", lambda: self.probes_read(1920, 1080, offline))
        self.publish("blue", "blue")
        self.wait_for("blue back", lambda: [t["online"] for t in
                                            self.outputs()["status"]["tiles"]] == [True, True])
        self.wait_for("the blue tile again", lambda: self.probes_read(1920, 1080, centres))

        # A killed mosaic ffmpeg is started again (after 2 s).
        first = self.wait_for("the mosaic ffmpeg", self.mosaic_ffmpegs)
        os.kill(first[0], signal.SIGKILL)
        self.wait_for("a new mosaic ffmpeg", lambda: [p for p in self.mosaic_ffmpegs() if p not in first])
        self.wait_for("the mosaic running again", lambda: self.outputs()["status"]["state"] == "running", 90)

        # A SIGKILL of the server leaves no mosaic ffmpeg behind.
        pids = self.mosaic_ffmpegs()
        self.assertTrue(pids)
        os.kill(server_child(self.srv.proc), signal.SIGKILL)
        self.wait_for("the mosaic ffmpeg's end", lambda: not any(alive(p) for p in pids))

    def test_nine_sources_720p(self) -> None:
        # Nine colours far enough apart for the tolerance, none near the
        # OFFLINE tile's grey.
        colours = [("ff0000", RED), ("00ff00", (0, 255, 0)), ("0000ff", BLUE), ("ffff00", (255, 255, 0)),
                   ("00ffff", (0, 255, 255)), ("ff00ff", (255, 0, 255)), ("ffffff", (255, 255, 255)),
                   ("ff8000", (255, 128, 0)), ("808080", (128, 128, 128))]
        names = [f"cam{i}" for i in range(9)]
        self.serve(self.rtsp_conf() + "paths:\n" + "".join(f"  {n}:\n" for n in names))
        pubs = {n: self.publish(n, "0x" + hex_) for n, (hex_, _) in zip(names, colours)}
        self.wait_for("nine sources online",
                      lambda: all(s["online"] for s in self.outputs()["sources"] if s["name"] in names))
        r = self.post_mosaic({"on": True, "sources": names, "size": "720p", "sound": ""})
        self.assertEqual(r.status, 200, r.body)
        self.wait_for("the mosaic running", lambda: self.outputs()["status"]["state"] == "running", 120)

        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json",
             self.url("multiview")], capture_output=True, check=True, timeout=60).stdout)
        v = [s for s in probe["streams"] if s["codec_type"] == "video"][0]
        self.assertEqual((v["codec_name"], v["width"], v["height"], v["r_frame_rate"]), ("h264", 1280, 720, "30/1"))

        # 3x3 tiles of 426x238 from (0, 2): centres at (213 + 426 c, 121 + 238 r).
        centres = [(213 + 426 * (i % 3), 121 + 238 * (i // 3), rgb) for i, (_, rgb) in enumerate(colours)]
        self.wait_for("nine coloured tiles", lambda: self.probes_read(1280, 720, centres), 90)

        # The middle source stops: its tile turns OFFLINE (dark grey away from
        # the word), the others keep their colours; its return brings the
        # colour back.
        pubs["cam4"].kill()
        pubs["cam4"].wait()
        online = [True] * 9
        online[4] = False
        self.wait_for("cam4 offline in the mosaic",
                      lambda: [t["online"] for t in self.outputs()["status"]["tiles"]] == online)
        offline = [c for i, c in enumerate(centres) if i != 4] + [(426 + 40, 2 + 238 + 30, OFFLINE_GREY)]
        self.wait_for("the OFFLINE tile among eight colours", lambda: self.probes_read(1280, 720, offline), 90)
        self.publish("cam4", "0x" + colours[4][0])
        self.wait_for("cam4 back", lambda: all(t["online"] for t in self.outputs()["status"]["tiles"]))
        self.wait_for("nine coloured tiles again", lambda: self.probes_read(1280, 720, centres), 90)

    def test_page(self) -> None:
        self.serve(self.rtsp_conf() + "paths:\n  red:\n  blue:\n")
        self.publish("red", "red")
        facts = self.browser("outputs", sources=["red"])["facts"]
        self.assertEqual(facts["saved"], {"on": True, "sources": ["red"], "size": "720p", "sound": ""})
        self.assertTrue(facts["qr"].startswith("/api/outputs/qr.png?text=rtsp%3A%2F%2F"), facts)
        self.assertEqual(facts["qrWidth"], 280)
        self.assertIn(facts["state"], ("starting", "running"))


class MosaicFaultsTest(MosaicCase):
    def test_failing_runs_give_one_event(self) -> None:
        # A stand-in ffmpeg that passes the encoder probe and fails every
        # mosaic run at once.
        fake = self.path("fake-ffmpeg")
        write_atomically(fake, "#!/bin/sh\ncase \"$*\" in *'-f null'*) exit 0;; esac\n"
                               "echo 'Input/output error' >&2\necho 'boom: the run failed' >&2\nexit 1\n")
        os.chmod(fake, 0o755)
        self.serve(self.rtsp_conf() + f"ndiFFmpegPath: {fake}\npaths:\n  cam:\n")
        r = self.post_mosaic({"on": True, "sources": [], "size": "720p"})
        self.assertEqual(r.status, 200, r.body)
        # Failures wait 2, 4 and 8 s: the fourth failure comes after 14 s.
        self.wait_for("four failures", lambda: self.outputs()["status"]["failures"] >= 4, 90)
        o = self.outputs()["status"]
        self.assertEqual((o["state"], o["error"]), ("error", "boom: the run failed"))
        self.assertEqual(self.events().count("Mosaic (multiview) keeps failing: boom: the run failed"), 1)
        self.assertEqual(self.srv.text().count("Mosaic (multiview) keeps failing: boom: the run failed"), 1)

        # Off: the state goes back to off; no run was ever working.
        r = self.post_mosaic({"on": False, "sources": [], "size": "720p"})
        self.assertEqual(r.status, 200, r.body)
        self.wait_for("off", lambda: self.outputs()["status"] == {"state": "off", "hardware": False, "failures": 0,
                                                                  "tiles": []})

    def test_rtsp_server_off(self) -> None:
        write_atomically(self.path("mosaic.json"), '{"on": true, "sources": [], "size": "4k", "sound": ""}')
        self.serve(self.rtsp_conf(on=False) + "paths:\n  cam:\n")
        o = self.wait_for("the error state", lambda: (lambda o: o if o["status"]["state"] == "error" else None)(
            self.outputs()))
        self.assertEqual(o["settings"]["size"], "1080p")
        self.assertEqual(o["status"]["error"], "the RTSP server is off")
        self.wait_for("the can't-start event", lambda: "Mosaic (multiview) can't start: the RTSP server is off"
                      in self.events())
        # Turning it on again needs the RTSP server; a save wakes the loop,
        # which tries again at once and posts nothing new.
        r = self.post_mosaic({"on": True, "sources": [], "size": "720p"})
        self.assertEqual((r.status, r.json()), (400, {"error": "the mosaic needs the RTSP server: turn it on in "
                                                               "Settings"}))
        r = self.post_mosaic({"on": True, "sources": ["cam"], "size": "720p", "sound": "cam"})
        self.assertEqual((r.status, r.json()), (400, {"error": "the mosaic needs the RTSP server: turn it on in "
                                                               "Settings"}))
        self.assertEqual(self.events().count("Mosaic (multiview) can't start: the RTSP server is off"), 1)
        r = self.post_mosaic({"on": False, "sources": [], "size": "720p"})
        self.assertEqual(r.status, 200, r.body)
        self.wait_for("off", lambda: self.outputs()["status"]["state"] == "off")
        self.assertEqual(self.events().count("Mosaic (multiview) can't start: the RTSP server is off"), 1)


if __name__ == "__main__":
    import unittest
    unittest.main()

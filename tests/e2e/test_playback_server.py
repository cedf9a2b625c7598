"""The playback server of the program, started from its YAML file: recordings
in the recorder's layout (cut by the playback_mux tool from an ffmpeg
encoding) are listed by /list and downloaded by /get, which ffmpeg and
ffprobe read at the span's duration in both formats; credentials are asked
for at once."""

import json
import subprocess

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require, tool

T0 = 1_700_000_000_000  # ms


class PlaybackServerTest(E2ETestCase):
    def test_list_and_get_through_the_program(self) -> None:
        require("ffmpeg", "ffprobe", "curl")
        src = self.path("src.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "12",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                    "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", src)
        rec = self.path("rec")
        self.run_cmd([tool("playback_mux"), "record", src, rec, str(T0), "2", "1"])

        port = free_port()
        conf = QUIET_CONF.replace("playback: no", f"playback: yes\nplaybackAddress: 127.0.0.1:{port}")
        conf += ("authInternalUsers:\n- user: u\n  pass: p\n  ips: []\n  permissions:\n  - action: playback\n"
                 f"paths:\n  cam:\n    recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f%z\n")
        with open(self.path("velmlive.yml"), "w") as f:
            f.write(conf)
        srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        srv.wait_line(f"[playback] started with listener on 127.0.0.1:{port} (TCP/HTTP)")

        none = self.run_cmd(["curl", "-s", "-i", f"http://127.0.0.1:{port}/list?path=cam"]).stdout.decode()
        self.assertTrue(none.startswith("HTTP/1.1 401"), none)
        self.assertIn('Www-Authenticate: Basic realm="relaynox"', none)

        base = f"http://u:p@127.0.0.1:{port}"
        spans = json.loads(self.run_cmd(["curl", "-s", f"{base}/list?path=cam"]).stdout)
        self.assertEqual(len(spans), 1, spans)
        self.assertAlmostEqual(spans[0]["duration"], 12.0, delta=0.1)
        url = spans[0]["url"].replace("http://", "http://u:p@")
        for fmt in ("", "&format=mp4"):
            with self.subTest(fmt or "fmp4"):
                out = self.path(f"out{len(fmt)}.mp4")
                self.ffmpeg("-i", url + fmt, "-c", "copy", out)
                res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out])
                self.assertAlmostEqual(float(res.stdout.decode().strip()), spans[0]["duration"], delta=0.3)
        self.assertEqual(srv.stop(), 0, srv.text())

"""What headless Chromium publishes (its fake camera as H.264 or VP8, its
microphone as Opus), fed into a stream through ToStream and the system's
reading peer connection, in a network namespace that has nothing but its
loopback interface (tests/e2e/browser/webrtc_to_stream.js drives the page,
the webrtc_to_stream tool and ffmpeg, which reads the stream's RTP through
an SDP description and writes the PTS of every frame)."""

import json
import os
import re
import shutil
import unittest

from harness import LoopbackNetnsTestCase, require, tool

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


def frames(path: str) -> dict[int, list[int]]:
    """The PTS of every frame of a framemd5 file, per stream."""
    out: dict[int, list[int]] = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = [x.strip() for x in line.split(",")]
            out.setdefault(int(fields[0]), []).append(int(fields[2]))
    return out


class ToStreamChromiumTest(LoopbackNetnsTestCase):
    def scenario(self, codec: str, *flags: str) -> dict:
        require("chromium", "node", "ffmpeg")
        self.assertTrue(os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/npm_deps.sh")
        os.chmod(self.tmp, 0o777)
        res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(BROWSER, "webrtc_to_stream.js"),
                                      tool("webrtc_to_stream"), self.tmp, codec, *flags), timeout=150, check=False)
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-4000:])
        r = json.loads(out[-1])
        self.assertEqual(r.get("errors"), [], r)
        self.assertTrue(r.get("ok"), r)
        # Units came in order of presentation.
        self.assertEqual(r["ptsDecreasing"], [0, 0], r)
        # ffmpeg decoded what the stream sent on: video and audio frames,
        # with presentation times that only grow.
        got = frames(os.path.join(self.tmp, "out.framemd5"))
        self.assertGreaterEqual(len(got.get(0, [])), 20, (got.keys(), r))
        self.assertGreaterEqual(len(got.get(1, [])), 50, (got.keys(), r))
        for stream, pts in got.items():
            self.assertEqual(pts, sorted(set(pts)), stream)
        return r

    def test_chromium_publishes_h264_with_opus(self):
        r = self.scenario("h264")
        self.assertEqual(r["tracks"], ["H264/90000", "opus/48000/2"])

    def test_chromium_publishes_vp8_with_opus(self):
        r = self.scenario("vp8")
        self.assertEqual(r["tracks"], ["VP8/90000", "opus/48000/2"])

    def test_absolute_times_from_chromium_sender_reports(self):
        r = self.scenario("h264", "--absolute")
        # The units carry the times of Chromium's sender reports: its clock
        # is this machine's.
        first, last = r["ntp"]
        self.assertLess(abs(first - r["wall"]), 60000, r)
        self.assertLessEqual(first, last)
        self.assertLess(abs(last - r["wall"]), 60000, r)
        # The packets that came before a track's first report (Chromium
        # sends its first after about a second) are skipped, and reported in
        # lines that each count many of them, not in one line per packet.
        counts = []
        for line in r["toolLog"]:
            m = re.search(r" (\d+) RTP packets? received without absolute time, skipped$", line)
            self.assertTrue(m, line)
            counts.append(int(m.group(1)))
        self.assertTrue(counts, r)
        self.assertGreater(sum(counts), len(counts), r["toolLog"])


if __name__ == "__main__":
    unittest.main()

"""A path's stream read by GStreamer's webrtcbin through FromStream and the
system's publishing peer connection, in a network namespace that has
nothing but its loopback interface (tests/e2e/webrtc_from_stream_webrtcbin.py
runs the scenarios inside it): ffmpeg's RTP goes into the stream as an RTSP
publisher's would, and webrtcbin decodes what comes out."""

import json
import os
import shutil
import unittest

from harness import LoopbackNetnsTestCase, require, tool

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER = os.path.join(HERE, "browser")


def alaw_to_linear(a: int) -> int:
    """ITU-T G.711 A-law expansion, as the reference implementation writes it."""
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


class FromStreamWebrtcbinTest(LoopbackNetnsTestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg")

    def scenario(self, name: str) -> dict:
        os.chmod(self.tmp, 0o777)
        res = self.run_cmd(self.in_ns("/usr/bin/python3", os.path.join(HERE, "webrtc_from_stream_webrtcbin.py"),
                                      name, tool("webrtc_from_stream"), self.tmp), timeout=150)
        r = json.loads(res.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(r["errors"], [], {k: v for k, v in r.items() if k not in ("alaw", "l16")})
        self.assertNotIn("reader-error", " ".join(r.get("tool_lines", [])))
        self.assertGreaterEqual(r["decoded"]["video"], 60, r["decoded"])
        self.assertGreaterEqual(r["decoded"]["audio"], 50, r["decoded"])
        return r

    def assert_stream_timestamps(self, r: dict, kind: str) -> None:
        # Every packet leaves with the RTP timestamp the stream gave its unit.
        got = r["received_ts"][kind]
        self.assertTrue(got)
        self.assertLessEqual(set(got), set(r["stream_ts"][kind]), kind)

    def test_h264_with_stereo_opus(self):
        r = self.scenario("h264_opus")
        self.assertEqual(r["tracks"], [
            "video/H264/90000/0/level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            "audio/opus/48000/2/minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"])
        self.assert_stream_timestamps(r, "video")
        self.assert_stream_timestamps(r, "audio")

    def test_vp9_with_mulaw(self):
        r = self.scenario("vp9_pcmu")
        self.assertEqual(r["tracks"], ["video/VP9/90000/0/profile-id=0", "audio/PCMU/8000/0/"])
        self.assert_stream_timestamps(r, "video")
        self.assert_stream_timestamps(r, "audio")

    def test_h265_with_16khz_stereo_alaw_as_l16(self):
        r = self.scenario("h265_alaw")
        self.assertEqual(r["tracks"], [
            "video/H265/90000/0/level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", "audio/L16/16000/2/"])
        self.assert_stream_timestamps(r, "video")
        # The L16 that arrived is, sample for sample, a run of the source
        # expanded by the G.711 tables.
        alaw = bytes.fromhex(r["alaw"])
        source = b"".join(alaw_to_linear(a).to_bytes(2, "big", signed=True) for a in alaw)
        l16 = bytes.fromhex(r["l16"])
        self.assertGreaterEqual(len(l16), 4 * 16000, len(l16))
        # (The tones repeat: any stereo frame where the run begins will do.)
        start = source.find(l16[:64])
        while start >= 0 and (start % 4 != 0 or source[start:start + len(l16)] != l16):
            start = source.find(l16[:64], start + 1)
        self.assertGreaterEqual(start, 0, "the L16 received is not a run of the expanded source")


class FromStreamChromiumTest(LoopbackNetnsTestCase):
    """Headless Chromium plays the stream (tests/e2e/browser/webrtc_from_stream_play.js)."""

    def play(self, codec: str) -> dict:
        require("chromium", "node", "ffmpeg")
        self.assertTrue(os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/npm_deps.sh")
        os.chmod(self.tmp, 0o777)
        res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(BROWSER, "webrtc_from_stream_play.js"),
                                      tool("webrtc_from_stream"), self.tmp, codec), timeout=150, check=False)
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-4000:])
        r = json.loads(out[-1])
        self.assertEqual(r.get("errors"), [], r)
        self.assertTrue(r.get("ok"), r)
        # Frames were decoded and the sine came with energy.
        self.assertGreaterEqual(r["stats"]["frames"], 60, r)
        self.assertGreater(r["stats"]["energy"], 0, r)
        self.assertEqual(r["stats"]["audioCodec"], "audio/opus", r)
        return r

    def test_vp8_with_opus_plays_in_chromium(self):
        r = self.play("vp8")
        self.assertEqual(r["stats"]["videoCodec"], "video/VP8", r)

    def test_h264_with_opus_plays_in_chromium(self):
        r = self.play("h264")
        self.assertEqual(r["stats"]["videoCodec"], "video/H264", r)


if __name__ == "__main__":
    unittest.main()

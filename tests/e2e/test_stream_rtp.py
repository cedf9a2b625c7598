"""A path's stream between real peers.

- An H.264 + AAC file made by ffmpeg is written into a stream as payloads;
  the RTP that a reader gets, described by the stream's outgoing
  description, must decode in ffmpeg to the source's frames, without errors.
- The same file sent by ffmpeg as RTP is written into a stream as packets:
  within the largest RTP payload they pass unchanged; above a smaller limit
  they are packetised again with the publisher's SSRC and continuous
  sequence numbers, logged once; with the marker bits cleared every payload
  keeps its own PTS. ffmpeg decodes every output."""

import json
import subprocess

from harness import E2ETestCase, require, tool, udp_pairs, wait_framemd5

SECONDS = 2
FRAMES = 25 * SECONDS


class StreamRTPTest(E2ETestCase):
    def make_source(self) -> str:
        src = self.path("src.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", str(SECONDS), "-c:v", "libx264", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "64k", "-ac", "2", src)
        return src

    def frames(self, path: str, *input_args: str) -> int:
        return len(self.framemd5(path, *input_args))

    def receive(self, stream_tool: subprocess.Popen, ports: list[int], frames: int = FRAMES) -> dict:
        """Starts ffmpeg on the stream's SDP, lets the tool send, and checks
        that ffmpeg decodes the source's frames without an error."""
        self.assertEqual(stream_tool.stdout.readline().strip(), b"ready")
        sdp = self.path("out.sdp")
        video = self.path("video.framemd5")
        audio = self.path("audio.framemd5")
        ffmpeg = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                             "-protocol_whitelist", "file,udp,rtp", "-threads", "1", "-i", sdp,
                             "-map", "0:v", "-fps_mode", "passthrough", "-flush_packets", "1", "-f", "framemd5", video,
                             "-map", "0:a", "-flush_packets", "1", "-f", "framemd5", audio])
        for p in ports:
            self.wait_udp_bound(ffmpeg, p, "ffmpeg")
        stream_tool.stdin.write(b"go\n")
        stream_tool.stdin.flush()
        # ffmpeg's reader thread takes the packets long before it decodes
        # them, and the BYE ends it at once: first ffmpeg's output stops
        # growing (the last frame leaves its parser only at the end).
        self.assertTrue(stream_tool.stdout.readline().startswith(b"sent "))
        wait_framemd5(video, None)
        stream_tool.stdin.write(b"bye\n")
        stream_tool.stdin.flush()
        out, err = stream_tool.communicate(timeout=120)
        self.assertEqual(stream_tool.returncode, 0, err.decode(errors="replace"))
        _, ff_err = ffmpeg.communicate(timeout=60)
        self.assertEqual(ffmpeg.returncode, 0, ff_err.decode(errors="replace"))
        self.assertEqual(ff_err.decode(errors="replace"), "")
        with open(video, encoding="utf-8") as f:
            self.assertEqual(len([l for l in f if not l.startswith("#")]), frames)
        with open(audio, encoding="utf-8") as f:
            self.assertGreater(len([l for l in f if not l.startswith("#")]), 0)
        return json.loads(out)

    def test_payloads_to_ffmpeg(self):
        require("ffmpeg")
        src = self.make_source()
        self.assertEqual(self.frames(src), FRAMES)
        vport, aport = udp_pairs(2)
        t = self.start([tool("stream_rtp"), "payloads", src, self.path("out.sdp"), str(vport), str(aport)],
                       stdin=subprocess.PIPE)
        res = self.receive(t, [vport, aport])
        self.assertEqual(res["errors"], 0)
        self.assertEqual(res["medias"][0]["units_with_payload"], FRAMES)

    def run_rtp(self, max_payload: int, clear_markers: bool) -> dict:
        """Without marker bits the last access unit is never completed."""
        require("ffmpeg")
        src = self.make_source()
        in_v, in_a, out_v, out_a = udp_pairs(4)
        in_sdp = self.path("in.sdp")
        t = self.start([tool("stream_rtp"), "rtp", in_sdp, str(in_v), str(in_a), self.path("out.sdp"),
                        str(out_v), str(out_a), str(max_payload), "1" if clear_markers else "0"],
                       stdin=subprocess.PIPE)
        self.assertEqual(t.stdout.readline().strip(), b"listening")
        self.ffmpeg("-re", "-i", src, "-map", "0:v", "-c", "copy", "-f", "rtp", f"rtp://127.0.0.1:{in_v}",
                    "-map", "0:a", "-c", "copy", "-f", "rtp", f"rtp://127.0.0.1:{in_a}",
                    "-sdp_file", in_sdp)
        t.stdin.write(b"done\n")
        t.stdin.flush()
        res = self.receive(t, [out_v, out_a], FRAMES - 1 if clear_markers else FRAMES)
        self.assertEqual(res["errors"], 0, res)
        return res

    def test_rtp_within_limit_passes_unchanged(self):
        res = self.run_rtp(1460, False)
        for m in ("media0", "media1"):
            self.assertGreater(res[m]["received"], 0)
            self.assertEqual(res[m]["unchanged"], res[m]["received"], res)
        self.assertEqual([l for l in res["log"] if "too big" in l], [])

    def test_rtp_above_limit_is_remuxed(self):
        res = self.run_rtp(500, False)
        # Video and audio both carry packets above 500 bytes: each format is
        # remuxed from its first one on, and says so once.
        for m in ("media0", "media1"):
            self.assertTrue(res[m]["same_ssrc"], res)
            self.assertTrue(res[m]["consecutive"], res)
            self.assertLessEqual(res[m]["largest_payload"], 500)
            self.assertGreater(res[m]["largest_payload"], 0)
        too_big = [l for l in res["log"] if "RTP packets are too big" in l]
        self.assertEqual(len(too_big), 2, res["log"])
        for line in too_big:
            self.assertRegex(line, r"^RTP packets are too big \(\d+ > 500\), remuxing them into smaller ones$")
        self.assertEqual(res["medias"][0]["pts_mismatches"], 0, res)

    def test_rtp_without_markers_keeps_pts(self):
        # Remuxed, so that the packets that leave are made from the payloads
        # and their times.
        res = self.run_rtp(500, True)
        video = res["medias"][0]
        self.assertEqual(video["pts_mismatches"], 0, res)
        # Each access unit but the last is completed by the next one.
        self.assertEqual(video["units_with_payload"], FRAMES - 1)
        self.assertTrue(res["media0"]["consecutive"], res)


if __name__ == "__main__":
    import unittest
    unittest.main()

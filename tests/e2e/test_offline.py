"""Always-available streams against ffmpeg.

- The built-in clips have the structure the offline content relies on: one
  1920x1080 video track of 30 frames of 512 ticks at 15360, only the first
  a key frame.
- The offline content of each clip and of generated AAC, Opus, G.711 (µ-law
  on payload type 0, A-law on 8) and LPCM tracks, as RTP taken from a
  reader, decodes in ffmpeg through an SDP without errors (AV1, which no peer
  takes over RTP, through our depacketiser into an OBU stream).
- A publisher fed from an ffmpeg-made H.264 + AAC file takes over and
  leaves: "stream is online", "stream is offline", one SSRC, consecutive
  sequence numbers and rising timestamps per format, and ffmpeg decodes the
  whole of it."""

import json
import os
import subprocess

from harness import E2ETestCase, free_udp_pair, require, tool, udp_pairs, wait_framemd5

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLIPS = os.path.join(SOURCE, "internal", "stream", "clips")


class OfflineTest(E2ETestCase):
    def test_clip_structure(self):
        require("ffprobe")
        want = {"h264": "Constrained Baseline", "h265": "Main", "vp9": "Profile 0", "av1": "Main"}
        for codec, profile in want.items():
            with self.subTest(codec=codec):
                path = os.path.join(CLIPS, f"offline_{codec}.mp4")
                streams = json.loads(self.run_cmd([
                    "ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_type,width,height,time_base,nb_frames,profile", "-of", "json", path]).stdout)["streams"]
                self.assertEqual(len(streams), 1)
                s = streams[0]
                self.assertEqual((s["codec_type"], s["width"], s["height"], s["time_base"], s["nb_frames"], s["profile"]),
                                 ("video", 1920, 1080, "1/15360", "30", profile))
                packets = json.loads(self.run_cmd([
                    "ffprobe", "-v", "error", "-show_entries", "packet=duration,flags", "-of", "json",
                    path]).stdout)["packets"]
                self.assertEqual([p["duration"] for p in packets], [512] * 30)
                self.assertEqual([p["flags"].startswith("K") for p in packets], [True] + [False] * 29)

    def receive(self, t: subprocess.Popen, ports: list[int], media: list[str]) -> tuple[dict, dict]:
        """Runs ffmpeg on the stream's SDP while the tool sends; returns the
        tool's report, the number of frames ffmpeg decoded per media and the
        units sent of the first media."""
        self.assertEqual(t.stdout.readline().strip(), b"ready")
        sdp = self.path("out.sdp")
        outs = []
        args = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                "-protocol_whitelist", "file,udp,rtp", "-threads", "1", "-i", sdp]
        for i, m in enumerate(media):
            out = self.path(f"{i}.framemd5")
            outs.append(out)
            # Every decoded frame, none dropped or doubled for a constant rate.
            sync = ["-fps_mode", "passthrough"] if m == "v" else []
            args += ["-map", f"0:{m}", *sync, "-flush_packets", "1", "-f", "framemd5", out]
        ffmpeg = self.start(args)
        for p in ports:
            self.wait_udp_bound(ffmpeg, p, "ffmpeg")
        t.stdin.write(b"go\n")
        t.stdin.flush()
        # ffmpeg's reader thread takes the packets long before it decodes
        # them, and the BYE ends it at once: first ffmpeg's output stops
        # growing (the last frame leaves its parser only at the end).
        sent = t.stdout.readline().split()
        self.assertEqual(sent[0], b"sent")
        wait_framemd5(outs[0], None)
        t.stdin.write(b"bye\n")
        t.stdin.flush()
        out, err = t.communicate(timeout=120)
        self.assertEqual(t.returncode, 0, err.decode(errors="replace"))
        _, ff_err = ffmpeg.communicate(timeout=60)
        self.assertEqual(ffmpeg.returncode, 0, ff_err.decode(errors="replace"))
        self.assertEqual(ff_err.decode(errors="replace"), "")
        frames = {}
        for m, path in zip(media, outs):
            with open(path, encoding="utf-8") as f:
                frames[m] = len([line for line in f if not line.startswith("#")])
        frames["sent"] = int(sent[1])
        return json.loads(out), frames

    def test_offline_content_decodes(self):
        require("ffmpeg")
        cases = [
            ("H264", "v", None),
            ("H265", "v", None),
            ("VP9", "v", None),
            ("MPEG4Audio:48000:2", "a", None),
            ("MPEG4Audio:44100:1", "a", None),
            ("Opus", "a", None),
            ("G711:8000:1", "a", "a=rtpmap:0 PCMU/8000"),
            ("G711:8000:1:alaw", "a", "a=rtpmap:8 PCMA/8000"),
            ("G711:16000:2", "a", "a=rtpmap:96 PCMU/16000/2"),
            ("LPCM:48000:2", "a", "a=rtpmap:96 L16/48000/2"),
        ]
        for spec, media, rtpmap in cases:
            with self.subTest(spec=spec):
                port = free_udp_pair()
                t = self.start([tool("stream_rtp"), "offline", spec, "2.5", self.path("out.sdp"), str(port)],
                               stdin=subprocess.PIPE)
                res, frames = self.receive(t, [port], [media])
                self.assertEqual(res["errors"], 0, res)
                self.assertGreater(frames[media], 0)
                if media == "v":
                    # Every frame sent, from the clip's first (the reader joined
                    # later) on.
                    self.assertEqual(frames[media], frames["sent"])
                    self.assertGreaterEqual(frames[media], 30)
                if rtpmap:
                    with open(self.path("out.sdp"), encoding="ascii") as f:
                        self.assertIn(rtpmap, f.read())

    def test_offline_av1(self):
        require("ffmpeg")
        obu = self.path("offline.obu")
        res = json.loads(self.run_cmd([tool("stream_rtp"), "offline", "AV1", "2.5", obu, "0"]).stdout)
        self.assertGreaterEqual(res["temporal_units"], 30)
        out = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "obu", "-i", obu,
                            "-f", "framemd5", "-"])
        self.assertEqual(out.stderr.decode(errors="replace"), "")
        self.assertEqual(len([l for l in out.stdout.decode().splitlines() if not l.startswith("#")]),
                         res["temporal_units"])

    def test_publisher_takes_over_and_leaves(self):
        require("ffmpeg")
        src = self.path("src.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi",
                    "-i", "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-bf", "0",
                    "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", src)
        vport, aport = udp_pairs(2)
        t = self.start([tool("stream_rtp"), "switch", src, self.path("out.sdp"), str(vport), str(aport)],
                       stdin=subprocess.PIPE)
        res, frames = self.receive(t, [vport, aport], ["v", "a"])
        self.assertIn("stream is online", res["log"])
        self.assertIn("stream is offline", res["log"])
        self.assertEqual(res["errors"], 0, res)
        for m in ("media0", "media1"):
            self.assertEqual(res[m]["ssrcs"], 1, res)
            self.assertTrue(res[m]["consecutive"], res)
            self.assertTrue(res[m]["rising"], res)
        # Every frame sent: the file's 50 between the clip's loops.
        self.assertEqual(frames["v"], frames["sent"])
        self.assertGreaterEqual(frames["v"], 50 + 30)
        self.assertGreater(frames["a"], 0)


if __name__ == "__main__":
    import unittest
    unittest.main()

"""RTMP messages against ffmpeg's FLV muxer: every tag body of ffmpeg-made FLV
files (an FLV tag body is an RTMP message body) reads into the expected
classic audio and video records, with the key frames, decoding times and
composition offsets that ffprobe reports, and the records written back give
the same bytes."""

import json

from harness import E2ETestCase, require, tool

VIDEO = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"]


class RTMPMessagesTest(E2ETestCase):
    def records(self, path: str) -> list[dict]:
        out = self.run_cmd([tool("rtmp_wire"), "records", path]).stdout.decode()
        return [json.loads(line) for line in out.splitlines()]

    def packets(self, path: str, kind: str) -> list[dict]:
        out = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                            "packet=pts,dts,flags", "-of", "json", path]).stdout
        return json.loads(out)["packets"]

    def test_classic_records(self):
        require("ffmpeg", "ffprobe")
        cases = [
            ("h264_aac.flv", VIDEO + ["-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "2", "-c:v", "libx264",
                                      "-bf", "2", "-g", "12", "-c:a", "aac"], 10),
            ("h264_mp3.flv", VIDEO + ["-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "2", "-c:v", "libx264",
                                      "-c:a", "libmp3lame"], 2),
            ("s16le.flv", ["-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "1", "-c:a", "pcm_s16le"], 3),
            ("alaw.flv", ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "1", "-c:a", "pcm_alaw"], 7),
            ("mulaw.flv", ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "1", "-c:a", "pcm_mulaw"], 8),
        ]
        for name, args, audio_codec in cases:
            with self.subTest(name):
                path = self.path(name)
                self.ffmpeg(*args, "-f", "flv", path)
                recs = self.records(path)
                self.assertFalse([r for r in recs if "error" in r])
                # Written back: the same bytes, but for the AAC configuration,
                # which ffmpeg follows with a sync extension that the
                # configuration record does not keep.
                self.assertFalse([r for r in recs if not r["same"] and
                                  not (r.get("codec") == 10 and r.get("aacType") == 0)])

                audio = [r for r in recs if r["kind"] == "audio"]
                self.assertTrue(audio)
                self.assertEqual({r["codec"] for r in audio}, {audio_codec})
                frames = [r for r in audio if not (r["codec"] == 10 and r["aacType"] == 0)]
                probe_audio = self.packets(path, "a")
                self.assertEqual(len(frames), len(probe_audio))
                self.assertEqual([r["dts"] for r in frames], [p["dts"] for p in probe_audio])
                if audio_codec == 10:
                    self.assertTrue(audio[0]["config"])

                video = [r for r in recs if r["kind"] == "video"]
                if "h264" not in name:
                    self.assertFalse(video)
                    continue
                self.assertEqual(video[0]["packet"], 0)
                self.assertTrue(video[0]["config"])
                units = [r for r in video if r["packet"] == 1]
                probe_video = self.packets(path, "v")
                self.assertEqual(len(units), len(probe_video))
                self.assertEqual([r["key"] for r in units], ["K" in p["flags"] for p in probe_video])
                self.assertEqual([r["dts"] for r in units], [p["dts"] for p in probe_video])
                self.assertEqual([r["cts"] for r in units], [p["pts"] - p["dts"] for p in probe_video])
                if name == "h264_aac.flv":
                    self.assertTrue(any(r["cts"] > 0 for r in units))  # B-frames

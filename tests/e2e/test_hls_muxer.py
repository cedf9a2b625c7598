"""The HLS muxer's segments against ffprobe and ffmpeg.

ffmpeg makes short files (H.264 with B-frames and AAC in MPEG-TS; H.265 with
B-frames and Opus, AV1 with FLAC, and VP9, in MP4). The hls_mux tool reads
their units with the library's MPEG-TS and progressive MP4 readers and
writes them into the muxer with a Directory: the MPEG-TS source into all
three variants, the MP4 sources into the two fMP4 ones. For every finished
segment of every stream (init file in front for fMP4):

- ffprobe -show_packets shows it starting with a key frame;
- its timestamps continue those of the previous segment;
- ffmpeg -v error decodes it printing nothing;
- all segments together carry the source's packets: the same timing (and,
  from MP4, the same payload bytes, key frames aside, which get the
  parameter sets in front) as the source's, from its first packet on.

KLV units written beside H.264 give MPEG-TS segments in which ffprobe lists
a KLV data stream.
"""

import json
import os
import unittest

from harness import E2ETestCase, require, tool

VIDEO = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"]
AUDIO = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
SECONDS = "6"

SOURCES = {
    "h264_aac.ts": (VIDEO + AUDIO, ["-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac"]),
    "h265_opus.mp4": (VIDEO + AUDIO, ["-c:v", "libx265", "-x265-params", "log-level=error:bframes=2:keyint=25",
                                      "-c:a", "libopus"]),
    "av1_flac.mp4": (VIDEO + AUDIO, ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-g", "25",
                                     "-c:a", "flac", "-strict", "-2"]),
    "vp9.mp4": (VIDEO, ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-g", "25"]),
}


class HLSMuxerTest(E2ETestCase):
    def source(self, name: str) -> str:
        inputs, codec = SOURCES[name]
        path = self.path(name)
        self.ffmpeg(*inputs, "-t", SECONDS, *codec, path)
        return path

    def mux(self, variant: str, src: str, *extra: str) -> tuple[str, dict[str, list[str]]]:
        out = self.path(f"{variant}-{os.path.basename(src)}")
        os.makedirs(out)
        res = self.run_cmd([tool("hls_mux"), variant, src, out, *extra])
        streams = {}
        for line in res.stdout.decode().splitlines():
            words = line.split()
            streams[words[0]] = words[1:]
        return out, streams

    def packets(self, path: str) -> list[dict]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_packets", "-show_streams", "-show_data_hash", "MD5",
                            "-of", "json", path])
        data = json.loads(res.stdout)
        kinds = {s["index"]: s["codec_type"] for s in data["streams"]}
        for p in data["packets"]:
            p["kind"] = kinds[p["stream_index"]]
        return data["packets"]

    def check(self, out: str, streams: dict[str, list[str]], fmp4: bool, src: str, same_payloads: bool) -> None:
        source = self.packets(src)
        for stream, segments in streams.items():
            self.assertGreaterEqual(len(segments), 3, stream)
            got: dict[str, list[dict]] = {}
            for seg in segments:
                path = os.path.join(out, seg)
                if fmp4:
                    path = os.path.join(out, f"full-{seg}")
                    with open(path, "wb") as f:
                        for part in (f"{stream}_init.mp4", seg):
                            with open(os.path.join(out, part), "rb") as p:
                                f.write(p.read())
                decode = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"])
                self.assertEqual(decode.stderr.decode(), "", seg)
                pk = self.packets(path)
                self.assertTrue(pk, seg)
                video = [p for p in pk if p["kind"] == "video"]
                if video:
                    self.assertTrue(video[0]["flags"].startswith("K"), f"{seg} starts with {video[0]['flags']}")
                for kind in ("video", "audio"):
                    mine = [p for p in pk if p["kind"] == kind]
                    if not mine:
                        continue
                    before = got.setdefault(kind, [])
                    if before:
                        last = before[-1]
                        step = (float(last["duration_time"]) if "duration_time" in last
                                else float(last["dts_time"]) - float(before[-2]["dts_time"]))
                        expected = float(last["dts_time"]) + step
                        self.assertAlmostEqual(float(mine[0]["dts_time"]), expected, delta=0.002,
                                               msg=f"{seg}: {kind} does not continue the previous segment")
                    before.extend(mine)
            for kind, mine in got.items():
                theirs = [p for p in source if p["kind"] == kind]
                self.assertLessEqual(len(mine), len(theirs))
                # The source's packets from the one the muxer began with.
                start = 0
                if kind == "audio":
                    want = [float(p["pts_time"]) - float(mine[0]["pts_time"]) for p in mine[:8]]
                    start = next(i for i in range(len(theirs) - 8)
                                 if all(abs(float(theirs[i + k]["pts_time"]) - float(theirs[i]["pts_time"]) - want[k])
                                        < 0.002 for k in range(8)))
                theirs = theirs[start:start + len(mine)]
                base_mine, base_theirs = float(mine[0]["pts_time"]), float(theirs[0]["pts_time"])
                for a, b in zip(mine, theirs):
                    self.assertAlmostEqual(float(a["pts_time"]) - base_mine, float(b["pts_time"]) - base_theirs,
                                           delta=0.002, msg=f"{stream} {kind}")
                if same_payloads:
                    # Key frames of H.265 carry the parameter sets that the
                    # tool puts in front of them, as a live stream would.
                    self.assertEqual([p["data_hash"] for p in mine if not p["flags"].startswith("K")],
                                     [p["data_hash"] for p in theirs if not p["flags"].startswith("K")],
                                     f"{stream} {kind}")

    def test_mpegts_source_into_every_variant(self) -> None:
        require("ffmpeg", "ffprobe")
        src = self.source("h264_aac.ts")
        for variant in ("mpegts", "fmp4", "lowLatency"):
            with self.subTest(variant=variant):
                out, streams = self.mux(variant, src)
                self.assertEqual(list(streams), ["main"] if variant == "mpegts" else ["video1", "audio2"])
                self.check(out, streams, variant != "mpegts", src, same_payloads=False)

    def test_mp4_sources_into_fmp4_variants(self) -> None:
        require("ffmpeg", "ffprobe")
        for name in ("h265_opus.mp4", "av1_flac.mp4", "vp9.mp4"):
            src = self.source(name)
            for variant in ("fmp4", "lowLatency"):
                with self.subTest(source=name, variant=variant):
                    out, streams = self.mux(variant, src)
                    self.check(out, streams, True, src, same_payloads=True)

    def test_klv_beside_h264(self) -> None:
        require("ffmpeg", "ffprobe")
        src = self.source("h264_aac.ts")
        out, streams = self.mux("mpegts", src, "--klv")
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_streams", "-of", "json",
                            os.path.join(out, streams["main"][1])])
        kinds = [(s["codec_type"], s.get("codec_name", s.get("codec_tag_string"))) for s in json.loads(res.stdout)["streams"]]
        self.assertIn(("data", "klv"), kinds)
        self.assertIn(("video", "h264"), kinds)


if __name__ == "__main__":
    unittest.main()

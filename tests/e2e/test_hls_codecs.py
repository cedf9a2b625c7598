"""CODECS strings of the HLS library against ffmpeg and Chromium.

ffmpeg encodes short files (libx264 baseline, main and high with AAC;
libx265 Main and Main 10; libaom-av1 with Opus; libvpx-vp9 with FLAC); the
hls_codec_strings tool reads their parameter sets from the MP4 sample
entries and prints the strings the library makes.

- avc1 and mp4a: the same as the CODECS that ffmpeg's HLS muxer writes into
  its multivariant playlist for the same streams (copied, not re-encoded).
- hvc1: ffmpeg shortens its own HEVC string, so the check is the rule: the
  profile and level that ffprobe reports, compatibility flags 6 (Main) or 4
  (Main 10), and the constraint byte of a progressive, frame-only stream.
- Chromium (Debian's package, headless) must answer MediaSource.isTypeSupported
  true for the avc1, av01, vp09, mp4a, opus and flac strings.
"""

import json
import os
import unittest

from harness import E2ETestCase, require, tool

VIDEO = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"]
AUDIO = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]


class HLSCodecsTest(E2ETestCase):
    def encode(self, name: str, args: list[str], audio: bool = True) -> str:
        path = self.path(name + ".mp4")
        inputs = VIDEO + (AUDIO if audio else [])
        self.ffmpeg(*inputs, "-t", "1", *args, path)
        return path

    def strings(self, path: str) -> list[str]:
        res = self.run_cmd([tool("hls_codec_strings"), path])
        return res.stdout.decode().split()

    def test_avc_and_aac_equal_ffmpeg(self) -> None:
        require("ffmpeg")
        for profile in ("baseline", "main", "high"):
            with self.subTest(profile=profile):
                # ffmpeg's HLS muxer writes CODECS for what it encodes itself;
                # the same stream, copied into MP4, gives the library its
                # parameter sets.
                folder = self.path("hls-" + profile)
                os.makedirs(folder)
                self.ffmpeg(*VIDEO, *AUDIO, "-t", "1", "-c:v", "libx264", "-profile:v", profile, "-c:a", "aac",
                            "-f", "hls", "-hls_time", "1", "-master_pl_name", "master.m3u8",
                            os.path.join(folder, "index.m3u8"))
                res = self.run_cmd([tool("hls_playlist"), "read", os.path.join(folder, "master.m3u8")])
                theirs = json.loads(res.stdout)["variants"][0]["codecs"]
                copy = self.path(profile + ".mp4")
                self.ffmpeg("-i", os.path.join(folder, "index.m3u8"), "-c", "copy", copy)
                ours = self.strings(copy)
                self.assertTrue(ours[0].startswith("avc1."))
                self.assertEqual(ours[1], "mp4a.40.2")
                self.assertEqual(ours, theirs)

    def test_hevc_follows_the_rule(self) -> None:
        require("ffmpeg", "ffprobe")
        for pix_fmt, idc, compat in (("yuv420p", 1, 6), ("yuv420p10le", 2, 4)):
            with self.subTest(pix_fmt=pix_fmt):
                path = self.encode("hevc-" + pix_fmt, ["-pix_fmt", pix_fmt, "-c:v", "libx265",
                                                       "-x265-params", "log-level=error"], audio=False)
                probe = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=profile,level",
                                                 "-of", "json", path]).stdout)["streams"][0]
                self.assertEqual(probe["profile"], "Main" if idc == 1 else "Main 10")
                self.assertEqual(self.strings(path), [f"hvc1.{idc}.{compat}.L{probe['level']}.90"])

    def test_chromium_plays_the_strings(self) -> None:
        require("ffmpeg", "chromium")
        files = [
            self.encode("avc", ["-c:v", "libx264", "-c:a", "aac"]),
            self.encode("av1", ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-c:a", "libopus"]),
            self.encode("vp9", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "flac", "-strict", "-2"]),
        ]
        checks = []
        for path in files:
            video, audio = self.strings(path)
            checks += [f'video/mp4; codecs="{video}"', f'audio/mp4; codecs="{audio}"']
        prefixes = sorted({c.split('"')[1].split(".")[0] for c in checks})
        self.assertEqual(prefixes, ["av01", "avc1", "flac", "mp4a", "opus", "vp09"])
        # A control the browser refuses proves the answers come from it.
        checks.append('video/mp4; codecs="nonsense.1"')

        page = self.path("check.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write("<html><body><script>\n"
                    f"const types = {json.dumps(checks)};\n"
                    "document.body.textContent = JSON.stringify(types.map(t => MediaSource.isTypeSupported(t)));\n"
                    "</script></body></html>\n")
        res = self.run_cmd(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                            f"--user-data-dir={self.path('profile')}", "--dump-dom", "file://" + page], timeout=120)
        dom = res.stdout.decode()
        answers = json.loads(dom[dom.index("<body>") + 6:dom.index("</body>")])
        self.assertEqual(dict(zip(checks, answers)), {c: c != checks[-1] for c in checks})


if __name__ == "__main__":
    unittest.main()

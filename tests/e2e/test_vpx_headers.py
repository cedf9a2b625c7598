"""VP9 frame headers and VP8/VP9 key frames against ffprobe: for libvpx
streams of every VP9 profile, the key-frame flag, frame size, profile, bit
depth and chroma subsampling read from each frame equal what ffprobe
reports of the decoded frames."""

from harness import E2ETestCase, require, tool

# ffmpeg pixel format -> (profile, bit depth, vpcC chroma_subsampling)
VP9_CASES = {
    "yuv420p": (0, 8, 1),
    "yuv422p": (1, 8, 2),
    "yuv444p": (1, 8, 3),
    "gbrp": (1, 8, 3),
    "yuv420p10le": (2, 10, 1),
    "yuv420p12le": (2, 12, 1),
    "yuv444p10le": (3, 10, 3),
}


class VPXHeaderTest(E2ETestCase):
    def ffprobe(self, path: str, entries: str) -> list[str]:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path])
        return res.stdout.decode().splitlines()

    def probe(self, path: str) -> list[dict]:
        res = self.run_cmd([tool("vpx_probe"), path])
        frames = []
        for line in res.stdout.decode().splitlines():
            words = line.split()
            frames.append({k: int(v) for k, v in zip(words[::2], words[1::2])})
        return frames

    def test_vp9_profiles(self):
        for pix_fmt, (profile, bit_depth, chroma) in VP9_CASES.items():
            with self.subTest(pix_fmt=pix_fmt):
                path = self.path(f"{pix_fmt}.ivf")
                # Key frames at 0, 5 and 10; alternate reference frames make
                # hidden frames and superframes in between.
                self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "12",
                            "-pix_fmt", pix_fmt, "-c:v", "libvpx-vp9", "-g", "5", "-cpu-used", "8",
                            "-f", "ivf", path)
                ours = self.probe(path)
                theirs = [row.split(",") for row in self.ffprobe(path, "frame=key_frame,width,height")]
                stream = self.ffprobe(path, "stream=profile,pix_fmt")
                self.assertEqual(stream, [f"Profile {profile},{pix_fmt}"])

                self.assertEqual(len(ours), len(theirs))
                self.assertEqual([f["key"] for f in ours], [int(k) for k, _, _ in theirs])
                self.assertEqual(sum(f["key"] for f in ours), 3)
                for f, (_, width, height) in zip(ours, theirs):
                    self.assertEqual(f["profile"], profile)
                    if f["key"]:
                        self.assertEqual((f["width"], f["height"]), (int(width), int(height)))
                        self.assertEqual(f["bitdepth"], bit_depth)
                        self.assertEqual(f["chroma"], chroma)
                        self.assertEqual(f["colorspace"] == 7, pix_fmt == "gbrp")

    def test_vp8_key_frames(self):
        path = self.path("vp8.ivf")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "10",
                    "-c:v", "libvpx", "-g", "4", "-f", "ivf", path)
        ours = [f["key"] for f in self.probe(path)]
        theirs = [int(k) for k in self.ffprobe(path, "frame=key_frame")]
        self.assertEqual(ours, theirs)
        self.assertEqual(ours.count(1), 3)


if __name__ == "__main__":
    import unittest
    unittest.main()

"""H.264 framing against ffmpeg: an x264 stream split into NAL units, joined
as AVCC, split again and joined as Annex B decodes to the same frames."""

import re

from harness import E2ETestCase, tool


class H264FramingTest(E2ETestCase):
    def test_reframed_stream_decodes_identically(self):
        src = self.path("src.h264")
        # 4 GOPs of 25 frames with B-frames; every access unit starts with a delimiter.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "100",
                    "-c:v", "libx264", "-g", "25", "-bf", "2", "-x264-params", "aud=1:keyint_min=25:scenecut=0",
                    "-f", "h264", src)
        out = self.path("out.h264")
        res = self.run_cmd([tool("h264_reframe"), src, out])
        m = re.search(rb"access units (\d+) random access (\d+)", res.stdout)
        self.assertIsNotNone(m, res.stdout)
        self.assertEqual(int(m.group(1)), 100)
        self.assertEqual(int(m.group(2)), 4)  # one IDR per GOP

        want = self.framemd5(src)
        got = self.framemd5(out)
        self.assertEqual(len(want), 100)
        self.assertEqual(got, want)


if __name__ == "__main__":
    import unittest
    unittest.main()

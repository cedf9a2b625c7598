"""MPEG-4 Visual configurations against ffmpeg: the headers that ffmpeg's
mpeg4 encoder and libxvid write before the first picture pass the check, and
the same headers cut or extended in the ways a broken SDP config would be
fail with the reasons the check gives."""

from harness import E2ETestCase, tool

PREFIX = b"\x00\x00\x01"


def start_codes(data: bytes) -> list[int]:
    """Offsets of every 00 00 01 prefix."""
    out, pos = [], data.find(PREFIX)
    while pos >= 0:
        out.append(pos)
        pos = data.find(PREFIX, pos + 3)
    return out


def first(data: bytes, codes: range | list[int]) -> int:
    """Offset of the first start code with one of the given values."""
    return next(p for p in start_codes(data) if p + 3 < len(data) and data[p + 3] in codes)


class MPEG4VideoConfigTest(E2ETestCase):
    def check(self, config: bytes) -> str:
        path = self.path("config.bin")
        with open(path, "wb") as f:
            f.write(config)
        res = self.run_cmd([tool("mpeg4video_check"), path], check=False)
        self.assertIn(res.returncode, (0, 1))
        return res.stdout.decode().strip()

    def elementary_stream(self, *encoder: str) -> bytes:
        path = self.path("video.m4v")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "3",
                    *encoder, "-f", "m4v", path)
        with open(path, "rb") as f:
            return f.read()

    def test_encoder_configs(self):
        encoders = {
            "mpeg4": ["-c:v", "mpeg4"],
            "mpeg4 qpel, B-frames, MPEG quantiser": ["-c:v", "mpeg4", "-flags", "+qpel", "-bf", "2", "-mpeg_quant", "1"],
            "mpeg4 data partitioning": ["-c:v", "mpeg4", "-data_partitioning", "1"],
            "libxvid": ["-c:v", "libxvid"],
        }
        for name, encoder in encoders.items():
            with self.subTest(name):
                es = self.elementary_stream(*encoder)
                # The configuration ends at the first group of VOPs or VOP.
                end = first(es, [0xB3, 0xB6])
                config = es[:end]
                self.assertEqual(self.check(config), "valid")

                vo = first(config, range(0x00, 0x20))
                vol = first(config, range(0x20, 0x30))
                self.assertEqual(self.check(config[:vol]), "video object layer not found")
                self.assertEqual(self.check(config[:vo]), "video object not found")
                self.assertEqual(self.check(config[4:]),
                                 "doesn't start with visual_object_sequence_start_code")
                self.assertEqual(self.check(es[:end + 4]), f"unexpected start code: {es[end + 3]:x}")
                self.assertEqual(self.check(es), f"unexpected start code: {es[end + 3]:x}")


if __name__ == "__main__":
    import unittest
    unittest.main()

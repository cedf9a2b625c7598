"""JPEG marker segments against ffmpeg: the frame header and quantization
tables that ffmpeg's MJPEG encoder wrote read back as written, and an image
rebuilt from the parsed records (with its own SOF0, DQT and SOS) decodes to
the same picture. Sampling layouts that RTP/JPEG cannot carry are refused."""

from harness import E2ETestCase, require, tool


def segments(data: bytes) -> list[tuple[int, bytes]]:
    """The (marker, body) pairs of a JPEG image up to its SOS segment."""
    out, pos = [], 2
    while True:
        marker, length = data[pos + 1], int.from_bytes(data[pos + 2:pos + 4], "big")
        out.append((marker, data[pos + 4:pos + 2 + length]))
        if marker == 0xDA:
            return out
        pos += 2 + length


def written_tables(data: bytes) -> dict[int, str]:
    """The quantization tables of the image's DQT segments, by id, in hex."""
    tables = {}
    for marker, body in segments(data):
        while marker == 0xDB and body:
            tables[body[0] & 0x0F] = body[1:65].hex()
            body = body[65:]
    return tables


class JPEGMarkersTest(E2ETestCase):
    def encode(self, size: str, pix_fmt: str, *options: str) -> str:
        path = self.path(f"{size}-{pix_fmt}-{len(options)}.jpg")
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25", "-frames:v", "1",
                    "-pix_fmt", pix_fmt, "-c:v", "mjpeg", *options, "-f", "image2", path)
        return path

    def test_frame_header_and_tables_read_back(self):
        # (size, options, RTP/JPEG type, table count, restart interval)
        cases = [
            ("320x240", ["-q:v", "5"], 1, 1, 0),
            ("64x48", ["-q:v", "2"], 1, 1, 0),
            ("320x240", ["-q:v", "9", "-force_duplicated_matrix", "1"], 1, 2, 0),
            # Slices put a restart marker after every MCU row (320 / 16 = 20 MCUs).
            ("320x240", ["-q:v", "3", "-threads", "2", "-slices", "2"], 65, 1, 20),
        ]
        require("ffprobe")
        for size, options, rtp_type, count, restart in cases:
            with self.subTest(size=size, options=options):
                src = self.encode(size, "yuvj420p", *options)
                out = self.path("rebuilt.jpg")
                res = self.run_cmd([tool("jpeg_rebuild"), src, out])
                lines = res.stdout.decode().splitlines()
                width, height = (int(v) for v in size.split("x"))
                self.assertEqual(lines[0], f"type {rtp_type} width {width} height {height} "
                                           f"tables {count} restart {restart}")
                probed = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                                       "-of", "csv=p=0", src]).stdout.decode().strip()
                self.assertEqual(probed, f"{width},{height}")

                with open(src, "rb") as f:
                    tables = written_tables(f.read())
                self.assertEqual(len(tables), count)
                self.assertEqual(lines[1:], [f"table {i} {t}" for i, t in sorted(tables.items())])

                self.assertEqual(self.framemd5(out), self.framemd5(src))

    def test_unsupported_sampling_is_refused(self):
        # ffmpeg writes 4:2:2 as luma 2x2 with chroma 1x2, and 4:4:4 as all 1x2.
        for pix_fmt, error in [("yuvj422p", "samp1 12 is not supported"),
                               ("yuvj444p", "samp0 12 is not supported")]:
            with self.subTest(pix_fmt=pix_fmt):
                src = self.encode("64x48", pix_fmt)
                res = self.run_cmd([tool("jpeg_rebuild"), src, self.path("out.jpg")], check=False)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stderr.decode().strip(), error)


if __name__ == "__main__":
    import unittest
    unittest.main()

"""H.264 sequence parameter sets and decode timestamps against ffprobe.

x264 streams of several kinds are written to MPEG-TS; ffprobe gives the
picture size and frame rate of each, and the PTS, DTS and bytes of every
packet (one access unit each, in decode order). The tool h264_dts parses the
SPS and extracts a DTS from each PTS; the sizes and rates must match, and the
DTS must never decrease, never pass the PTS, and from the second GOP on equal
ffmpeg's DTS up to a constant offset.

x264 codes interlaced video as frame pictures (macroblock-adaptive
frame/field). Field pictures, which no encoder here writes, are made by
rewriting such a stream: each frame's slices become a slice of its first
field and one of its second (field_pic_flag, bottom_field_flag, the field's
own pic_order_cnt_lsb), where ffmpeg's trace of the slice headers tells the
bit positions. The pictures are not decodable any more, but their headers
are what a decode-timestamp extractor reads: each field pair must get one
DTS, the frame's.
"""

import json
import re
import unittest
from fractions import Fraction

from harness import E2ETestCase, require, tool

# name, input size and rate, frame count, encoder arguments
STREAMS = [
    ("1080p cropped, B-frames", "1920x1080", "25", 24,
     ["-preset", "superfast", "-g", "12", "-bf", "2"]),
    ("baseline, pic_order_cnt_type 2", "640x360", "30", 30,
     ["-preset", "ultrafast", "-g", "10"]),
    ("1080i field coded", "1920x1080", "25", 20,
     ["-preset", "ultrafast", "-g", "10", "-bf", "0", "-flags", "+ildct+ilme",
      "-x264-params", "interlaced=1:tff=1"]),
    ("b-pyramid", "320x240", "30000/1001", 80,
     ["-g", "20", "-bf", "3", "-x264-params", "b-pyramid=normal:b-adapt=0:keyint_min=20:scenecut=0"]),
    ("high 4:4:4", "352x288", "50", 40,
     ["-pix_fmt", "yuv444p", "-g", "20", "-bf", "3"]),
]

INTERLACED = ["-flags", "+ildct+ilme"]
# Interlaced streams with B-frames: field order, B-frames, pyramid.
INTERLACED_STREAMS = [
    (f"576i {order}, {bframes} B-frames, b-pyramid {pyramid}", "720x576", "25", 36,
     ["-g", "12", "-bf", str(bframes), *INTERLACED, "-x264-params",
      f"interlaced=1:{order}=1:b-pyramid={pyramid}:b-adapt=0:keyint_min=12:scenecut=0"])
    for order in ("tff", "bff") for bframes in (2, 3) for pyramid in ("none", "normal")
]


def annexb_units(data: bytes) -> list[bytes]:
    """The NAL units of an Annex B access unit."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        unit = data[start:end]
        while unit.endswith(b"\x00"):  # a four-byte start code or trailing zeros
            unit = unit[:-1]
        units.append(unit)
    return units


def unescape(nalu: bytes) -> bytes:
    return re.sub(b"\x00\x00\x03", b"\x00\x00", nalu)


def escape(rbsp: bytes) -> bytes:
    out = bytearray()
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def slice_headers(trace: str) -> list[dict]:
    """Bit position, width and value of the slice header fields, per slice."""
    headers = []
    field = re.compile(r"\]\s+(\d+)\s+(\w+)\s+([01]+) = (-?\d+)")
    for line in trace.splitlines():
        if line.rstrip().endswith("Slice Header"):
            headers.append({})
            continue
        m = field.search(line)
        if m and headers:
            headers[-1].setdefault(m.group(2), (int(m.group(1)), len(m.group(3)), int(m.group(4))))
    return headers


def field_slice(nalu: bytes, header: dict, bottom: bool, keep_idr: bool) -> bytes:
    """One field of a frame's slice: field_pic_flag 1, the field's parity and
    its own pic_order_cnt_lsb, no delta_pic_order_cnt_bottom; without
    keep_idr an IDR slice becomes a non-IDR one (the second field)."""
    bits = "".join(f"{b:08b}" for b in unescape(nalu))
    flag_at = header["field_pic_flag"][0]
    poc_at, poc_width, top_poc = header["pic_order_cnt_lsb"]
    delta_at, delta_width, delta = header.get("delta_pic_order_cnt_bottom", (poc_at + poc_width, 0, 1))
    poc = (top_poc + delta) % (1 << poc_width) if bottom else top_poc
    middle = bits[flag_at + 1:poc_at]
    nal_type = nalu[0] & 0x1F
    if "idr_pic_id" in header and not keep_idr:
        idr_at, idr_width, _ = header["idr_pic_id"]
        middle = bits[flag_at + 1:idr_at] + bits[idr_at + idr_width:poc_at]
        nal_type = 1
    out = bits[:flag_at] + "1" + ("1" if bottom else "0") + middle + format(poc, f"0{poc_width}b")
    out += bits[delta_at + delta_width:]
    out += "0" * (-len(out) % 8)
    rbsp = bytearray(int(out[i:i + 8], 2) for i in range(0, len(out), 8))
    rbsp[0] = (rbsp[0] & 0xE0) | nal_type
    return escape(bytes(rbsp))


def hexdump_bytes(dump: str) -> bytes:
    """The bytes of ffprobe's -show_data dump ("offset: hex groups  text")."""
    out = bytearray()
    for line in dump.splitlines():
        if not line.strip():
            continue
        out += bytes.fromhex(line[10:49].replace(" ", ""))
    return bytes(out)


class H264SPSDTSTest(E2ETestCase):
    def probe(self, path: str, *args: str) -> dict:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-of", "json", *args, path])
        return json.loads(res.stdout)

    def encode(self, size: str, rate: str, frames: int, args: list[str]) -> str:
        path = self.path("stream.ts")
        extra = list(args)
        # Every access unit begins with a delimiter, as on the wire.
        if "-x264-params" in extra:
            i = extra.index("-x264-params") + 1
            extra[i] = "aud=1:" + extra[i]
        else:
            extra += ["-x264-params", "aud=1"]
        # x264 with many threads (it takes 1.5 per core) codes the first
        # frames before its look-ahead is full, as P-frames without any
        # reordering, and the first B-frame comes later: the extractor then
        # learns the delay at that frame, and the units it holds back for it
        # get a DTS above their PTS, as it does for any stream whose
        # reordering starts late. Three threads code the same frame types on
        # any machine.
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}", "-frames:v", str(frames),
                    "-c:v", "libx264", "-threads", "3", *extra, "-f", "mpegts", path)
        return path

    def extract(self, units: list[tuple[int, bytes]]) -> list[str]:
        """The lines of h264_dts for access units with their PTS."""
        path = self.path("units.txt")
        with open(path, "w", encoding="ascii") as f:
            for pts, data in units:
                f.write(f"{pts} {data.hex()}\n")
        return self.run_cmd([tool("h264_dts"), path]).stdout.decode().splitlines()

    def check_stream(self, size: str, rate: str, frames: int, args: list[str]) -> None:
        path = self.encode(size, rate, frames, args)
        stream = self.probe(path, "-select_streams", "v", "-show_streams")["streams"][0]
        packets = self.probe(path, "-select_streams", "v", "-show_packets", "-show_data")["packets"]
        self.assertEqual(len(packets), frames)

        lines = self.extract([(int(p["pts"]), hexdump_bytes(p["data"])) for p in packets])

        # Picture size and frame rate of every SPS.
        sps = [line.split() for line in lines if line.startswith("sps ")]
        self.assertTrue(sps, lines[:5])
        for fields in sps:
            self.assertNotEqual(fields[1], "error", fields)
            self.assertEqual(int(fields[1]), stream["width"])
            self.assertEqual(int(fields[2]), stream["height"])
            self.assertAlmostEqual(float(fields[3]), float(Fraction(stream["r_frame_rate"])), places=5)

        # Decode timestamps.
        results = [line.split(" ", 1) for line in lines if not line.startswith("sps ")]
        self.assertEqual(len(results), len(packets))
        errors = [(i, r[1]) for i, r in enumerate(results) if r[0] != "dts"]
        self.assertEqual(errors, [])
        dts = [int(r[1]) for r in results]
        pts = [int(p["pts"]) for p in packets]
        for i in range(1, len(dts)):
            self.assertGreaterEqual(dts[i], dts[i - 1], f"access unit {i}")
        for i, (d, p) in enumerate(zip(dts, pts)):
            self.assertLessEqual(d, p, f"access unit {i}")

        keyframes = [i for i, p in enumerate(packets) if "K" in p["flags"]]
        self.assertGreaterEqual(len(keyframes), 2)
        second_gop = keyframes[1]
        offsets = {d - int(p["dts"]) for d, p in zip(dts[second_gop:], packets[second_gop:])}
        self.assertEqual(len(offsets), 1, f"DTS minus ffmpeg's DTS from access unit {second_gop}: {offsets}")

    def test_streams(self):
        for name, size, rate, frames, args in STREAMS:
            with self.subTest(name):
                self.check_stream(size, rate, frames, args)

    def test_interlaced_streams_with_b_frames(self):
        for name, size, rate, frames, args in INTERLACED_STREAMS:
            with self.subTest(name):
                self.check_stream(size, rate, frames, args)

    def test_field_pictures(self):
        for order in ("tff", "bff"):
            with self.subTest(order):
                path = self.encode("720x576", "25", 24, [
                    "-g", "12", "-bf", "2", *INTERLACED, "-x264-params",
                    f"interlaced=1:{order}=1:b-adapt=0:keyint_min=12:scenecut=0"])
                packets = self.probe(path, "-select_streams", "v", "-show_packets", "-show_data")["packets"]
                frames = [(int(p["pts"]), hexdump_bytes(p["data"])) for p in packets]
                trace = self.run_cmd(["ffmpeg", "-v", "verbose", "-i", path, "-c", "copy", "-bsf:v",
                                      "trace_headers", "-f", "null", "-"]).stderr.decode()
                headers = iter(slice_headers(trace))

                # Each frame becomes its first field (with the frame's other
                # NAL units) and its second field, half a frame later.
                fields = []
                for pts, data in frames:
                    first, second = [], [b"\x09\xf0"]
                    for nalu in annexb_units(data):
                        if nalu[0] & 0x1F not in (1, 5):
                            first.append(nalu)
                            continue
                        header = next(headers)
                        first.append(field_slice(nalu, header, order == "bff", True))
                        second.append(field_slice(nalu, header, order != "bff", False))
                    fields.append((pts, b"".join(b"\x00\x00\x00\x01" + u for u in first)))
                    fields.append((pts + 1800, b"".join(b"\x00\x00\x00\x01" + u for u in second)))

                frame_dts = [line for line in self.extract(frames) if not line.startswith("sps ")]
                field_dts = [line for line in self.extract(fields) if not line.startswith("sps ")]
                self.assertEqual(len(field_dts), 2 * len(frames))
                self.assertEqual([line for line in field_dts if not line.startswith("dts ")], [])
                # One DTS per frame, the one of the frame-coded stream.
                self.assertEqual(field_dts[0::2], frame_dts)
                self.assertEqual(field_dts[1::2], frame_dts)


if __name__ == "__main__":
    unittest.main()

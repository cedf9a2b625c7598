"""AV1 against ffmpeg and ffprobe: the sequence header fields read from
libaom and SVT-AV1 OBU streams equal what ffprobe reports, and turning every
temporal unit into the RTP form (OBUs without size fields) and back gives the
same bytes, which decode to the same frames."""

from harness import E2ETestCase, require, tool

PROFILES = {0: "Main", 1: "High", 2: "Professional"}
CHROMA_LOCATIONS = {0: "unspecified", 1: "left", 2: "topleft"}
# AV1 (ITU-T H.273) code points of the colour description used below.
PRIMARIES = {1: "bt709", 2: "unknown", 6: "smpte170m", 9: "bt2020"}
TRANSFERS = {1: "bt709", 2: "unknown", 6: "smpte170m", 16: "smpte2084"}
MATRICES = {1: "bt709", 2: "unknown", 6: "smpte170m", 9: "bt2020nc"}

LIBAOM = ["-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8"]
SVTAV1 = ["-c:v", "libsvtav1", "-preset", "12"]

# name: (size, pixel format, encoder and its options)
CASES = {
    "libaom 4:2:0 BT.709 full range": ("176x144", "yuv420p", LIBAOM + [
        "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "pc"]),
    "libaom 4:2:0 SMPTE 170M": ("176x144", "yuv420p", LIBAOM + [
        "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-colorspace", "smpte170m"]),
    "libaom level 2.1": ("640x360", "yuv420p", LIBAOM),
    "libaom 10 bit BT.2020 PQ": ("176x144", "yuv420p10le", LIBAOM + [
        "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"]),
    "libaom 4:4:4": ("176x144", "yuv444p", LIBAOM),
    "libaom 4:2:2": ("176x144", "yuv422p", LIBAOM),
    "libaom 12 bit": ("176x144", "yuv420p12le", LIBAOM),
    "libaom monochrome": ("176x144", "gray", LIBAOM),
    "SVT-AV1 10 bit": ("176x144", "yuv420p10le", SVTAV1),
}


def pix_fmt_of(f: dict) -> str:
    depth = {8: "", 10: "10le", 12: "12le"}[f["bit_depth"]]
    if f["mono_chrome"]:
        return "gray" + depth
    layout = {(1, 1): "420", (1, 0): "422", (0, 0): "444"}[(f["subsampling_x"], f["subsampling_y"])]
    return f"yuv{layout}p{depth}"


class AV1BitstreamTest(E2ETestCase):
    def ffprobe(self, path: str, entries: str) -> list[str]:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", path])
        return res.stdout.decode().splitlines()

    def test_sequence_header_and_rtp_form(self):
        for name, (size, pix_fmt, encoder) in CASES.items():
            with self.subTest(name):
                src = self.path("src.obu")
                # Two key frames (0 and 5), each after a sequence header.
                self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25", "-frames:v", "7",
                            "-pix_fmt", pix_fmt, *encoder, "-g", "5", "-f", "obu", src)
                out = self.path("out.obu")
                res = self.run_cmd([tool("av1_reframe"), src, out])
                ours = {k: int(v) for k, v in (line.split() for line in res.stdout.decode().splitlines())}

                lines = [line.split("=", 1) for line in self.ffprobe(
                    src, "stream=profile,level,width,height,pix_fmt,color_range,color_primaries,"
                         "color_transfer,color_space,chroma_location:frame=key_frame")]
                theirs = {k: v for k, v in lines if k != "key_frame"}
                keys = [int(v) for k, v in lines if k == "key_frame"]
                self.assertEqual(PROFILES[ours["seq_profile"]], theirs["profile"])
                self.assertEqual(ours["seq_level_idx"], int(theirs["level"]))
                self.assertEqual(ours["width"], int(theirs["width"]))
                self.assertEqual(ours["height"], int(theirs["height"]))
                self.assertEqual(pix_fmt_of(ours), theirs["pix_fmt"])
                self.assertEqual(pix_fmt_of(ours), pix_fmt)
                self.assertEqual("pc" if ours["color_range"] else "tv", theirs["color_range"])
                self.assertEqual(PRIMARIES[ours["color_primaries"]], theirs["color_primaries"])
                self.assertEqual(TRANSFERS[ours["transfer_characteristics"]], theirs["color_transfer"])
                self.assertEqual(MATRICES[ours["matrix_coefficients"]], theirs["color_space"])
                self.assertEqual(CHROMA_LOCATIONS[ours["chroma_sample_position"]], theirs["chroma_location"])

                self.assertEqual(ours["temporal_units"], len(keys))
                self.assertEqual(ours["random_access"], sum(keys))
                self.assertEqual(sum(keys), 2)

                with open(src, "rb") as a, open(out, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                want = self.framemd5(src)
                self.assertEqual(len(want), 7)
                self.assertEqual(self.framemd5(out), want)


if __name__ == "__main__":
    import unittest
    unittest.main()

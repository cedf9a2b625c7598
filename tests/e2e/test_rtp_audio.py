"""Audio and MPEG-TS RTP payload formats against real peers, on loopback UDP.

- ffmpeg streams AAC (mpeg4-generic and LATM), Opus, L16, PCMU, G.722, MP2
  and an MPEG-TS with its RTP muxer, and GStreamer streams AC-3 (ffmpeg
  cannot send it), to our receiver and depacketisers (tools/rtp_audio): the
  frames we decode must be those of the source, in order.
- Our packetisers send the same sources to ffmpeg, which reads an SDP whose
  media lines our formats wrote: ffmpeg must take the stream without an
  error, find the source's frames in it, and place them back to back in
  time (no gap, no overlap), for as long as the stream lasted."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile

from harness import E2ETestCase, free_udp_pair, require, tool

SECONDS = 1
# How much of our stream ffmpeg records; the rest of the second is margin.
RECORD = 0.6

# name: (file, ffmpeg arguments that make it from a test tone)
SOURCES = {
    "m4a": ("src.m4a", ["-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "128k"]),
    "ogg": ("src.ogg", ["-ar", "48000", "-ac", "2", "-c:a", "libopus"]),
    "l16": ("src.l16", ["-ar", "48000", "-ac", "2", "-f", "s16be"]),
    "pcmu": ("src.ul", ["-ar", "8000", "-ac", "1", "-f", "mulaw"]),
    "g722": ("src.g722", ["-ar", "16000", "-ac", "1", "-c:a", "g722", "-f", "g722"]),
    "mp2": ("src.mp2", ["-ar", "48000", "-ac", "2", "-c:a", "mp2", "-b:a", "128k"]),
    "ac3": ("src.ac3", ["-ar", "48000", "-ac", "2", "-c:a", "ac3", "-b:a", "192k"]),
}

# Input options of the raw sources.
RAW_INPUT = {
    "l16": ["-f", "s16be", "-ar", "48000", "-ac", "2"],
    "pcmu": ["-f", "mulaw", "-ar", "8000", "-ac", "1"],
    "g722": ["-f", "g722"],
}


def read_framed(path: str) -> list[bytes]:
    """The frames of a file of 4-byte big-endian lengths and frames."""
    with open(path, "rb") as f:
        data = f.read()
    frames, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        frames.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return frames


def md5s(frames: list[bytes]) -> list[str]:
    return [hashlib.md5(f).hexdigest() for f in frames]


class RTPAudioTest(E2ETestCase):
    @classmethod
    def setUpClass(cls) -> None:
        # The sources are made once for all tests, on first use.
        cls.sources = tempfile.mkdtemp(prefix="velm-e2e-src-")
        cls.made: set[str] = set()
        cls.packets_of: dict[str, list[tuple[float, float, str]]] = {}

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.sources, True)

    def src(self, file: str) -> str:
        """The path of a source file (made by source())."""
        return os.path.join(self.sources, file)

    def source(self, name: str) -> str:
        """The source file `name` of SOURCES; the AAC one also as ADTS
        (src.aac), the MP2 one also as MPEG-TS (src.ts)."""
        file, args = SOURCES[name]
        path = self.src(file)
        if name in self.made:
            return path
        self.ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}", *args, path)
        if name == "m4a":
            self.ffmpeg("-i", path, "-c", "copy", "-f", "adts", self.src("src.aac"))
        if name == "mp2":
            self.ffmpeg("-i", path, "-c", "copy", "-f", "mpegts", self.src("src.ts"))
        self.made.add(name)
        return path

    def source_packets(self, path: str) -> list[tuple[float, float, str]]:
        """packets() of a source file, read once."""
        if path not in self.packets_of:
            self.packets_of[path] = self.packets(path)
        return self.packets_of[path]

    def packets(self, path: str, *input_args: str) -> list[tuple[float, float, str]]:
        """(pts, duration, md5) of every packet of the file's audio, in
        seconds, as ffmpeg reads it without decoding."""
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *input_args, "-i", path,
                            "-map", "0:a", "-c", "copy", "-f", "framemd5", "-"])
        tb = 1.0
        out = []
        for line in res.stdout.decode().splitlines():
            if line.startswith("#tb 0:"):
                num, den = line.split(":")[1].strip().split("/")
                tb = int(num) / int(den)
            elif not line.startswith("#"):
                fields = [x.strip() for x in line.split(",")]
                out.append((int(fields[2]) * tb, int(fields[3]) * tb, fields[5]))
        return out

    def raw(self, path: str, fmt: str, *input_args: str) -> bytes:
        """The file's audio packets back to back, in a raw format."""
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *input_args, "-i", path,
                            "-map", "0:a", "-c", "copy", "-f", fmt, "-"])
        return res.stdout

    # ---- ffmpeg and GStreamer to us ----

    def receive(self, codec: str, send: list[str], widths: str = "", drop: int = 0) -> tuple[dict, str]:
        """Runs our receiver while `send` (a command) streams to it; with
        `drop`, every drop-th packet is lost before our depacketiser."""
        port = free_udp_pair()
        out = self.path(f"received.{codec}")
        args = [tool("rtp_audio"), "receive", codec, str(port), out, "30"]
        if widths:
            args.append(f"widths={widths}")
        if drop:
            args.append(f"drop={drop}")
        receiver = self.start(args, stdin=subprocess.PIPE)
        self.assertEqual(receiver.stdout.readline().strip(), b"ready")
        self.run_cmd([a.replace("PORT1", str(port + 1)).replace("PORT", str(port)) for a in send])
        # Closing its stdin tells the receiver that the sender is done.
        stdout, stderr = receiver.communicate(timeout=60)
        self.assertEqual(receiver.returncode, 0, stderr.decode(errors="replace"))
        res = json.loads(stdout)
        self.assertEqual(res["lost"], 0, res)
        if not drop:
            self.assertEqual(res["errors"], {}, res)
        return res, out

    def ffmpeg_sender(self, *args: str) -> list[str]:
        require("ffmpeg")
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *args,
                "rtp://127.0.0.1:PORT?rtcpport=PORT1"]

    def test_frames_from_ffmpeg(self):
        # ffmpeg's AAC and MP2 packetisers keep their last aggregate unsent
        # at the end of the stream: those frames may be missing at the end.
        cases = [
            # name, codec, source, ffmpeg output options, widths, fragmented
            ("aac aggregated", "aac", "m4a", [], "13,3,3", False),
            ("aac fragmented", "aac", "m4a", ["-pkt_size", "200"], "13,3,3", True),
            ("opus", "opus", "ogg", [], "", False),
            ("mp2 aggregated", "mp2", "mp2", [], "", False),
            ("mp2 fragmented", "mp2", "mp2", ["-pkt_size", "300"], "", True),
        ]
        for name, codec, src, opts, widths, fragmented in cases:
            with self.subTest(name):
                path = self.source(src)
                want = [p[2] for p in self.source_packets(path)]
                res, out = self.receive(codec, self.ffmpeg_sender(
                    "-i", path, "-c", "copy", "-f", "rtp", "-payload_type", "96", *opts), widths)
                got = md5s(read_framed(out))
                self.assertGreaterEqual(len(got), len(want) - 5, res)
                self.assertEqual(got, want[:len(got)])
                if fragmented:
                    self.assertGreater(res["packets"], res["frames"], res)
                else:
                    self.assertLessEqual(res["packets"], res["frames"], res)

    def test_latm_from_ffmpeg(self):
        path = self.source("m4a")
        sdp = self.path("latm.sdp")
        res, out = self.receive("latm", self.ffmpeg_sender(
            "-i", path, "-c", "copy", "-f", "rtp", "-payload_type", "96", "-rtpflags", "latm", "-sdp_file", sdp))
        with open(sdp, encoding="ascii") as f:
            fmtp = next(line for line in f if line.startswith("a=fmtp:"))
        config = next(p.split("=", 1)[1] for p in fmtp.strip().split(";") if p.strip().startswith("config="))
        aus = self.path("latm.aus")
        self.run_cmd([tool("rtp_audio"), "latm-aus", config, out, aus])
        want = [p[2] for p in self.source_packets(path)]
        # The first packet is discarded: on joining, nothing tells whether it
        # begins a frame (every frame of this stream fits one packet).
        self.assertEqual(md5s(read_framed(aus)), want[1:])

    def test_samples_from_ffmpeg(self):
        for codec in ("l16", "pcmu", "g722"):
            with self.subTest(codec):
                path = self.source(codec)
                _, out = self.receive(codec, self.ffmpeg_sender(*RAW_INPUT[codec], "-i", path, "-c", "copy", "-f", "rtp"))
                with open(out, "rb") as got, open(path, "rb") as want:
                    self.assertEqual(got.read(), want.read())

    def test_mpegts_from_ffmpeg(self):
        path = self.source("mp2")
        _, out = self.receive("mpegts", self.ffmpeg_sender("-i", path, "-c", "copy", "-f", "rtp_mpegts"))
        with open(out, "rb") as f:
            ts = f.read()
        self.assertEqual(len(ts) % 188, 0)
        want = [p[2] for p in self.source_packets(path)]
        got = [p[2] for p in self.packets(out)]
        # ffmpeg's MPEG-TS packetiser never sends its last few TS packets:
        # the stream ends inside a PES, and the last frame is cut short.
        self.assertGreaterEqual(len(got), len(want) - 10)
        self.assertEqual(got[:-1], want[:len(got) - 1])

    def test_ac3_from_gstreamer(self):
        require("gst-launch-1.0")
        path = self.source("ac3")
        want = [p[2] for p in self.source_packets(path)]
        for mtu in (1400, 500):
            with self.subTest(mtu=mtu):
                res, out = self.receive("ac3", [
                    "gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "ac3parse", "!",
                    "rtpac3pay", f"mtu={mtu}", "pt=96", "!", "udpsink", "host=127.0.0.1", "port=PORT"])
                self.assertEqual(md5s(read_framed(out)), want)
                if mtu == 500:
                    self.assertGreater(res["packets"], res["frames"], res)

    def test_loss_never_yields_a_damaged_frame(self):
        """Every 7th packet lost on the way, with frames cut into fragments:
        what we hand out are whole frames of the source, in order."""
        m4a, mp2, ac3 = self.source("m4a"), self.source("mp2"), self.source("ac3")
        latm_config = self.run_cmd([tool("rtp_audio"), "sdp", "latm", self.src("src.aac"), "9"]).stdout.decode()
        latm_config = latm_config.split("config=")[1].split(";")[0]
        cases = [
            # codec, source, sender, widths
            ("aac", m4a, self.ffmpeg_sender("-i", m4a, "-c", "copy", "-f", "rtp", "-payload_type", "96",
                                            "-pkt_size", "200"), "13,3,3"),
            ("mp2", mp2, self.ffmpeg_sender("-i", mp2, "-c", "copy", "-f", "rtp", "-pkt_size", "300"), ""),
            ("ac3", ac3, ["gst-launch-1.0", "-q", "filesrc", f"location={ac3}", "!", "ac3parse", "!",
                          "rtpac3pay", "mtu=500", "pt=96", "!", "udpsink", "host=127.0.0.1", "port=PORT"], ""),
            # ffmpeg marks every LATM fragment as the last: our own sender.
            ("latm", m4a, [tool("rtp_audio"), "send", "latm", self.src("src.aac"), "PORT", "max=150"], ""),
        ]
        for codec, src, send, widths in cases:
            with self.subTest(codec):
                res, out = self.receive(codec, send, widths, drop=7)
                self.assertGreater(res["dropped"], 0, res)
                frames = read_framed(out)
                if codec == "latm":
                    aus = self.path("latm.aus")
                    self.run_cmd([tool("rtp_audio"), "latm-aus", latm_config, out, aus])
                    frames = read_framed(aus)
                want = [p[2] for p in self.source_packets(src)]
                got = md5s(frames)
                remaining = iter(want)
                self.assertTrue(all(g in remaining for g in got), "a frame that the source does not have")
                self.assertLess(len(got), len(want) * 0.9, res)
                self.assertGreater(len(got), len(want) // 4, res)

    # ---- us to ffmpeg ----

    def send_to_ffmpeg(self, codec: str, path: str, *opts: str) -> tuple[dict, str]:
        """Sends `path` with our packetiser to ffmpeg, which records RECORD
        seconds of it without decoding; returns what our sender printed and
        the recording."""
        port = free_udp_pair()
        sdp = self.path(f"{codec}.sdp")
        with open(sdp, "wb") as f:
            f.write(self.run_cmd([tool("rtp_audio"), "sdp", codec, path, str(port)]).stdout)
        received = self.path(f"received.{codec}.nut")
        require("ffmpeg")
        ffmpeg = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                             "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-map", "0:a", "-c", "copy",
                             "-t", str(RECORD), received])
        self.wait_udp_bound(ffmpeg, port, "ffmpeg")
        sent = json.loads(self.run_cmd([tool("rtp_audio"), "send", codec, path, str(port), *opts]).stdout)
        _, err = ffmpeg.communicate(timeout=60)
        self.assertEqual(ffmpeg.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(err, b"")
        # Decodes without a complaint.
        self.assertEqual(self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", received,
                                       "-f", "null", "-"]).stderr, b"")
        return sent, received

    def check_timing(self, pts: list[float], durations: list[float]) -> None:
        """Packets back to back, RECORD seconds of them. ffmpeg's RTP reader
        places the first packet of a stream ahead of the rest and the
        second right after it, whatever their timestamps (also in streams
        that ffmpeg sends itself): the timing is checked from the third on."""
        self.assertGreater(len(pts), 10)
        for i in range(2, len(pts) - 1):
            self.assertAlmostEqual(pts[i + 1], pts[i] + durations[i], delta=0.001, msg=f"packet {i}")
        self.assertGreaterEqual(pts[-1] + durations[-1] - pts[2] + sum(durations[:2]), RECORD - durations[-1] - 0.001)

    def test_frames_to_ffmpeg(self):
        cases = [
            # codec, source, encoder options, ffmpeg finds the source's frames
            # Three AUs per call, one per packet (ffmpeg gives all AUs of a
            # packet its timestamp): the packets of a call are stamped 0,
            # 1024 and 2048 after its start.
            ("aac", "src.aac", ["per=3", "max=400"]),
            # Frames of about 370 bytes cut into pieces of 200.
            ("latm", "src.aac", ["max=200"]),
            ("opus", "src.ogg", []),
            # Four frames of 384 bytes per call, three per packet: the second
            # packet of a call is stamped 3 × 1152 samples (6480 ticks) later.
            ("mp2", "src.mp2", ["per=4"]),
            # Two frames of 768 bytes per call, one per packet.
            ("ac3", "src.ac3", ["per=2"]),
            # And a frame that fits no packet.
            ("ac3", "src.ac3", ["max=500"]),
            ("mpegts", "src.ts", ["per=7"]),
        ]
        for codec, file, opts in cases:
            with self.subTest(codec=codec, opts=opts):
                self.source({"src.aac": "m4a", "src.ogg": "ogg", "src.mp2": "mp2", "src.ts": "mp2",
                             "src.ac3": "ac3"}[file])
                path = self.src(file)
                sent, received = self.send_to_ffmpeg(codec, path, *opts)
                got = self.packets(received)
                # The AUs of the ADTS file are those of the MP4 one (ffmpeg reads
                # ADTS frames with their headers), the MPEG-TS carries the MP2.
                source = self.source_packets(self.src({"src.aac": "src.m4a", "src.ts": "src.mp2"}.get(file, file)))
                self.assertEqual([p[2] for p in got], [p[2] for p in source[:len(got)]])
                self.check_timing([p[0] for p in got], [p[1] for p in source])
                if "max=200" in opts or "max=500" in opts:
                    self.assertGreater(sent["packets"], sent["calls"], sent)

    def test_samples_to_ffmpeg(self):
        cases = [
            # codec, raw format, encoder options: 100 ms of samples per call,
            # cut into packets of whole sample frames
            ("l16", "s16be", ["per=100"]),
            ("pcmu", "mulaw", ["per=100", "max=300"]),
            ("g722", "g722", []),
        ]
        for codec, fmt, opts in cases:
            with self.subTest(codec):
                path = self.source(codec)
                sent, received = self.send_to_ffmpeg(codec, path, *opts)
                packets = self.packets(received)
                self.check_timing([p[0] for p in packets], [p[1] for p in packets])
                got = self.raw(received, fmt)
                with open(path, "rb") as f:
                    want = f.read()
                self.assertEqual(got, want[:len(got)])
                if codec != "g722":
                    self.assertGreater(sent["packets"], sent["calls"], sent)


if __name__ == "__main__":
    import unittest
    unittest.main()

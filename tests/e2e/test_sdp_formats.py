"""Media formats against ffmpeg's SDP files.

ffmpeg streams each codec to a loopback RTP port and writes the SDP
("-sdp_file"); our format factory must find the expected format, clock rate
and parameters in its rtpmap and fmtp lines, and what our formats write must
read back the same. Then, for the codecs whose decoding depends on the fmtp
(parameter sets, decoder configurations), the SDP is rewritten with the lines
that our formats write and ffmpeg itself receives and decodes the stream
through it."""

import array
import os
import random
import socket
import statistics
import time
import wave

from harness import E2ETestCase, require, tool

VIDEO = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=0.5"]


def audio(rate: int, layout: str = "mono", duration: str = "0.5") -> list[str]:
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={duration}",
            "-af", f"aformat=channel_layouts={layout}"]


def md5_of(framemd5_line: str) -> str:
    """The hash of a framemd5 line (its timestamps differ between a file and
    an RTP stream)."""
    return framemd5_line.rsplit(",", 1)[-1].strip()


def free_rtp_port() -> int:
    """An even loopback UDP port whose successor (RTCP) is free too."""
    for _ in range(200):
        port = random.randrange(20000, 60000, 2)
        socks = []
        try:
            for p in (port, port + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return port
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError("no free RTP port pair")


# name, ffmpeg arguments before the output, expected values of the format
CASES = [
    ("h264", [*VIDEO, "-c:v", "libx264", "-flags", "+global_header", "-f", "rtp"],
     {"codec": "H264", "clock_rate": "90000", "payload_type": "96", "packetization_mode": "1",
      "width": "160", "height": "120"}),
    ("hevc", [*VIDEO, "-c:v", "libx265", "-x265-params", "log-level=error", "-flags", "+global_header", "-f", "rtp"],
     {"codec": "H265", "clock_rate": "90000", "payload_type": "96", "width": "160", "height": "120"}),
    ("vp8", [*VIDEO, "-c:v", "libvpx", "-f", "rtp"],
     {"codec": "VP8", "clock_rate": "90000", "rtpmap": "VP8/90000", "fmtp": ""}),
    ("vp9", [*VIDEO, "-c:v", "libvpx-vp9", "-strict", "experimental", "-f", "rtp"],
     {"codec": "VP9", "clock_rate": "90000", "rtpmap": "VP9/90000"}),
    ("mpeg4", [*VIDEO, "-c:v", "mpeg4", "-flags", "+global_header", "-f", "rtp"],
     {"codec": "MPEG-4 Video", "clock_rate": "90000", "profile_level_id": "1"}),
    ("mpeg2video", [*VIDEO, "-c:v", "mpeg2video", "-f", "rtp"],
     {"codec": "MPEG-1/2 Video", "clock_rate": "90000", "payload_type": "32", "rtpmap": "", "fmtp": ""}),
    ("mjpeg", [*VIDEO, "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "rtp"],
     {"codec": "M-JPEG", "clock_rate": "90000", "payload_type": "26"}),
    ("aac", [*audio(48000), "-c:a", "aac", "-f", "rtp"],
     {"codec": "MPEG-4 Audio", "clock_rate": "48000", "rtpmap": "mpeg4-generic/48000/1", "object_type": "2",
      "sample_rate": "48000", "channel_count": "1", "size_length": "13", "index_length": "3",
      "index_delta_length": "3"}),
    ("aac_stereo", [*audio(44100, "stereo"), "-c:a", "aac", "-f", "rtp"],
     {"codec": "MPEG-4 Audio", "clock_rate": "44100", "rtpmap": "mpeg4-generic/44100/2",
      "sample_rate": "44100", "channel_count": "2"}),
    ("aac_latm", [*audio(48000, "stereo"), "-c:a", "aac", "-rtpflags", "latm", "-f", "rtp"],
     {"codec": "MPEG-4 Audio LATM", "clock_rate": "48000", "rtpmap": "MP4A-LATM/48000/2", "cpresent": "0",
      "object_type": "2", "sample_rate": "48000", "channel_count": "2"}),
    ("opus", [*audio(48000, "stereo"), "-c:a", "libopus", "-f", "rtp"],
     {"codec": "Opus", "clock_rate": "48000", "rtpmap": "opus/48000/2", "channel_count": "2",
      "fmtp": "sprop-stereo=1"}),
    ("opus_mono", [*audio(48000), "-c:a", "libopus", "-f", "rtp"],
     {"codec": "Opus", "clock_rate": "48000", "rtpmap": "opus/48000/2", "channel_count": "1",
      "fmtp": "sprop-stereo=0"}),
    ("ac3", [*audio(48000, "stereo"), "-c:a", "ac3", "-f", "rtp"],
     {"codec": "AC-3", "clock_rate": "48000", "rtpmap": "AC3/48000/2"}),
    ("pcm_s16be", [*audio(48000), "-c:a", "pcm_s16be", "-f", "rtp"],
     {"codec": "LPCM", "clock_rate": "48000", "rtpmap": "L16/48000/1", "bit_depth": "16",
      "sample_rate": "48000", "channel_count": "1"}),
    ("pcm_s16be_static", [*audio(44100, "stereo"), "-c:a", "pcm_s16be", "-f", "rtp"],
     {"codec": "LPCM", "clock_rate": "44100", "payload_type": "10", "rtpmap": "L16/44100/2", "bit_depth": "16",
      "channel_count": "2"}),
    ("pcm_s24be", [*audio(48000, "stereo"), "-c:a", "pcm_s24be", "-f", "rtp"],
     {"codec": "LPCM", "clock_rate": "48000", "rtpmap": "L24/48000/2", "bit_depth": "24", "channel_count": "2"}),
    ("pcm_mulaw", [*audio(8000), "-c:a", "pcm_mulaw", "-f", "rtp"],
     {"codec": "G711", "clock_rate": "8000", "payload_type": "0", "rtpmap": "PCMU/8000", "mulaw": "1",
      "channel_count": "1"}),
    ("pcm_alaw", [*audio(8000), "-c:a", "pcm_alaw", "-f", "rtp"],
     {"codec": "G711", "clock_rate": "8000", "payload_type": "8", "rtpmap": "PCMA/8000", "mulaw": "0"}),
    ("mp2", [*audio(48000), "-c:a", "mp2", "-f", "rtp"],
     {"codec": "MPEG-1/2 Audio", "clock_rate": "90000", "payload_type": "14", "rtpmap": ""}),
    ("g722", [*audio(16000), "-c:a", "g722", "-f", "rtp"],
     {"codec": "G722", "clock_rate": "8000", "payload_type": "9"}),
    ("g726", [*audio(8000), "-c:a", "g726", "-f", "rtp"],
     {"codec": "G726", "clock_rate": "8000", "rtpmap": "AAL2-G726-32/8000", "bit_rate": "32", "big_endian": "1"}),
    ("g726le", [*audio(8000), "-c:a", "g726le", "-f", "rtp"],
     {"codec": "G726", "clock_rate": "8000", "rtpmap": "G726-32/8000", "big_endian": "0"}),
    ("vorbis", [*audio(44100, "stereo"), "-c:a", "libvorbis", "-f", "rtp"],
     {"codec": "Vorbis", "clock_rate": "44100", "sample_rate": "44100", "channel_count": "2"}),
    ("speex", [*audio(16000), "-c:a", "libspeex", "-f", "rtp"],
     {"codec": "Speex", "clock_rate": "16000", "rtpmap": "speex/16000"}),
]


class SDPFormatsTest(E2ETestCase):
    def write_sdp(self, name: str, args: list[str]) -> str | None:
        """Runs ffmpeg to a loopback port and returns its SDP file, or None
        when this ffmpeg cannot send the codec over RTP."""
        require("ffmpeg")
        sdp = self.path(name + ".sdp")
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", *args,
                            "-sdp_file", sdp, f"rtp://127.0.0.1:{free_rtp_port()}"], check=False)
        if res.returncode != 0:
            if b"Unsupported codec" in res.stderr:
                return None
            self.fail(f"ffmpeg failed for {name}: {res.stderr.decode(errors='replace')[-2000:]}")
        return sdp

    def formats(self, sdp: str) -> list[dict[str, str]]:
        res = self.run_cmd([tool("sdp_formats"), "show", sdp])
        blocks = res.stdout.decode().strip().split("\n\n")
        return [dict(line.split("=", 1) for line in block.splitlines()) for block in blocks]

    def test_ffmpeg_sdp_files(self):
        for name, args, want in CASES:
            with self.subTest(name):
                sdp = self.write_sdp(name, args)
                if sdp is None:
                    # ffmpeg 5.1's RTP muxer has no AC-3 packetiser; the unit
                    # tests read the rtpmap of RFC 4184 that newer ones write.
                    self.skipTest(f"this ffmpeg cannot send {name} over RTP")
                formats = self.formats(sdp)
                self.assertEqual(len(formats), 1, formats)
                got = formats[0]
                self.assertEqual(got["roundtrip"], "ok", got)
                for key, value in want.items():
                    self.assertEqual(got.get(key), value, f"{key} of {got}")

    def test_mpegts(self):
        # A whole transport stream: ffmpeg's raw MPEG-TS reader hands the
        # packets to the RTP muxer as one stream of payload type 33.
        ts = self.path("in.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mpeg2video",
                    "-f", "mpegts", ts)
        sdp = self.write_sdp("mpegts", ["-f", "mpegtsraw", "-i", ts, "-map", "0", "-c", "copy", "-f", "rtp"])
        got = self.formats(sdp)[0]
        self.assertEqual(got["media"], "application")
        self.assertEqual(got["codec"], "MPEG-TS")
        self.assertEqual(got["clock_rate"], "90000")
        self.assertEqual(got["payload_type"], "33")
        self.assertEqual(got["roundtrip"], "ok")

    def wait_sender_sdp(self, sdp: str, medias: int) -> None:
        """A sender writes its SDP once it has started; waits until the file
        holds `medias` media descriptions and no longer grows."""
        deadline = time.monotonic() + 30
        previous = None
        while True:
            self.assertLess(time.monotonic(), deadline, "the sender wrote no SDP")
            current = b""
            if os.path.exists(sdp):
                with open(sdp, "rb") as f:
                    current = f.read()
            if current.count(b"\nm=") == medias and current == previous:
                return
            previous = current
            time.sleep(0.1)

    def receive_through_our_sdp(self, name: str, src: str, sender_args: list[str], receiver_args: list[str],
                                out: str) -> None:
        """Streams `src` in a loop to a loopback port, rewrites the sender's
        SDP with our rtpmap and fmtp, and lets ffmpeg receive through it."""
        port = free_rtp_port()
        sdp = self.path(name + "_sender.sdp")
        ours = self.path(name + "_ours.sdp")
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", src, *sender_args, "-sdp_file", sdp, f"rtp://127.0.0.1:{port}"])
        self.wait_sender_sdp(sdp, 1)
        self.run_cmd([tool("sdp_formats"), "rewrite", sdp, ours])
        with open(ours, encoding="utf-8") as f:
            mine = [line for line in f.read().splitlines() if line.startswith(("a=rtpmap", "a=fmtp"))]
        self.assertTrue(mine, "our SDP has no rtpmap")
        self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                      "-protocol_whitelist", "file,udp,rtp", "-i", ours, *receiver_args, out], timeout=90)
        self._stop_all()
        self._procs.clear()

    def test_ffmpeg_receives_through_our_fmtp(self):
        # All-intra video, so that any received picture decodes; the encoders
        # write their parameter sets only out of band (global header), so the
        # receiver depends on the sprop / config parameters that we wrote.
        video = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2"]
        cases = [
            ("h264", [*video, "-c:v", "libx264", "-g", "1", "-bf", "0"], []),
            ("hevc", [*video, "-c:v", "libx265", "-x265-params", "log-level=error:keyint=1", "-bf", "0"], []),
            ("mpeg4", [*video, "-c:v", "mpeg4", "-g", "1", "-bf", "0"], []),
        ]
        for name, encode, rtp_flags in cases:
            with self.subTest(name):
                src = self.path(name + ".mkv")
                self.ffmpeg(*encode, src)
                want = {md5_of(line) for line in self.framemd5(src)}
                self.assertEqual(len(want), 50)  # every picture differs
                out = self.path(name + ".framemd5")
                self.receive_through_our_sdp(name, src, ["-map", "0", "-c", "copy", *rtp_flags, "-f", "rtp"],
                                             ["-map", "0:v", "-frames:v", "20", "-f", "framemd5"], out)
                with open(out, encoding="utf-8") as f:
                    got = [md5_of(line) for line in f if not line.startswith("#")]
                self.assertEqual(len(got), 20)
                # A picture decoded from RTP is a picture of the source (the
                # first may be cut when the receiver joins in its middle).
                self.assertGreaterEqual(sum(1 for h in got if h in want), len(got) - 1)

        # Audio: the decoder needs the configuration we wrote to find the
        # rate and channels; the decoded sound must be the source's 440 Hz
        # tone at the source's rate and channel count.
        cases = [
            ("aac", 44100, "stereo", 2, ["-c:a", "aac"], []),
            ("aac_latm", 48000, "mono", 1, ["-c:a", "aac"], ["-rtpflags", "latm"]),
            ("opus", 48000, "stereo", 2, ["-c:a", "libopus"], []),
        ]
        for name, rate, layout, channels, encode, rtp_flags in cases:
            with self.subTest(name):
                src = self.path(name + ".mkv")
                # Long enough for the received stretch to miss the point where
                # the sender loops the file, whose padding is not the tone.
                self.ffmpeg(*audio(rate, layout, "10"), *encode, src)
                out = self.path(name + ".wav")
                self.receive_through_our_sdp(name, src, ["-map", "0", "-c", "copy", *rtp_flags, "-f", "rtp"],
                                             ["-map", "0:a", "-frames:a", "40", "-f", "wav"], out)
                with wave.open(out) as w:
                    self.assertEqual(w.getframerate(), rate)
                    self.assertEqual(w.getnchannels(), channels)
                    samples = array.array("h", w.readframes(w.getnframes()))[::channels]
                samples = samples[2048:]  # past a cut first frame
                self.assertGreater(len(samples), rate // 2)
                # The typical distance between zero crossings is half a period;
                # the median ignores the glitches of packets lost on a busy
                # machine. A wrong rate would give 404 or 479 Hz.
                crossings = [i for i, (a, b) in enumerate(zip(samples, samples[1:])) if (a < 0) != (b < 0)]
                half_period = statistics.median(b - a for a, b in zip(crossings, crossings[1:]))
                self.assertAlmostEqual(rate / (2 * half_period), 440, delta=15)

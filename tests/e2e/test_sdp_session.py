"""Session descriptions against ffmpeg.

Our SDP reader and session description must read the SDP file that ffmpeg
writes for every codec of the formats, and for a session of several medias;
and ffmpeg must receive and decode an H.264 and AAC stream through the SDP
text that our session description writes."""

import array
import wave

import test_sdp_formats as formats
from harness import E2ETestCase, require, tool


def parse_show(text: str) -> tuple[dict[str, str], list[dict[str, str]]]:
    """The session block and the media blocks printed by "sdp_session show"."""
    blocks = [dict(line.split("=", 1) for line in block.splitlines()) for block in text.strip().split("\n\n")]
    return blocks[0], blocks[1:]


class SDPSessionTest(E2ETestCase):
    def show(self, sdp: str) -> tuple[dict[str, str], list[dict[str, str]]]:
        res = self.run_cmd([tool("sdp_session"), "show", sdp], check=False)
        self.assertEqual(res.returncode, 0, res.stdout.decode() + res.stderr.decode())
        return parse_show(res.stdout.decode())

    # ffmpeg's SDP file for one RTP output, or None when this ffmpeg cannot
    # send the codec over RTP.
    write_sdp = formats.SDPFormatsTest.write_sdp
    wait_sender_sdp = formats.SDPFormatsTest.wait_sender_sdp

    def test_ffmpeg_sdp_files(self):
        for name, args, want in formats.CASES:
            with self.subTest(name):
                sdp = self.write_sdp(name, args)
                if sdp is None:
                    continue  # ffmpeg 5.1 has no AC-3 packetiser
                session, medias = self.show(sdp)
                self.assertEqual(session["title"], "No Name")
                self.assertEqual(session["roundtrip"], "ok")
                self.assertEqual(len(medias), 1, medias)
                media = medias[0]
                self.assertEqual(media["type"], "video" if "-c:v" in args else "audio")
                self.assertEqual(media["profile"], "0")
                self.assertEqual(media["formats"], "1")
                self.assertEqual(media["codec0"], want["codec"])
                self.assertEqual(media["clock_rate0"], want["clock_rate"])
                if "payload_type" in want:
                    self.assertEqual(media["payload_type0"], want["payload_type"])

    def start_sender(self, src: str, ports: list[int]) -> str:
        """Streams every stream of `src` in a loop, each to its own loopback
        port, and returns ffmpeg's SDP file of them."""
        sdp = self.path("sender.sdp")
        outputs = []
        for i, port in enumerate(ports):
            outputs += ["-map", f"0:{i}", "-c", "copy", "-f", "rtp", f"rtp://127.0.0.1:{port}"]
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", src, *outputs, "-sdp_file", sdp])
        self.wait_sender_sdp(sdp, len(ports))
        return sdp

    def test_ffmpeg_receives_through_our_session(self):
        require("ffmpeg")
        # H.264 (all-intra, so that any received picture decodes, with the
        # parameter sets only out of band) and stereo AAC at 48 kHz. The
        # source is long enough for the receiver's stretch of sound to miss
        # the point where the sender loops it (the encoder's padding there
        # is not the tone).
        src = self.path("src.mkv")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=10",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "1", "-bf", "0",
                    "-c:a", "aac", "-ac", "2", "-flags", "+global_header", src)
        want = {formats.md5_of(line) for line in self.framemd5(src)}
        self.assertEqual(len(want), 250)  # every picture differs

        video_port, audio_port = formats.free_rtp_port(), formats.free_rtp_port()
        sender_sdp = self.start_sender(src, [video_port, audio_port])
        _, medias = self.show(sender_sdp)
        self.assertEqual([m["codec0"] for m in medias], ["H264", "MPEG-4 Audio"])

        # Our text, as written; a description of the server names no ports
        # (RTSP sets them up), so the receiver's ports are put into the m=
        # lines, and nothing else is changed.
        ours = self.path("ours.sdp")
        self.run_cmd([tool("sdp_session"), "write", sender_sdp, ours])
        with open(ours, "rb") as f:
            text = f.read().decode()
        self.assertTrue(text.endswith("\r\n"))
        self.assertIn("\r\nm=video 0 RTP/AVP 96\r\n", text)
        self.assertIn("\r\nm=audio 0 RTP/AVP 97\r\n", text)
        receiver_sdp = self.path("receiver.sdp")
        with open(receiver_sdp, "wb") as f:
            f.write(text.replace("m=video 0 ", f"m=video {video_port} ")
                    .replace("m=audio 0 ", f"m=audio {audio_port} ").encode())

        out_video, out_audio = self.path("video.framemd5"), self.path("audio.wav")
        self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                      "-protocol_whitelist", "file,udp,rtp", "-i", receiver_sdp,
                      "-map", "0:v", "-frames:v", "20", "-f", "framemd5", out_video,
                      "-map", "0:a", "-frames:a", "40", "-f", "wav", out_audio], timeout=90)

        with open(out_video, encoding="utf-8") as f:
            got = [formats.md5_of(line) for line in f if not line.startswith("#")]
        self.assertEqual(len(got), 20)
        # A picture decoded from RTP is a picture of the source (the first may
        # be cut when the receiver joins in its middle).
        self.assertGreaterEqual(sum(1 for h in got if h in want), len(got) - 1)

        with wave.open(out_audio) as w:
            self.assertEqual(w.getframerate(), 48000)
            self.assertEqual(w.getnchannels(), 2)
            samples = array.array("h", w.readframes(w.getnframes()))[::2]
        samples = samples[2048:]  # past a cut first frame
        self.assertGreater(len(samples), 24000)
        crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
        self.assertAlmostEqual(crossings / 2 / (len(samples) / 48000), 440, delta=15)

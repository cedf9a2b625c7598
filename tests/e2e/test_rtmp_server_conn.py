"""RTMP server connection and track reader against real publishers: ffmpeg
publishing ffmpeg-made FLV files (H.264 with B-frames and AAC, H.264 and MP3,
pcm_s16le, G.711) into a program made of ServerConn and Reader, which must
find the tracks and every frame with the PTS and DTS that ffprobe reports and
the bytes of the file; ffmpeg's Adobe authentication exchange; GStreamer's
librtmp publishing over the encrypted handshake."""

import hashlib
import json
import struct
import subprocess

from harness import E2ETestCase, require, tool

VIDEO = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"]


def flv_tags(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = struct.unpack(">I", data[5:9])[0] + 4
    while pos + 11 <= len(data):
        kind = data[pos] & 0x1F
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        yield kind, data[pos + 11:pos + 11 + size]
        pos += 11 + size + 4


class RTMPServerConnTest(E2ETestCase):
    def serve(self, *args: str):
        proc = self.start([tool("rtmp_server"), *args])
        line = proc.stdout.readline().decode()
        self.assertTrue(line.startswith("port="), line)
        return proc, int(line.strip().split("=")[1])

    def lines(self, proc) -> list[dict]:
        out, _ = proc.communicate(timeout=120)
        return [json.loads(line) for line in out.decode().splitlines()]

    def packets(self, path: str, kind: str) -> list[dict]:
        out = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=pts,dts",
                            "-of", "json", path]).stdout
        return json.loads(out)["packets"]

    def test_ffmpeg_publishers(self):
        require("ffmpeg", "ffprobe")
        audio_sine = ["-f", "lavfi", "-i", "sine=sample_rate=44100"]
        cases = [
            ("h264_aac.flv", VIDEO + audio_sine + ["-t", "2.5", "-c:v", "libx264", "-bf", "2", "-g", "12",
                                                   "-c:a", "aac"],
             [{"codec": "H264"}, {"codec": "MPEG4Audio", "rate": 44100}], 2),
            ("h264_mp3.flv", VIDEO + audio_sine + ["-t", "2.5", "-c:v", "libx264", "-c:a", "libmp3lame"],
             [{"codec": "H264"}, {"codec": "MPEG1Audio"}], 1),
            ("s16le.flv", audio_sine + ["-t", "2.5", "-ac", "2", "-c:a", "pcm_s16le"],
             [{"codec": "LPCM", "depth": 16, "rate": 44100, "channels": 2}], 1),
            ("alaw.flv", ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "2.5", "-c:a", "pcm_alaw"],
             [{"codec": "G711", "mulaw": False, "channels": 1}], 1),
            ("mulaw.flv", ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "2.5", "-c:a", "pcm_mulaw"],
             [{"codec": "G711", "mulaw": True, "channels": 1}], 1),
        ]
        for name, args, tracks, audio_header in cases:
            with self.subTest(name):
                path = self.path(name)
                self.ffmpeg(*args, "-f", "flv", path)
                proc, port = self.serve("publish", "1")
                self.ffmpeg("-re", "-i", path, "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/cam")
                out = self.lines(proc)
                self.assertEqual(out[0]["url"], f"rtmp://127.0.0.1:{port}/live/cam")
                self.assertTrue(out[0]["publish"])
                self.assertEqual(out[0]["tracks"], tracks)
                self.assertEqual(out[-1], {"end": "EOF"})
                frames = out[1:-1]

                # The bytes of the file's tags: AVCC after the 5-byte video
                # header, samples after the audio header (16-bit PCM swapped
                # to most significant byte first).
                video_md5, audio_md5 = [], []
                for kind, body in flv_tags(path):
                    if kind == 9 and body[1] == 1:
                        video_md5.append(hashlib.md5(body[5:]).hexdigest())
                    elif kind == 8 and not (body[0] >> 4 == 10 and body[1] == 0):
                        data = body[audio_header:]
                        if name == "s16le.flv":
                            data = b"".join(data[i:i + 2][::-1] for i in range(0, len(data), 2))
                        audio_md5.append(hashlib.md5(data).hexdigest())

                audio_track = len(tracks) - 1
                audio = [f for f in frames if f["track"] == audio_track]
                probe_audio = self.packets(path, "a")
                self.assertEqual([f["pts"] for f in audio], [p["pts"] for p in probe_audio])
                self.assertEqual([f["md5"] for f in audio], audio_md5)
                if len(tracks) == 1:
                    continue
                # The first video callback carries the parameter sets of the
                # sequence header.
                video = [f for f in frames if f["track"] == 0][1:]
                probe_video = self.packets(path, "v")
                self.assertEqual([(f["pts"], f["dts"]) for f in video], [(p["pts"], p["dts"]) for p in probe_video])
                self.assertEqual([f["md5"] for f in video], video_md5)

    def test_adobe_authentication(self):
        require("ffmpeg")
        src = self.path("src.flv")
        self.ffmpeg(*VIDEO, "-t", "1", "-c:v", "libx264", "-f", "flv", src)
        proc, port = self.serve("auth", "u", "p", "7")

        def publish(password: str) -> int:
            return subprocess.run(["ffmpeg", "-v", "quiet", "-nostdin", "-re", "-i", src, "-c", "copy", "-f", "flv",
                                   f"rtmp://u:{password}@127.0.0.1:{port}/live/cam"], timeout=60).returncode

        self.assertEqual(publish("p"), 0)
        self.assertNotEqual(publish("wrong"), 0)
        results = []
        for _ in range(6):
            results.append(json.loads(proc.stdout.readline()))
        self.assertEqual([r["result"] for r in results],
                         ["need auth", "need auth 2", "", "need auth", "need auth 2", "authentication failed"])
        accepted = results[2]["tcUrl"]
        self.assertIn("&challenge=", accepted)
        self.assertIn("&response=", accepted)
        # The accepted connection's tcUrl, sent again: refused.
        out = self.run_cmd([tool("rtmp_handshake"), "client", str(port), "live", "plain", accepted]).stdout
        answer = json.loads(out)
        self.assertEqual(answer["answer"], "_error")
        self.assertEqual(answer["description"], "authmod=adobe ?reason=authfailed")
        self.assertEqual(json.loads(proc.stdout.readline()),
                         {"tcUrl": accepted, "result": "authentication failed"})

    def test_gstreamer_encrypted_publisher(self):
        require("gst-launch-1.0")
        proc, port = self.serve("publish", "1")
        self.run_cmd(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=100", "!", "video/x-raw,framerate=25/1",
                      "!", "x264enc", "!", "flvmux", "streamable=true", "!", "rtmpsink",
                      f"location=rtmpe://127.0.0.1:{port}/live/cam"], timeout=120)
        out = self.lines(proc)
        self.assertEqual(out[0]["url"], f"rtmpe://127.0.0.1:{port}/live/cam")
        self.assertEqual(out[0]["tracks"], [{"codec": "H264"}])
        self.assertGreater(len([f for f in out[1:-1] if f["track"] == 0]), 50)

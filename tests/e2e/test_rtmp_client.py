"""RTMP client with the track writer and reader against nginx with its RTMP
module (nginx matches application names exactly, so the stream key travels
in the URL's fragment): publishing the H.264 and AAC frames of an
ffmpeg-made file, which ffprobe and ffmpeg then read from nginx; and playing
from nginx what ffmpeg publishes there, every frame with its timestamps."""

import hashlib
import json
import subprocess

from harness import E2ETestCase, require, tool
from rtmp_peers import start_nginx, wait_nginx_plays


class RTMPClientTest(E2ETestCase):
    def make_file(self) -> str:
        path = self.path("src.flv")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100", "-t", "4", "-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac",
                    "-ac", "2", "-f", "flv", path)
        return path

    def test_publish_to_nginx(self):
        require("ffmpeg", "ffprobe")
        port = start_nginx(self)
        src = self.make_file()
        url = f"rtmp://127.0.0.1:{port}/live/key"
        probe = self.start(["ffprobe", "-v", "error", "-show_streams", "-of", "json", url])
        decode = self.start(["ffmpeg", "-nostdin", "-v", "error", "-t", "3", "-i", url, "-f", "null", "-"])
        wait_nginx_plays(self, port, "key", 2)
        self.run_cmd([tool("rtmp_client"), "publish", f"rtmp://127.0.0.1:{port}/live#key", src], timeout=60)

        out, err = probe.communicate(timeout=60)
        self.assertEqual(probe.returncode, 0, err)
        streams = {s["codec_name"]: s for s in json.loads(out)["streams"]}
        self.assertEqual(set(streams), {"h264", "aac"})
        self.assertEqual((streams["h264"]["width"], streams["h264"]["height"]), (320, 240))
        self.assertEqual(streams["h264"]["r_frame_rate"], "25/1")
        self.assertEqual(streams["aac"]["sample_rate"], "44100")
        self.assertEqual(streams["aac"]["channels"], 2)
        out, err = decode.communicate(timeout=60)
        self.assertEqual(decode.returncode, 0, err)
        self.assertEqual(err.decode(), "")  # decoded without a message

    def test_play_from_nginx(self):
        require("ffmpeg", "ffprobe")
        port = start_nginx(self)
        src = self.make_file()
        player = self.start([tool("rtmp_client"), "play", f"rtmp://127.0.0.1:{port}/live#key", "3000"])
        self.assertEqual(json.loads(player.stdout.readline()), {"connected": True})
        self.ffmpeg("-re", "-i", src, "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/key")
        out, _ = player.communicate(timeout=60)
        lines = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(lines[0], {"tracks": ["0", "4"]})  # H264, MPEG4Audio
        self.assertEqual(lines[-1], {"end": "i/o timeout"})
        frames = lines[1:-1]

        packets = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-show_entries",
                                           "packet=codec_type,pts,dts", "-of", "json", src]).stdout)["packets"]
        video = [f for f in frames if f["track"] == 0]
        audio = [f for f in frames if f["track"] == 1]
        self.assertEqual([(f["pts"], f["dts"]) for f in video],
                         [(p["pts"], p["dts"]) for p in packets if p["codec_type"] == "video"])
        self.assertEqual([f["pts"] for f in audio], [p["pts"] for p in packets if p["codec_type"] == "audio"])
        # The bytes of every frame.
        with open(src, "rb") as f:
            data = f.read()
        pos = int.from_bytes(data[5:9], "big") + 4
        video_md5, audio_md5 = [], []
        while pos + 11 <= len(data):
            kind, size = data[pos] & 0x1F, int.from_bytes(data[pos + 1:pos + 4], "big")
            body = data[pos + 11:pos + 11 + size]
            if kind == 9 and body[1] == 1:
                video_md5.append(hashlib.md5(body[5:]).hexdigest())
            elif kind == 8 and body[1] == 1:
                audio_md5.append(hashlib.md5(body[2:]).hexdigest())
            pos += 11 + size + 4
        self.assertEqual([f["md5"] for f in video], video_md5)
        self.assertEqual([f["md5"] for f in audio], audio_md5)

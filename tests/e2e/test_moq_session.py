"""The Media over QUIC server sessions against real peers, through the RTSP
server on the same path manager (tools/moq_server).

For every draft, our client (tools/moq_client) publishes H.264 and Opus
objects taken from an ffmpeg-made file; the path becomes ready, ffprobe
shows h264 and opus over RTSP and ffmpeg decodes what it reads without an
error. The other way, ffmpeg publishes over RTSP at its pace and our client
subscribes to the catalog and both tracks: one subgroup of type 0x71 per
object, of alias = the request id, in groups 0, 1, 2, ..., with the
stream's timestamps; the video, in Annex B, decodes."""

import json
import os
import re
import subprocess
import time

from harness import QUIET_CONF, E2ETestCase, free_port, free_udp_pair, require, tool

VERSIONS = ["moqt-16", "moqt-17", "moqt-18", "moqt-19"]
CATALOG = {
    "version": 1,
    "tracks": [
        {"name": "0", "packaging": "loc", "isLive": True, "codec": "avc3.42c01e"},
        {"name": "1", "packaging": "loc", "isLive": True, "codec": "opus", "samplerate": 48000, "channels": 2},
    ],
}


def quiet_conf() -> dict:
    out = {}
    for line in QUIET_CONF.splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        out[key] = {"no": False, "yes": True}.get(value, value)
    return out


def split_annexb(data: bytes) -> list[bytes]:
    """The NAL units of an Annex B access unit."""
    units = []
    for part in re.split(b"\x00\x00\x01", data):
        part = part.rstrip(b"\x00")
        if part:
            units.append(part)
    return units


def framemd5(path: str) -> list[tuple[str, str]]:
    """The (stream, hash) of every frame of a framemd5 file."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = [x.strip() for x in line.split(",")]
                out.append((fields[0], fields[-1]))
    return out


def hexdump_bytes(dump: str) -> bytes:
    """The bytes of ffprobe's data dump ("00000000: 0000 0001 0910 ...  ascii")."""
    out = bytearray()
    for line in dump.splitlines():
        _, _, rest = line.partition(": ")
        out += bytes.fromhex(rest[:39].replace(" ", ""))
    return bytes(out)


class MoQSessionTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.rtsp_port = free_port()
        rtp = free_udp_pair()
        self.moq_port = free_port("udp")
        conf = {**quiet_conf(),
                "logLevel": "debug",
                "rtsp": True,
                "rtspAddress": f"127.0.0.1:{self.rtsp_port}",
                "rtpAddress": f"127.0.0.1:{rtp}",
                "rtcpAddress": f"127.0.0.1:{rtp + 1}",
                "rtspTransports": ["tcp"],
                "moqQUICAddress": f"127.0.0.1:{self.moq_port}",
                "paths": {"all_others": {}}}
        conf_path = self.path("server.yml")
        with open(conf_path, "w", encoding="utf-8") as f:
            json.dump(conf, f)  # JSON is YAML
        self.log_path = self.path("server.log")
        self.log = open(self.log_path, "wb")
        self.addCleanup(self.log.close)
        self.server = self.start([tool("moq_server"), conf_path], stderr=self.log, stdin=subprocess.PIPE)
        line = self.server.stdout.readline().decode().split()
        self.assertEqual(line[:1], ["ready"], self.server_log())
        self.assertEqual(int(line[1]), self.moq_port)
        self.fingerprint = line[2]

    def server_log(self) -> str:
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, pattern: str, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.server_log()):
            self.assertLess(time.monotonic(), deadline, f"no {pattern!r} in:\n{self.server_log()[-6000:]}")
            self.assertIsNone(self.server.poll(), self.server_log()[-6000:])
            time.sleep(0.1)

    def make_clip(self, seconds: int = 4) -> str:
        """H.264 (a key frame a second, no B-frames) at 30 frames a second,
        and Opus."""
        clip = self.path("clip.ts")
        self.run_cmd(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                      "-c:v", "libx264", "-profile:v", "baseline", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p",
                      "-c:a", "libopus", "-ac", "2", "-f", "mpegts", clip])
        return clip

    def video_hashes(self, clip: str) -> set[str]:
        """The hash of every decoded picture of the clip."""
        out = self.path("source.md5")
        self.run_cmd(["ffmpeg", "-v", "error", "-i", clip, "-map", "0:v", "-f", "framemd5", out])
        return {h for _, h in framemd5(out)}

    def assert_pictures_of(self, source: set[str], hashes: list[str], least: int) -> None:
        """From the first picture that decodes as the source's, every picture
        is one of the source's, bit for bit: nothing was lost or damaged on
        the way (a reader that joins between key frames may first show
        pictures without their references)."""
        start = next((i for i, h in enumerate(hashes) if h in source), len(hashes))
        pictures = hashes[start:]
        self.assertGreaterEqual(len(pictures), least, f"{len(hashes)} pictures, the first of the source at {start}")
        damaged = [i for i, h in enumerate(pictures) if h not in source]
        self.assertEqual(damaged, [], "pictures that differ from the source's")

    def frames_file(self, clip: str) -> str:
        """The clip's packets as the publishing tool reads them: track, key,
        presentation time in the track's clock, and the payload (H.264 with
        each NAL unit after its length)."""
        probe = self.run_cmd(["ffprobe", "-v", "error", "-show_packets", "-show_data", "-show_streams",
                              "-of", "json", clip]).stdout
        info = json.loads(probe)
        kinds = {s["index"]: s["codec_name"] for s in info["streams"]}
        records = []
        for p in info["packets"]:
            kind = kinds[p["stream_index"]]
            data = hexdump_bytes(p["data"])
            pts = int(p["pts"])
            if kind == "h264":
                nalus = [n for n in split_annexb(data) if n[0] & 0x1F != 9]  # no access unit delimiters
                payload = b"".join(len(n).to_bytes(4, "big") + n for n in nalus)
                records.append((0, "K" in p["flags"], pts, payload))
            elif kind == "opus":
                records.append((1, True, pts * 48000 // 90000, data))
        records.sort(key=lambda r: r[2] if r[0] == 0 else r[2] * 90000 // 48000)
        out = self.path("frames.bin")
        with open(out, "wb") as f:
            for track, key, pts, payload in records:
                f.write(bytes([track, 1 if key else 0]) + pts.to_bytes(8, "big", signed=True)
                        + len(payload).to_bytes(4, "big") + payload)
        return out

    def test_publish_every_version_and_read_over_rtsp(self) -> None:
        clip = self.make_clip()
        source = self.video_hashes(clip)
        frames = self.frames_file(clip)
        catalog = self.path("catalog.json")
        with open(catalog, "w", encoding="utf-8") as f:
            json.dump(CATALOG, f)
        for version in VERSIONS:
            with self.subTest(version=version):
                path = f"cam{version[-2:]}"
                pub = self.start([tool("moq_client"), "publish", f"moqt://127.0.0.1:{self.moq_port}/{path}",
                                  self.fingerprint, version, catalog, frames], stdin=subprocess.PIPE)
                self.wait_log(rf"\[path {path}\] stream is available and online, 2 tracks \(H264, Opus\)")
                url = f"rtsp://127.0.0.1:{self.rtsp_port}/{path}"
                probe = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                                      "-of", "json", url], timeout=60).stdout
                codecs = sorted(s["codec_name"] for s in json.loads(probe)["streams"])
                self.assertEqual(codecs, ["h264", "opus"])
                md5 = self.path(f"{path}.md5")
                res = self.run_cmd(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "3",
                                    "-fps_mode", "passthrough", "-f", "framemd5", md5], timeout=60)
                self.assertEqual(res.stderr.decode(errors="replace").strip(), "")
                got = framemd5(md5)
                self.assert_pictures_of(source, [h for s, h in got if s == "0"], 45)
                # Opus packets of 20 ms.
                self.assertGreaterEqual(len([h for s, h in got if s == "1"]), 75)
                pub.stdin.close()
                self.assertEqual(pub.wait(timeout=60), 0, pub.stderr.read().decode(errors="replace"))
                self.wait_log(rf"\[path {path}\] destroyed")
        log = self.server_log()
        self.assertNotIn("ERR", log)

    def test_read_a_path_published_over_rtsp(self) -> None:
        # Long enough for every draft's reader: a loop would bend the
        # timestamps where it starts over.
        clip = self.make_clip(60)
        source = self.video_hashes(clip)
        url = f"rtsp://127.0.0.1:{self.rtsp_port}/live"
        self.start(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy",
                    "-f", "rtsp", "-rtsp_transport", "tcp", url], stdin=subprocess.DEVNULL)
        self.wait_log(r"\[path live\] stream is available and online, 2 tracks \(H264, Opus\)")
        for version in VERSIONS:
            with self.subTest(version=version):
                out = self.path(version)
                os.mkdir(out)
                self.run_cmd([tool("moq_client"), "subscribe", f"moqt://127.0.0.1:{self.moq_port}/live",
                              self.fingerprint, version, out, "40"], timeout=120)
                with open(os.path.join(out, "catalog.json"), encoding="utf-8") as f:
                    tracks = json.load(f)["tracks"]
                self.assertEqual([t["codec"] for t in tracks], ["avc3.640028", "opus"])
                with open(os.path.join(out, "objects.json"), encoding="utf-8") as f:
                    objects = json.load(f)
                for track, alias, step in ((0, 2, 3000), (1, 3, 960)):
                    mine = sorted((o for o in objects if o["track"] == track), key=lambda o: o["group"])
                    self.assertGreater(len(mine), 10)
                    self.assertEqual({o["type"] for o in mine}, {0x71})
                    self.assertEqual({o["alias"] for o in mine}, {alias})
                    self.assertEqual([o["group"] for o in mine], list(range(len(mine))))
                    # The stream's times: one frame (30 a second) or one
                    # Opus packet (20 ms) apart, give or take the rounding
                    # of the publisher's clock into RTP's.
                    gaps = [b["timestamp"] - a["timestamp"] for a, b in zip(mine, mine[1:])]
                    self.assertTrue(all(abs(g - step) <= 1 for g in gaps), (track, gaps))
                    self.assertLessEqual(abs(mine[-1]["timestamp"] - mine[0]["timestamp"] - step * (len(mine) - 1)),
                                         1)
                # The track starts at a key frame: every picture decodes as
                # the source's.
                video_md5 = os.path.join(out, "video.md5")
                res = self.run_cmd(["ffmpeg", "-v", "error", "-f", "h264", "-i", os.path.join(out, "video.h264"),
                                    "-fps_mode", "passthrough", "-f", "framemd5", video_md5])
                self.assertEqual(res.stderr.decode(errors="replace").strip(), "")
                hashes = [h for _, h in framemd5(video_md5)]
                self.assertGreaterEqual(len(hashes), 40)
                self.assertEqual([i for i, h in enumerate(hashes) if h not in source], [])
        self.wait_log(r"closed: SUBSCRIBE catalog stream closed|closed: AcceptUniStream returned")

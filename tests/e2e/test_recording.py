"""Recording by the server program, started from its YAML file, with ffmpeg
publishing over RTSP and RTMP.

MPEG-TS segments begin with a key frame, play back to back through ffmpeg's
concat demuxer, and their completion hooks add up to the recorded time;
fMP4 segments of H.264 + AAC, H.265 + Opus and M-JPEG + G.711 decode
silently, carry one stream id and the numbers 0, 1, 2, ... in their info
boxes, and have a movie duration equal to their completion hook. After
`kill -9` of the server every finished segment still passes, and the cut one
opens and decodes; a playback server started on the same folders lists the
cut recording up to its last complete part and serves it, and any 10 s
stretch of it, in both formats. Changing the record settings in the file
restarts the recording with the new ones; turning recording off ends it."""

import datetime
import glob
import json
import os
import signal
import struct
import subprocess
import time
import urllib.parse

from harness import E2ETestCase, ServerProcess, free_port, program, quiet_conf, require, write_atomically

HOOK = """#!/bin/sh
echo "$1 $RLX_SEGMENT_PATH $RLX_SEGMENT_DURATION" >> "$(dirname "$0")/hooks.txt"
"""


# ---- MP4 boxes ----

def boxes(data: bytes, start: int = 0, end: int | None = None):
    """(type, payload start, box end) of each box wholly inside data[start:end]."""
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        head = 8
        if size == 1:
            if pos + 16 > end:
                return
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            head = 16
        if size < head or pos + size > end:
            return
        yield kind.decode("latin-1"), pos + head, pos + size
        pos += size


def child(data: bytes, start: int, end: int, kind: str) -> tuple[int, int] | None:
    for k, s, e in boxes(data, start, end):
        if k == kind:
            return s, e
    return None


def movie_duration(data: bytes) -> float:
    moov = child(data, 0, len(data), "moov")
    mvhd = child(data, *moov, "mvhd")
    version = data[mvhd[0]]
    assert version == 0, version
    timescale, duration = struct.unpack(">II", data[mvhd[0] + 12:mvhd[0] + 20])
    return duration / timescale


def info_box(data: bytes) -> tuple[str, int]:
    """The stream id (hex) and segment number of the recording info box."""
    moov = child(data, 0, len(data), "moov")
    udta = child(data, *moov, "udta")
    rlxi = child(data, *udta, "rlxi")
    payload = data[rlxi[0] + 4:rlxi[1]]
    return payload[:16].hex(), struct.unpack(">Q", payload[16:24])[0]


def info_dts(data: bytes) -> float:
    """The segment's start on its recording run's own timeline (seconds)."""
    moov = child(data, 0, len(data), "moov")
    udta = child(data, *moov, "udta")
    rlxi = child(data, *udta, "rlxi")
    return struct.unpack(">q", data[rlxi[0] + 4 + 24:rlxi[0] + 4 + 32])[0] / 1e9


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def complete_fragments(data: bytes) -> int:
    return sum(1 for k, _, _ in boxes(data) if k == "moof")


class RecordingTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "curl")
        self.rec = self.path("rec")
        write_atomically(self.path("hook.sh"), HOOK)
        os.chmod(self.path("hook.sh"), 0o755)

    # ---- helpers ----

    def clip(self, name: str, seconds: int, video: list[str], audio_src: str, audio: list[str]) -> str:
        out = self.path(name)
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", audio_src,
                    "-t", str(seconds), *video, *audio, out)
        return out

    def h264_aac(self, seconds: int, ext: str = "mp4") -> str:
        return self.clip(f"h264_aac_{seconds}.{ext}", seconds,
                         ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "2"],
                         "sine=frequency=440:sample_rate=48000", ["-c:a", "aac", "-b:a", "64k", "-ac", "2"])

    def path_conf(self, fmt: str, segment: str, part: str = "1s") -> dict:
        hook = self.path("hook.sh")
        return {"record": True, "recordPath": f"{self.rec}/%path/%Y-%m-%d_%H-%M-%S-%f", "recordFormat": fmt,
                "recordSegmentDuration": segment, "recordPartDuration": part,
                "runOnRecordSegmentCreate": f"{hook} create", "runOnRecordSegmentComplete": f"{hook} complete"}

    def serve(self, paths: dict, name: str = "server", **extra) -> tuple[ServerProcess, dict]:
        ports = {"rtsp": free_port(), "rtmp": free_port()}
        conf = {**quiet_conf(), "rtsp": True, "rtspAddress": f"127.0.0.1:{ports['rtsp']}",
                "rtspTransports": ["tcp"], "rtmp": True, "rtmpAddress": f"127.0.0.1:{ports['rtmp']}",
                "readTimeout": "5s", "writeTimeout": "5s", "paths": paths, **extra}
        conf_path = self.path(f"{name}.yml")
        write_atomically(conf_path, json.dumps(conf))  # JSON is YAML
        srv = ServerProcess(self, [program(), conf_path])
        srv.wait_line("[RTSP] started with listener")
        srv.wait_line("[RTMP] started with listener")
        ports["conf"] = conf_path
        ports["doc"] = conf
        return srv, ports

    def publish_rtsp(self, ports: dict, path: str, clip: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", clip,
                           "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                           f"rtsp://127.0.0.1:{ports['rtsp']}/{path}"])

    def publish_rtmp(self, ports: dict, path: str, clip: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", clip,
                           "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{ports['rtmp']}/{path}"])

    def wait_until(self, what, timeout: float, message: str, srv: ServerProcess | None = None):
        deadline = time.monotonic() + timeout
        while True:
            value = what()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(message + ("\n" + srv.text()[-4000:] if srv else ""))
            time.sleep(0.1)

    def segments(self, path: str) -> list[str]:
        return sorted(f for f in glob.glob(os.path.join(self.rec, path, "*")) if not f.endswith(".tmp"))

    def hooks(self, kind: str, path: str) -> dict[str, float]:
        """Segment file -> duration (completion) or 0 (creation) of the hooks run."""
        try:
            with open(self.path("hooks.txt"), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return {}
        out = {}
        for line in lines:
            words = line.split(" ")
            if len(words) == 3 and words[0] == kind and os.path.dirname(words[1]) == os.path.join(self.rec, path):
                out[words[1]] = float(words[2]) if words[2] else 0.0
        return out

    def decode_errors(self, path: str) -> str:
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"])
        return res.stderr.decode(errors="replace")

    def frames(self, path: str) -> int:
        """Video frames decoded; the decoder must end with exit code 0."""
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map", "0:v",
                            "-f", "framecrc", "-"])
        return len([l for l in res.stdout.decode().splitlines() if l and not l.startswith("#")])

    def probe_duration(self, path: str) -> float:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path])
        return float(res.stdout.decode().strip())

    def first_video_frame(self, path: str) -> str:
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames", "-read_intervals",
                            "%+#1", "-show_entries", "frame=key_frame,pict_type", "-of", "csv=p=0", path])
        return res.stdout.decode().strip().splitlines()[0]

    def first_video_packet_flags(self, path: str) -> str:
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-read_intervals",
                            "%+#1", "-show_entries", "packet=flags", "-of", "csv=p=0", path])
        return res.stdout.decode().strip().splitlines()[0]

    def video_offsets(self, path: str) -> list[int]:
        """PTS - DTS of each video packet, in milliseconds."""
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts_time,dts_time", "-of", "csv=p=0", path])
        out = []
        for line in res.stdout.decode().splitlines():
            pts, dts = line.split(",")[:2]
            out.append(round((float(pts) - float(dts)) * 1000))
        return out

    def first_dts(self, path: str) -> float:
        res = self.run_cmd(["ffprobe", "-v", "error", "-read_intervals", "%+#20", "-show_entries",
                            "packet=dts_time", "-of", "csv=p=0", path])
        return min(float(l.split(",")[0]) for l in res.stdout.decode().splitlines() if l.strip() not in ("", "N/A"))

    def check_fmp4_finished(self, seg: str, hook: float | None) -> None:
        mvhd = movie_duration(read(seg))
        if hook is not None:
            self.assertAlmostEqual(mvhd, hook, delta=0.0011, msg=seg)
        self.assertGreater(mvhd, 0, seg)
        self.assertEqual(self.decode_errors(seg), "", seg)
        # ffprobe's duration spans the presentation times of every track
        # (composition offsets and audio before the key frame included).
        probed = self.probe_duration(seg)
        self.assertGreaterEqual(probed, mvhd - 0.05, seg)
        self.assertLessEqual(probed, mvhd + 0.5, seg)

    def check_info_boxes(self, segs: list[str]) -> None:
        ids, numbers = set(), []
        for seg in segs:
            sid, num = info_box(read(seg))
            ids.add(sid)
            numbers.append(num)
        self.assertEqual(len(ids), 1, ids)
        self.assertEqual(numbers, list(range(len(segs))))

    # ---- tests ----

    def test_mpegts_segments_and_kill(self) -> None:
        """RTMP publisher, MPEG-TS segments of 2 s; the server is killed
        while the fourth segment is being written."""
        clip = self.h264_aac(30, "flv")
        srv, ports = self.serve({"cam": self.path_conf("mpegts", "2s", "500ms")})
        self.publish_rtmp(ports, "cam", clip)
        srv.wait_line("[path cam] [recorder] recording 2 tracks (H264, MPEG-4 Audio)")

        def ready():
            segs = self.segments("cam")
            done = self.hooks("complete", "cam")
            return (len(done) >= 3 and len(segs) >= 4 and segs[-1] not in done
                    and os.path.getsize(segs[-1]) >= 188 * 100)
        self.wait_until(ready, 60, "no fourth segment being written", srv)
        self.assertEqual(srv.stop(signal.SIGKILL), -signal.SIGKILL)

        segs = self.segments("cam")
        done = self.hooks("complete", "cam")
        finished, cut = segs[:-1], segs[-1]
        self.assertTrue(all(s.endswith(".ts") for s in segs), segs)
        self.assertTrue(all(s in done for s in finished[:3]), (finished, done))
        for seg in finished:
            with self.subTest(seg=os.path.basename(seg)):
                self.assertTrue(self.first_video_frame(seg).startswith("1,I"), seg)
                self.assertEqual(self.decode_errors(seg), "", seg)
        # Back to back.
        with open(self.path("list.txt"), "w", encoding="utf-8") as f:
            f.writelines(f"file '{s}'\n" for s in finished)
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                            self.path("list.txt"), "-f", "null", "-"])
        self.assertEqual(res.stderr.decode(errors="replace"), "")
        # The transport stream runs on across the files of a run: the hook
        # durations add up to the time from the first segment to the first
        # one whose hook had not run when the server was killed.
        k = next(i for i, seg in enumerate(segs) if seg not in done)
        recorded = self.first_dts(segs[k]) - self.first_dts(segs[0])
        self.assertAlmostEqual(sum(done[seg] for seg in segs[:k]), recorded, delta=0.1)
        # The cut segment opens and decodes up to where it was cut.
        self.run_cmd(["ffprobe", "-v", "error", cut])
        self.assertGreater(self.frames(cut), 0)

    def test_fmp4_feeds(self) -> None:
        """Three feeds over RTSP, each recorded into 2 s fMP4 segments until
        its publisher ends."""
        feeds = {
            "avc": (self.h264_aac(7), "2 tracks (H264, MPEG-4 Audio)"),
            "hevc": (self.clip("hevc_opus.mkv", 7,
                               ["-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                                "keyint=25:min-keyint=25:bframes=2:log-level=error"],
                               "sine=frequency=440:sample_rate=48000", ["-c:a", "libopus", "-ac", "2"]),
                     "2 tracks (H265, Opus)"),
            "mjpeg": (self.clip("mjpeg_g711.mkv", 7, # RTP/JPEG carries standard Huffman tables and
                                # one quantization table per component.
                                ["-c:v", "mjpeg", "-huffman", "default", "-force_duplicated_matrix", "1",
                                 "-pix_fmt", "yuvj420p", "-q:v", "5"],
                                "sine=frequency=440:sample_rate=8000", ["-c:a", "pcm_mulaw", "-ac", "1"]),
                      "2 tracks (M-JPEG, G711)"),
        }
        srv, ports = self.serve({name: self.path_conf("fmp4", "2s") for name in feeds})
        pubs = {name: self.publish_rtsp(ports, name, clip) for name, (clip, _) in feeds.items()}
        for name, (_, tracks) in feeds.items():
            srv.wait_line(f"[path {name}] [recorder] recording {tracks}")
        for name, pub in pubs.items():
            self.assertEqual(pub.wait(timeout=60), 0, pub.stderr.read().decode(errors="replace"))
        for name in feeds:
            # The path closes its recorder once the publisher has gone.
            self.wait_until(lambda: set(self.hooks("complete", name)) == set(self.segments(name)) and
                            self.segments(name), 30, f"segments of {name} not completed", srv)
        for name in feeds:
            segs = self.segments(name)
            done = self.hooks("complete", name)
            with self.subTest(feed=name):
                self.assertGreaterEqual(len(segs), 3, segs)
                self.assertTrue(all(s.endswith(".mp4") for s in segs), segs)
                self.assertEqual(set(self.hooks("create", name)), set(segs))
                self.check_info_boxes(segs)
                for seg in segs:
                    self.check_fmp4_finished(seg, done[seg])
        self.assertEqual(srv.stop(), 0, srv.text()[-4000:])

    def test_fmp4_kill_and_playback(self) -> None:
        """RTSP publisher, fMP4 segments of 3 s with 500 ms parts; the server
        is killed after four segments; a playback server on the same folders
        lists and serves what was recorded."""
        clip = self.h264_aac(30)
        srv, ports = self.serve({"cam": self.path_conf("fmp4", "3s", "500ms")})
        self.publish_rtsp(ports, "cam", clip)
        srv.wait_line("[path cam] [recorder] recording 2 tracks (H264, MPEG-4 Audio)")

        def ready():
            segs = self.segments("cam")
            done = self.hooks("complete", "cam")
            if len(done) < 4 or len(segs) < 5 or segs[-1] in done:
                return False
            return complete_fragments(read(segs[-1])) >= 2
        self.wait_until(ready, 60, "no fifth segment being written", srv)
        self.assertEqual(srv.stop(signal.SIGKILL), -signal.SIGKILL)

        segs = self.segments("cam")
        done = self.hooks("complete", "cam")
        finished, cut = segs[:-1], segs[-1]
        for seg in finished:
            with self.subTest(seg=os.path.basename(seg)):
                self.check_fmp4_finished(seg, done.get(seg))
        self.check_info_boxes(segs)
        self.assertEqual(movie_duration(read(cut)), 0)  # never patched
        self.run_cmd(["ffprobe", "-v", "error", cut])
        self.assertEqual(self.decode_errors(cut), "")
        self.assertGreater(self.frames(cut), 0)

        # The playback server, credentials required.
        play = free_port()
        untrusted = free_port()
        users = [{"user": "u", "pass": "p", "ips": [], "permissions": [{"action": "playback"}]}]
        for port, proxies, name in ((play, ["127.0.0.1"], "play"), (untrusted, [], "play2")):
            conf = {**quiet_conf(), "playback": True, "playbackAddress": f"127.0.0.1:{port}",
                    "playbackTrustedProxies": proxies, "authInternalUsers": users,
                    "paths": {"cam": {"recordPath": f"{self.rec}/%path/%Y-%m-%d_%H-%M-%S-%f"},
                              "ts": {"recordPath": f"{self.rec}/%path/%Y-%m-%d_%H-%M-%S-%f",
                                     "recordFormat": "mpegts"},
                              "~^.*$": {"recordPath": f"{self.rec}/%path/%Y-%m-%d_%H-%M-%S-%f"}}}
            write_atomically(self.path(f"{name}.yml"), json.dumps(conf))
            p = ServerProcess(self, [program(), self.path(f"{name}.yml")])
            p.wait_line(f"[playback] started with listener on 127.0.0.1:{port} (TCP/HTTP)")
            if name == "play":
                player = p

        def curl(url: str, *args: str) -> tuple[int, bytes]:
            res = self.run_cmd(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *args, url], check=False)
            body, _, code = res.stdout.rpartition(b"\n")
            return int(code), body

        head = self.run_cmd(["curl", "-s", "-i", f"http://127.0.0.1:{play}/list?path=cam"]).stdout.decode()
        self.assertTrue(head.startswith("HTTP/1.1 401"), head)
        self.assertIn('Www-Authenticate: Basic realm="relaynox"', head)
        pre = self.run_cmd(["curl", "-s", "-i", "-X", "OPTIONS", "-H", "Origin: http://example.test", "-H",
                            "Access-Control-Request-Method: GET", f"http://127.0.0.1:{play}/list?path=cam"])
        self.assertTrue(pre.stdout.startswith(b"HTTP/1.1 204"), pre.stdout)
        # Wrong credentials: 401 after the delay, with one warning line.
        code, body = curl(f"http://u:wrong@127.0.0.1:{play}/list?path=cam")
        self.assertEqual(code, 401, body)
        player.wait_line("WAR [playback] [conn 127.0.0.1:")
        base = f"http://u:p@127.0.0.1:{play}"
        # Names that leave the record folders, and MPEG-TS recordings.
        os.makedirs(os.path.join(self.rec, "ts"))
        write_atomically(os.path.join(self.rec, "ts", "2026-01-01_00-00-00-000000.ts"), "")
        for query, status, text in (("path=../x", 400, "invalid path name"),
                                    ("path=%2e%2e/x", 400, "invalid path name"),
                                    ("path=/etc", 400, "invalid path name"),
                                    ("path=ts", 500, "MPEG-TS format is not supported yet")):
            with self.subTest(query=query):
                code, body = curl(f"{base}/list?{query}")
                self.assertEqual(code, status, body)
                self.assertIn(text, json.loads(body)["error"])
        code, body = curl(f"{base}/list?path=cam")
        self.assertEqual(code, 200, body)
        spans = json.loads(body)
        self.assertEqual(len(spans), 1, spans)  # one run: the segments join
        span = spans[0]
        # Up to the cut segment's last complete part: from the first
        # segment's start to the cut one's (on the run's own timeline, where
        # "/get" places them too) plus the end of the cut one's whole
        # fragments, as ffprobe reads them.
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "packet=dts_time,duration_time", "-of",
                            "csv=p=0", cut])
        cut_end = max(float(d) + float(t) for d, t in (l.split(",")[:2] for l in res.stdout.decode().splitlines()
                                                       if "N/A" not in l))
        expected = (info_dts(read(cut)) - info_dts(read(segs[0]))) + cut_end
        self.assertAlmostEqual(span["duration"], expected, delta=0.05)
        self.assertTrue(span["url"].startswith(f"http://127.0.0.1:{play}/get?"), span)

        # The whole span, in both formats.
        url = span["url"].replace("http://", "http://u:p@")
        for fmt in ("", "&format=mp4"):
            with self.subTest(span=fmt or "fmp4"):
                out = self.path(f"span{len(fmt)}.mp4")
                self.ffmpeg("-i", url + fmt, "-c", "copy", out)
                self.assertAlmostEqual(self.probe_duration(out), span["duration"], delta=0.3)
                self.assertEqual(self.decode_errors(out), "")

        # 10 s from 1.5 s in.
        start = datetime.datetime.fromisoformat(span["start"]) + datetime.timedelta(seconds=1.5)
        recorded_offsets = [o for s in segs for o in self.video_offsets(s)]
        for fmt, low, high in (("fmp4", 9.9, 11.1), ("mp4", 9.7, 10.3)):
            with self.subTest(range=fmt):
                q = urllib.parse.urlencode({"path": "cam", "start": start.isoformat(), "duration": "10",
                                            "format": fmt})
                out = self.path(f"range.{fmt}.mp4")
                self.ffmpeg("-i", f"{base}/get?{q}", "-c", "copy", out)
                self.assertGreaterEqual(self.probe_duration(out), low)
                self.assertLessEqual(self.probe_duration(out), high)
                # A key frame first (in the MP4, the samples before the start
                # are cut by its edit list but still come first).
                self.assertTrue(self.first_video_packet_flags(out).startswith("K"), out)
                self.assertEqual(self.decode_errors(out), "")
                if fmt == "mp4":
                    offsets = self.video_offsets(out)
                    runs = [i for i in range(len(recorded_offsets) - len(offsets) + 1)
                            if recorded_offsets[i:i + len(offsets)] == offsets]
                    self.assertTrue(runs, (offsets, recorded_offsets))

        # Bounds.
        first = datetime.datetime.fromisoformat(span["start"])
        end = first + datetime.timedelta(seconds=span["duration"])
        cases = [
            ("before the first, ending before it", first - datetime.timedelta(seconds=60), "30", 404),
            ("before the first, ending inside", first - datetime.timedelta(seconds=60), "62", 200),
            ("inside, ending after the last", first + datetime.timedelta(seconds=2), "600", 200),
            ("after the last", end + datetime.timedelta(seconds=5), "10", 404),
        ]
        for name, at, duration, status in cases:
            with self.subTest(bounds=name):
                q = urllib.parse.urlencode({"path": "cam", "start": at.isoformat(), "duration": duration,
                                            "format": "mp4"})
                code, body = curl(f"{base}/get?{q}")
                self.assertEqual(code, status, body[:300])

        # X-Forwarded-Proto counts only from a trusted proxy.
        for port, scheme in ((play, "https"), (untrusted, "http")):
            with self.subTest(proxy=scheme):
                code, body = curl(f"http://u:p@127.0.0.1:{port}/list?path=cam", "-H", "X-Forwarded-Proto: https")
                self.assertEqual(code, 200, body)
                self.assertTrue(json.loads(body)[0]["url"].startswith(f"{scheme}://127.0.0.1:{port}/get?"), body)
        self.assertEqual(len([l for l in player.text().splitlines() if "WAR [playback]" in l]), 1, player.text())
        self.assertEqual(player.stop(), 0)

    def test_record_settings_reload(self) -> None:
        """The file changes while a publisher is on: a new format restarts the
        recording with it; recording turned off stops it."""
        clip = self.h264_aac(40)
        srv, ports = self.serve({"cam": self.path_conf("fmp4", "1h")})
        self.publish_rtsp(ports, "cam", clip)
        srv.wait_line("[path cam] [recorder] recording 2 tracks (H264, MPEG-4 Audio)")
        self.wait_until(lambda: self.hooks("create", "cam"), 30, "no segment created", srv)

        doc = ports["doc"]
        doc["paths"]["cam"]["recordFormat"] = "mpegts"
        write_atomically(ports["conf"], json.dumps(doc))
        srv.wait_line("[path cam] [recorder] recording stopped")
        srv.wait_line("[path cam] [recorder] recording 2 tracks (H264, MPEG-4 Audio)", count=2)
        self.wait_until(lambda: [s for s in self.hooks("create", "cam") if s.endswith(".ts")], 30,
                        "no MPEG-TS segment created", srv)
        mp4 = [s for s in self.segments("cam") if s.endswith(".mp4")]
        self.assertEqual(len(mp4), 1, mp4)
        self.wait_until(lambda: mp4[0] in self.hooks("complete", "cam"), 30, "fMP4 segment not completed", srv)
        self.check_fmp4_finished(mp4[0], self.hooks("complete", "cam")[mp4[0]])

        doc["paths"]["cam"]["record"] = False
        write_atomically(ports["conf"], json.dumps(doc))
        srv.wait_line("[path cam] [recorder] recording stopped", count=2)
        ts = [s for s in self.segments("cam") if s.endswith(".ts")]
        self.wait_until(lambda: all(s in self.hooks("complete", "cam") for s in ts), 30,
                        "MPEG-TS segment not completed", srv)
        self.assertEqual(len(ts), 1, ts)
        self.assertEqual(self.decode_errors(ts[0]), "")
        self.assertEqual(srv.stop(), 0, srv.text()[-4000:])

    def test_old_segments_deleted(self) -> None:
        """Two paths record 2 s fMP4 segments: one deletes them 4 s after
        they end, the other ("0s") never. The first keeps a bounded tail of
        its recording, always the newest segments and the one being written;
        the second keeps everything. A reload to an hour stops the deletions
        without a restart, and what was being written meanwhile is whole."""
        clip = self.h264_aac(150)
        srv, ports = self.serve({"cam": {**self.path_conf("fmp4", "2s"), "recordDeleteAfter": "4s"},
                                 "keep": {**self.path_conf("fmp4", "2s"), "recordDeleteAfter": "0s"}})
        pubs = [self.publish_rtsp(ports, "cam", clip), self.publish_rtmp(ports, "keep", clip)]
        srv.wait_line("[path cam] [recorder] recording 2 tracks (H264, MPEG-4 Audio)")
        srv.wait_line("[path keep] [recorder] recording 2 tracks (H264, MPEG-4 Audio)")

        def created(path: str) -> list[str]:
            return sorted(self.hooks("create", path))

        def check_tail() -> int:
            """The segments of "cam" on disk are its newest ones (the cleaner
            deletes the oldest first, and never all); those of "keep" are all
            there. Returns how many "cam" has."""
            made = created("cam")  # before the listing: a file may go, none comes back
            on_disk = set(self.segments("cam"))
            gone = [s for s in made if s not in on_disk]
            self.assertEqual(gone, made[:len(gone)], "a segment deleted before an older one")
            self.assertIn(made[-1], on_disk, "the newest segment deleted")
            self.assertLessEqual(set(created("keep")), set(self.segments("keep")), "a segment of the 0s path deleted")
            return len(on_disk)

        # The first segment goes once it has been over for 4 s.
        self.wait_until(lambda: len(created("cam")) >= 2, 60, "no second segment", srv)
        first = created("cam")[0]
        self.wait_until(lambda: not os.path.exists(first), 60, "the first segment stays", srv)

        # Over 15 more segments (kept, 17 files or more) the path holds the
        # few of the last seconds: a segment goes 4 s after its end, at the
        # next pass (every 2 s).
        most = 0
        start = len(created("cam"))
        for n in range(start + 1, start + 16):
            self.wait_until(lambda: len(created("cam")) >= n, 60, f"no segment {n}", srv)
            most = max(most, check_tail())
        self.assertLessEqual(most, 10, "the segments on disk are not bounded")
        print(f"at most {most} segments of 2 s on disk, {len(created('cam'))} recorded")

        # A reload to an hour: the running cleaner takes it (its next pass is
        # half an hour away); the path's recorder starts a new run.
        doc = ports["doc"]
        doc["paths"]["cam"]["recordDeleteAfter"] = "1h"
        write_atomically(ports["conf"], json.dumps(doc))
        srv.wait_line("[path cam] [recorder] recording stopped")
        before = set(created("cam"))
        self.wait_until(lambda: len(created("cam")) >= len(before) + 4, 60, "no segments after the reload", srv)
        check_tail()
        for pub in pubs:
            pub.terminate()
            pub.wait(timeout=60)
        self.wait_until(lambda: set(self.hooks("complete", "cam")) >= set(self.segments("cam")) and
                        set(self.hooks("complete", "keep")) >= set(self.segments("keep")), 60,
                        "segments not completed", srv)

        check_tail()
        on_disk, made = self.segments("cam"), created("cam")
        self.assertLessEqual(set(made) - before, set(on_disk), "a segment deleted after the reload")
        # The segments written while deletions ran, the one being written
        # when they stopped included, are there and whole; the later ones
        # decode.
        self.assertTrue(set(on_disk) & before, "the segment being written was deleted")
        done = self.hooks("complete", "cam")
        for seg in on_disk:
            with self.subTest(seg=os.path.basename(seg)):
                if seg in before:
                    self.check_fmp4_finished(seg, done[seg])
                else:
                    self.assertEqual(self.decode_errors(seg), "", seg)
        self.assertEqual(self.segments("keep"), created("keep"))
        self.assertEqual(srv.stop(), 0, srv.text()[-4000:])

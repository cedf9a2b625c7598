"""RTMP wire layer against independent readers: a session written by our
chunk writer to a loopback socket after a plain handshake, decoded by
tshark's RTMP dissector with every header and AMF0 field as written; the
onMetaData tag of an ffmpeg-made FLV file decoded by our AMF0 reader to the
values ffprobe reports; and every tag body of such a file through our chunk
writer and reader."""

import json
import socket
import subprocess
import threading
import xml.etree.ElementTree as ET

from harness import E2ETestCase, free_port, require, tool


class PlainHandshakeServer(threading.Thread):
    """Accepts one connection, answers a plain RTMP handshake (S0, S1 of
    zeros, S2 echoing C1) and reads everything until the peer closes."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(60)
        self.port = self.sock.getsockname()[1]
        self.received = 0

    def run(self):
        conn, _ = self.sock.accept()
        conn.settimeout(60)

        def read(n):
            b = b""
            while len(b) < n:
                part = conn.recv(n - len(b))
                if not part:
                    break
                b += part
            return b

        c0c1 = read(1537)
        conn.sendall(b"\x03" + bytes(1536) + c0c1[1:])
        read(1536)
        while True:
            part = conn.recv(65536)
            if not part:
                break
            self.received += len(part)
        conn.close()
        self.sock.close()


class RTMPWireTest(E2ETestCase):
    def capture(self, tcp_port: int) -> tuple[subprocess.Popen, str, int]:
        """tshark capturing a loopback TCP port, and a free UDP port for the
        datagrams that tell when it captures (see wait_captured)."""
        require("tshark")
        probe_port = free_port("udp")
        path = self.path(f"capture-{tcp_port}.pcapng")
        proc = self.start(["tshark", "-i", "lo", "-f", f"tcp port {tcp_port} or udp port {probe_port}",
                           "-a", "duration:120", "-P", "-l", "-w", path])
        self.wait_captured(proc, probe_port)
        return proc, path, probe_port

    def test_session_decoded_by_tshark(self):
        server = PlainHandshakeServer()
        server.start()
        capture, path, probe_port = self.capture(server.port)
        out = self.run_cmd([tool("rtmp_wire"), "session", str(server.port)], timeout=60).stdout.decode()
        wrote = [json.loads(line) for line in out.splitlines()]
        server.join(60)
        self.assertGreater(server.received, 0)
        self.stop_capture(capture, probe_port)

        pdml = self.run_cmd(["tshark", "-r", path, "-d", f"tcp.port=={server.port},rtmpt", "-Y", "rtmpt",
                             "-T", "pdml"], timeout=120).stdout
        decoded = []
        last = {}
        for proto in ET.fromstring(pdml).iter("proto"):
            if proto.get("name") != "rtmpt":
                continue
            fields = {}
            strings, numbers = [], []
            for f in proto.iter("field"):
                name, show = f.get("name"), f.get("show")
                if name.startswith("rtmpt.header."):
                    fields.setdefault(name[len("rtmpt.header."):], show)
                elif name == "amf.string":
                    strings.append(show)
                elif name == "amf.number":
                    numbers.append(float(show))
            if "format" not in fields:
                continue  # handshake
            # The timestamp or delta field, or the extended field in its
            # place; then the absolute timestamp, accumulated here: tshark
            # itself takes an extended delta for a timestamp.
            csid, fmt = int(fields["csid"]), int(fields["format"])
            value = None
            if fmt in (0, 1, 2):
                key = "timestamp" if fmt == 0 else "timestampdelta"
                value = int(fields["ets"]) if "ets" in fields else int(fields[key], 0)
            if fmt == 0:
                ts, delta = value, 0
            elif fmt in (1, 2):
                ts, delta = last[csid][0] + value, value
            else:
                ts, delta = last[csid][0] + last[csid][1], last[csid][1]
            last[csid] = (ts, delta)
            decoded.append({"format": fmt, "csid": csid, "field": value, "timestamp": ts,
                            "strings": strings, "numbers": numbers})

        self.assertEqual(len(decoded), len(wrote))
        for d, w in zip(decoded, wrote):
            self.assertEqual(d["format"], w["format"], (d, w))
            self.assertEqual(d["csid"], w["csid"], (d, w))
            self.assertEqual(d["timestamp"], w["timestamp"], (d, w))
            if w["format"] == 0:
                self.assertEqual(d["field"], w["timestamp"], (d, w))
            elif w["format"] in (1, 2):
                self.assertEqual(d["field"], w["delta"], (d, w))
        # Lengths, types and message streams: tshark shows them in the header
        # that carries them (type 0 and 1); the others repeat the last ones.
        tshark_fields = self.run_cmd(
            ["tshark", "-r", path, "-d", f"tcp.port=={server.port},rtmpt", "-Y", "rtmpt.header.format",
             "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=;", "-e", "rtmpt.header.format",
             "-e", "rtmpt.header.bodysize", "-e", "rtmpt.header.typeid", "-e", "rtmpt.header.streamid"],
            timeout=120).stdout.decode()
        sizes, types, streams = [], [], []
        for line in tshark_fields.splitlines():
            cols = line.split("\t")
            sizes += [int(v) for v in cols[1].split(";") if v]
            types += [int(v, 0) for v in cols[2].split(";") if v]
            streams += [int(v) for v in cols[3].split(";") if v]
        self.assertEqual(sizes, [w["length"] for w in wrote if w["format"] in (0, 1)])
        self.assertEqual(types, [w["type"] for w in wrote if w["format"] in (0, 1)])
        self.assertEqual(streams, [w["msid"] for w in wrote if w["format"] == 0])
        # Extended timestamps were used.
        self.assertIn(0x2000000, [w["timestamp"] for w in wrote])
        self.assertTrue(any(w["timestamp"] > 0xFFFFFF and w["format"] == 3 for w in wrote))

        # The nested connect command, field by field.
        command = next(i for i, w in enumerate(wrote) if w["type"] == 20)
        self.assertEqual(decoded[command]["strings"], wrote[command]["strings"])
        self.assertEqual(decoded[command]["numbers"], wrote[command]["numbers"])

    def make_flv(self, name: str, *codec_args: str) -> str:
        path = self.path(name)
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=44100", "-t", "2", *codec_args, "-f", "flv", path)
        return path

    def test_onmetadata_of_ffmpeg_file(self):
        require("ffprobe")
        cases = [
            ("h264_aac.flv", ["-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac", "-ac", "2"], 7, 10),
            ("h264_mp3.flv", ["-c:v", "libx264", "-c:a", "libmp3lame", "-ac", "1"], 7, 2),
        ]
        for name, args, video_id, audio_id in cases:
            with self.subTest(name):
                path = self.make_flv(name, *args)
                meta = json.loads(self.run_cmd([tool("rtmp_wire"), "metadata", path]).stdout)
                self.assertEqual(meta["name"], "onMetaData")
                e = meta["entries"]
                probe = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-show_format", "-show_streams",
                                                 "-of", "json", path]).stdout)
                video = next(s for s in probe["streams"] if s["codec_type"] == "video")
                audio = next(s for s in probe["streams"] if s["codec_type"] == "audio")
                self.assertEqual(e["width"], video["width"])
                self.assertEqual(e["height"], video["height"])
                num, den = video["r_frame_rate"].split("/")
                self.assertEqual(e["framerate"], int(num) / int(den))
                self.assertEqual(e["videocodecid"], video_id)
                self.assertEqual(e["audiocodecid"], audio_id)
                self.assertEqual(e["audiosamplerate"], int(audio["sample_rate"]))
                self.assertEqual(e["stereo"], audio["channels"] == 2)
                self.assertEqual(e["encoder"], probe["format"]["tags"]["encoder"])
                self.assertEqual(e["filesize"], int(probe["format"]["size"]))
                if e["audiodatarate"]:  # 0 when the encoder did not tell its rate
                    self.assertEqual(round(e["audiodatarate"] * 1024), int(audio["bit_rate"]))

    def test_tag_bodies_through_chunks(self):
        path = self.make_flv("tags.flv", "-c:v", "libx264", "-bf", "2", "-c:a", "aac")
        res = json.loads(self.run_cmd([tool("rtmp_wire"), "tags", path]).stdout)
        self.assertGreater(res["tags"], 100)
        self.assertTrue(res["equal"])

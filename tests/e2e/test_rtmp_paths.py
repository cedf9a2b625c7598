"""Paths of the program (started from its YAML file) that pull from and push
to other RTMP servers: a source and a forward destination on nginx with its
RTMP module, a forward of H.265 to the program's own RTMP server, a path
of four tracks read by ffmpeg (a classic player) and by the program's own
client (announcing its FourCCs) through a forward destination, a
destination that accepts TCP and never answers, and an rtmps:// source
whose self-signed certificate is pinned by its fingerprint; with
dumpPackets, the captures of the sources' and destinations' connections
read by tshark. Each ends with a clean stop of the program while its
sources and destinations run."""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require
from rtmp_peers import start_nginx, tcp_listening, wait_tcp


class RTMPPathsTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "openssl")
        self.src = self.path("src.flv")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100", "-t", "12", "-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac",
                    "-ac", "2", "-f", "flv", self.src)

    def serve(self, paths: str, extra: str = "", ports: dict | None = None) -> ServerProcess:
        """The program with its RTMP, RTMPS and RTSP servers on `ports` (free
        ones when not given) and the given paths; returns it once it
        listens."""
        ports = ports or self.free_ports()
        crt, key = self.path("server.crt"), self.path("server.key")
        if not os.path.exists(crt):
            self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                          "-days", "2", "-subj", "/CN=localhost"])
        conf = self.path("velmlive.yml")
        with open(conf, "w") as f:
            f.write(QUIET_CONF.replace("rtsp: no\n", "").replace("rtmp: no\n", "") + f"""
readTimeout: 3s
writeTimeout: 3s
rtmpAddress: 127.0.0.1:{ports["rtmp"]}
rtmpsAddress: 127.0.0.1:{ports["rtmps"]}
rtmpEncryption: optional
rtmpServerCert: {crt}
rtmpServerKey: {key}
rtspAddress: 127.0.0.1:{ports["rtsp"]}
rtspTransports: [tcp]
{extra}
paths:
{paths}
""")
        srv = ServerProcess(self, [program(), conf])
        deadline = time.monotonic() + 30
        while not all(tcp_listening(p) for p in ports.values()):
            self.assertIsNone(srv.proc.poll(), "the server ended:\n" + srv.text())
            self.assertLess(time.monotonic(), deadline, "the server did not listen:\n" + srv.text())
            time.sleep(0.1)
        return srv

    @staticmethod
    def free_ports() -> dict:
        return {"rtmp": free_port(), "rtmps": free_port(), "rtsp": free_port()}

    def publish(self, url: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", self.src,
                           "-c", "copy", "-f", "flv", url])

    def probe(self, url: str, timeout: float = 30) -> set:
        """The codecs ffprobe finds at `url`, asked again until it answers."""
        deadline = time.monotonic() + timeout
        while True:
            res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name", "-of", "json", url] if url.startswith("rtsp") else
                               ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", url],
                               timeout=60, check=False)
            codecs = {s["codec_name"] for s in json.loads(res.stdout or b"{}").get("streams", [])}
            if res.returncode == 0 and len(codecs) >= 2:
                return codecs
            self.assertLess(time.monotonic(), deadline, f"{url}: {res.stderr.decode(errors='replace')}")
            time.sleep(0.5)

    def test_nginx_source_and_destination(self):
        require("nginx")
        port = start_nginx(self)
        nginx = self._procs[-1]
        ports = self.free_ports()
        srv = self.serve(ports=ports, paths=f"""  pulled:
    source: rtmp://127.0.0.1:{port}/live#x
  cam:
    forward:
    - dest: rtmp://127.0.0.1:{port}/live#y
""")
        # The destination: what is published on "cam" is read from nginx.
        self.publish(f"rtmp://127.0.0.1:{ports['rtmp']}/cam")
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{port}/live/y"), {"h264", "aac"})
        self.assertIn(f"forwarding to 'rtmp://127.0.0.1:{port}/live#<redacted>'", srv.wait_line("[RTMP dest 1 "))

        # The source: what nginx gets on live/x is read from the program.
        self.publish(f"rtmp://127.0.0.1:{port}/live/x")
        srv.wait_line("[path pulled] stream is available and online, 2 tracks (H264, MPEG-4 Audio)")
        self.assertEqual(self.probe(f"rtsp://127.0.0.1:{ports['rtsp']}/pulled"), {"h264", "aac"})
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{ports['rtmp']}/pulled"), {"h264", "aac"})

        # nginx goes away: the source is not ready; once nginx and its
        # publisher are back, a later run (5 s on) is ready again.
        failures = srv.text().count("ERR [path pulled] [RTMP source]")
        os.killpg(nginx.pid, signal.SIGTERM)
        nginx.wait(timeout=30)
        srv.wait_line("ERR [path pulled] [RTMP source]", count=failures + 1)
        res = self.run_cmd(["ffprobe", "-v", "error", f"rtmp://127.0.0.1:{ports['rtmp']}/pulled"], check=False)
        self.assertNotEqual(res.returncode, 0)
        srv.wait_line("no stream is available on path 'pulled'")
        root = self.path("nginx")
        nginx = self.start([shutil.which("nginx"), "-p", root, "-c", os.path.join(root, "nginx.conf")])
        wait_tcp(self, nginx, port, "nginx")
        self.publish(f"rtmp://127.0.0.1:{port}/live/x")
        srv.wait_line("[path pulled] stream is available and online, 2 tracks (H264, MPEG-4 Audio)", count=2)
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{ports['rtmp']}/pulled"), {"h264", "aac"})
        code = srv.stop()
        self.assertEqual(code, 0, srv.text()[-4000:] + srv.stderr_text()[-6000:])

    def test_h265_to_own_server_and_silent_destination(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)  # connections are accepted by the system and never answered
        ports = self.free_ports()
        srv = self.serve(ports=ports, paths=f"""  h265:
    forward:
    - dest: rtmp://127.0.0.1:{ports["rtmp"]}/live#h265copy
    - dest: rtmp://127.0.0.1:{silent.getsockname()[1]}/live#z
  all_others:
""")
        self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=sample_rate=48000", "-c:v", "libx265", "-x265-params", "log-level=error",
                    "-g", "25", "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", "tcp",
                    f"rtsp://127.0.0.1:{ports['rtsp']}/h265"])
        srv.wait_line("[path h265] stream is available and online, 2 tracks (H265, MPEG-4 Audio)")
        # Our own server gets the H.265 track (sent as an enhanced track).
        srv.wait_line("[path live/h265copy] stream is available and online, 2 tracks (H265, MPEG-4 Audio)")
        self.assertEqual(self.probe(f"rtsp://127.0.0.1:{ports['rtsp']}/live/h265copy"), {"hevc", "aac"})
        # The silent destination fails after the write time-out (3 s) and is
        # tried again.
        timeouts = [line for line in srv.text().splitlines() if "[RTMP dest 2 " in line and "i/o timeout" in line]
        srv.wait_line("i/o timeout", count=len(timeouts) + 2)
        lines = [line for line in srv.text().splitlines() if "[RTMP dest 2 " in line]
        self.assertTrue(any("ERR" in line and line.endswith("i/o timeout") for line in lines), lines)
        code = srv.stop()
        self.assertEqual(code, 0, srv.text()[-4000:] + srv.stderr_text()[-6000:])

    def test_four_tracks_to_classic_and_fourcc_readers(self):
        ports = self.free_ports()
        srv = self.serve(ports=ports, paths=f"""  multi:
    forward:
    - dest: rtmp://127.0.0.1:{ports["rtmp"]}/live#multicopy
  all_others:
""")
        self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=sample_rate=48000", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100:frequency=880", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                    "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a", "-c:v", "libx264", "-g", "25",
                    "-c:a:0", "aac", "-c:a:1", "aac", "-c:a:2", "libopus", "-f", "rtsp", "-rtsp_transport", "tcp",
                    f"rtsp://127.0.0.1:{ports['rtsp']}/multi"])
        tracks = "4 tracks (H264, MPEG-4 Audio, MPEG-4 Audio, Opus)"
        srv.wait_line(f"[path multi] stream is available and online, {tracks}")
        # Our client announces its FourCCs: it gets every track.
        srv.wait_line(f"[path live/multicopy] stream is available and online, {tracks}")
        # ffmpeg is a classic player: the video and the first AAC track.
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate", "-of",
                            "json", f"rtmp://127.0.0.1:{ports['rtmp']}/multi"], timeout=60)
        streams = sorted((s["codec_name"], s.get("sample_rate", "")) for s in json.loads(res.stdout)["streams"])
        self.assertEqual(streams, [("aac", "48000"), ("h264", "")])
        srv.wait_line("skipping track 3 (MPEG-4 Audio)")
        srv.wait_line("skipping track 4 (Opus)")
        code = srv.stop()
        self.assertEqual(code, 0, srv.text()[-4000:] + srv.stderr_text()[-6000:])

    def test_rtmps_source_with_pinned_certificate(self):
        ports = self.free_ports()
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("server.key"),
                      "-out", self.path("server.crt"), "-days", "2", "-subj", "/CN=localhost"])
        out = self.run_cmd(["openssl", "x509", "-in", self.path("server.crt"), "-noout", "-fingerprint",
                            "-sha256"]).stdout.decode()
        pin = out.strip().split("=", 1)[1].replace(":", "").lower()
        wrong = "00" * 32
        srv = self.serve(ports=ports, paths=f"""  cam:
  pinned:
    source: rtmps://127.0.0.1:{ports["rtmps"]}/cam
    sourceFingerprint: "{pin.upper()}"
  wrong:
    source: rtmps://127.0.0.1:{ports["rtmps"]}/cam
    sourceFingerprint: "{wrong}"
""")
        self.publish(f"rtmp://127.0.0.1:{ports['rtmp']}/cam")
        srv.wait_line("[path pinned] stream is available and online, 2 tracks (H264, MPEG-4 Audio)")
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{ports['rtmp']}/pinned"), {"h264", "aac"})
        line = srv.wait_line("ERR [path wrong] [RTMP source] source fingerprint does not match")
        self.assertTrue(line.endswith(f"source fingerprint does not match: expected {wrong}, got {pin}"), line)
        self.assertNotIn("[path wrong] stream is available", srv.text())
        code = srv.stop()
        self.assertEqual(code, 0, srv.text()[-4000:] + srv.stderr_text()[-6000:])

    def amf_strings(self, path: str, port: int, tls: bool) -> list:
        """The AMF0 strings (type 2, 16-bit length) in the TCP stream of a
        capture as tshark follows it (for RTMPS the TLS stream decrypted
        with the secrets the capture holds), both directions."""
        follow = ["-d", f"tcp.port=={port},tls", "-z", "follow,tls,raw,0"] if tls else ["-z", "follow,tcp,raw,0"]
        res = self.run_cmd(["tshark", "-n", "-r", path, "-q", *follow], timeout=120)
        # Each chunk of data is one hex line (the second side's indented).
        lines = [line.strip() for line in res.stdout.decode().splitlines()]
        data = b"".join(bytes.fromhex(line) for line in lines if line and all(c in "0123456789abcdef" for c in line))
        self.assertGreater(len(data), 0, res.stdout.decode()[-2000:])
        words = []
        for i in range(len(data) - 3):
            if data[i] == 2:
                n = int.from_bytes(data[i + 1:i + 3], "big")
                word = data[i + 3:i + 3 + n]
                if 0 < n < 64 and len(word) == n and all(32 <= b < 127 for b in word):
                    words.append(word.decode())
        return words

    def test_packet_captures_of_sources_and_destination(self):
        require("tshark", "capinfos")
        ports = self.free_ports()
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("server.key"),
                      "-out", self.path("server.crt"), "-days", "2", "-subj", "/CN=localhost"])
        out = self.run_cmd(["openssl", "x509", "-in", self.path("server.crt"), "-noout", "-fingerprint",
                            "-sha256"]).stdout.decode()
        pin = out.strip().split("=", 1)[1].replace(":", "")
        srv = self.serve(ports=ports, extra="dumpPackets: yes", paths=f"""  cam:
    forward:
    - dest: rtmp://127.0.0.1:{ports["rtmp"]}/live#copy
    - dest: rtmps://127.0.0.1:{ports["rtmps"]}/live#scopy
      destFingerprint: "{pin}"
  pulled:
    source: rtmp://127.0.0.1:{ports["rtmp"]}/cam
  pinned:
    source: rtmps://127.0.0.1:{ports["rtmps"]}/cam
    sourceFingerprint: "{pin}"
  all_others:
""")
        self.publish(f"rtmp://127.0.0.1:{ports['rtmp']}/cam")
        for path in ("pulled", "pinned", "live/copy", "live/scopy"):
            srv.wait_line(f"[path {path}] stream is available and online, 2 tracks (H264, MPEG-4 Audio)")
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{ports['rtmp']}/pinned"), {"h264", "aac"})
        code = srv.stop()
        self.assertEqual(code, 0, srv.text()[-4000:] + srv.stderr_text()[-6000:])

        def captures(prefix: str) -> list:
            return sorted(glob.glob(os.path.join(self.tmp, prefix + "_*.pcapng")))

        # Each client connection has its capture, named after the URL's
        # scheme and the client's role; tshark decodes the RTMP exchange
        # (the RTMPS ones decrypted with the secrets in the file).
        cases = [
            ("rtmp_source_conn", ports["rtmp"], False, ["play", "cam"]),
            ("rtmps_source_conn", ports["rtmps"], True, ["play", "cam"]),
            ("rtmp_dest_conn", ports["rtmp"], False, ["publish", "copy", "@setDataFrame", "onMetaData"]),
            ("rtmps_dest_conn", ports["rtmps"], True, ["publish", "scopy", "@setDataFrame", "onMetaData"]),
        ]
        for prefix, port, tls, words in cases:
            with self.subTest(prefix=prefix):
                files = captures(prefix)
                self.assertGreaterEqual(len(files), 1, os.listdir(self.tmp))
                # (An attempt made before the path had its publisher holds
                # the set-up only; the largest capture is the one that ran.)
                path = max(files, key=os.path.getsize)
                for f in files:
                    self.run_cmd(["capinfos", f])
                self.assertGreater(os.path.getsize(path), 100_000)  # media flowed
                strings = self.amf_strings(path, port, tls)
                for word in ["connect", *words]:
                    self.assertIn(word, strings)
                if not tls:
                    # tshark's own RTMP dissector reads the commands.
                    res = self.run_cmd(["tshark", "-n", "-r", path, "-d", f"tcp.port=={port},rtmpt", "-Y",
                                        "rtmpt", "-T", "fields", "-e", "amf.string"], timeout=120)
                    self.assertIn(words[0], res.stdout.decode().replace(",", "\n").split())
        # The server's side of the same connections is captured as well.
        self.assertGreaterEqual(len(captures("rtmp_server_conn")), 3)
        self.assertGreaterEqual(len(captures("rtmps_server_conn")), 2)

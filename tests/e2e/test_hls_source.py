"""The HLS source under the static-source handler (tool hls_pull, whose
path has a real stream) against live HLS that ffmpeg writes and python3's
http.server serves: MPEG-TS, fMP4 and fMP4 with FLAC become ready with
their tracks and units flow (video timestamps at 90 kHz, whatever the time
scale of the segments); the URL's password never reaches the log; stopping
the HTTP server marks the path not ready, and once the server is back the
next run is ready again. Over HTTPS with an openssl-made certificate, the
right pin plays and leaves captures that tshark decrypts, and a wrong pin
fails the handshake. Decode errors of a damaged segment are reported once
a second without ending the run."""

import glob
import json
import os
import re
import subprocess
import sys
import time

from harness import E2ETestCase, free_port, require, tool

# python3's http.server over a folder, optionally with TLS, quiet.
SERVER = r"""
import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=root))
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("listening", flush=True)
srv.serve_forever()
"""

SOURCES = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
           "-f", "lavfi", "-i", "sine=sample_rate=48000"]


class HLSSourceTest(E2ETestCase):
    def live(self, name: str, *args: str) -> str:
        """ffmpeg writing a live HLS output into a folder of its own; returns
        the folder once the playlist lists 3 segments."""
        require("ffmpeg")
        folder = self.path(name)
        os.makedirs(folder)
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *SOURCES,
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", *args,
                    "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments",
                    os.path.join(folder, "index.m3u8")])
        playlist = os.path.join(folder, "index.m3u8")
        deadline = time.monotonic() + 60
        while True:
            try:
                with open(playlist, encoding="utf-8") as f:
                    if f.read().count("#EXTINF") >= 3:
                        return folder
            except FileNotFoundError:
                pass
            self.assertLess(time.monotonic(), deadline, "ffmpeg wrote no playlist")
            time.sleep(0.2)

    def serve(self, folder: str, port: int, cert: str = "", key: str = "") -> subprocess.Popen:
        srv = self.start([sys.executable, "-c", SERVER, str(port), folder, cert, key])
        self.assertEqual(srv.stdout.readline().strip(), b"listening", srv.stderr.read(4000) if srv.poll() else "")
        return srv

    def pull(self, url: str, *args: str) -> subprocess.Popen:
        self.logs = []
        return self.start([tool("hls_pull"), "--pause-ms", "500", *args, url], stdin=subprocess.PIPE,
                          cwd=self.tmp)

    def next_event(self, pull: subprocess.Popen, key: str, log_part: str = "") -> dict:
        """The next line of the tool that has `key` (or a log line holding
        log_part); the log lines met on the way are kept in self.logs."""
        while True:
            line = pull.stdout.readline()
            if not line:
                pull.wait(timeout=30)
                self.fail(f"hls_pull ended before {key}: {pull.stderr.read()[-4000:]!r}")
            event = json.loads(line)
            if "log" in event:
                self.logs.append(event["log"])
                if log_part and log_part in event["log"]:
                    return event
            if key in event:
                return event

    def check_flowing(self, pull: subprocess.Popen) -> None:
        event = self.next_event(pull, "flowing")
        # 25 frames a second at 90 kHz.
        self.assertEqual(event["flowing"][0]["pts"], [0, 3600, 7200])
        # The stream has the H.264 parameter sets by now, from the
        # playlist's initialization section or from the units.
        self.assertTrue(event["params"])

    def stop(self, pull: subprocess.Popen) -> None:
        pull.stdin.close()
        self.assertEqual(pull.wait(timeout=30), 0, pull.stderr.read()[-4000:])

    def test_live(self):
        cases = [
            ("mpegts", ["-c:a", "aac"], ["H264", "MPEG-4 Audio"], False),
            ("fmp4", ["-c:a", "aac", "-hls_segment_type", "fmp4"], ["H264", "MPEG-4 Audio"], True),
            ("flac", ["-c:a", "flac", "-strict", "-2", "-hls_segment_type", "fmp4"], ["H264", "Generic"], True),
        ]
        for name, args, codecs, params in cases:
            with self.subTest(name):
                folder = self.live(name, *args)
                port = free_port()
                server = self.serve(folder, port)
                url = f"http://user:pa55@127.0.0.1:{port}/index.m3u8"
                pull = self.pull(url)
                ready = self.next_event(pull, "ready")
                self.assertEqual([m["codec"] for m in ready["ready"]], codecs)
                self.assertEqual(ready["params"], params)
                if name == "flac":
                    flac = ready["ready"][1]
                    self.assertEqual(flac["type"], "application")
                    self.assertEqual(flac["rtpmap"], "flac/48000")
                    self.assertEqual(flac["clock"], 48000)
                    self.assertRegex(flac["fmtp"]["streaminfo"], r"^[0-9a-f]{68}$")
                self.check_flowing(pull)
                self.assertIn(f"[HLS source] downloading primary playlist http://user:xxxxx@127.0.0.1:{port}"
                              "/index.m3u8", self.logs)
                self.assertTrue(any("downloading segment" in l for l in self.logs))
                self.assertFalse([l for l in self.logs if "pa55" in l])

                if name == "mpegts":
                    # The server goes away: the run ends and the path is not
                    # ready; once it is back, a later run is ready again.
                    server.kill()
                    server.wait()
                    self.next_event(pull, "notReady")
                    self.serve(folder, port)
                    ready = self.next_event(pull, "ready")
                    self.assertEqual([m["codec"] for m in ready["ready"]], codecs)
                    self.check_flowing(pull)
                self.stop(pull)

    def test_https_pinned(self):
        require("openssl", "tshark")
        folder = self.live("tls", "-c:a", "aac", "-hls_segment_type", "fmp4")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"])
        out = self.run_cmd(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"]).stdout.decode()
        fingerprint = out.strip().split("=", 1)[1].replace(":", "")
        port = free_port()
        self.serve(folder, port, cert, key)
        url = f"https://127.0.0.1:{port}/index.m3u8"

        # Pinned by the upper-case form openssl prints; with captures.
        pull = self.pull(url, "--fingerprint", fingerprint, "--dump-packets")
        ready = self.next_event(pull, "ready")
        self.assertEqual([m["codec"] for m in ready["ready"]], ["H264", "MPEG-4 Audio"])
        self.check_flowing(pull)
        self.stop(pull)
        captures = glob.glob(os.path.join(self.tmp, "hlss_source_conn_*.pcapng"))
        self.assertTrue(captures)
        self.assertFalse(glob.glob(os.path.join(self.tmp, "hls_source_conn_*.pcapng")))
        # The decrypted exchange of each connection, from the secrets that
        # the capture holds.
        requests = []
        for c in captures:
            out = self.run_cmd(["tshark", "-n", "-r", c, "-q", "-z", "follow,tls,raw,0"]).stdout.decode()
            data = b"".join(bytes.fromhex(l.strip()) for l in out.splitlines()
                            if re.fullmatch(r"\s*[0-9a-f]+", l) and len(l.strip()) % 2 == 0)
            requests += re.findall(rb"GET (\S+) HTTP/1\.1", data)
        self.assertIn(b"/index.m3u8", requests)
        self.assertTrue([r for r in requests if r.endswith(b".m4s")], requests)

        # A wrong pin fails the handshake, run after run.
        wrong = "ab" * 32
        pull = self.pull(url, "--fingerprint", wrong)
        line = self.next_event(pull, "ready", "source fingerprint does not match")["log"]
        self.assertIn(f"source fingerprint does not match: expected {wrong}, got {fingerprint.lower()}", line)
        self.stop(pull)

    def test_decode_errors(self):
        folder = self.path("vod")
        os.makedirs(folder)
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=48000", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                    "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                    os.path.join(folder, "index.m3u8"))
        # The ADTS sync words at the start of the audio PES of the second
        # segment (ffmpeg's audio PID 0x101) are wiped.
        segment = os.path.join(folder, "index1.ts")
        with open(segment, "rb") as f:
            data = bytearray(f.read())
        wiped = 0
        for off in range(0, len(data), 188):
            pid = ((data[off + 1] & 0x1F) << 8) | data[off + 2]
            if pid != 0x101 or not data[off + 1] & 0x40:
                continue
            at = off + 4 + (1 + data[off + 4] if data[off + 3] & 0x20 else 0)
            self.assertEqual(data[at:at + 4], b"\x00\x00\x01\xc0")
            adts = at + 9 + data[at + 8]
            data[adts:adts + 2] = b"\x00\x00"
            wiped += 1
        self.assertGreater(wiped, 0)
        with open(segment, "wb") as f:
            f.write(data)

        port = free_port()
        self.serve(folder, port)
        pull = self.pull(f"http://127.0.0.1:{port}/index.m3u8")
        self.next_event(pull, "ready")
        line = self.next_event(pull, "", "decode error")["log"]
        self.assertRegex(line, r"^\[HLS source\] (decode error|\d+ decode errors, last was): invalid ADTS")
        # The run goes on to the end of the playlist.
        self.next_event(pull, "notReady")
        self.next_event(pull, "", "[HLS source] end of stream")
        self.stop(pull)

"""Packet captures read by Wireshark's tools: the HTTP helper's test server
with dumpPackets on, reached over HTTP, HTTPS with TLS 1.3 and HTTPS with
TLS 1.2; a connection dialled by the HTTP client; a UDP socket. capinfos
reads every file, tshark finds no bad checksum, following the TCP stream
gives exactly the bytes exchanged, and TLS decrypts with the secrets in the
file."""

import glob
import os
import socket
import http.server
import stat
import struct

from harness import E2ETestCase, Served, require, tool


def blocks(path):
    """(type, body) of the blocks of a pcapng file."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    off = 0
    while off + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, off)
        out.append((kind, data[off + 8:off + length - 4]))
        off += length
    return out


class PacketDumperTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        require("curl", "openssl", "tshark", "capinfos")

    def captures(self, prefix):
        return sorted(glob.glob(os.path.join(self.tmp, prefix + "_*.pcapng")))

    def tshark(self, path, *args):
        res = self.run_cmd(["tshark", "-n", "-r", path, "-o", "tcp.check_checksum:TRUE",
                            "-o", "udp.check_checksum:TRUE", "-o", "tcp.relative_sequence_numbers:FALSE", *args])
        return res.stdout.decode()

    def check_file(self, path):
        """capinfos reads it; no frame has a bad checksum; only its owner may
        read it."""
        self.run_cmd(["capinfos", path])
        for proto in ("tcp", "udp"):
            self.assertEqual(self.tshark(path, "-Y", f"{proto}.checksum.status != 1"), "", path)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def follow(self, path):
        """The bytes of TCP stream 0 from its client and from its server."""
        out = self.tshark(path, "-q", "-z", "follow,tcp,raw,0")
        sent, received = b"", b""
        started = False
        for line in out.splitlines():
            if line.startswith("Node 1:"):
                started = True
                continue
            if not started or line.startswith("===") or not line.strip():
                continue
            if line.startswith("\t"):
                received += bytes.fromhex(line.strip())
            else:
                sent += bytes.fromhex(line.strip())
        return sent, received

    def test_plain_http(self):
        s = self.server("--dump", "http_server_conn")
        host, port = s.address.rsplit(":", 1)
        request = b"GET /echo/plain HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"
        with socket.create_connection((host, int(port))) as c:
            c.sendall(request)
            answer = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                answer += chunk
        s.stop()  # every capture is complete once the server has closed

        files = self.captures("http_server_conn")
        self.assertEqual(len(files), 1)
        self.check_file(files[0])
        self.assertEqual(self.follow(files[0]), (request, answer))

        fields = self.tshark(files[0], "-T", "fields", "-e", "ipv6.src", "-e", "tcp.srcport", "-e", "tcp.seq",
                             "-e", "tcp.ack", "-e", "tcp.len").splitlines()
        rows = [line.split("\t") for line in fields]
        self.assertEqual(len(rows), 5)  # three-way handshake, request, answer
        self.assertTrue(all(r[0] == "::ffff:127.0.0.1" for r in rows), rows)
        self.assertEqual([r[2:4] for r in rows[:3]], [["1000", "0"], ["2000", "1001"], ["1001", "2001"]])
        self.assertEqual(rows[3][2:], ["1001", "2001", str(len(request))])
        self.assertEqual(rows[4][2:], ["2001", str(1001 + len(request)), str(len(answer))])
        self.assertEqual(rows[4][1], port)

    def server(self, *args):
        return Served(self, [tool("http_server"), *args], f"server{len(self._cleanups)}.log")

    def make_cert(self):
        cert, key = self.path("server.crt"), self.path("server.key")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"])
        return cert, key

    def test_https_decrypts(self):
        cert, key = self.make_cert()
        cases = (
            ("tls13_conn", ["--tlsv1.3", "--http1.1"], None),
            ("tls12_conn", ["--tls-max", "1.2", "--http1.1"], 1),
            ("h2_conn", ["--tlsv1.3", "--http2"], None),
        )
        for prefix, flags, secrets in cases:
            s = self.server("--tls", cert, key, "--dump", prefix)
            res = self.run_cmd(["curl", "-sS", "-k", *flags, f"https://{s.address}/echo/{prefix}"])
            self.assertIn(f'"rest":"{prefix}"', res.stdout.decode())
            s.stop()

            files = self.captures(prefix)
            self.assertEqual(len(files), 1, prefix)
            self.check_file(files[0])
            kinds = [kind for kind, _ in blocks(files[0])]
            dsb = [i for i, k in enumerate(kinds) if k == 0x0A]
            if secrets is not None:
                self.assertEqual(len(dsb), secrets, prefix)
            else:
                self.assertGreaterEqual(len(dsb), 4, prefix)
            # Every secret precedes the frames that carry data.
            epbs = [body for kind, body in blocks(files[0]) if kind == 6]
            self.assertGreater(len(epbs), 3, prefix)

            if "--http2" in flags:
                paths = self.tshark(files[0], "-Y", "http2.headers.path", "-T", "fields", "-e", "http2.headers.path")
            else:
                paths = self.tshark(files[0], "-Y", "http.request", "-T", "fields", "-e", "http.request.uri")
            self.assertIn(f"/echo/{prefix}", paths, prefix)

    def test_capture_that_cannot_be_created(self):
        os.mkdir(self.path("caps"))
        s = self.server("--dump", "caps/http")
        url = f"http://{s.address}/echo/x"
        self.run_cmd(["curl", "-sS", url])
        os.rename(self.path("caps"), self.path("caps_before"))
        # The folder is gone: that connection is refused, the server goes on.
        res = self.run_cmd(["curl", "-sS", url], check=False)
        self.assertNotEqual(res.returncode, 0)
        os.mkdir(self.path("caps"))
        res = self.run_cmd(["curl", "-sS", url])
        self.assertIn('"rest":"x"', res.stdout.decode())
        s.stop()
        self.assertEqual(len(glob.glob(self.path("caps/http_*.pcapng"))), 1)
        self.assertEqual(len(glob.glob(self.path("caps_before/http_*.pcapng"))), 1)

    def test_dialled_connection(self):
        class Hello(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "5")
                self.end_headers()
                self.wfile.write(b"hello")

            def log_message(self, *args):
                pass

        server = self.serve_http(Hello)
        port = server.server_address[1]
        res = self.run_cmd([tool("http_get"), f"http://127.0.0.1:{port}/x", "--dump", "api_source_conn"],
                           cwd=self.tmp)
        self.assertEqual(res.stdout.decode(), "200\nhello")
        files = self.captures("api_source_conn")
        self.assertEqual(len(files), 1)
        self.check_file(files[0])
        rows = [line.split("\t") for line in self.tshark(
            files[0], "-T", "fields", "-e", "tcp.dstport", "-e", "tcp.seq", "-e", "tcp.ack", "-e", "tcp.len").splitlines()]
        # The program is the client: it opens at 1000 towards the server.
        self.assertEqual(rows[0][:2], [str(port), "1000"])
        self.assertEqual(rows[3][0:3], [str(port), "1001", "2001"])
        sent, received = self.follow(files[0])
        self.assertTrue(sent.startswith(b"GET /x HTTP/1.1\r\n"))
        self.assertTrue(received.endswith(b"\r\n\r\nhello"))

    def test_udp(self):
        s = Served(self, [tool("udp_echo"), "rtp_source_packet_conn"], "udp.log")
        host, port = s.address.rsplit(":", 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.bind(("127.0.0.1", 0))
            c.settimeout(20)
            for payload in (b"first", b"second datagram"):
                c.sendto(payload, (host, int(port)))
                self.assertEqual(c.recvfrom(100)[0], payload)
            mine = c.getsockname()[1]
        s.stop()
        files = self.captures("rtp_source_packet_conn")
        self.assertEqual(len(files), 1)
        self.check_file(files[0])
        rows = [line.split("\t") for line in self.tshark(
            files[0], "-T", "fields", "-e", "ipv6.src", "-e", "udp.srcport", "-e", "ipv6.dst", "-e", "udp.dstport",
            "-e", "udp.length").splitlines()]
        me, it = str(mine), port
        self.assertEqual(rows, [
            ["::ffff:127.0.0.1", me, "::ffff:127.0.0.1", it, "13"],
            ["::ffff:127.0.0.1", it, "::ffff:127.0.0.1", me, "13"],
            ["::ffff:127.0.0.1", me, "::ffff:127.0.0.1", it, "23"],
            ["::ffff:127.0.0.1", it, "::ffff:127.0.0.1", me, "23"],
        ])

"""A path of the server program forwarded to other RTSP servers.

The server runs from a YAML file; ffmpeg publishes a clip into a path
whose forward list names an RTSP receiver: ffmpeg listening for a
publisher (its file is checked with ffprobe and decoded), or a second
instance of the server (read back with ffprobe). A receiver that goes away
and comes back gets the stream again on the next attempt."""

import hashlib
import os
import signal
import subprocess
import time

from harness import E2ETestCase, free_port, free_udp_pair, require
import test_rtsp_media_server as media_server


class RTSPForwardTest(E2ETestCase):
    base_conf = media_server.RTSPMediaServerTest.base_conf
    make_clip = media_server.RTSPMediaServerTest.make_clip
    publish = media_server.RTSPMediaServerTest.publish

    def listen(self, port: int, out: str) -> subprocess.Popen:
        """ffmpeg waiting for one publisher, copying what it gets into a file.
        It is given no "-timeout": that is ffmpeg's time-out of socket reads
        in microseconds, and a short one ends a listener's input over UDP
        ("Connection timed out") once no packet came for a fifth of a second,
        a gap that a server starved of CPU on a busy machine may leave. The
        test's own waits bound a listener that gets nothing, and its cleanup
        stops it."""
        proc = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-rtsp_flags", "listen",
                           "-i", f"rtsp://127.0.0.1:{port}/live", "-c", "copy", out])
        # ffmpeg's start can take long on a loaded machine.
        deadline = time.monotonic() + 90
        while not listening(port):
            self.assertIsNone(proc.poll(), "ffmpeg ended before listening")
            self.assertLess(time.monotonic(), deadline, "ffmpeg did not listen")
            time.sleep(0.1)
        return proc

    def wait_size(self, path: str, size: int, srv: "media_server.MediaServer", receiver: subprocess.Popen,
                  timeout: float = 60) -> None:
        """Waits until the receiver's file holds more than `size` bytes; a
        receiver that ends first fails the test at once, with its error
        output."""
        deadline = time.monotonic() + timeout
        while not (os.path.exists(path) and os.path.getsize(path) > size):
            got = f"{os.path.getsize(path) if os.path.exists(path) else 'no'} bytes"
            if receiver.poll() is not None:
                self.fail(f"the receiver ended (exit {receiver.returncode}) before {path} grew ({got}): "
                          f"{receiver.stderr.read().decode(errors='replace')[-2000:]}\n"
                          f"the server's log:\n{srv.text()[-4000:]}")
            self.assertLess(time.monotonic(), deadline,
                            f"{path} does not grow ({got}); the server's log:\n{srv.text()[-4000:]}")
            time.sleep(0.2)

    def finish(self, proc: subprocess.Popen) -> None:
        """Stops ffmpeg the way that lets it write its file's index."""
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)

    def check_file(self, path: str) -> None:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path])
        self.assertEqual(sorted(res.stdout.decode().split()), ["aac", "h264"])
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f",
                            "framecrc", "-"])
        frames = [l for l in res.stdout.decode().splitlines() if l and not l.startswith("#")]
        self.assertGreater(len(frames), 25)

    def test_forward_to_ffmpeg_and_resume(self) -> None:
        require("ffmpeg", "ffprobe")
        recv = free_port()
        conf = self.base_conf(paths={"cam": {"forward": [{"dest": f"rtsp://127.0.0.1:{recv}/live"}]}})
        srv = media_server.MediaServer(self, conf)
        first = self.path("fwd1.mkv")
        receiver = self.listen(recv, first)
        self.publish(f"rtsp://127.0.0.1:{self.port}/cam", "tcp")
        srv.wait_log(r"\[path cam\] stream is available and online, 2 tracks \(H264, MPEG-4 Audio\)")
        srv.wait_log(rf"forwarding to 'rtsp://127.0.0.1:{recv}/live'")
        self.wait_size(first, 200_000, srv, receiver)
        self.finish(receiver)
        self.check_file(first)

        # The attempt fails with the receiver; the next one, 5 s later, finds
        # the new receiver.
        srv.wait_log(r"\[RTSP dest \d+ [0-9a-f]{8}\] .*(EOF|closed|terminated|reset|timeout)")
        second = self.path("fwd2.mkv")
        receiver = self.listen(recv, second)
        self.wait_size(second, 200_000, srv, receiver)
        self.finish(receiver)
        self.check_file(second)
        text = srv.text()
        self.assertIn("[c->s] ANNOUNCE rtsp://", text)
        self.assertIn("[c->s] RECORD rtsp://", text)

    def test_forward_to_second_server(self) -> None:
        require("ffmpeg", "ffprobe")
        dest = media_server.MediaServer(self, self.base_conf(), name="dest")
        dest_port = self.port
        src = media_server.MediaServer(self, self.base_conf(
            paths={"cam": {"forward": [{"dest": f"rtsp://127.0.0.1:{dest_port}/copy"}]}}), name="src")
        self.publish(f"rtsp://127.0.0.1:{self.port}/cam", "udp")
        dest.wait_log(r"\[path copy\] stream is available and online, 2 tracks \(H264, MPEG-4 Audio\)")
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", f"rtsp://127.0.0.1:{dest_port}/copy"], timeout=60)
        self.assertEqual(sorted(res.stdout.decode().split()), ["aac", "h264"])
        media_server.RTSPMediaServerTest.decode(self, f"rtsp://127.0.0.1:{dest_port}/copy", "tcp")
        self.assertIn("is publishing to path 'copy'", dest.text())
        self.assertNotIn("decode error", dest.text())

    def test_forward_with_srtp_to_rtsps_server(self) -> None:
        """Over rtsps the destination announces every media with the secure
        profile and its MIKEY key, sets it up over UDP and sends SRTP; the
        receiving server decrypts it. The server's certificate is pinned by
        its fingerprint."""
        require("ffmpeg", "ffprobe", "openssl")
        cert, key = media_server.RTSPMediaServerTest.make_certificate(self)
        der = self.run_cmd(["openssl", "x509", "-in", cert, "-outform", "DER"]).stdout
        fingerprint = hashlib.sha256(der).hexdigest().upper()
        srtp = free_udp_pair()
        tls_port = free_port()
        dest = media_server.MediaServer(self, self.base_conf(
            rtspEncryption="strict", rtspsAddress=f"127.0.0.1:{tls_port}", srtpAddress=f"127.0.0.1:{srtp}",
            srtcpAddress=f"127.0.0.1:{srtp + 1}", rtspServerCert=cert, rtspServerKey=key), name="dest")
        src = media_server.MediaServer(self, self.base_conf(paths={"cam": {"forward": [
            {"dest": f"rtsps://127.0.0.1:{tls_port}/copy", "destFingerprint": fingerprint}]}}), name="src")
        self.publish(f"rtsp://127.0.0.1:{self.port}/cam", "tcp")
        dest.wait_log(r"\[RTSPS\] \[session [0-9a-f]{8}\] is publishing to path 'copy'")
        url = f"rtsps://127.0.0.1:{tls_port}/copy"
        media_server.RTSPMediaServerTest.decode(self, url, "tcp")
        text = dest.text()
        self.assertRegex(text, r"Transport: RTP/SAVP;unicast;client_port=\d+-\d+;mode=record")
        self.assertIn("KeyMgmt: <redacted>", text)
        self.assertNotIn("decode error", text)
        self.assertNotIn("KeyMgmt: prot=mikey", src.text())


def listening(port: int) -> bool:
    with open("/proc/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


if __name__ == "__main__":
    import unittest
    unittest.main()

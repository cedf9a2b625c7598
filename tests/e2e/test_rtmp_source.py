"""The RTMP source under the static-source handler (tool rtmp_pull) against
nginx with its RTMP module, fed by ffmpeg: the source becomes ready with
the published tracks and frames flow; stopping nginx marks it not ready;
once nginx and the publisher are back, a later run (every 5 s) is ready
again."""

import json
import os
import shutil
import signal
import subprocess

from harness import E2ETestCase, require, tool
from rtmp_peers import start_nginx, wait_tcp


class RTMPSourceTest(E2ETestCase):
    def publish(self, port: int) -> subprocess.Popen:
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                           "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=44100",
                           "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "flv",
                           f"rtmp://127.0.0.1:{port}/live/x"])

    def next_event(self, pull: subprocess.Popen, key: str) -> dict:
        """The next line of the tool that has `key`; the log lines met on
        the way are kept in self.logs."""
        while True:
            line = pull.stdout.readline()
            if not line:
                pull.wait(timeout=30)
                self.fail(f"rtmp_pull ended before {key}: {pull.stderr.read()!r}")
            event = json.loads(line)
            if "log" in event:
                self.logs.append(event["log"])
            if key in event:
                return event

    def test_ready_lost_and_back(self):
        require("ffmpeg", "nginx")
        self.logs = []
        port = start_nginx(self)
        nginx = self._procs[-1]
        self.publish(port)
        pull = self.start([tool("rtmp_pull"), f"rtmp://127.0.0.1:{port}/live#x"], stdin=subprocess.PIPE)

        self.assertEqual(self.next_event(pull, "ready")["ready"], ["H264", "MPEG-4 Audio"])
        self.next_event(pull, "frames")
        self.assertIn("[RTMP source] connecting", self.logs)

        # nginx goes away: the stream is gone and the run ends with an error.
        os.killpg(nginx.pid, signal.SIGTERM)
        nginx.wait(timeout=30)
        self.next_event(pull, "notReady")
        self.logs.clear()

        # Back on the same port, with a new publisher: a later run is ready.
        root = self.path("nginx")
        nginx = self.start([shutil.which("nginx"), "-p", root, "-c", os.path.join(root, "nginx.conf")])
        wait_tcp(self, nginx, port, "nginx")
        self.publish(port)
        self.assertEqual(self.next_event(pull, "ready")["ready"], ["H264", "MPEG-4 Audio"])
        self.next_event(pull, "frames")

        pull.stdin.close()
        self.assertEqual(pull.wait(timeout=30), 0)

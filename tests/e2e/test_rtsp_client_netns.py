"""The library's RTSP client reading from GStreamer's RTSP server inside a
network namespace whose packet filter (nftables) drops every UDP datagram:
after PLAY over UDP no packet arrives, the client switches to TCP and its
receivers keep receiving."""

import os
import secrets
import shutil
import subprocess
import unittest

from gst_rtsp_server import PYTHON
from harness import E2ETestCase, tool

HERE = os.path.dirname(os.path.abspath(__file__))

RULES = """table inet velm_drop_udp {
  chain input {
    type filter hook input priority 0;
    meta l4proto udp drop
  }
}
"""


class RTSPClientNetnsTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        for cmd in ("ip", "nft"):
            if shutil.which(cmd) is None:
                raise AssertionError(f"{cmd} is not installed; run scripts/deps.sh")
        self.ns = f"velm-rtspc-{os.getpid()}-{secrets.token_hex(3)}"
        res = subprocess.run(["ip", "netns", "add", self.ns], stderr=subprocess.PIPE, timeout=30)
        if res.returncode != 0:
            self.skipTest(f"the kernel refuses network namespaces here: {res.stderr.decode(errors='replace')}")
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], timeout=30)
        self.run_cmd(["ip", "-n", self.ns, "link", "set", "lo", "up"])
        self.run_cmd(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=RULES.encode())

    def test_switch_to_tcp_without_udp(self):
        server = self.start(["ip", "netns", "exec", self.ns, PYTHON, os.path.join(HERE, "gst_rtsp_server.py")])
        line = server.stdout.readline().decode().strip()
        if not line.startswith("port="):
            self.fail("GStreamer's RTSP server did not start: " + server.stderr.read().decode(errors="replace"))
        port = int(line.split("=", 1)[1])
        res = self.run_cmd(["ip", "netns", "exec", self.ns, tool("rtsp_client_read"), "--initial-udp-timeout", "1",
                            "--packets", "100", f"rtsp://127.0.0.1:{port}/live"], timeout=60)
        lines = res.stdout.decode().splitlines()
        self.assertIn("setup 0 UDP", lines)
        switch = lines.index("switch no UDP packets received, switching to TCP")
        # No packet before the switch; the receivers installed before PLAY
        # get them over TCP afterwards.
        self.assertFalse([x for x in lines[:switch] if x.startswith("rtp ")])
        after = [x for x in lines[switch:] if x.startswith("rtp ")]
        self.assertGreaterEqual(len(after), 100)
        self.assertTrue(any(x.startswith("rtp 0 ") for x in after))
        self.assertEqual(lines[-1], "end terminated|terminated")


if __name__ == "__main__":
    unittest.main()

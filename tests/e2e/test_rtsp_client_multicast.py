"""The library's RTSP client reading over UDP multicast from GStreamer's RTSP
server, between two network namespaces joined by a veth pair: the server
runs in one and hands out groups of a pool; the client, in the other,
joins the group on the interface that holds its connection's local address
and takes packets from the server's address only."""

import os
import unittest

from gst_rtsp_server import PYTHON
from harness import NetnsPairTestCase, tool

HERE = os.path.dirname(os.path.abspath(__file__))
GROUP_FIRST, GROUP_LAST, PORT = "239.77.11.1", "239.77.11.10", 18200


class RTSPClientMulticastTest(NetnsPairTestCase):
    def test_read_over_multicast(self):
        server = self.start(self.in_ns(self.ns_a, PYTHON, os.path.join(HERE, "gst_rtsp_server.py"), "--address",
                                       self.ADDR_A, "--protocols", "udp-mcast,tcp", "--multicast", GROUP_FIRST,
                                       GROUP_LAST, str(PORT)))
        line = server.stdout.readline().decode().strip()
        if not line.startswith("port="):
            self.fail("GStreamer's RTSP server did not start: " + server.stderr.read().decode(errors="replace")[-2000:])
        port = int(line.split("=", 1)[1])
        res = self.run_cmd(self.in_ns(self.ns_b, tool("rtsp_client_read"), "--proto", "multicast", "--packets", "200",
                                      f"rtsp://{self.ADDR_A}:{port}/live"), timeout=90)
        lines = res.stdout.decode().splitlines()
        self.assertIn("setup 0 UDP-multicast", lines)
        self.assertIn("setup 1 UDP-multicast", lines)
        rtp = [line.split() for line in lines if line.startswith("rtp ")]
        self.assertGreaterEqual(len(rtp), 200)
        self.assertEqual({r[1] for r in rtp}, {"0", "1"})
        self.assertEqual(lines[-1], "end terminated|terminated")


if __name__ == "__main__":
    unittest.main()

"""The WebRTC stack's STUN and TURN clients against coturn, an independent
TURN server, with aioice as the peer behind the relay, in a network
namespace that has nothing but its loopback interface
(tests/e2e/turn_coturn.py runs the scenarios inside it)."""

import json
import os
import subprocess
import tempfile
import unittest

from harness import LoopbackNetnsTestCase, require, tool

HERE = os.path.dirname(os.path.abspath(__file__))


class TURNCoturnTest(LoopbackNetnsTestCase):
    def setUp(self) -> None:
        super().setUp()
        require("turnserver", "openssl")
        tmp = tempfile.TemporaryDirectory(prefix="velm-turn-")
        self.addCleanup(tmp.cleanup)
        self.workdir = tmp.name
        # The TLS listener's certificate, for 127.0.0.1; the agents trust it alone.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-keyout", os.path.join(self.workdir, "key.pem"),
                        "-out", os.path.join(self.workdir, "cert.pem"),
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def scenario(self, name: str) -> dict:
        res = self.run_cmd(self.in_ns("/usr/bin/python3", os.path.join(HERE, "turn_coturn.py"), name,
                                      tool("ice_peer"), self.workdir), timeout=180)
        return json.loads(res.stdout.decode().strip().splitlines()[-1])

    def test_relay_over_udp_tcp_and_tls(self):
        r = self.scenario("relay")
        for transport in ("udp", "tcp", "tls"):
            with self.subTest(transport=transport):
                got = r[transport]
                self.assertEqual(got["types"], ["relay"])  # the relay policy: nothing else
                self.assertTrue(got["received"])
                self.assertTrue(got["echoed"])
                self.assertEqual(got["errors"], [])
                self.assertEqual(got["relay"]["address"].split(":")[0], "127.0.0.1")
                self.assertEqual(got["relay"]["channels"], "1")
                self.assertEqual(got["relay"]["bad_integrity"], "0")
                self.assertEqual(got["relay"]["malformed"], "0")

    def test_refreshes_on_a_manual_clock(self):
        r = self.scenario("refresh")
        self.assertEqual(r["bound"]["channels"], "1")
        self.assertEqual(r["bound"]["permission_refreshes"], "0")
        self.assertEqual(r["permission"]["permission_refreshes"], "1")
        self.assertEqual(r["permission"]["refreshes"], "0")
        self.assertEqual(r["allocation"]["refreshes"], "1")
        self.assertEqual(r["channel"]["channel_refreshes"], "1")
        self.assertEqual(r["channel"]["bad_integrity"], "0")

    def test_wrong_password_and_stun(self):
        r = self.scenario("failures")
        wrong = r["wrong_password"]
        self.assertEqual(wrong["candidates"], [])  # relay only, and no allocation
        self.assertEqual(len(wrong["errors"]), 1)
        self.assertIn("unauthorized", wrong["errors"][0])
        stun = r["stun"]
        types = [c.split()[7] for c in stun["candidates"] if c.split()[2].lower() == "udp"]
        self.assertIn("host", types)
        self.assertIn("srflx", types)
        self.assertEqual(stun["errors"], [])


if __name__ == "__main__":
    unittest.main()

"""The WebRTC stack's ICE agents against aioice, an independent ICE agent,
in a network namespace that has nothing but its loopback interface
(tests/e2e/ice_aioice.py runs the scenarios inside it)."""

import json
import os
import unittest

from harness import LoopbackNetnsTestCase, tool

HERE = os.path.dirname(os.path.abspath(__file__))


class ICEAioiceTest(LoopbackNetnsTestCase):
    def scenario(self, name: str) -> dict:
        res = self.run_cmd(self.in_ns("/usr/bin/python3", os.path.join(HERE, "ice_aioice.py"), name,
                                      tool("ice_peer")), timeout=120)
        return json.loads(res.stdout.decode().strip().splitlines()[-1])

    def test_aioice_reaches_agents_on_one_shared_port(self):
        r = self.scenario("aioice_controlling")
        self.assertEqual(r["connected"], 20)
        self.assertEqual(r["echoed"], 20)
        # Every agent announced the one shared port, and nothing else.
        self.assertEqual(r["candidate_ports"], [r["mux_port"]])
        self.assertEqual(r["stats"]["unknown_ufrag"], "0")
        self.assertEqual(r["stats"]["bad_integrity"], "0")

    def test_our_controlling_agents_reach_aioice(self):
        r = self.scenario("ours_controlling")
        self.assertEqual(r["connected"], 5)
        self.assertEqual(r["received"], 5)
        self.assertEqual(r["echoed"], 5)
        self.assertEqual(len(r["candidate_ports"]), 5)  # a socket of their own each

    def test_candidates_trickled_after_the_checks_began(self):
        r = self.scenario("trickle")
        self.assertTrue(r["checking_before"])
        self.assertTrue(r["connected"])
        self.assertTrue(r["echoed"])

    def test_tcp_alone_beside_fifty_agents_on_the_listener(self):
        r = self.scenario("tcp")
        passive = [c for c in r["server_candidates"] if c.split()[2].lower() == "tcp"]
        self.assertEqual(len(passive), 1)
        self.assertIn("tcptype passive", passive[0])
        self.assertEqual(r["selected"][0].split("/")[1], "tcp")
        self.assertTrue(r["echoed"])
        self.assertEqual(r["closed"], {"garbage": True, "unknown_ufrag": True, "wrong_integrity": True})
        self.assertTrue(r["still"])
        self.assertEqual(r["states"], ["checking", "connected"])


if __name__ == "__main__":
    unittest.main()

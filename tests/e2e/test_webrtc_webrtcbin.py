"""The WebRTC stack's peer connection against GStreamer's webrtcbin, in a
network namespace that has nothing but its loopback interface
(tests/e2e/webrtc_webrtcbin.py runs the scenarios inside it)."""

import json
import os
import unittest

from harness import LoopbackNetnsTestCase, tool

HERE = os.path.dirname(os.path.abspath(__file__))


class WebrtcbinTest(LoopbackNetnsTestCase):
    def scenario(self, name: str) -> dict:
        res = self.run_cmd(self.in_ns("/usr/bin/python3", os.path.join(HERE, "webrtc_webrtcbin.py"), name,
                                      tool("webrtc_peer")), timeout=120)
        return json.loads(res.stdout.decode().strip().splitlines()[-1])

    def check_connection(self, r: dict) -> None:
        self.assertEqual(r["errors"], [])
        self.assertEqual(r["tool_states"][-1], "connected")
        self.assertIn("connected", r["webrtcbin_states"])
        # webrtcbin's channel reached us, and our unordered one reached it.
        self.assertEqual(r["tool_messages"], ["hello"])
        self.assertEqual(r["webrtcbin_channels"], [["KLV", False]])
        self.assertEqual(r["webrtcbin_messages"], [["KLV", "metadata"]])
        # Our answer sends VP8 to webrtcbin's receive-only section.
        self.assertIn("a=sendonly", r["answer"])
        self.assertIn("VP8/90000", r["answer"])

    def test_webrtcbin_offers_over_udp_with_trickle(self):
        self.check_connection(self.scenario("webrtcbin_offers"))

    def test_webrtcbin_over_our_tcp_listener_alone(self):
        r = self.scenario("tcp")
        self.check_connection(r)
        self.assertTrue(any("tcptype passive" in c for c in r["tool_candidates"]))

    def test_webrtcbin_sends_and_counts_our_transport_wide_feedback(self):
        r = self.scenario("webrtcbin_sends")
        self.assertEqual(r["errors"], [])
        self.assertEqual(r["tool_tracks"][0][:2], ["video", "video0"])
        # webrtcbin learnt of the packets we received from our feedback, in
        # five rounds of its statistics.
        self.assertEqual(r["twcc_stats"]["rounds"], 5, r["twcc_stats"])
        self.assertGreater(r["twcc_stats"]["packets_recv"], 0, r["twcc_stats"])
        self.assertGreater(int(r["tool_stats"]["feedback_sent"]), 0, r["tool_stats"])
        self.assertEqual(r["tool_stats"]["bad_rtcp"], "0")

    def test_ffmpeg_rtp_plays_in_webrtcbin(self):
        r = self.scenario("webrtcbin_plays")
        self.assertEqual(r["errors"], [])
        # ffmpeg's H.264 and Opus, written to our local tracks, decode there.
        self.assertGreaterEqual(r["decoded"]["video"], 60, r["decoded"])
        self.assertGreaterEqual(r["decoded"]["audio"], 50, r["decoded"])


if __name__ == "__main__":
    unittest.main()

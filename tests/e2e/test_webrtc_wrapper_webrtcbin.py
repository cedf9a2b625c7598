"""The system's WebRTC peer connection (internal/protocols/webrtc) reading
what GStreamer's webrtcbin publishes, with the connection's shared TCP
listener alone and webrtcbin's UDP off, in a network namespace that has
nothing but its loopback interface (tests/e2e/webrtc_wrapper_webrtcbin.py
drives both)."""

import json
import os
import re
import unittest

from harness import LoopbackNetnsTestCase, tool

HERE = os.path.dirname(os.path.abspath(__file__))


class WrapperWebrtcbinTest(LoopbackNetnsTestCase):
    def scenario(self, name: str) -> dict:
        res = self.run_cmd(self.in_ns("/usr/bin/python3", os.path.join(HERE, "webrtc_wrapper_webrtcbin.py"), name,
                                      tool("webrtc_wrapper_peer")), timeout=150)
        r = json.loads(res.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(r["errors"], [], r)
        port = r["tcp_port"]
        # Only the TCP listener is announced, components 1 and 2, and
        # webrtcbin gathers nothing but ICE-TCP.
        answer = [re.sub(r"^a=candidate:\S+ ", "", line) for line in r["answer"].split("\r\n")
                  if line.startswith("a=candidate:")]
        self.assertEqual(answer, [
            f"1 tcp 1671430143 127.0.0.1 {port} typ host tcptype passive",
            f"2 tcp 1671430143 127.0.0.1 {port} typ host tcptype passive",
        ])
        self.assertTrue(r["webrtcbin_candidates"], r)
        for c in r["webrtcbin_candidates"]:
            self.assertIn(" TCP ", c.upper(), c)
        self.assertIn("connected", r["webrtcbin_states"])
        # webrtcbin's video came, with consecutive numbers (a "!" would
        # mark a gap).
        self.assertEqual(r["tracks"], ["video/VP8"])
        self.assertEqual(len(r["packets"]), 1)
        self.assertRegex(r["packets"][0], r"^\d+$")
        self.assertGreaterEqual(int(r["packets"][0]), 100, r)
        s = r["stats"]
        self.assertGreaterEqual(s["rtp_received"], 100, s)
        for k in ("bytes_received", "bytes_sent", "rtcp_sent"):
            self.assertGreater(s[k], 0, (k, s))
        return r

    def test_webrtcbin_connects_to_our_tcp_listener_alone(self):
        r = self.scenario("listener")
        # webrtcbin's passive candidates were kept from us: the pair runs
        # over the connection webrtcbin opened to our listener.
        self.assertEqual(r["local"], f"host/tcp/127.0.0.1/{r['tcp_port']}")

    def test_webrtcbin_and_our_active_candidate_over_tcp(self):
        r = self.scenario("all")
        # Either webrtcbin connected to our listener, or we to its passive
        # candidate: TCP either way.
        self.assertRegex(r["local"], re.compile(r"^host/tcp/127\.0\.0\.1/\d+$"))


if __name__ == "__main__":
    unittest.main()

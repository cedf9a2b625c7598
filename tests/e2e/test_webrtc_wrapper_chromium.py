"""The system's WebRTC peer connection (internal/protocols/webrtc) reading
what headless Chromium publishes: its fake camera as H.264 and its
microphone as Opus, in a network namespace that has nothing but its
loopback interface (tests/e2e/browser/webrtc_wrapper.js drives the page and
the webrtc_wrapper_peer tool)."""

import json
import os
import re
import shutil
import unittest

from harness import LoopbackNetnsTestCase, require, tool

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


class WrapperChromiumTest(LoopbackNetnsTestCase):
    def scenario(self, script: str, *args: str, env: dict | None = None) -> dict:
        require("chromium", "node", "ffmpeg")
        self.assertTrue(os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/deps.sh")
        res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(BROWSER, script),
                                      tool("webrtc_wrapper_peer"), *args), timeout=150, check=False,
                           env={**os.environ, **(env or {})})
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-4000:])
        r = json.loads(out[-1])
        self.assertEqual(r.get("errors"), [], (r, res.stderr.decode(errors="replace")[-4000:]))
        self.assertTrue(r.get("ok"), r)
        return r

    def test_browser_publishes_h264_and_opus(self):
        r = self.scenario("webrtc_wrapper.js")
        self.assertTrue(r["answerHasEnd"])
        # Video first, then audio, in the order of the offer.
        self.assertEqual(r["tracks"], ["video/H264", "audio/opus"])
        self.assertEqual(len(r["packets"]), 2)
        for n in r["packets"]:
            self.assertGreaterEqual(int(n.rstrip("!")), 100, r)
        s = r["stats"]
        self.assertGreaterEqual(s["rtp_received"], 200, s)
        for k in ("bytes_received", "bytes_sent", "rtcp_received", "rtcp_sent"):
            self.assertGreater(s[k], 0, (k, s))
        self.assertRegex(r["local"], re.compile(r"^host/udp/127\.0\.0\.1/\d+$"))
        self.assertGreaterEqual(r["pliCount"], 2)

    def test_browser_publishes_three_simulcast_encodings(self):
        r = self.scenario("webrtc_wrapper.js", env={"VELM_SIMULCAST": "1"})
        # One track per rid, in the order of the offer's rids, then audio.
        self.assertEqual(r["tracks"], ["video/VP8#h", "video/VP8#m", "video/VP8#l", "audio/opus"])
        for n in r["packets"]:
            self.assertGreaterEqual(int(n.rstrip("!")), 100, r)

    def test_browser_reaches_additional_hosts_on_the_shared_ports(self):
        r = self.scenario("webrtc_wrapper.js", "--muxes")
        muxes = next(line for line in r["lines"] if line.startswith("muxes ")).split()
        udp, tcp = muxes[1], muxes[2]
        # No interface address: only the additional host, on both shared
        # ports, components 1 and 2, with the fixed priorities.
        self.assertEqual(r["answerCandidates"], [
            f"1 udp 2130706431 127.0.0.1 {udp} typ host",
            f"2 udp 2130706431 127.0.0.1 {udp} typ host",
            f"1 tcp 1671430143 127.0.0.1 {tcp} typ host tcptype passive",
            f"2 tcp 1671430143 127.0.0.1 {tcp} typ host tcptype passive",
        ])
        self.assertEqual(r["tracks"], ["video/H264", "audio/opus"])
        self.assertEqual(r["local"], f"host/udp/127.0.0.1/{udp}")

    def test_browser_over_our_tcp_listener_alone(self):
        r = self.scenario("webrtc_wrapper.js", "--tcp-mux")
        tcp = next(line for line in r["lines"] if line.startswith("muxes ")).split()[2]
        # Neither UDP of its own nor a shared UDP socket: the UDP host
        # candidates gathered are dropped, and the additional host is
        # announced on the TCP listener only.
        self.assertEqual(r["answerCandidates"], [
            f"1 tcp 1671430143 127.0.0.1 {tcp} typ host tcptype passive",
            f"2 tcp 1671430143 127.0.0.1 {tcp} typ host tcptype passive",
        ])
        self.assertEqual(r["tracks"], ["video/H264", "audio/opus"])
        self.assertEqual(r["local"], f"host/tcp/127.0.0.1/{tcp}")

    def test_browser_plays_vp8_and_opus_across_an_ice_restart(self):
        r = self.scenario("webrtc_wrapper_play.js")
        self.assertEqual(sorted(r["kinds"]), ["audio", "video"])
        # Our unordered KLV channel reached the page.
        self.assertEqual(r["messages"], [["KLV", False, "metadata"]])
        self.assertGreaterEqual(r["framesBefore"], 30, r)
        # The media goes on across the restart.
        self.assertGreaterEqual(r["framesAfter"], r["framesBefore"] + 60, r)
        self.assertEqual(r["lastState"], "connected")
        self.assertNotIn("failed", r["states"])


if __name__ == "__main__":
    unittest.main()

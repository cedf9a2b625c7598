"""The WebRTC stack's peer connection against headless Chromium (driven by
playwright-core, with fake camera and microphone), in a network namespace
that has nothing but its loopback interface (tests/e2e/browser/webrtc_peer.js
runs each scenario and starts the webrtc_peer tool)."""

import json
import os
import shutil
import unittest

from harness import LoopbackNetnsTestCase, require, tool

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


class ChromiumTest(LoopbackNetnsTestCase):
    def scenario(self, name: str) -> dict:
        require("chromium", "node")
        self.assertTrue(os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/deps.sh")
        res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(BROWSER, "webrtc_peer.js"), name,
                                      tool("webrtc_peer")), timeout=150, check=False)
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-4000:])
        r = json.loads(out[-1])
        self.assertEqual(r.get("errors"), [], r)
        self.assertTrue(r.get("ok"), r)
        return r

    def test_browser_offer_sending_media_then_ice_restart(self):
        r = self.scenario("browser_offers")
        self.assertEqual(r["toolStates"], ["connecting", "connected"])
        self.assertEqual(r["pageStates"][-1], "connected")
        # The page's channel reached us, before and after the restart; our
        # unordered KLV channel reached the page.
        self.assertEqual(r["toolMessages"], ["hello", "again"])
        self.assertEqual(r["pageMessages"], [["KLV:unordered", "metadata"]])

    def test_browser_offer_receiving_media(self):
        r = self.scenario("browser_receives")
        self.assertEqual(r["toolStates"], ["connecting", "connected"])
        self.assertEqual(r["answerSends"], 2)  # audio and video sent to the page
        self.assertEqual(r["toolMessages"], ["hello"])
        self.assertEqual(r["pageMessages"], [["KLV:unordered", "metadata"]])

    def check_browser_sends(self, r: dict, encoding: str) -> None:
        self.assertEqual(r["tracks"]["video"]["encoding"].upper(), encoding)
        self.assertEqual(r["tracks"]["audio"]["encoding"].lower(), "opus")
        # What our remote tracks delivered decodes, at the camera's size.
        video, audio = r["ffmpegVideo"], r["ffmpegAudio"]
        self.assertEqual(video["code"], 0, video["log"])
        self.assertIn("1280x720", video["log"])
        self.assertEqual(audio["code"], 0, audio["log"])
        self.assertIn("opus", audio["log"])
        # Our PLIs reached the browser, and key frames followed.
        before, after = r["before"], r["after"]
        self.assertGreater(after["pliCount"], before["pliCount"], r)
        self.assertGreater(after["keyFramesEncoded"], before["keyFramesEncoded"], r)
        # Every 20th datagram was lost on the way in; our NACKs brought the
        # packets again and no video gap was handed on.
        tool = r["toolStats"]
        self.assertGreater(tool["dropped_incoming"], 0, tool)
        self.assertGreater(tool["nacks_sent"], 0, tool)
        self.assertGreater(after["nackCount"], 0, r)
        self.assertGreater(after["retransmittedPacketsSent"], 0, r)
        video_stats = next(t for t in r["trackStats"] if t.startswith("track-stats video "))
        self.assertIn(" missing=0", video_stats)
        # Transport-wide feedback lets the browser's estimate climb.
        self.assertGreater(tool["feedback_sent"], 0, tool)
        self.assertGreater(r["climbed"]["availableOutgoingBitrate"], 1.5e6, r)
        self.assertGreater(tool["rtcp_received"], 0, tool)
        self.assertGreater(tool["rtcp_sent"], 0, tool)

    def test_browser_sends_h264_and_opus(self):
        self.check_browser_sends(self.scenario("browser_sends_h264"), "H264")

    def test_browser_sends_vp8_and_opus(self):
        self.check_browser_sends(self.scenario("browser_sends_vp8"), "VP8")

    def test_browser_sends_three_simulcast_streams(self):
        r = self.scenario("browser_simulcast")
        # kind, mid, rid, SSRC: one track per rid of the one video section.
        self.assertEqual(sorted(t[2] for t in r["tracks"]), ["h", "l", "m"], r)
        self.assertEqual({t[1] for t in r["tracks"]}, {"0"})
        self.assertEqual(len({t[3] for t in r["tracks"]}), 3)
        self.assertEqual(len(r["trackStats"]), 3)
        for t in r["trackStats"]:
            self.assertNotIn(" packets=0 ", t, r["trackStats"])

    def test_ffmpeg_rtp_plays_in_the_browser(self):
        r = self.scenario("browser_plays_h264")
        # Frames decode; every 20th datagram we send is lost, the browser
        # asks for it and frames go on; the audio has energy.
        self.assertGreaterEqual(r["first"]["framesDecoded"], 30)
        self.assertGreater(r["nacked"]["nackCount"], 0)
        self.assertGreaterEqual(r["later"]["framesDecoded"], r["nacked"]["framesDecoded"] + 30)
        self.assertGreater(r["audio"]["totalAudioEnergy"], 0)

    def test_our_offer_answered_by_the_browser(self):
        r = self.scenario("tool_offers")
        self.assertEqual(r["toolStates"], ["connecting", "connected"])
        self.assertEqual(r["pageMessages"], [["KLV:unordered", "metadata"]])


if __name__ == "__main__":
    unittest.main()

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

    def test_our_offer_answered_by_the_browser(self):
        r = self.scenario("tool_offers")
        self.assertEqual(r["toolStates"], ["connecting", "connected"])
        self.assertEqual(r["pageMessages"], [["KLV:unordered", "metadata"]])


if __name__ == "__main__":
    unittest.main()

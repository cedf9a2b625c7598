"""Multicast readers of the library's RTSP server, between two network
namespaces joined by a veth pair: tools/rtsp_library_server runs in one with
a clip-fed stream and a multicast range; ffprobe and GStreamer read the same
group together from the other; the group's sockets are gone once the last
reader has left, and a later reader gets a new writer."""

import json
import subprocess
import time

from harness import NetnsPairTestCase, require, tool

RANGE = "239.77.9.0/24"
RTP_PORT = 18000
RTSP_PORT = 8554


class RTSPMulticastTest(NetnsPairTestCase):
    def probe(self, url: str) -> None:
        probe = self.start(self.in_ns(self.ns_b, "ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast",
                                      "-show_entries", "stream=codec_name", "-of", "csv=p=0", url))
        out, err = probe.communicate(timeout=60)
        self.assertEqual(probe.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(out.decode().split(), ["h264"])

    def wait_group_sockets_closed(self) -> None:
        deadline = time.monotonic() + 30
        while {RTP_PORT, RTP_PORT + 1} & self.udp_ports_in(self.ns_a):
            self.assertLess(time.monotonic(), deadline, "the group's sockets stay open")
            time.sleep(0.1)

    def test_two_readers_share_one_group(self) -> None:
        require("ffmpeg", "ffprobe", "gst-launch-1.0")
        clip = self.path("clip.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", "1", "-bf", "0", clip)
        server = self.start(self.in_ns(self.ns_a, tool("rtsp_library_server"), "--address",
                                       f"{self.ADDR_A}:{RTSP_PORT}", "--clip", clip, "--multicast", RANGE,
                                       str(RTP_PORT)))
        line = server.stdout.readline().decode().strip()
        self.assertEqual(line, f"port={RTSP_PORT}")
        url = f"rtsp://{self.ADDR_A}:{RTSP_PORT}/cam"

        # Both readers at once: ffprobe starts once GStreamer's SETUP was
        # answered, and GStreamer plays for four seconds. Errors and progress
        # in one pipe, so that what GStreamer reports while it stops, after
        # the end of the stream, can be told apart (see E2ETestCase.gst_play).
        gst = subprocess.Popen(self.in_ns(self.ns_b, "gst-launch-1.0", "rtspsrc", f"location={url}",
                                          "protocols=udp-mcast", "!", "rtph264depay", "!", "avdec_h264", "!",
                                          "fakesink", "num-buffers=100"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self._procs.append(gst)
        events = []
        while not any("destination=" in e.get("transport", "") for e in events):
            line = server.stdout.readline().decode()
            self.assertTrue(line, "the server ended")
            events.append(json.loads(line))
        self.probe(url)
        out, _ = gst.communicate(timeout=60)
        played, eos, _ = out.decode(errors="replace").partition('Got EOS from element "pipeline0".')
        self.assertTrue(eos, played[-4000:])
        self.assertNotIn("ERROR", played, played[-4000:])

        # The writer's sockets go once both have left; a later reader gets a
        # new writer, gone again once it leaves.
        self.wait_group_sockets_closed()
        self.probe(url)
        self.wait_group_sockets_closed()

        server.terminate()
        out, err = server.communicate(timeout=30)
        self.assertEqual(server.returncode, 0, err.decode(errors="replace"))
        events += [json.loads(l) for l in out.decode().splitlines() if l.startswith("{")]
        answers = [e["transport"] for e in events if "destination=" in e.get("transport", "")]
        # The two readers at once were given the same group (and the stream's
        # SSRC); the later one a new writer, on the next group of the range.
        self.assertEqual(len(answers), 3)
        self.assertEqual(answers[0], answers[1])
        for answer, group in ((answers[0], "239.77.9.1"), (answers[2], "239.77.9.2")):
            self.assertTrue(answer.startswith(
                f"RTP/AVP;multicast;destination={group};port={RTP_PORT}-{RTP_PORT + 1};ttl=127"), answer)

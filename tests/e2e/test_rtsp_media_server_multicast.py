"""Multicast readers of the media server's RTSP server, between two network
namespaces joined by a veth pair: the server program runs in one with a
multicast range, ffmpeg publishes a clip to it there; ffprobe and GStreamer
read the path over UDP multicast from the other."""

import subprocess
import time

from harness import QUIET_CONF, NetnsPairTestCase, program, require

RANGE = "239.77.10.0/24"
RTP_PORT = 18100
RTSP_PORT = 8554


class RTSPMediaServerMulticastTest(NetnsPairTestCase):
    def test_readers_over_multicast(self) -> None:
        require("ffmpeg", "ffprobe", "gst-launch-1.0")
        clip = self.path("clip.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", "1", "-bf", "0", clip)
        conf = self.path("conf.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(QUIET_CONF.replace("rtsp: no\n", "rtsp: yes\n"))
            f.write(f"rtspAddress: {self.ADDR_A}:{RTSP_PORT}\nrtspTransports: [multicast, tcp]\n"
                    f"multicastIPRange: {RANGE}\nmulticastRTPPort: {RTP_PORT}\n"
                    f"multicastRTCPPort: {RTP_PORT + 1}\npaths:\n  all_others:\n")
        # Info lines are few: its output pipe does not fill up.
        server = self.start(self.in_ns(self.ns_a, program(), conf))
        lines = []
        while not any("[RTSP] started with listeners" in l for l in lines):
            line = server.stdout.readline().decode()
            self.assertTrue(line, "".join(lines))
            lines.append(line)
        url = f"rtsp://{self.ADDR_A}:{RTSP_PORT}/cam"
        self.start(self.in_ns(self.ns_a, "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                              "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                              url))
        # The path is ready once ffprobe over TCP sees the video.
        deadline = time.monotonic() + 30
        while True:
            res = subprocess.run(self.in_ns(self.ns_b, "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                            "-show_entries", "stream=codec_name", "-of", "csv=p=0", url),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if res.returncode == 0:
                break
            self.assertLess(time.monotonic(), deadline, res.stderr.decode(errors="replace"))
            time.sleep(0.5)

        # Errors and progress in one pipe, so that what GStreamer reports
        # while it stops, after the end of the stream, can be told apart
        # (see E2ETestCase.gst_play).
        gst = subprocess.Popen(self.in_ns(self.ns_b, "gst-launch-1.0", "rtspsrc", f"location={url}",
                                          "protocols=udp-mcast", "!", "rtph264depay", "!", "avdec_h264", "!",
                                          "fakesink", "num-buffers=100"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self._procs.append(gst)
        probe = self.start(self.in_ns(self.ns_b, "ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast",
                                      "-show_entries", "stream=codec_name", "-of", "csv=p=0", url))
        out, err = probe.communicate(timeout=60)
        self.assertEqual(probe.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(out.decode().split(), ["h264"])
        out, _ = gst.communicate(timeout=60)
        played, eos, _ = out.decode(errors="replace").partition('Got EOS from element "pipeline0".')
        self.assertTrue(eos, out.decode(errors="replace")[-4000:])
        self.assertNotIn("ERROR", played, played[-4000:])
        server.terminate()
        out, _ = server.communicate(timeout=30)
        text = out.decode(errors="replace")
        self.assertEqual(text.count("is reading from path 'cam', with UDP-multicast, 1 track (H264)"), 2, text)

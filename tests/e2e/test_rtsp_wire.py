"""The RTSP wire layer against real RTSP clients.

tools/rtsp_script_server answers with nothing but our messages, connection
reader and header codecs. ffprobe, told to use interleaved TCP, must get
through OPTIONS, DESCRIBE, SETUP and PLAY, read the audio packets we send
inside the connection and report the codec of our SDP; our reader must have
parsed each of its requests, its Transport header included. curl's OPTIONS
request (target "*") must get our answer."""

import subprocess

from harness import require
from rtsp_script import RTSPScriptTestCase


class RTSPWireTest(RTSPScriptTestCase):
    def start_server(self, connections: int) -> tuple[subprocess.Popen, int]:
        return self.start_script_server(str(connections))

    def test_ffprobe_plays_over_interleaved_tcp(self) -> None:
        require("ffprobe")
        p, port = self.start_server(1)
        url = f"rtsp://127.0.0.1:{port}/x"
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                            "-show_entries", "stream=codec_name,sample_rate,channels",
                            "-of", "default=nw=1", url], timeout=60)
        out = res.stdout.decode()
        self.assertIn("codec_name=pcm_mulaw", out)
        self.assertIn("sample_rate=8000", out)

        lines = self.finish(p)
        requests = [l for l in lines if "method" in l]
        methods = [r["method"] for r in requests]
        self.assertEqual(methods[:4], ["OPTIONS", "DESCRIBE", "SETUP", "PLAY"])
        self.assertEqual([r["cseq"] for r in requests], [str(i + 1) for i in range(len(requests))])
        self.assertEqual(requests[0]["url"], url)
        setup = requests[2]
        self.assertEqual(setup["url"], url + "/trackID=0")
        self.assertEqual(setup["transports"], [{
            "profile": "AVP", "protocol": "TCP", "delivery": "unicast",
            "interleaved": [0, 1], "client_port": None, "mode": None}])
        end = lines[-1]
        self.assertTrue(end["end"])
        # The connection ends with TEARDOWN or with ffprobe closing it (at
        # times before our answer to TEARDOWN is written).
        self.assertIn(end["error"], ["", "EOF", "Broken pipe", "Connection reset by peer"])

    def test_curl_options(self) -> None:
        require("curl")
        p, port = self.start_server(1)
        # curl's default RTSP request is OPTIONS.
        res = self.run_cmd(["curl", "-s", "-i", "--max-time", "20",
                            f"rtsp://127.0.0.1:{port}/x"], timeout=30)
        out = res.stdout.decode()
        self.assertTrue(out.startswith("RTSP/1.0 200 OK\r\n"), out)
        self.assertIn("CSeq: 1\r\n", out)
        self.assertIn("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n", out)
        lines = self.finish(p)
        self.assertEqual(lines[0], {"method": "OPTIONS", "url": "*", "cseq": "1"})

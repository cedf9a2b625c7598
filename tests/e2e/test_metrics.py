"""The metrics endpoint of the program, started from its YAML file: with an
RTSP publisher (ffmpeg), an RTSP reader (ffmpeg), an SRT reader
(srt-live-transmit), a forward destination (SRT, into the server's own SRT
listener), an RTMP and an HLS server without clients, every scrape parses with
promtool, the paths lines have the documented shape, the SRT section its 55
names, and the endpoint asks for credentials as the other HTTP services do."""

import os
import re
import subprocess
import threading
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, free_udp_pair, program, require

# promtool's lint remarks that this exposition format draws by design: no
# help text, camelCase tag names (readerType, remoteAddr), units in names
# (ms, us).
LINT_REMARKS = re.compile(r"no help text|should be written in 'snake_case'|abbreviated units|base unit")


class MetricsTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "srt-live-transmit", "curl", "promtool")
        self.metrics = free_port()
        self.rtsp = free_port()
        self.srt = free_port("udp")
        rtp = free_udp_pair()
        conf = QUIET_CONF.replace("metrics: no", f"metrics: yes\nmetricsAddress: 127.0.0.1:{self.metrics}")
        conf = conf.replace("rtsp: no", f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\n"
                                        f"rtpAddress: 127.0.0.1:{rtp}\nrtcpAddress: 127.0.0.1:{rtp + 1}\n"
                                        "rtspTransports: [tcp]")
        conf = conf.replace("srt: no", f"srt: yes\nsrtAddress: 127.0.0.1:{self.srt}")
        conf = conf.replace("rtmp: no", f"rtmp: yes\nrtmpAddress: 127.0.0.1:{free_port()}")
        conf = conf.replace("hls: no", f"hls: yes\nhlsAddress: 127.0.0.1:{free_port()}")
        conf += ("authInternalUsers:\n"
                 "- user: any\n  pass:\n  ips: []\n  permissions:\n  - action: publish\n  - action: read\n"
                 "- user: u\n  pass: p\n  ips: []\n  permissions:\n  - action: metrics\n"
                 "paths:\n"
                 "  cam:\n"
                 f"    forward:\n    - dest: srt://127.0.0.1:{self.srt}?streamid=publish:copy&pkt_size=1316\n"
                 "  all_others:\n")
        self.conf = conf
        with open(self.path("velmlive.yml"), "w", encoding="utf-8") as f:
            f.write(conf)
        self.server = ServerProcess(self, [program(), self.path("velmlive.yml")])
        self.server.wait_line(f"[metrics] started with listener on 127.0.0.1:{self.metrics} (TCP/HTTP)")
        self.server.wait_line("[SRT] started with listener on")

    def scrape(self, query: str = "") -> str:
        """One scrape with credentials, checked by promtool."""
        res = self.run_cmd(["curl", "-s", "-f", f"http://u:p@127.0.0.1:{self.metrics}/metrics{query}"])
        body = res.stdout.decode()
        check = subprocess.run(["promtool", "check", "metrics"], input=res.stdout, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
        out = check.stdout.decode(errors="replace")
        # 0: clean, 3: lint remarks only; 1: the text did not parse.
        self.assertIn(check.returncode, (0, 3), out + "\n" + body)
        self.assertNotIn("parsing error", out, body)
        for line in out.splitlines():
            self.assertRegex(line, LINT_REMARKS)
        return body

    def wait_scrape(self, *needles: str, query: str = "", timeout: float = 60) -> str:
        deadline = time.monotonic() + timeout
        while True:
            body = self.scrape(query)
            if all(re.search(n, body, re.M) for n in needles):
                return body
            self.assertLess(time.monotonic(), deadline, f"missing one of {needles} in:\n{body}")
            time.sleep(0.2)

    def test_scrapes_with_peers(self) -> None:
        # Before any peer: the configured path, not ready, with no reader.
        body = self.scrape()
        self.assertIn('paths{name="cam",state="notReady"} 1\n'
                      'paths_readers{name="cam",readerType="",state="notReady"} 0\n', body)
        self.assertIn("# RTSP connections\nrtsp_conns 0\n", body)
        self.assertIn("# SRT connections\n# The remoteAddr label is deprecated.\nsrt_conns 0\n", body)
        self.assertIn("# RTMP connections\n# The remoteAddr label is deprecated.\nrtmp_conns 0\n", body)
        self.assertIn("# RTMP connections (deprecated)\nrtmp_conns_bytes_received 0\n"
                      "rtmp_conns_bytes_sent 0\n\n", body)
        self.assertNotIn("# RTMPS", body)
        self.assertIn("# HLS sessions\n# The remoteAddr label is deprecated.\nhls_sessions 0\n"
                      "hls_sessions_outbound_bytes 0\n\n# HLS muxers\nhls_muxers 0\n", body)

        clip = self.path("clip.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0", clip)
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", clip, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                    f"rtsp://127.0.0.1:{self.rtsp}/cam"])
        self.server.wait_line("[path cam] stream is available")
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                    "-i", f"rtsp://127.0.0.1:{self.rtsp}/cam", "-c", "copy", "-f", "null", "-"])
        self.start(["sh", "-c", 'exec srt-live-transmit -q -a:no "$0" file://con > /dev/null',
                    f"srt://127.0.0.1:{self.srt}?streamid=read:cam"])

        body = self.wait_scrape(
            r'^paths_readers\{name="cam",readerType="rtspSession",state="ready"\} 1$',
            r'^paths_readers\{name="cam",readerType="srtConn",state="ready"\} 1$',
            r'^paths\{name="copy",state="ready"\} 1$',
            r'^forward_dests\{id="[0-9a-f-]{36}",path="cam",pos="1",protocol="srt",state="forwarding",'
            r'type="srt"\} 1$',
            r'^rtsp_sessions\{[^}]*path="cam"[^}]*state="publish"\} 1$',
            r'^rtsp_sessions\{[^}]*path="cam"[^}]*state="read"\} 1$',
            r'^srt_conns\{[^}]*path="copy"[^}]*state="publish"\} 1$',
            r'^srt_conns\{[^}]*path="cam"[^}]*state="read"\} 1$')

        # The paths lines of one path: presence, one line per reader type
        # in byte order, then the counters.
        cam = [line for line in body.split("\n\n")[0].splitlines() if 'name="cam"' in line]
        names = [line.split("{")[0] for line in cam]
        readers = names.count("paths_readers")
        self.assertGreaterEqual(readers, 2, cam)
        self.assertEqual(names, ["paths"] + ["paths_readers"] * readers +
                         ["paths_inbound_bytes", "paths_outbound_bytes", "paths_inbound_frames_in_error"], cam)
        types = [re.search(r'readerType="([^"]*)"', line).group(1) for line in cam[1:1 + readers]]
        self.assertEqual(types, sorted(types))
        self.assertRegex(cam[1 + readers], r'^paths_inbound_bytes\{name="cam",state="ready"\} [1-9][0-9]*$')

        # The SRT section: its 55 names for each of the two connections.
        srt = body[body.index("# SRT connections\n"):].split("\n\n")[0].splitlines()[2:]
        names = []
        for line in srt:
            name = line.split("{")[0]
            if name not in names:
                names.append(name)
        self.assertEqual(len(names), 55, names)
        self.assertEqual(len(srt), 2 * 55)
        self.assertEqual(names[0], "srt_conns")
        self.assertEqual(names[-1], "srt_conns_outbound_frames_discarded")

        # Filters and types.
        one = self.scrape("?type=rtsp_sessions")
        self.assertTrue(one.startswith("# RTSP sessions\n# The remoteAddr label is deprecated.\n"), one)
        self.assertNotIn("# Paths", one)
        self.assertEqual(self.scrape("?type=unknown"), "")
        self.assertEqual(self.scrape("?path=nothere"), "# Paths\n\n# Paths (deprecated)\n\n")
        dest = self.scrape("?type=forward_dests")
        self.assertEqual(len(dest.splitlines()), 2 + 2 + 1, dest)

        # Credentials: none offered, wrong, and a pre-flight.
        none = self.run_cmd(["curl", "-s", "-i", f"http://127.0.0.1:{self.metrics}/metrics"]).stdout.decode()
        self.assertTrue(none.startswith("HTTP/1.1 401"), none)
        self.assertIn('Www-Authenticate: Basic realm="relaynox"', none)
        pre = self.run_cmd(["curl", "-s", "-i", "-X", "OPTIONS", "-H", "Access-Control-Request-Method: GET",
                            f"http://127.0.0.1:{self.metrics}/metrics"]).stdout.decode()
        self.assertTrue(pre.startswith("HTTP/1.1 204"), pre)
        self.assertEqual(self.server.stop(), 0, self.server.text()[-4000:])

    def test_scrape_across_a_reload(self) -> None:
        """Scrapes go on answering 200 while a reload replaces the path
        manager and the servers; a reload that replaces the metrics too
        gets every source registered with the new instance."""
        self.wait_scrape(r'^paths\{name="cam",state="notReady"\} 1$', r"^srt_conns 0$")
        statuses: list[str] = []
        stop = threading.Event()

        def scrape_on() -> None:
            while not stop.is_set():
                res = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                      f"http://u:p@127.0.0.1:{self.metrics}/metrics"],
                                     stdout=subprocess.PIPE, timeout=60)
                statuses.append(res.stdout.decode())

        scraper = threading.Thread(target=scrape_on)
        scraper.start()
        try:
            self.rewrite_conf("writeQueueSize: 1024")
            self.server.wait_line("[RTSP] started with listeners", count=2)
            self.server.wait_line("[SRT] started with listener on", count=2)
        finally:
            stop.set()
            scraper.join()
        self.assertTrue(statuses)
        self.assertEqual(set(statuses), {"200"}, statuses)
        self.assertNotIn("[metrics] closing", self.server.text())
        self.wait_scrape(r'^paths\{name="cam",state="notReady"\} 1$', r"^srt_conns 0$", r"^rtsp_conns 0$")

        self.rewrite_conf("writeQueueSize: 1024\nreadTimeout: 9s")
        self.server.wait_line(f"[metrics] started with listener on 127.0.0.1:{self.metrics}", count=2)
        self.wait_scrape(r'^paths\{name="cam",state="notReady"\} 1$', r"^srt_conns 0$", r"^rtsp_conns 0$",
                         r"^rtmp_conns 0$")
        self.assertEqual(self.server.stop(), 0, self.server.text()[-4000:])

    def rewrite_conf(self, extra: str) -> None:
        """Writes the configuration again with `extra` keys, the way editors
        save (the server reloads it)."""
        with open(self.path("velmlive.yml.tmp"), "w", encoding="utf-8") as f:
            f.write(self.conf.replace("logLevel: info", "logLevel: info\n" + extra, 1))
        os.replace(self.path("velmlive.yml.tmp"), self.path("velmlive.yml"))

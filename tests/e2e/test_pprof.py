"""The profiler endpoint of the program, started from its YAML file while it
relays a feed (ffmpeg publishes over RTSP, ffmpeg reads it back): a CPU
profile in the legacy binary format that google-pprof reads against the
binary, symbol lookup of an address from that profile, the command line,
one stack per thread, and the request steps."""

import base64
import http.client
import re
import shutil
import struct
import subprocess
import threading

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, free_udp_pair, program, require


class PPROFTest(E2ETestCase):
    def test_profiles_of_a_relaying_server(self) -> None:
        require("ffmpeg", "curl", "google-pprof")
        pprof, rtsp = free_port(), free_port()
        rtp = free_udp_pair()
        conf = QUIET_CONF.replace("logLevel: info", "logLevel: debug").replace("pprof: no", f"pprof: yes\npprofAddress: 127.0.0.1:{pprof}")
        conf = conf.replace("rtsp: no", f"rtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\n"
                                        f"rtpAddress: 127.0.0.1:{rtp}\nrtcpAddress: 127.0.0.1:{rtp + 1}\n"
                                        "rtspTransports: [tcp]")
        conf += ("authInternalUsers:\n"
                 "- user: any\n  pass:\n  ips: []\n  permissions:\n  - action: publish\n  - action: read\n"
                 "- user: u\n  pass: p\n  ips: []\n  permissions:\n  - action: pprof\n"
                 "paths:\n  all_others:\n")
        with open(self.path("velmlive.yml"), "w", encoding="utf-8") as f:
            f.write(conf)
        server = ServerProcess(self, [program(), self.path("velmlive.yml")])
        server.wait_line(f"[pprof] started with listener on 127.0.0.1:{pprof} (TCP/HTTP)")
        base = f"http://u:p@127.0.0.1:{pprof}/debug/pprof"

        clip = self.path("clip.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0", clip)
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", clip, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                    f"rtsp://127.0.0.1:{rtsp}/cam"])
        server.wait_line("[path cam] stream is available")
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                    "-i", f"rtsp://127.0.0.1:{rtsp}/cam", "-c", "copy", "-f", "null", "-"])
        server.wait_line("is reading from path 'cam'")

        # A CPU profile over two seconds; a second one is refused meanwhile.
        # The profile samples the CPU time the server spends, every 10 ms of
        # it: the relay alone may spend less than that in two seconds on a
        # busy machine, so requests keep it working until the profile ends.
        prof = self.path("cpu.prof")
        first = subprocess.Popen(["curl", "-s", "-f", "-o", prof, f"{base}/profile?seconds=2"])
        server.wait_line("[pprof] CPU profile started for 2 seconds")
        busy = threading.Thread(target=self.ask_until_done, args=(pprof, first), daemon=True)
        busy.start()
        refused = self.run_cmd(["curl", "-s", "-i", f"{base}/profile?seconds=1"]).stdout.decode(errors="replace")
        self.assertTrue(refused.startswith("HTTP/1.1 409"), refused[:300])
        self.assertIn("a CPU profile is already being taken", refused)
        self.assertEqual(first.wait(timeout=60), 0)
        busy.join()

        with open(prof, "rb") as f:
            data = f.read()
        words = struct.unpack_from("<5Q", data)
        self.assertEqual((words[0], words[1], words[2], words[4]), (0, 3, 0, 0), words)
        self.assertGreater(words[3], 0)  # sampling period in microseconds
        # Samples: count, depth, then the addresses; the trailer is 0, 1, 0.
        pos, samples, addresses = 5 * 8, 0, []
        while True:
            count, depth = struct.unpack_from("<2Q", data, pos)
            pcs = struct.unpack_from(f"<{depth}Q", data, pos + 16)
            pos += 16 + 8 * depth
            if count == 0 and depth == 1 and pcs == (0,):
                break
            samples += count
            addresses += pcs
        self.assertGreater(samples, 0)
        maps = data[pos:].decode(errors="replace")
        self.assertIn(program().split("/")[-1], maps)
        self.assertRegex(maps, r"[0-9a-f]+-[0-9a-f]+ r-xp")

        # google-pprof names our functions. Its addresses are looked up with
        # LLVM's addr2line (llvm-14, beside clang): GNU addr2line reads all the
        # debug information of the 300 MB sanitized program first, minutes
        # of CPU time for each look-up.
        addr2line = shutil.which("llvm-addr2line-14") or shutil.which("llvm-addr2line") or "addr2line"
        tools = "addr2line:" + addr2line
        tools += "".join(f",{t}:{shutil.which(t) or t}" for t in ("objdump", "nm", "c++filt"))
        out = self.run_cmd(["google-pprof", f"--tools={tools}", "--text", program(), prof],
                           timeout=900).stdout.decode()
        self.assertRegex(out, r"velm::|common::|rivelka::", out[:2000])

        # The symbol route names an address of the profile in the program.
        program_pcs = [a for a in addresses if self.in_program(maps, a)]
        self.assertTrue(program_pcs)
        words_q = "+".join(hex(a) for a in program_pcs[:50])
        sym = self.run_cmd(["curl", "-s", "-f", "--data", words_q, f"{base}/symbol"]).stdout.decode()
        lines = sym.splitlines()
        self.assertEqual(lines[0], "num_symbols: 1")
        self.assertGreater(len(lines), 1, sym)
        self.assertRegex(lines[1], r"^0x[0-9a-f]+ \S")

        # The command line, with its arguments.
        cmdline = self.run_cmd(["curl", "-s", "-f", f"{base}/cmdline"]).stdout
        self.assertEqual(cmdline.split(b"\0"), [program().encode(), self.path("velmlive.yml").encode()])

        # One stack per thread.
        stacks = self.run_cmd(["curl", "-s", "-f", f"{base}/goroutine"]).stdout.decode()
        total = int(re.match(r"threads: total (\d+)\n", stacks).group(1))
        self.assertGreaterEqual(total, 2)
        self.assertEqual(len(re.findall(r"^thread \d+ \[", stacks, re.M)), total)
        self.assertIn("velm::", stacks)

        # The request steps.
        bare = f"http://127.0.0.1:{pprof}"
        pre = self.run_cmd(["curl", "-s", "-i", "-X", "OPTIONS", "-H", "Access-Control-Request-Method: GET",
                            f"{bare}/debug/pprof/"]).stdout.decode()
        self.assertTrue(pre.startswith("HTTP/1.1 204"), pre)
        none = self.run_cmd(["curl", "-s", "-i", f"{bare}/debug/pprof/"]).stdout.decode()
        self.assertTrue(none.startswith("HTTP/1.1 401"), none)
        self.assertIn('Www-Authenticate: Basic realm="relaynox"', none)
        outside = self.run_cmd(["curl", "-s", "-i", f"http://u:p@127.0.0.1:{pprof}/other"]).stdout.decode()
        self.assertTrue(outside.startswith("HTTP/1.1 404"), outside)
        self.assertEqual(server.stop(), 0, server.text()[-4000:])

    @staticmethod
    def ask_until_done(port: int, profile: subprocess.Popen) -> None:
        """Asks for the command line over one connection until the profile's
        request has ended."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        auth = {"Authorization": "Basic " + base64.b64encode(b"u:p").decode()}
        try:
            while profile.poll() is None:
                conn.request("GET", "/debug/pprof/cmdline", headers=auth)
                conn.getresponse().read()
        finally:
            conn.close()

    @staticmethod
    def in_program(maps: str, addr: int) -> bool:
        for line in maps.splitlines():
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) r-xp \S+ \S+ \S+\s+(\S+)", line)
            if m and int(m.group(1), 16) <= addr < int(m.group(2), 16) and m.group(3).endswith("/velmlive"):
                return True
        return False

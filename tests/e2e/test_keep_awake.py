"""Keep-awake of the program started from its YAML file, with a python3-dbus
stand-in of systemd-logind on a bus of the test's own given to the server
as its system bus: with ffmpeg publishing, the next look (every 15 s) takes
one "idle" block lock and logs "streams are online: keeping the computer
awake" once; when the publisher ends, the lock is given back with "no
streams are online: the computer can sleep again"."""

import os
import subprocess
import sys
import time

from harness import E2ETestCase, QUIET_CONF, ServerProcess, free_port, program, require, write_atomically
from test_dashboard_recordings import BUS_CONF

HERE = os.path.dirname(os.path.abspath(__file__))
AWAKE = "streams are online: keeping the computer awake"
ASLEEP = "no streams are online: the computer can sleep again"


class KeepAwakeTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "dbus-run-session")
        self.rtsp = free_port()
        bus = self.path("bus")
        os.makedirs(bus)
        with open(self.path("bus.conf"), "w", encoding="utf-8") as f:
            f.write(BUS_CONF.format(dir=bus))
        self.locks = self.path("locks.txt")
        ready, address = self.path("standin.ready"), self.path("bus.address")
        standin = self.start(["dbus-run-session", f"--config-file={self.path('bus.conf')}", "--", "sh", "-c",
                              'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$1"; exec "$2" "$3" "$4" "$5"', "sh",
                              address, sys.executable, os.path.join(HERE, "logind_standin.py"), self.locks, ready],
                             stderr=subprocess.DEVNULL)
        self.wait_for(lambda: os.path.exists(ready) or standin.poll() is not None)
        self.assertIsNone(standin.poll(), "the stand-in ended")
        with open(address, encoding="utf-8") as f:
            # The stand-in's bus is the server's system bus.
            self.env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": f.read()}

    def wait_for(self, fn, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while not (got := fn()):
            self.assertLess(time.monotonic(), deadline, "not within the time")
            time.sleep(0.1)
        return got

    def lock_lines(self) -> list[str]:
        try:
            with open(self.locks, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def serve(self, extra: str) -> ServerProcess:
        # TCP only: the UDP transport's default ports (8000, 8001) are fixed,
        # and another test's server on the machine may hold them.
        conf = QUIET_CONF.replace("preventSleep: no\n", "").replace(
            "rtsp: no", f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]")
        write_atomically(self.path("velmlive.yml"), conf + extra + "paths:\n  cam:\n")
        srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=self.env)
        srv.wait_line("[RTSP] started with listener")
        return srv

    def publish(self) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                           "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-c:v", "libx264",
                           "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p",
                           "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.rtsp}/cam"])

    def test_a_lock_while_a_stream_is_online(self) -> None:
        srv = self.serve("preventSleep: yes\n")
        ffmpeg = self.publish()
        srv.wait_line("is publishing to path 'cam'")
        srv.wait_line(AWAKE, timeout=90)
        self.assertEqual(self.wait_for(self.lock_lines), ["inhibit idle VELM Live streams are online block"])
        ffmpeg.terminate()
        ffmpeg.wait(timeout=60)
        srv.wait_line(ASLEEP, timeout=90)
        self.wait_for(lambda: self.lock_lines()[-1:] == ["release"])
        self.assertEqual(srv.text().count(AWAKE), 1)
        self.assertEqual(srv.text().count(ASLEEP), 1)
        self.assertEqual(srv.stop(), 0)
        self.assertEqual(self.lock_lines(), ["inhibit idle VELM Live streams are online block", "release"])

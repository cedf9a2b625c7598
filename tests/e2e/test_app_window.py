"""The app window of the program started from its YAML file under a virtual
X server (no window manager): a chromium wrapper on PATH notes its
arguments and runs Debian's chromium (without its sandbox, as the tests run
as root, and with every outside host unreachable). The dashboard shows in a
window titled "VELM Live", the program's icon file written; a second start
brings it forward, or opens it again once it was closed; a start with
"--background" opens nothing until a second start asks; without a display
nothing opens."""

import os
import signal
import struct
import subprocess
import time
import zlib

from harness import ServerProcess, program, require, write_atomically
from test_dashboard import DashboardCase, shots_dir

# The wrapper: one line "run" and then one line per argument, for each start.
WRAPPER = """#!/bin/sh
{{ echo run; for a; do echo "$a"; done; }} >> "{log}"
exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic --disable-background-networking \\
  --disable-component-update --disable-sync --password-store=basic \\
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1" "$@"
"""


def xwd_to_png(xwd: bytes) -> bytes:
    """The screen of Xvfb's -fbdir file (XWD, 32 bits a pixel, least
    significant byte first) as a PNG picture."""
    fields = struct.unpack(">25I", xwd[:100])
    header_size, width, height, bytes_per_line, ncolors = fields[0], fields[4], fields[5], fields[12], fields[19]
    data = xwd[header_size + 12 * ncolors:]
    rows = bytearray()
    for y in range(height):
        line = data[y * bytes_per_line:y * bytes_per_line + 4 * width]
        rows.append(0)
        for x in range(width):
            b, g, r = line[4 * x], line[4 * x + 1], line[4 * x + 2]
            rows += bytes((r, g, b))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


class AppWindowCase(DashboardCase):
    """Xvfb, the chromium wrapper and the environment the server gets."""

    def setUp(self) -> None:
        super().setUp()
        require("Xvfb", "xdotool", "xprop", "chromium")
        # A virtual X server whose screen is also a file, for the screenshot.
        self.fb = self.path("fb")
        os.makedirs(self.fb)
        xvfb = self.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1366x900x24", "-nolisten", "tcp",
                           "-noreset", "-fbdir", self.fb], stderr=subprocess.DEVNULL)
        self.display = ":" + xvfb.stdout.readline().decode().strip()
        self.assertNotEqual(self.display, ":")
        self.bin = self.path("bin")
        os.makedirs(self.bin)
        self.log = self.path("chromium.log")
        with open(os.path.join(self.bin, "chromium"), "w") as f:
            f.write(WRAPPER.format(log=self.log))
        os.chmod(os.path.join(self.bin, "chromium"), 0o755)
        self.cache = self.path("cache")
        os.makedirs(self.path("run"), mode=0o700)
        self.env = dict(os.environ, DISPLAY=self.display, PATH=self.bin + ":/usr/bin:/bin",
                        XDG_CACHE_HOME=self.cache, XDG_RUNTIME_DIR=self.path("run"))
        write_atomically(self.path("velmlive.yml"), self.conf_text("dashboardWindow: yes\n"))

    def start_copy(self, *args: str) -> ServerProcess:
        return ServerProcess(self, [program(), *args, self.path("velmlive.yml")], env=self.env)

    def x(self, *args: str) -> str:
        return subprocess.run(list(args), env=self.env, capture_output=True, timeout=60).stdout.decode()

    def runs(self) -> list[list[str]]:
        """The wrapper's starts, each its arguments."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            if line == "run":
                out.append([])
            else:
                out[-1].append(line)
        return out

    def wait_for(self, what: str, fn, timeout: float = 90):
        deadline = time.monotonic() + timeout
        while not (got := fn()):
            self.assertLess(time.monotonic(), deadline, f"no {what} within {timeout} s; starts {self.runs()}")
            time.sleep(0.1)
        return got

    def app_window(self) -> str:
        """The window titled "VELM Live" (the dashboard's title), once there."""
        found = self.x("xdotool", "search", "--onlyvisible", "--name", "^VELM Live$").split()
        # The program's boxes carry its name too.
        boxes = self.x("xdotool", "search", "--class", "^Xmessage$").split()
        found = [w for w in found if w not in boxes]
        return found[0] if len(found) == 1 else ""

    def focused(self) -> str:
        return self.x("xdotool", "getwindowfocus").strip()

    def screenshot(self, name: str) -> str:
        with open(os.path.join(self.fb, "Xvfb_screen0"), "rb") as f:
            png = xwd_to_png(f.read())
        shot = os.path.join(shots_dir(self), name)
        with open(shot, "wb") as f:
            f.write(png)
        return shot

    def browser_pid(self) -> int:
        """The browser started by the server (the wrapper execs chromium)."""
        out = self.x("pgrep", "-f", "--", f"--user-data-dir={self.cache}/VELM Live/Chrome")
        pids = [int(p) for p in out.split()]
        # The browser's first process: the one whose parent is not a chromium.
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except FileNotFoundError:
                continue  # ended since pgrep saw it
            if ppid not in pids:
                return pid
        return 0


class AppWindowTest(AppWindowCase):
    def test_window_icon_second_start_and_reopen(self) -> None:
        srv = self.start_copy()
        srv.wait_line("[dashboard] listener opened on")
        window = self.wait_for("app window", self.app_window)
        self.assertEqual(self.runs(), [[f"--app=http://localhost:{self.port}/?app=1",
                                        f"--user-data-dir={self.cache}/VELM Live/Chrome", "--window-size=1280,820",
                                        "--no-first-run", "--no-default-browser-check"]])
        # The icon's file, written when the window was found. (Chromium gives
        # its window an icon of its own after that, over ours.)
        self.wait_for("icon file", lambda: os.path.isfile(os.path.join(self.cache, "VELM Live",
                                                                       "velmlive-light.ico")))
        # The screen with the window, for a look.
        self.screenshot("app_window.png")

        # Another window takes the focus; a second start brings the app
        # window forward and ends at once with 0.
        other = self.start(["xev", "-name", "other"], env=self.env)
        other_window = self.wait_for("other window", lambda: self.x("xdotool", "search", "--name", "^other$").strip())
        self.x("xdotool", "windowfocus", "--sync", other_window)
        self.assertEqual(self.focused(), other_window)
        second = subprocess.run([program(), self.path("velmlive.yml")], env=self.env, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.wait_for("app window in front", lambda: self.focused() == window)
        self.assertEqual(len(self.runs()), 1, "no second browser")
        other.kill()

        # The operator closes the window: the next second start opens it again.
        browser = self.browser_pid()
        os.kill(browser, 15)
        self.wait_for("window closed", lambda: not self.app_window())
        self.wait_for("browser gone", lambda: self.browser_pid() == 0)
        self.assertEqual(subprocess.run([program(), self.path("velmlive.yml")], env=self.env, timeout=60).returncode, 0)
        self.wait_for("window again", self.app_window)
        self.assertEqual(len(self.runs()), 2)
        self.assertEqual(srv.stop(), 0)

    def test_background_start_opens_nothing_until_asked(self) -> None:
        srv = self.start_copy("--background")
        srv.wait_line("[dashboard] listener opened on")
        # The window would have been started before the server's first
        # request could be answered; none was.
        self.curl("GET", "/")
        self.assertEqual(self.runs(), [])
        self.assertEqual(subprocess.run([program(), self.path("velmlive.yml")], env=self.env, timeout=60).returncode, 0)
        self.wait_for("app window", self.app_window)
        self.assertEqual(len(self.runs()), 1)
        self.assertEqual(srv.stop(), 0)

    def test_no_display_opens_nothing(self) -> None:
        env = dict(self.env)
        del env["DISPLAY"]
        srv = ServerProcess(self, [program(), self.path("velmlive.yml")], env=env)
        srv.wait_line("[dashboard] listener opened on")
        self.assertEqual(subprocess.run([program(), self.path("velmlive.yml")], env=env, timeout=60).returncode, 0)
        self.curl("GET", "/")
        self.assertEqual(self.runs(), [])
        self.assertEqual(srv.stop(signal.SIGINT), 0)


"""The supervisor of a copy of the program started from a YAML file: one
copy per user, a server child restarted after a crash and ended with the
supervisor, the crash log beside the program, and the question whether to
stop the older programs this one replaces, answered on a virtual display."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import QUIET_CONF, E2ETestCase, ServerProcess, children, free_port, pid_alive, program, require


def serves(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


class SupervisedCopy(E2ETestCase):
    """A copy of the program in a folder of the test, with its own runtime
    folder (and so its own single-instance lock) and a configuration that
    serves the control API on a free port."""

    def setUp(self) -> None:
        super().setUp()
        os.makedirs(self.path("bin"))
        self.exe = self.path("bin/velmlive")
        shutil.copy2(program(), self.exe)
        self.port = free_port()
        with open(self.path("velmlive.yml"), "w") as f:
            f.write(QUIET_CONF.replace("api: no", f"api: yes\napiAddress: 127.0.0.1:{self.port}"))
        self.run_dir = self.path("run")
        os.makedirs(self.run_dir, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir)

    def start_server(self, *args: str) -> ServerProcess:
        return ServerProcess(self, [self.exe, *args], env=self.env)

    def crash_log(self) -> str:
        try:
            with open(self.path("bin/velmlive-crash.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_serving(self, srv: ServerProcess) -> int:
        """Waits until a server child answers on the API port; its pid."""
        deadline = time.monotonic() + 60
        while not serves(self.port):
            self.assertIsNone(srv.proc.poll(), "the supervisor ended")
            self.assertLess(time.monotonic(), deadline, "the server does not serve")
            time.sleep(0.05)
        return srv.pid


class SupervisorTest(SupervisedCopy):
    def test_one_copy_child_environment_and_one_shot_starts(self) -> None:
        srv = self.start_server(self.path("velmlive.yml"))
        child = self.wait_serving(srv)
        self.assertNotEqual(child, srv.proc.pid)
        with open(f"/proc/{child}/environ", "rb") as f:
            env = f.read().split(b"\0")[:-1]
        self.assertEqual(env[-2:], [b"NORIX_CHILD=1", b"NORIX_OWN_CONSOLE=0"])
        self.assertRegex(self.crash_log(), r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d server started \(pid %d\)$" % child)

        # A second start asks the first to show itself and ends; the first serves on.
        second = subprocess.run([self.exe, self.path("velmlive.yml")], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        ensure = subprocess.run([self.exe, "--ensure"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(ensure.returncode, 0)
        version = subprocess.run([self.exe, "--background", "--version"], env=self.env, capture_output=True,
                                 timeout=60)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^\S+\n$")
        self.assertEqual(self.crash_log().count("server started"), 1)
        self.assertTrue(serves(self.port))
        self.assertEqual(srv.pid, child)

        # SIGTERM to the supervisor ends both, with 0.
        self.assertEqual(srv.stop(signal.SIGTERM), 0)
        self.assertFalse(pid_alive(child))

    def test_a_crashed_server_is_started_again(self) -> None:
        srv = self.start_server(self.path("velmlive.yml"))
        first = self.wait_serving(srv)
        # A server that ran at least 15 s is restarted whenever it crashes:
        # this one runs 20 s (the time is what the rule is about).
        time.sleep(20)
        os.kill(first, signal.SIGKILL)
        srv.wait_line("VELM Live stopped unexpectedly (exit code -1), restarting in 2s")
        self.assertRegex(self.crash_log(), r"the server stopped unexpectedly \(exit code -1, ran 2\ds\): "
                                           r"restarting in 2s \(restart 1 in 10m0s\)")
        deadline = time.monotonic() + 60
        while srv.pid == first or not serves(self.port):
            self.assertLess(time.monotonic(), deadline, "no new server")
            time.sleep(0.05)
        second = srv.pid

        # A fatal signal is reported with a stack: by the program, or by the
        # sanitizer of a sanitized build.
        os.kill(second, signal.SIGSEGV)
        srv.wait_line("VELM Live stopped unexpectedly", count=2)
        report = self.crash_log() + srv.stderr_text()
        self.assertTrue(re.search(r"fatal error: Segmentation fault", report) or "AddressSanitizer: SEGV" in report,
                        report[-3000:])
        self.assertRegex(report, r"#\d+ 0x[0-9a-f]+|\(\+0x[0-9a-f]+\)")

        # The supervisor killed outright leaves no server behind.
        deadline = time.monotonic() + 60
        while srv.pid in (first, second) or srv.pid == srv.proc.pid:
            self.assertLess(time.monotonic(), deadline, "no third server")
            time.sleep(0.05)
        third = srv.pid
        os.kill(srv.proc.pid, signal.SIGKILL)
        srv.proc.wait(timeout=60)
        deadline = time.monotonic() + 60
        while pid_alive(third) and not open(f"/proc/{third}/stat").read().split()[2] == "Z":
            self.assertLess(time.monotonic(), deadline, "the server outlived its supervisor")
            time.sleep(0.05)

    def test_a_bad_file_at_first_start_ends_without_a_restart(self) -> None:
        with open(self.path("bad.yml"), "w") as f:
            f.write("rtsp: [\n")
        srv = self.start_server(self.path("bad.yml"))
        self.assertEqual(srv.proc.wait(timeout=120), 1)
        self.assertEqual(self.crash_log().count("server started"), 1)
        self.assertNotIn("stopped unexpectedly", srv.text())


# One row of `xwininfo -tree`: a window, its size, and its place on the screen.
WINDOW_ROW = re.compile(r"^\s*(0x[0-9a-f]+) .*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$", re.M)


class LegacyProgramsTest(SupervisedCopy):
    """Older programs that this one replaces, running at the first start:
    one box names them and asks; xdotool answers it on a virtual display."""

    def setUp(self) -> None:
        super().setUp()
        require("Xvfb", "xdotool", "xwininfo", "xmessage")
        # A virtual X server on a display number of its own choice, printed
        # once it takes connections.
        xvfb = self.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                          stderr=subprocess.DEVNULL)
        self.display = ":" + xvfb.stdout.readline().decode().strip()
        self.assertNotEqual(self.display, ":")
        self.env["DISPLAY"] = self.display
        # Two copies of one older program: `sleep` under its file name.
        os.makedirs(self.path("old"))
        shutil.copy2(shutil.which("sleep"), self.path("old/relaynox"))
        self.old = [self.start([self.path("old/relaynox"), "3600"]) for _ in range(2)]

    def x(self, *args: str) -> str:
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), capture_output=True,
                              timeout=60).stdout.decode()

    def box(self, srv: ServerProcess) -> tuple[str, str]:
        """Waits for the supervisor's box; its window and its text."""
        deadline = time.monotonic() + 60
        while not (found := self.x("xdotool", "search", "--name", "^VELM Live$").split()):
            self.assertIsNone(srv.proc.poll(), "the supervisor ended")
            self.assertLess(time.monotonic(), deadline, "no box")
            time.sleep(0.05)
        self.assertEqual(len(found), 1, "one box")
        # The box's text is the last argument of the supervisor's xmessage.
        texts = []
        for kid in children(srv.proc.pid):
            with open(f"/proc/{kid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            if argv and os.path.basename(argv[0]) == b"xmessage":
                texts.append(argv[-1].decode())
        self.assertEqual(len(texts), 1, "one xmessage")
        return found[0], texts[0]

    def press(self, window: str, index: int) -> None:
        """Clicks the box's button number `index` (from 0, as they were
        given): the buttons are the windows of the bottom row, left to right."""
        rows = [(int(ay), int(ax), wid) for wid, _w, _h, ax, ay in WINDOW_ROW.findall(self.x("xwininfo", "-tree", "-id", window))]
        bottom = max(ay for ay, _, _ in rows)
        buttons = [wid for ay, _, wid in sorted(rows, key=lambda r: r[1]) if ay == bottom]
        self.assertEqual(len(buttons), 2, rows)
        self.x("xdotool", "mousemove", "--window", buttons[index], "5", "5", "click", "1")

    def test_no_keeps_them_and_yes_ends_them(self) -> None:
        for answer in ("No", "Yes"):
            with self.subTest(answer=answer):
                srv = self.start_server(self.path("velmlive.yml"))
                window, text = self.box(srv)
                names = re.match(r"These programs are running: (.*)\.\n\nVELM Live replaces them, and they use the "
                                 r"same ports and the same tunnel ports on the VPS, so they must be stopped\.\n\n"
                                 r"Stop them now\?$", text)
                self.assertIsNotNone(names, text)
                # Named once for its two copies (other programs of another
                # test may be running beside).
                self.assertEqual(names.group(1).split(", ").count("relaynox"), 1, text)
                self.press(window, 0 if answer == "Yes" else 1)
                # The server starts either way.
                self.wait_serving(srv)
                if answer == "No":
                    self.assertEqual([p.poll() for p in self.old], [None, None])
                else:
                    self.assertEqual([p.wait(timeout=60) for p in self.old], [-signal.SIGKILL] * 2)
                self.assertEqual(srv.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()

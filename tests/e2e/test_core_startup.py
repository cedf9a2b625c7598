"""The server's life: the command line and its one-shot flags, start-up from
the YAML file, reloads when the file changes (a bad edit keeps the server
running), and the shutdown on SIGINT and SIGTERM with its exit codes."""

import fcntl
import os
import re
import signal
import socket
import subprocess

from harness import (PORT_LOCK_DIR, QUIET_CONF, E2ETestCase, ServerProcess, listening_addresses, pid_alive, program,
                     program_in, write_atomically)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BANNER = re.compile(r"INF VELM Live v\d+\.\d+\.\d+, \w+, \w+$")

# The listeners of scripts/velmlive.yml that take datagrams; the others are
# TCP listeners.
UDP_KEYS = {"rtpAddress", "rtcpAddress", "srtpAddress", "srtcpAddress", "webrtcLocalUDPAddress", "srtAddress",
            "moqHTTP3Address", "moqQUICAddress"}


def taken_listeners(conf: str) -> list[str]:
    """The listeners of a configuration file whose port another program
    holds, as "rtspAddress 127.0.0.1:8554 (tcp)"."""
    taken = []
    with open(conf, encoding="utf-8") as f:
        for m in re.finditer(r"^(\w+Address): *(\S+):(\d+)\s*$", f.read(), re.M):
            key, host, port = m.group(1), m.group(2), int(m.group(3))
            udp = key in UDP_KEYS
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM) as probe:
                if not udp:  # as the server's listeners: a connection in TIME_WAIT does not hold the port
                    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    probe.bind((host, port))
                except OSError:
                    taken.append(f"{key} {host}:{port} ({'udp' if udp else 'tcp'})")
    return taken


# A hook command: records its process id, then runs until it is stopped.
HOOK = """#!/bin/sh
echo $$ > "$(dirname "$0")/$1.pid"
exec sleep 1000
"""


class CommandLineTest(E2ETestCase):
    def test_one_shot_flags(self):
        good = self.path("good.yml")
        bad = self.path("bad.yml")
        write_atomically(good, QUIET_CONF)
        write_atomically(bad, QUIET_CONF + "readTimeout: sometimes\n")
        only_one = "ERR: only one of --version, --check-version, --upgrade and --validate-conf can be used at a time"
        no_channel = ("ERR: no update channel is configured for this build of VELM Live; "
                      "rebuild it from source to upgrade")
        cases = [
            (["--version"], 0, r"^v\d+\.\d+\.\d+\n$"),
            (["--version", "--upgrade"], 1, "^" + re.escape(only_one) + "\n$"),
            (["--check-version", "--validate-conf", good], 1, "^" + re.escape(only_one) + "\n$"),
            (["--check-version"], 1, "^" + re.escape(no_channel) + "\n$"),
            (["--upgrade"], 1, "^" + re.escape(no_channel) + "\n$"),
            (["--validate-conf", good], 0, r"^configuration file: .*good\.yml\nconfiguration file is valid\n$"),
            (["--validate-conf", bad], 1, r'^configuration file: .*bad\.yml\nERR: time: invalid duration "sometimes"\n$'),
            (["--validate-conf", self.path("none.yml")], 1, r"ERR: open .*none\.yml: no such file or directory\n$"),
            (["--bogus"], 80, r"^VELM Live v\d+\.\d+\.\d+, \w+, \w+\nUsage: "),
            ([good, "extra.yml"], 80, r"Usage: "),
        ]
        for args, code, stdout in cases:
            with self.subTest(args=args):
                res = self.run_cmd([program()] + args, timeout=60, check=False, cwd=self.tmp)
                self.assertEqual(res.returncode, code, res.stdout.decode() + res.stderr.decode())
                self.assertRegex(res.stdout.decode(), stdout)
                if code == 80:
                    self.assertRegex(res.stderr.decode(), r"^\S+: error: ")

    def test_start_up_failures(self):
        missing_folder = self.path("conf.yml")
        write_atomically(missing_folder, QUIET_CONF + "logDestinations: [file]\n"
                         f"logFile: {self.path('no/such/folder/velmlive.log')}\n")
        cases = [
            ([self.path("none.yml")], r"^ERR: open .*none\.yml: no such file or directory\n$"),
            ([missing_folder], r"ERR: open .*no/such/folder/velmlive\.log: no such file or directory\n$"),
        ]
        for args, stdout in cases:
            with self.subTest(args=args):
                res = self.run_cmd([program()] + args, timeout=60, check=False, cwd=self.tmp)
                self.assertEqual(res.returncode, 1, res.stdout.decode())
                self.assertRegex(res.stdout.decode(), stdout)


class RunTest(E2ETestCase):
    def test_run_script_serves_on_loopback_and_stops_on_signals(self):
        conf = os.path.join(REPO, "scripts", "velmlive.yml")
        env = dict(os.environ, VELM_BIN=program())
        # Other runs of this case on the machine (another checkout's suite,
        # a suite pinned to other cores) take turns with this one for the
        # file's fixed ports: a lock beside those of the handed-out ports.
        os.makedirs(PORT_LOCK_DIR, mode=0o1777, exist_ok=True)
        turn = os.open(os.path.join(PORT_LOCK_DIR, "velmlive-yml.lock"), os.O_RDWR | os.O_CREAT, 0o666)
        self.addCleanup(os.close, turn)
        fcntl.flock(turn, fcntl.LOCK_EX)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                # The file's ports are fixed: another program (a server
                # started by hand) may hold them.
                taken = taken_listeners(conf)
                if taken:
                    self.fail("ports of scripts/velmlive.yml are taken by another program: " + ", ".join(taken))
                srv = ServerProcess(self, ["bash", os.path.join(REPO, "scripts", "run.sh")], cwd=REPO, env=env)
                self.assertRegex(srv.wait_line("INF VELM Live"), BANNER)
                if srv.poll_line(f"INF configuration loaded from {conf}") is None:
                    in_use = [line for line in srv.text().splitlines() if "address already in use" in line]
                    self.assertEqual(in_use, [], "a port of scripts/velmlive.yml was taken by another program")
                    srv.wait_line(f"INF configuration loaded from {conf}", timeout=0)
                for address in listening_addresses(srv.pid):
                    self.assertTrue(address.startswith(("127.0.0.1:", "[::1]:")), address)
                self.assertEqual(srv.stop(sig), 0, srv.text())
                text = srv.text()
                self.assertIn("INF shutting down gracefully", text)
                self.assertLess(text.index("shutting down gracefully"), text.index("INF waiting for running hooks"))

    def test_reload_on_file_change(self):
        write_atomically(self.path("hook.sh"), HOOK)
        conf = self.path("velmlive.yml")
        write_atomically(conf, QUIET_CONF)
        srv = ServerProcess(self, [program_in(self.tmp)])  # the default file name, beside the program
        srv.wait_line(f"INF configuration loaded from {conf}")

        # A path added with a runOnInit script: the script starts. The
        # watcher starts after the log line above: write until it notices.
        with_cam = QUIET_CONF + f"paths:\n  cam:\n    runOnInit: sh {self.path('hook.sh')} cam\n"
        for _ in range(30):
            write_atomically(conf, with_cam)
            if srv.poll_line("INF reloading configuration (file changed)", timeout=2):
                break
        reloads = srv.text().count("INF reloading configuration (file changed)")
        srv.wait_line("[path cam] runOnInit command started")
        cam_pid = self.wait_pid("cam", srv)

        # Invalid YAML: the loader's error, and everything runs on.
        write_atomically(conf, with_cam + "logLevel: [info\n")
        srv.wait_line("INF reloading configuration (file changed)", count=reloads + 1)
        self.assertIn("ERR yaml: ", srv.wait_line("ERR "))
        self.assertIsNone(srv.proc.poll())
        self.assertTrue(pid_alive(cam_pid))

        # A valid edit is read again: a second path starts its script.
        write_atomically(conf, with_cam + f"  cam2:\n    runOnInit: sh {self.path('hook.sh')} cam2\n")
        srv.wait_line("INF reloading configuration (file changed)", count=reloads + 2)
        srv.wait_line("[path cam2] runOnInit command started")
        cam2_pid = self.wait_pid("cam2", srv)
        self.assertTrue(pid_alive(cam_pid))
        self.assertNotIn("[path cam] runOnInit command stopped", srv.text())

        # The stop waits for the hook commands.
        self.assertEqual(srv.stop(signal.SIGTERM), 0, srv.text())
        self.assertIn("INF waiting for running hooks", srv.text())
        self.assertFalse(pid_alive(cam_pid))
        self.assertFalse(pid_alive(cam2_pid))

    def test_failed_build_keeps_serving(self):
        write_atomically(self.path("hook.sh"), HOOK)
        conf = self.path("velmlive.yml")
        with_cam = QUIET_CONF + f"paths:\n  cam:\n    runOnInit: sh {self.path('hook.sh')} cam\n"
        write_atomically(conf, with_cam)
        srv = ServerProcess(self, [program(), conf])
        srv.wait_line("[path cam] runOnInit command started")

        # A log file in a missing folder: the new logger cannot be made. The
        # error is logged and the previous configuration is built again.
        broken = with_cam + f"logDestinations: [stdout, file]\nlogFile: {self.path('no/such/folder/x.log')}\n"
        for _ in range(30):
            write_atomically(conf, broken)
            if srv.poll_line("ERR open ", timeout=2):
                break
        srv.wait_line("[path cam] runOnInit command started", count=2)
        self.assertIsNone(srv.proc.poll())

        # The next edit is read again.
        reloads = srv.text().count("INF reloading configuration (file changed)")
        write_atomically(conf, with_cam + f"  cam2:\n    runOnInit: sh {self.path('hook.sh')} cam2\n")
        srv.wait_line("INF reloading configuration (file changed)", count=reloads + 1)
        srv.wait_line("[path cam2] runOnInit command started")
        self.assertEqual(srv.stop(signal.SIGINT), 0, srv.text())

    def test_reload_restarts_only_what_changed(self):
        write_atomically(self.path("hook.sh"), HOOK)
        conf = self.path("velmlive.yml")

        def write(cam1_arg: str, log_file: str, users: str = "") -> None:
            write_atomically(conf, QUIET_CONF + users + "logDestinations: [stdout, file]\n"
                             f"logFile: {self.path(log_file)}\npaths:\n"
                             f"  cam1:\n    runOnInit: sh {self.path('hook.sh')} cam1 {cam1_arg}\n"
                             f"  cam2:\n    runOnInit: sh {self.path('hook.sh')} cam2\n")

        write("a", "one.log")
        srv = ServerProcess(self, [program(), conf])
        pids = {name: self.wait_pid(name, srv) for name in ("cam1", "cam2")}

        def reload_and_wait(started_lines: int) -> None:
            """Waits for the next reload and for that many more hook starts."""
            reloads = srv.text().count("INF reloading configuration (file changed)")
            starts = srv.text().count("runOnInit command started")
            srv.wait_line("INF reloading configuration (file changed)", count=reloads + 1)
            if started_lines:
                srv.wait_line("runOnInit command started", count=starts + started_lines)

        # The watcher starts after the log line that the helper waited for:
        # a first edit that changes nothing makes sure it listens.
        for _ in range(30):
            write("a", "one.log")
            if srv.poll_line("INF reloading configuration (file changed)", timeout=2):
                break

        # A new runOnInit of cam1 restarts cam1 only.
        os.remove(self.path("cam1.pid"))
        write("b", "one.log")
        reload_and_wait(1)
        new_cam1 = self.wait_pid("cam1", srv)
        self.assertNotEqual(new_cam1, pids["cam1"])
        self.assertFalse(pid_alive(pids["cam1"]))
        self.assertTrue(pid_alive(pids["cam2"]))
        pids["cam1"] = new_cam1

        # Other internal users: both commands keep running.
        users = "authInternalUsers:\n  - user: any\n    permissions:\n      - action: read\n"
        write("b", "one.log", users)
        reload_and_wait(0)
        write("b", "one.log", users + "readBufferCount: 512\n")  # a second edit: the first was applied
        reload_and_wait(0)
        self.assertTrue(pid_alive(pids["cam1"]) and pid_alive(pids["cam2"]))

        # Another log file: the log moves and both commands restart (the
        # path manager closes with the logger).
        os.remove(self.path("cam1.pid"))
        os.remove(self.path("cam2.pid"))
        write("b", "two.log", users)
        reload_and_wait(2)
        for name in ("cam1", "cam2"):
            self.assertNotEqual(self.wait_pid(name, srv), pids[name])
            self.assertFalse(pid_alive(pids[name]))
        with open(self.path("two.log"), encoding="utf-8") as f:
            self.assertIn("runOnInit command started", f.read())
        self.assertEqual(srv.stop(signal.SIGTERM), 0, srv.text())

    def wait_pid(self, name: str, srv: ServerProcess) -> int:
        """The process id that the hook script of a path wrote."""
        path = self.path(f"{name}.pid")
        for _ in range(600):
            try:
                with open(path, encoding="ascii") as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            self.assertIsNone(srv.proc.poll(), srv.text())
            subprocess.run(["sleep", "0.05"], check=True)
        self.fail(f"the hook of {name} did not start:\n{srv.text()}")


if __name__ == "__main__":
    import unittest
    unittest.main()

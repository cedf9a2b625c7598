"""The logger's lines as a person and a log reader see them: plain lines in
local time on a pipe, colours on a terminal (a pseudo-terminal here) unless
NO_COLOR or TERM=dumb say otherwise, structured lines that a JSON reader
takes, a file that grows, and the syslog destination's refusal."""

import datetime
import json
import os
import pty
import re
import subprocess

from harness import E2ETestCase, tool

PREFIX = "[conn [fe80::1%eth0]:5000]"
PLAIN = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (DEB|INF|WAR|ERR) (.*)$")


class LoggerTest(E2ETestCase):
    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm"}
        env.update(extra)
        return env

    def on_terminal(self, args, **extra):
        """Runs the tool with a pseudo-terminal as standard output."""
        master, slave = pty.openpty()
        try:
            p = subprocess.run([tool("log_lines"), *args], stdout=slave, stderr=subprocess.PIPE,
                               env=self.env(**extra), timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            os.close(slave)
            slave = -1
            out = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not chunk:
                    break
                out += chunk
            return out.decode().replace("\r\n", "\n")
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)

    def test_plain_lines_on_a_pipe(self):
        res = self.run_cmd([tool("log_lines"), "info", "stdout", "0", "", "hello 100%", "two\nlines"],
                           env=self.env())
        lines = res.stdout.decode().split("\n")
        self.assertEqual(lines[-1], "")
        got = [PLAIN.match(line) for line in lines[:3]]
        self.assertTrue(all(got), lines)
        self.assertEqual([m.group(2) for m in got], ["INF", "WAR", "ERR"])
        self.assertEqual({m.group(3) for m in got}, {f"{PREFIX} hello 100%"})
        when = datetime.datetime.strptime(got[0].group(1), "%Y/%m/%d %H:%M:%S")
        self.assertLess(abs((datetime.datetime.now() - when).total_seconds()), 300)  # local time
        # A line feed in a plain message breaks the line.
        self.assertEqual([PLAIN.match(line).group(3) for line in lines[3:9:2]], [f"{PREFIX} two"] * 3)
        self.assertEqual(lines[4:9:2], ["lines"] * 3)
        self.assertEqual(len(lines), 10)

    def test_colours_on_a_terminal(self):
        out = self.on_terminal(["debug", "stdout", "0", "", "hi"])
        words = {"DEB": "0;36", "INF": "32", "WAR": "1;33", "ERR": "97;41"}
        lines = out.strip("\n").split("\n")
        self.assertEqual(len(lines), 4, out)
        for line, (word, code) in zip(lines, words.items()):
            self.assertRegex(line, r"^\x1b\[90m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \x1b\[0m"
                             + re.escape(f"\x1b[{code}m{word}\x1b[0m {PREFIX} hi") + "$")
        for extra in ({"NO_COLOR": "1"}, {"TERM": "dumb"}):
            plain = self.on_terminal(["debug", "stdout", "0", "", "hi"], **extra)
            self.assertNotIn("\x1b", plain, extra)
            self.assertEqual(len(plain.strip("\n").split("\n")), 4)
        # A structured line is never coloured.
        self.assertNotIn("\x1b", self.on_terminal(["debug", "stdout", "1", "", "hi"]))

    def test_structured_file(self):
        log = self.path("velmlive.log")
        for message in ("first", 'say "hi"\tand\nmore \u00e9'):
            self.run_cmd([tool("log_lines"), "warn", "file", "1", log, message], env=self.env())
        with open(log, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[-1], "")
        records = [json.loads(line) for line in lines[:-1]]
        self.assertEqual(len(records), 4)
        for r in records:
            self.assertEqual(list(r), ["timestamp", "level", "message"])
            self.assertRegex(r["timestamp"],
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")
            self.assertFalse(re.search(r"\.\d*0(Z|[+-])", r["timestamp"]), r["timestamp"])
        self.assertEqual([r["level"] for r in records], ["WAR", "ERR", "WAR", "ERR"])
        self.assertEqual(records[2]["message"], f'{PREFIX} say "hi"\tand\nmore \u00e9')
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o644 & ~self.umask())

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_syslog_is_refused(self):
        log = self.path("x.log")
        res = self.run_cmd([tool("log_lines"), "info", "file,syslog", "0", log, "m"], env=self.env(), check=False)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr.decode().strip(), "ERR: syslog is not available on macOS and Windows")
        self.assertEqual(os.path.getsize(log), 0)
        res = self.run_cmd([tool("log_lines"), "info", "file", "0", self.path("no/such/x.log"), "m"],
                           env=self.env(), check=False)
        self.assertEqual(res.stderr.decode().strip(),
                         f"ERR: open {self.path('no/such/x.log')}: no such file or directory")

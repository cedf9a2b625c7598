"""The base of the tests against tools/rtsp_script_server, which prints
"port=N" once it listens and, for every request it read, one JSON line."""

import json
import subprocess

from harness import E2ETestCase, tool


class RTSPScriptTestCase(E2ETestCase):
    def start_script_server(self, *args: str) -> tuple[subprocess.Popen, int]:
        """Starts the server with these arguments; returns it and its port."""
        p = self.start([tool("rtsp_script_server"), *args])
        line = p.stdout.readline().decode().strip()
        self.assertTrue(line.startswith("port="), line)
        return p, int(line.split("=", 1)[1])

    def finish(self, p: subprocess.Popen) -> list[dict]:
        """Waits for the server to end; returns the JSON lines it printed."""
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        return [json.loads(line) for line in out.decode().splitlines() if line.strip()]

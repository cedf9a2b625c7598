import os
import signal

from harness import E2ETestCase, ServerProcess, program, program_in

# Without a configuration file every setting has its default: switch off,
# through the environment, the servers and what reaches other hosts.
QUIET_ENV = {key: "no" for key in (
    "RLX_RTSP", "RLX_RTMP", "RLX_HLS", "RLX_WEBRTC", "RLX_SRT", "RLX_MOQ", "RLX_DASHBOARD", "RLX_TUNNEL",
    "RLX_EDGE", "RLX_NETLOG", "RLX_UPDATECHECK", "RLX_GOLIVE", "RLX_NDI")}


class ProgramTest(E2ETestCase):
    def test_prints_version_and_exits_zero(self):
        res = self.run_cmd([program(), "--version"], timeout=30)
        self.assertRegex(res.stdout.decode(), r"^v\d+\.\d+\.\d+\n$")

    def test_starts_without_configuration_file(self):
        srv = ServerProcess(self, [program_in(self.tmp)], env=dict(os.environ, **QUIET_ENV))
        self.assertRegex(srv.wait_line("INF VELM Live"), r"INF VELM Live v\d+\.\d+\.\d+, \w+, \w+$")
        line = srv.wait_line("WAR configuration file not found")
        looked = ", ".join(os.path.join(os.path.realpath(self.tmp), n) for n in ("quorvell.yml", "velmlive.yml"))
        self.assertTrue(line.endswith(f"(looked in {looked}), using an empty configuration"), line)
        self.assertEqual(srv.stop(signal.SIGINT), 0, srv.text())


if __name__ == "__main__":
    import unittest
    unittest.main()

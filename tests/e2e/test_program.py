
from harness import E2ETestCase, program


class ProgramTest(E2ETestCase):
    def test_prints_version_line_and_exits_zero(self):
        res = self.run_cmd([program()], timeout=30)
        self.assertRegex(res.stdout.decode(), r"^VELM Live v\d+\.\d+\.\d+, \w+, \w+\n$")


if __name__ == "__main__":
    import unittest
    unittest.main()

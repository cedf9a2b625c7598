"""Prints the id of every test case of the given test modules, one a line
("test_fmp4.FMP4Test.test_read_ffmpeg_fragments"), as unittest finds them:
CMake registers each as a CTest test of its own, so that the cases of one
script run in parallel. A module that fails to import is printed whole
(its name alone), so that running it shows the error."""

import sys
import unittest


def ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from ids(item)
        else:
            yield item.id()


def main() -> int:
    loader = unittest.TestLoader()
    for name in sys.argv[1:]:
        try:
            found = list(ids(loader.loadTestsFromName(name)))
        except Exception:  # noqa: BLE001 - reported when the module runs
            found = []
        if not found or any(i.startswith("unittest.loader._FailedTest") for i in found):
            print(name)
        else:
            print("\n".join(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())

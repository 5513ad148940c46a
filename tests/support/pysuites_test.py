#!/usr/bin/env python3
"""pysuites.py, which CTest asks for the Python suites' test classes: the
classes that hold tests, in the file that defines them, with the keys of the
file's CONFIG; a file that cannot be imported, or a class name in two files,
is an error naming the file.

Each case writes its files into a fresh temporary directory and checks the
listing's standard output and status exactly.

Run by CTest (tests/CMakeLists.txt): pysuites_test.py [unittest args]
"""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

LISTER = Path(__file__).resolve().parent / "pysuites.py"

SHARED = ("import unittest\n"
          "class Base(unittest.TestCase):\n"
          "    pass\n"
          "class Shared(unittest.TestCase):\n"
          "    def test_x(self):\n"
          "        pass\n")

FIRST = ("import unittest\n"
         "from shared import Base, Shared\n"
         "CONFIG = {'zolvane': None, 'build': None}\n"
         "class Walk(Base):\n"
         "    def test_a(self):\n"
         "        pass\n"
         "class Empty(Base):\n"
         "    pass\n"
         "class Answer(unittest.TestCase):\n"
         "    def test_b(self):\n"
         "        pass\n")

SECOND = ("import unittest\n"
          "class Other(unittest.TestCase):\n"
          "    def test_c(self):\n"
          "        pass\n")

# name, files, expected status, expected standard output, text the error must hold
CASES = [
    # Classes by unittest's order; the helper's class and one without tests are not listed,
    # nor the helper module, whose name does not end in _test.py.
    ("ClassesWithTheirFilesKeys", {"shared.py": SHARED, "a_test.py": FIRST, "b_test.py": SECOND}, 0,
     "a_test.py\tAnswer\tzolvane\tbuild\na_test.py\tWalk\tzolvane\tbuild\nb_test.py\tOther\n", ""),
    ("NoSuites", {"shared.py": SHARED}, 0, "", ""),
    ("FileThatCannotBeImported", {"a_test.py": "def (\n"}, 1, "", "a_test.py cannot be imported"),
    ("ClassNameInTwoFiles", {"a_test.py": SECOND, "b_test.py": SECOND}, 1, "",
     "b_test.py and a_test.py both define a test class Other"),
]


class Listing(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zolvsuites."))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_cases(self):
        for name, files, status, out, err in CASES:
            with self.subTest(name):
                d = self.dir / name
                d.mkdir()
                for f, text in files.items():
                    (d / f).write_text(text, encoding="utf-8")
                p = subprocess.run([sys.executable, str(LISTER), str(d)], capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stdout), (status, out), p.stderr)
                self.assertIn(err, p.stderr)
                if not err:
                    self.assertEqual(p.stderr, "")


if __name__ == "__main__":
    unittest.main()

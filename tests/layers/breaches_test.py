#!/usr/bin/env python3
"""The build refuses the breaches of the layer order that the include roots
alone let through: an include that climbs out of its directory, which the
compiler finds beside the including file, and an upward include in a header
that no file of its own layer includes.

Each case copies the sources into a fresh temporary directory, adds one
include line to one file, configures that copy (tests and benchmarks off)
and builds zolvane, which must fail with a message that names the file and
the include.

Run by CTest (tests/layers/CMakeLists.txt), which passes the compiler and the
generator of its own build:
    breaches_test.py --cxx=PATH --generator=NAME [--source=DIR] [unittest args]
"""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
import suiteargs

CONFIG = {"cxx": None, "generator": None, "source": str(Path(__file__).resolve().parents[2])}

# name, file, the line appended to it, what the failed build must print
CASES = [
    ("ClimbingInclude", "nn/forward.cpp", '#include "../app/shape.h"\n',
     r'nn/forward\.cpp: #include "\.\./app/shape\.h" climbs out of nn/'),
    ("UnincludedHeaderReachesUp", "base/clock.h", '#include "nn/net.h"\n',
     r"base/clock\.h:\d+:\d+: fatal error: "
     r"(nn/net\.h: No such file or directory|'nn/net\.h' file not found)"),
]


def ignored(directory, names):
    """What the copy leaves out: the history, build trees, and the tests and
    benchmarks, which a configure with both off does not read."""
    top = Path(directory) == Path(CONFIG["source"])
    return [n for n in names
            if (top and n in (".git", "tests", "bench"))
            or (Path(directory, n) / "CMakeCache.txt").exists()]


def run(args, cwd):
    p = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


class Breaches(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zolvbreach."))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_build_fails_naming_the_file_and_the_include(self):
        for name, path, line, message in CASES:
            with self.subTest(name):
                src, build = self.dir / name / "src", self.dir / name / "build"
                shutil.copytree(CONFIG["source"], src, symlinks=True, ignore=ignored)
                with open(src / path, "a", encoding="utf-8") as f:
                    f.write(line)
                status, out = run(["cmake", "-S", str(src), "-B", str(build), "-G", CONFIG["generator"],
                                   f"-DCMAKE_CXX_COMPILER={CONFIG['cxx']}", "-DCMAKE_BUILD_TYPE=Debug",
                                   "-DZOLV_TESTS=OFF", "-DZOLV_BENCH=OFF"], self.dir)
                self.assertEqual(status, 0, out)
                status, out = run(["cmake", "--build", str(build), "-j2", "--target", "zolvane"], self.dir)
                self.assertNotEqual(status, 0, out)
                self.assertRegex(out, message)


if __name__ == "__main__":
    suiteargs.main(CONFIG, required=("cxx", "generator"))

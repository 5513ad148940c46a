#!/usr/bin/env python3
"""dev/checklayers on small source trees: every form of include is read
(same-directory, relative, angle brackets, subdirectories), the layer order
is checked and not only the absence of cycles, and the repository itself
passes.

Each case writes a tree into a fresh temporary directory: a minimal tree
whose layers are in order, with the case's files added or replaced, and
checks the tool's standard output and exit status exactly.

Run by CTest (tests/layers/CMakeLists.txt):
    checklayers_test.py [unittest args]
"""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
TOOL = SOURCE / "dev" / "checklayers"

# One module per layer, each including from the layers below it.
TREE = {
    "base/numio.h": "#pragma once\n#include <cstdio>\n",
    "base/numio.cpp": '#include "base/numio.h"\n',
    "nn/net.h": '#pragma once\n#include "base/numio.h"\n',
    "nn/net.cpp": '#include "nn/net.h"\n',
    "engine/engine.h": '#pragma once\n#include "nn/net.h"\n',
    "engine/engine_impl.h": '#pragma once\n#include "engine/engine.h"\n',
    "engine/engine.cpp": '#include "engine/engine.h"\n#include "engine_impl.h"\n',
    "opt/opt.h": '#pragma once\n#include "base/numio.h"\n',
    "app/shape.h": '#pragma once\n#include "engine/engine.h"\n#include "opt/opt.h"\n',
    "trainer/trainopts.h": '#pragma once\n#include "app/shape.h"\n',
    "trainer/main.cpp": '#include "trainer/trainopts.h"\n#include "buildinfo.h"\n',
    "recognizer/recogopts.h": '#pragma once\n#include "app/shape.h"\n',
}

CLEAN = "layers in order, no include cycles: 8 modules in 7 directories\n"


def breach(src, header, rule):
    return f"layer order broken: {src} includes {header}, but {src.split('/')[0]}/ may include {rule}\n"


# name, files added to (or replacing files of) TREE, expected status, expected output
CASES = [
    ("InOrder", {}, 0, CLEAN),
    ("SystemGeneratedAndCommentedIncludesIgnored",
     {"opt/opt.cpp": '#include "opt/opt.h"\n#include <vector>\n#include "buildinfo.h"\n'
                     '// #include "nn/net.h"\n'},
     0, CLEAN),
    # A same-directory include written without its directory.
    ("SameDirectoryCycle",
     {"engine/kernels.h": '#pragma once\n#include "engine.h"\n',
      "engine/engine.h": '#pragma once\n#include "nn/net.h"\n#include "kernels.h"\n'},
     1, "include cycle among modules: engine/engine, engine/kernels\n"
        "  engine/engine -> engine/kernels\n"
        "  engine/kernels -> engine/engine\n"),
    ("QuotedNameBesideTheFileFirst",
     # As for the compiler, "nn/net.h" in opt/opt.cpp is opt/nn/net.h when that exists.
     {"opt/nn/net.h": "#pragma once\n", "opt/opt.cpp": '#include "opt/opt.h"\n#include "nn/net.h"\n'},
     0, "layers in order, no include cycles: 9 modules in 7 directories\n"),
    # An angle-bracket include of a project header.
    ("AngleBracketCycle",
     {"app/start.h": "#pragma once\n#include <app/shape.h>\n",
      "app/shape.h": '#pragma once\n#include "engine/engine.h"\n#include "app/start.h"\n'},
     1, "include cycle among modules: app/shape, app/start\n"
        "  app/shape -> app/start\n"
        "  app/start -> app/shape\n"),
    ("AngleBracketReachesUp",
     {"base/clock.h": "#pragma once\n", "base/clock.cpp": '#include "base/clock.h"\n#include <opt/opt.h>\n'},
     1, breach("base/clock.cpp", "opt/opt.h", "from no other directory")),
    # Headers in a subdirectory of a layer.
    ("SubdirectoryReachesUp",
     {"engine/x86/avx.h": '#pragma once\n#include "opt/opt.h"\n'},
     1, breach("engine/x86/avx.h", "opt/opt.h", "only from base/, nn/")),
    ("SubdirectoryCycle",
     {"engine/x86/avx.h": '#pragma once\n#include "engine/engine.h"\n',
      "engine/engine.h": '#pragma once\n#include "nn/net.h"\n#include "x86/avx.h"\n'},
     1, "include cycle among modules: engine/engine, engine/x86/avx\n"
        "  engine/engine -> engine/x86/avx\n"
        "  engine/x86/avx -> engine/engine\n"),
    # The documented order, where the graph stays acyclic.
    ("OptOnBaseAlone",
     {"opt/opt.cpp": '#include "opt/opt.h"\n#include "nn/net.h"\n'},
     1, breach("opt/opt.cpp", "nn/net.h", "only from base/")),
    ("NnOnBaseOnly",
     {"nn/net.cpp": '#include "nn/net.h"\n#include "opt/opt.h"\n'},
     1, breach("nn/net.cpp", "opt/opt.h", "only from base/")),
    ("EngineBelowOpt",
     {"engine/engine.cpp": '#include "engine/engine.h"\n#include "opt/opt.h"\n'},
     1, breach("engine/engine.cpp", "opt/opt.h", "only from base/, nn/")),
    ("ProgramsApart",
     {"recognizer/recogopts.cpp": '#include "recognizer/recogopts.h"\n#include "trainer/trainopts.h"\n'},
     1, breach("recognizer/recogopts.cpp", "trainer/trainopts.h",
               "only from base/, nn/, engine/, opt/, app/")),
    # A relative include that the compiler finds beside the including file.
    ("RelativeReachesUp",
     {"opt/opt.cpp": '#include "opt/opt.h"\n#include "../nn/net.h"\n'},
     1, breach("opt/opt.cpp", "nn/net.h", "only from base/")),
    # A breach and a cycle in one tree: both reported.
    ("BreachAndCycle",
     {"base/numio.h": '#pragma once\n#include "nn/net.h"\n'},
     1, breach("base/numio.h", "nn/net.h", "from no other directory")
        + "include cycle among modules: base/numio, nn/net\n"
          "  base/numio -> nn/net\n"
          "  nn/net -> base/numio\n"),
]


def checklayers(root):
    p = subprocess.run([sys.executable, str(TOOL), str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zolvlayers."))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def tree(self, name, files):
        root = self.dir / name
        for path, text in {**TREE, **files}.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text, encoding="utf-8")
        return root

    def test_cases(self):
        for name, files, status, out in CASES:
            with self.subTest(name):
                self.assertEqual(checklayers(self.tree(name, files)), (status, out, ""))

    def test_repository_in_order(self):
        status, out, err = checklayers(SOURCE)
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"^layers in order, no include cycles: \d+ modules in 9 directories\n$")


if __name__ == "__main__":
    unittest.main()

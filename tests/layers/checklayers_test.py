#!/usr/bin/env python3
"""dev/checklayers on small source trees: every form of include is read
(same-directory, relative, angle brackets, subdirectories), the layer order
of the table it is given is checked and not only the absence of cycles; the
repository passes against the table its build wrote, and the README's Layout
lists the libraries in that table's order.

Each case writes a tree into a fresh temporary directory: a minimal tree
whose layers are in order, with the case's files added or replaced, and a
layer table for it, and checks the tool's standard output and exit status
exactly.

Run by CTest (tests/layers/CMakeLists.txt), which passes the build directory:
    checklayers_test.py --build=DIR [unittest args]
"""

import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
import suiteargs

SOURCE = Path(__file__).resolve().parents[2]
TOOL = SOURCE / "dev" / "checklayers"
CONFIG = {"build": None}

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

# The small tree's layer table, as the configure writes one.
TABLE = ("# a comment line\n"
         "base:\n"
         "nn: base\n"
         "engine: base nn\n"
         "opt: base\n"
         "app: base nn engine opt\n"
         "trainer: base nn engine opt app\n"
         "recognizer: base nn engine opt app\n")

CLEAN = "layers in order, no include cycles: 8 modules in 7 directories\n"


def breach(src, header, rule):
    return f"layer order broken: {src} includes {header}, but {src.split('/')[0]}/ may include {rule}\n"


# name, files added to (or replacing files of) TREE, expected status, expected
# output; a case may give a table of its own as a fifth field.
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
    # The same include where the table lets opt/ see nn/.
    ("TableDecides",
     {"opt/opt.cpp": '#include "opt/opt.h"\n#include "nn/net.h"\n'},
     0, CLEAN, TABLE.replace("opt: base\n", "opt: base nn\n")),
    # A directory the table does not name is no layer: its includes are not read.
    ("OnlyTheTablesLayers",
     {"extra/x.h": '#pragma once\n#include "trainer/trainopts.h"\n'},
     0, CLEAN),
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


def checklayers(build, root):
    p = subprocess.run([sys.executable, str(TOOL), str(build), str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def layout_directories(readme):
    """The directories the README's Layout lists, in its order: the names in
    backquotes at the head of each item ("- `trainer/`, `recognizer/`: ...")."""
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    dirs = []
    for item in re.findall(r"^- ((?:`[^`]+/`(?:, )?)+):", section.group(1), re.M):
        dirs += re.findall(r"`([^`]+)/`", item)
    return dirs


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zolvlayers."))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def tree(self, name, files, table=TABLE):
        """The small tree with the case's files, and a build directory beside it holding its table."""
        root, build = self.dir / name / "src", self.dir / name / "build"
        written = {root / path: text for path, text in {**TREE, **files}.items()}
        written[build / "layers" / "table.txt"] = table
        for path, text in written.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return build, root

    def test_cases(self):
        for name, files, status, out, *table in CASES:
            with self.subTest(name):
                self.assertEqual(checklayers(*self.tree(name, files, *table)), (status, out, ""))

    def test_table_refused(self):
        cases = [("NoTable", None, "No such file or directory"),
                 ("NotATableLine", TABLE + "trainer app\n",
                  "table.txt:9: not a line of the layer table: trainer app")]
        for name, table, message in cases:
            with self.subTest(name):
                build, root = self.tree(name, {})
                if table is None:
                    (build / "layers" / "table.txt").unlink()
                else:
                    (build / "layers" / "table.txt").write_text(table, encoding="utf-8")
                status, out, err = checklayers(build, root)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)

    def test_repository_in_order(self):
        status, out, err = checklayers(CONFIG["build"], SOURCE)
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"^layers in order, no include cycles: \d+ modules in \d+ directories\n$")

    def test_readme_lists_the_tables_layers_in_order(self):
        table = (Path(CONFIG["build"]) / "layers" / "table.txt").read_text(encoding="utf-8")
        layers = [line.split(":")[0] for line in table.splitlines() if line and not line.startswith("#")]
        self.assertGreater(len(layers), 1, table)
        dirs = layout_directories((SOURCE / "README.md").read_text(encoding="utf-8"))
        # The libraries first, bottom up, and no library again among the other directories.
        self.assertEqual(dirs[:len(layers)], layers, dirs)
        self.assertEqual([d for d in dirs[len(layers):] if d in layers], [], dirs)


if __name__ == "__main__":
    suiteargs.main(CONFIG, required=("build",))

#!/usr/bin/env python3
"""Unit tests of the package zolvane (tools/zolvane), without processes:
the option walker that every command uses, and the records that the
scaling file and the model directory are written from and read into.

Run by CTest (tests/tools/CMakeLists.txt): package_test.py [unittest args]
"""

import os
import sys
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

import toolcase

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.dont_write_bytecode = True
from zolvane import command, csvdata, model


@dataclass
class Walked:
    header: bool = False
    sep: Optional[str] = None
    files: List[str] = field(default_factory=list)


class OptionWalk(unittest.TestCase):
    FLAGS = {"--header": ("header", True), "--no-header": ("header", False)}
    TAKES = {"--sep": ("sep", "a value")}

    # arguments, the walked record or the usage error's text
    CASES = [
        (["a", "--header", "b"], Walked(True, None, ["a", "b"])),
        (["--sep=;", "a"], Walked(False, ";", ["a"])),
        (["--sep", ";", "a"], Walked(False, ";", ["a"])),
        # the value after the option is taken whatever it looks like
        (["--sep", "--header"], Walked(False, "--header", [])),
        (["--sep="], Walked(False, "", [])),
        # the last of two wins
        (["--header", "--no-header", "a"], Walked(False, None, ["a"])),
        # "--" ends the options; "-" alone is a file (standard input)
        (["a", "--", "--header", "-x"], Walked(False, None, ["a", "--header", "-x"])),
        (["-", "b"], Walked(False, None, ["-", "b"])),
        (["a", "--sep"], "--sep needs a value"),
        (["--header=yes"], "unknown option --header=yes"),
        (["--frob", "a"], "unknown option --frob"),
        (["-x"], "unknown option -x"),
    ]

    def test_walk(self):
        for argv, want in self.CASES:
            with self.subTest(argv=argv):
                if isinstance(want, str):
                    with self.assertRaises(command.UsageError) as e:
                        command.walk_options(argv, Walked(), self.FLAGS, self.TAKES)
                    self.assertEqual(str(e.exception), want)
                else:
                    self.assertEqual(command.walk_options(argv, Walked(), self.FLAGS, self.TAKES), want)


class Records(toolcase.Scratch):
    """What is written is read back as the same record."""

    CSV = "a,b,kind\n1,10,y\n2,30,x\n4,20,y\n3,,x\n"

    def dataset(self):
        d = self.scratch({"train.csv": self.CSV})
        return d, csvdata.read_dataset(str(d / "train.csv"), ",", True, {"class-name": "kind"}, "drop")

    def test_dataset(self):
        d, data = self.dataset()
        self.assertEqual((data.columns, data.class_column, data.classes, data.ninput, data.noutput),
                         (3, 3, ["x", "y"], 2, 2))
        self.assertEqual(data.x, [[0.0, 0.0], [1 / 3, 1.0], [1.0, 0.5]])
        self.assertEqual(data.y, [1, 0, 1])
        self.assertEqual(data.dropped, "%s: 1 row with a missing value left out (the first on line 5)"
                         % (d / "train.csv"))

    def test_scaling_file_round_trip(self):
        d, data = self.dataset()
        (d / "s.json").write_text(csvdata.scale_text(data.scale))
        self.assertEqual(csvdata.load_scale(str(d / "s.json")), data.scale)
        targets = csvdata.Scaling(4, None, [csvdata.InputScale(1, -1.5, 2.0, 0.25)], targets=[2, 3], ignore=[4])
        (d / "t.json").write_text(csvdata.scale_text(targets))
        self.assertEqual(csvdata.load_scale(str(d / "t.json")), targets)

    def test_model_round_trip(self):
        d, data = self.dataset()
        nets = [model.SavedNetwork([2, 3, 2], b"w1\n"), model.SavedNetwork([2, 3, 2], b"w2\n")]
        target = str(d / "m")
        model.write_model(target, data, True, ";", nets, "what ran\n", (0.1, 0.9))
        self.assertEqual(sorted(os.listdir(target)),
                         ["model.json", "model.txt", "net-1.dmp", "net-1.rsp", "net-2.dmp", "net-2.rsp",
                          "scale.json"])
        self.assertEqual((d / "m/net-2.dmp").read_bytes(), b"w2\n")
        self.assertEqual((d / "m/net-1.rsp").read_text(), "-i=2\n-o=2\n-hh=1\n-h=3\n")
        m = model.load_model(target)
        self.assertEqual((m.header, m.sep, m.classes, m.scale), (True, ";", ["x", "y"], data.scale))
        self.assertEqual([(Path(n.rsp).name, Path(n.dmp).name, n.shape) for n in m.nets],
                         [("net-1.rsp", "net-1.dmp", [2, 3, 2]), ("net-2.rsp", "net-2.dmp", [2, 3, 2])])


if __name__ == "__main__":
    toolcase.main({})

#!/usr/bin/env python3
"""End-to-end tests of the data tools zolvane-csv and zolvane-score.

Each case runs a tool in a fresh temporary directory on small CSV or result
files written there, and checks its standard output, standard error, exit
status and every file the directory holds afterwards. Further suites turn the
Iris CSV of python3-sklearn into the shipped Iris files, take a CSV file
through zolvane-csv, zolvane, zolvish and zolvane-score, run the shipped
digits example, and look at the installed tree.

Run by CTest (tests/tools/CMakeLists.txt), which passes the built programs:
    tools_test.py --zolvane=PATH --zolvish=PATH --build=DIR [unittest args]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path
from unittest import mock

import toolcase
from toolcase import run

SOURCE = Path(__file__).resolve().parents[2]
TOOLS = SOURCE / "tools"
CSV = TOOLS / "zolvane-csv"
SCORE = TOOLS / "zolvane-score"
SKLEARN = Path("/usr/lib/python3/dist-packages/sklearn/datasets/data")
CONFIG = {"zolvane": None, "zolvish": None, "build": None, "version": None}

USAGE = ("usage: zolvane-csv train [options] (--class COL | --class-name NAME | --targets COLS)"
         " --scale FILE IN.csv OUT.trn\n"
         "       zolvane-csv test  [options] [--unlabelled] --scale FILE IN.csv OUT.rgn [OUT.cls]\n"
         "       zolvane-csv --help | --version\n")
SCORE_USAGE = ("usage: zolvane-score [--names SCALE] RESULT CLASSES\n"
               "       zolvane-score --help | --version\n")


class Scratch(toolcase.Scratch):
    prefix = "zolvtools."
    fresh = toolcase.Scratch.scratch

    @staticmethod
    def listing(d):
        return {p.name: p.read_bytes() for p in d.iterdir()}


# ---------------------------------------------------------------------------
# zolvane-csv

IRISLIKE = ("sepal,petal,species\n"
            "5.0,1.0,setosa\n"
            "7.0,4.0,virginica\n"
            "6.0,2.5,versicolor\n"
            "5.5,1.0,setosa\n")


HINT = " (--missing drop leaves such rows out, --missing fill fills them in)\n"


def one_row(*classes):
    """The warnings for classes of a single row, in class order."""
    return "".join('zolvane-csv: warning: in.csv: the class "%s" has only 1 row\n' % c for c in classes)


class CsvTrain(Scratch):
    """zolvane-csv train on fixtures that it accepts: the training set, the
    scaling file, the response-file lines and the warnings."""

    # name, input files, arguments, standard output, standard error, training set
    CASES = [
        ("HeaderAndTextClasses", {"in.csv": IRISLIKE},
         ["--header", "--class", "3"], "-i=2\n-o=3\n-samp=4\n", one_row("versicolor", "virginica"),
         "0.000000 0.000000 1.000000 0.000000 0.000000\n"
         "1.000000 1.000000 0.000000 0.000000 1.000000\n"
         "0.500000 0.500000 0.000000 1.000000 0.000000\n"
         "0.250000 0.000000 1.000000 0.000000 0.000000\n"),
        # Quoted fields: a separator and a doubled quote inside a class name,
        # a quoted number; CRLF line ends and a blank line are skipped.
        ("QuotesAndCrlf", {"in.csv": '1,"2",a\r\n3,4,"b,c"\r\n\r\n"5",6,"say ""hi"""\r\n7,8,a\r\n'},
         ["--class", "last"], "-i=2\n-o=3\n-samp=4\n", one_row("b,c", 'say \\"hi\\"'),
         "0.000000 0.000000 1.000000 0.000000 0.000000\n"
         "0.333333 0.333333 0.000000 1.000000 0.000000\n"
         "0.666667 0.666667 0.000000 0.000000 1.000000\n"
         "1.000000 1.000000 1.000000 0.000000 0.000000\n"),
        ("Semicolons", {"in.csv": "x;1,5;2\ny;2;-1e1\nx;3;0\ny;4;0\n"},
         ["--sep", ";", "--class", "1", "--ignore", "2"], "-i=1\n-o=2\n-samp=4\n", "",
         "1.000000 1.000000 0.000000\n"
         "0.000000 0.000000 1.000000\n"
         "0.833333 1.000000 0.000000\n"
         "0.833333 0.000000 1.000000\n"),
        ("Tabs", {"in.csv": "1\t10\tno\n2\t20\tyes\n3\t40\tno\n5\t20\tyes\n"},
         ["--sep", "tab", "--class", "last"], "-i=2\n-o=2\n-samp=4\n", "",
         "0.000000 0.000000 1.000000 0.000000\n"
         "0.250000 0.333333 0.000000 1.000000\n"
         "0.500000 1.000000 1.000000 0.000000\n"
         "1.000000 0.333333 0.000000 1.000000\n"),
        # A first line of counts (as in python3-sklearn's files) is skipped
        # although it is not as wide as the rows.
        ("HeaderOfAnotherWidth", {"in.csv": "3,2,no,yes\n1,2,0\n3,2,1\n2,4,1\n"},
         ["--header", "--class", "last"], "-i=2\n-o=2\n-samp=3\n", one_row("0"),
         "0.000000 0.000000 1.000000 0.000000\n"
         "1.000000 0.000000 0.000000 1.000000\n"
         "0.500000 1.000000 0.000000 1.000000\n"),
        # A column of one value gives 0 everywhere, with a warning.
        ("ConstantColumn", {"in.csv": "4,1,0\n4,3,1\n4,2,1\n4,5,0\n"},
         ["--class", "3"], "-i=2\n-o=2\n-samp=4\n",
         "zolvane-csv: warning: in.csv: field 1 holds 4 in every row: it is written as 0 and tells the rows"
         " nothing\n",
         "0.000000 0.000000 1.000000 0.000000\n"
         "0.000000 0.500000 0.000000 1.000000\n"
         "0.000000 0.250000 0.000000 1.000000\n"
         "0.000000 1.000000 1.000000 0.000000\n"),
        # Numeric classes sort by value (2 < 9 < 10), not as text.
        ("NumericClassOrder", {"in.csv": "0,10\n1,9\n2,2\n3,9.5\n"},
         ["--class", "2"], "-i=1\n-o=4\n-samp=4\n",
         one_row("2", "9", "9.5", "10"),
         "0.000000 0.000000 0.000000 0.000000 1.000000\n"
         "0.333333 0.000000 1.000000 0.000000 0.000000\n"
         "0.666667 1.000000 0.000000 0.000000 0.000000\n"
         "1.000000 0.000000 0.000000 1.000000 0.000000\n"),
        # Text classes sort by character: "B" before "a" before "b".
        ("TextClassOrder", {"in.csv": "0,b\n1,a\n2,B\n3,10\n"},
         ["--class", "2"], "-i=1\n-o=4\n-samp=4\n", one_row("10", "B", "a", "b"),
         "0.000000 0.000000 0.000000 0.000000 1.000000\n"
         "0.333333 0.000000 0.000000 1.000000 0.000000\n"
         "0.666667 0.000000 1.000000 0.000000 0.000000\n"
         "1.000000 1.000000 0.000000 0.000000 0.000000\n"),
        ("ClassFirst", {"in.csv": "b,0,8\na,2,4\nb,4,0\na,1,6\n"},
         ["--class", "first"], "-i=2\n-o=2\n-samp=4\n", "",
         "0.000000 1.000000 0.000000 1.000000\n"
         "0.500000 0.500000 1.000000 0.000000\n"
         "1.000000 0.000000 0.000000 1.000000\n"
         "0.250000 0.750000 1.000000 0.000000\n"),
        # By its header name: columns named "last" and "3" are no problem.
        ("ClassNamedLast", {"in.csv": "3,last,x\n1,a,10\n2,b,30\n3,a,20\n5,b,50\n"},
         ["--header", "--class-name", "last"], "-i=2\n-o=2\n-samp=4\n", "",
         "0.000000 0.000000 1.000000 0.000000\n"
         "0.250000 0.500000 0.000000 1.000000\n"
         "0.500000 0.250000 1.000000 0.000000\n"
         "1.000000 1.000000 0.000000 1.000000\n"),
        ("ClassNamed3", {"in.csv": "3,last,x\nyes,1,10\nno,2,30\nyes,3,20\nno,5,50\n"},
         ["--header", "--class-name", "3"], "-i=2\n-o=2\n-samp=4\n", "",
         "0.000000 0.000000 0.000000 1.000000\n"
         "0.250000 0.500000 1.000000 0.000000\n"
         "0.500000 0.250000 0.000000 1.000000\n"
         "1.000000 1.000000 1.000000 0.000000\n"),
        # --missing drop: rows with an empty input or class go, an empty
        # ignored field does not matter; the count and the first line shown.
        ("MissingDrop", {"in.csv": "id,x,y,c\n1,0,1,a\n2,,2,b\n,4,3,b\n4,2, ,a\n5,2,3,\n6,1,2,b\n"},
         ["--header", "--class", "last", "--ignore", "1", "--missing", "drop"], "-i=2\n-o=2\n-samp=3\n",
         "zolvane-csv: in.csv: 3 rows with a missing value left out (the first on line 3)\n" + one_row("a"),
         "0.000000 0.000000 1.000000 0.000000\n"
         "1.000000 1.000000 0.000000 1.000000\n"
         "0.250000 0.500000 0.000000 1.000000\n"),
        # A column where one field is not a number is text: its values are
        # categories ("2" < "abc": one input, 1 for the later), with a
        # warning naming the field; so is a hexadecimal number.
        ("OneTextValue", {"in.csv": "a,b,c\n1,2,x\n3,abc,y\n2,2,x\n"}, ["--header", "--class", "3"],
         "-i=2\n-o=2\n-samp=3\n",
         'zolvane-csv: warning: in.csv: field 2 (b) is read as text for one field that is not a number, "abc"'
         " on line 3 (the other 2 are numbers)\n" + one_row("y"),
         "0.000000 0.000000 1.000000 0.000000\n"
         "1.000000 1.000000 0.000000 1.000000\n"
         "0.500000 0.000000 1.000000 0.000000\n"),
        # Tab-separated rows read at commas: the first field of each is
        # text, and the warning suggests the separator.
        ("TabsReadAsText", {"in.csv": "1\t2,x\n3\t4,y\n"}, ["--class", "2"], "-i=1\n-o=2\n-samp=2\n",
         'zolvane-csv: warning: in.csv: field 1 is read as text: "1\\t2" on line 1 is not a number'
         " (it splits into 2 fields at tabs: try --sep tab)\n" + one_row("x", "y"),
         "0.000000 1.000000 0.000000\n"
         "1.000000 0.000000 1.000000\n"),
        ("TargetColumns", {"in.csv": "0,0.25,1,8\n2,0.75,0,4\n"},
         ["--targets", "2-3"], "-i=2\n-o=2\n-samp=2\n", "",
         "0.000000 1.000000 0.250000 1.000000\n"
         "1.000000 0.000000 0.750000 0.000000\n"),
    ]

    CLASSNAMES = {
        "HeaderAndTextClasses": ["setosa", "versicolor", "virginica"],
        "QuotesAndCrlf": ["a", "b,c", 'say "hi"'],
        "Semicolons": ["x", "y"],
        "HeaderOfAnotherWidth": ["0", "1"],
        "ConstantColumn": ["0", "1"],
        "NumericClassOrder": ["2", "9", "9.5", "10"],
        "TextClassOrder": ["10", "B", "a", "b"],
        "ClassNamedLast": ["a", "b"],
        "ClassNamed3": ["no", "yes"],
    }
    CLASSCOLUMN = {"ClassFirst": 1, "ClassNamedLast": 2, "ClassNamed3": 1, "MissingDrop": 4}

    def test_accepted(self):
        for name, files, args, out, err, trn in self.CASES:
            with self.subTest(name):
                d = self.fresh(files)
                status, o, e = run([CSV, "train"] + args + ["--scale", "in.scale", "in.csv", "out.trn"], d)
                self.assertEqual((status, o, e), (0, out, err))
                got = self.listing(d)
                self.assertEqual(set(got), {"in.csv", "in.scale", "out.trn"})
                self.assertEqual(got["out.trn"], trn.encode())
                scale = json.loads(got["in.scale"])
                if name in self.CLASSNAMES:
                    self.assertEqual(scale["class"]["names"], self.CLASSNAMES[name])
                if name in self.CLASSCOLUMN:
                    self.assertEqual(scale["class"]["column"], self.CLASSCOLUMN[name])
                if name == "HeaderOfAnotherWidth":
                    self.assertIsNone(scale["names"])

    def test_scaling_file_records_layout_and_range(self):
        d = self.fresh({"in.csv": IRISLIKE})
        self.assertEqual(run([CSV, "train", "--header", "--class", "3", "--scale", "s", "in.csv", "t"], d)[0], 0)
        s = json.loads((d / "s").read_text())
        self.assertEqual(s["columns"], 3)
        self.assertEqual(s["names"], ["sepal", "petal", "species"])
        self.assertEqual(s["inputs"], [{"column": 1, "min": 5.0, "max": 7.0, "fill": 5.75},
                                       {"column": 2, "min": 1.0, "max": 4.0, "fill": 1.75}])
        self.assertEqual(s["class"]["column"], 3)

    def test_targets_outside_the_sigmoid_range_are_written_with_a_warning(self):
        d = self.fresh({"in.csv": "0,0.5\n1,2\n"})
        status, o, e = run([CSV, "train", "--targets", "2", "--scale", "s", "in.csv", "t"], d)
        self.assertEqual((status, o), (0, "-i=1\n-o=1\n-samp=2\n"))
        self.assertEqual(e, "zolvane-csv: warning: in.csv: field 2 holds targets outside [0, 1] (0.5 to 2),"
                            " which a sigmoid output cannot reach\n")
        self.assertEqual((d / "t").read_text(), "0.000000 0.500000\n1.000000 2.000000\n")


def many_columns(n):
    return ",".join("1" for _ in range(n)) + "\n"


def many_rows(n):
    return "".join("%d,a\n" % (i % 7) for i in range(n))


class CsvRefusals(Scratch):
    """Inputs zolvane-csv train refuses: the exact message, status 1 (data)
    or 2 (usage), nothing on standard output, and no file written or changed
    (the earlier outputs keep their content, no temporary file is left)."""

    OLD = {"out.trn": "old training set\n", "in.scale": "old scaling\n"}

    # name, input CSV, arguments, status, standard error
    CASES = [
        ("EmptyField", "1,2,x\n ,4,y\n", ["--class", "3"], 1,
         "zolvane-csv: in.csv: line 2, field 1: the field is empty" + HINT),
        ("DropLeavesNoRow", "1,,x\n,4,y\n", ["--class", "3", "--missing", "drop"], 1,
         "zolvane-csv: in.csv: no data rows are left: each has a missing field\n"),
        ("NanIsMissing", "1,nan,x\n", ["--class", "3"], 1,
         'zolvane-csv: in.csv: line 1, field 2: the field is missing ("nan")' + HINT),
        ("NaIsMissing", "a,b,c\n1,2,x\n3, NA ,y\n", ["--header", "--class", "3"], 1,
         'zolvane-csv: in.csv: line 3, field 2 (b): the field is missing ("NA")' + HINT),
        ("NaClassIsMissing", "1,2,x\n3,4,?\n", ["--class", "3"], 1,
         'zolvane-csv: in.csv: line 2, field 3: the class is missing ("?")' + HINT),
        ("FillLeavesNoClass", "1,2,NA\n3,,\n", ["--class", "3", "--missing", "fill"], 1,
         "zolvane-csv: in.csv: no data rows are left: each has a missing label\n"),
        ("TooManyCategories", "c,v\n" + "".join("%d,v%d\n" % (i % 2, i) for i in range(101)),
         ["--header", "--class", "1"], 1,
         'zolvane-csv: in.csv: field 2 (v): 101 different values in a text column, more than the limit of 100'
         ' categories (it is text from "v0" on line 2, field 2 (v) on)\n'),
        ("OutOfRange", "1,1e999,x\n", ["--class", "3"], 1,
         'zolvane-csv: in.csv: line 1, field 2: "1e999" is out of range\n'),
        ("ShortRow", "1,2,x\n3,4,y\n5,6\n", ["--class", "3"], 1,
         "zolvane-csv: in.csv: line 3: 2 fields, but the rows above have 3\n"),
        ("LongRowAfterBlankLines", "1,2,x\n\n\n3,4,y,z\n", ["--class", "3"], 1,
         "zolvane-csv: in.csv: line 4: 4 fields, but the rows above have 3\n"),
        ("TooManyColumns", many_columns(32768), ["--class", "1"], 1,
         "zolvane-csv: in.csv: line 1: 32768 fields, more than the limit of 32767 columns\n"),
        ("TooManyRows", many_rows(32768), ["--class", "2"], 1,
         "zolvane-csv: in.csv: line 32768: more than the limit of 32767 rows\n"),
        # Lines that another separator would read: the message suggests it.
        ("ClassBeyondTheRow", "1;2;x\n", ["--class", "3"], 1,
         'zolvane-csv: in.csv: --class names column 3, but the rows have 1 field'
         ' (it splits into 3 fields at ";": try --sep ";")\n'),
        ("SemicolonsNoInputLeft", "1;2;x\n3;4;y\n", ["--class", "last"], 1,
         'zolvane-csv: in.csv: no input column is left (it splits into 3 fields at ";": try --sep ";")\n'),
        ("SemicolonLineAmongCommas", "1,2,x\n3,4,y\n5;6;x\n", ["--class", "3"], 1,
         'zolvane-csv: in.csv: line 3: 1 field, but the rows above have 3 (it splits into 3 fields at ";":'
         ' try --sep ";")\n'),
        ("EmptyClass", "1,2,x\n3,4, \n", ["--class", "3"], 1,
         "zolvane-csv: in.csv: line 2, field 3: the class is empty" + HINT),
        ("OneClass", "1,2,x\n3,4,x\n", ["--class", "3"], 1,
         'zolvane-csv: in.csv: every row has the class "x": a classifier needs at least two classes\n'),
        ("RangeTooLarge", "x,c\n1e308,a\n-1e308,b\n", ["--header", "--class", "2"], 1,
         "zolvane-csv: in.csv: column 1 (x): its values span -1e+308 to 1e+308, a range too large for a double\n"),
        ("ClassNameWithoutHeader", "1,2,x\n", ["--class-name", "x"], 1,
         'zolvane-csv: in.csv: --class-name "x" needs a header line of column names (--header)\n'),
        ("ClassNameUnknown", "a,b\n1,x\n", ["--header", "--class-name", "c"], 1,
         'zolvane-csv: in.csv: --class-name: no column is named "c" (the header names "a", "b")\n'),
        ("ClassNameTwice", "a,b,a\n1,x,2\n", ["--header", "--class-name", "a"], 1,
         'zolvane-csv: in.csv: --class-name: columns 1 and 3 are both named "a"\n'),
        ("ClassNameHeaderOfAnotherWidth", "3,2,no,yes\n1,2,0\n", ["--header", "--class-name", "no"], 1,
         'zolvane-csv: in.csv: --class-name "no": the header line has 4 fields, but the rows have 3\n'),
        ("ClassNameInSemicolons", "x;y;kind\n1;2;a\n", ["--header", "--class-name", "kind"], 1,
         'zolvane-csv: in.csv: --class-name: no column is named "kind" (the header names "x;y;kind")'
         ' (it splits into 3 fields at ";": try --sep ";")\n'),
        ("NoInputLeft", "1,x\n", ["--class", "2", "--ignore", "1"], 1,
         "zolvane-csv: in.csv: no input column is left\n"),
        ("NoDataRows", "a,b\n\n", ["--header", "--class", "2"], 1,
         "zolvane-csv: in.csv: no data rows\n"),
        ("UnclosedQuote", '1,"2\n', ["--class", "2"], 1,
         "zolvane-csv: in.csv: line 1: unexpected end of data\n"),
        # The line of a byte that is not UTF-8, and its offset in the file
        # (the byte order mark counted).
        ("NotUtf8", b"1,\xff\n", ["--class", "2"], 1,
         "zolvane-csv: in.csv: line 1: not UTF-8 text (byte 0xff at offset 2 of the file)\n"),
        ("NotUtf8FarIn", b"1,a\n2,b\n3,\xc3\xa9\n4,\xff\n", ["--class", "2"], 1,
         "zolvane-csv: in.csv: line 4: not UTF-8 text (byte 0xff at offset 15 of the file)\n"),
        ("NotUtf8AfterMark", b"\xef\xbb\xbfa,b\r\n1,\xe9t\xe9\r\n", ["--class", "2"], 1,
         "zolvane-csv: in.csv: line 2: not UTF-8 text (byte 0xe9 at offset 10 of the file)\n"),
        ("TruncatedCharacter", b"1,a\n2,\xc3", ["--class", "2"], 1,
         "zolvane-csv: in.csv: line 2: not UTF-8 text (byte 0xc3 at offset 6 of the file)\n"),
        ("NeitherClassNorTargets", "1,2\n", [], 2,
         "zolvane-csv: train needs one of --class COL, --class-name NAME and --targets COLS\n" + USAGE),
        ("ClassAndClassName", "1,2\n", ["--class", "1", "--class-name", "a"], 2,
         "zolvane-csv: train needs one of --class COL, --class-name NAME and --targets COLS\n" + USAGE),
        ("BadMissingRule", "1,2\n", ["--class", "2", "--missing", "zero"], 2,
         "zolvane-csv: --missing must be \"refuse\", \"drop\" or \"fill\", not 'zero'\n" + USAGE),
        ("BadColumn", "1,2\n", ["--class", "0"], 2,
         "zolvane-csv: --class: '0': columns count from 1, ranges go upwards\n" + USAGE),
        ("BadSeparator", "1,2\n", ["--class", "2", "--sep", ":"], 2,
         "zolvane-csv: --sep must be \",\", \";\" or \"tab\", not ':'\n" + USAGE),
    ]

    def test_refused(self):
        for name, text, args, status, err in self.CASES:
            with self.subTest(name):
                files = dict(self.OLD)
                files["in.csv"] = text
                d = self.fresh(files)
                before = self.listing(d)
                s, o, e = run([CSV, "train"] + args + ["--scale", "in.scale", "in.csv", "out.trn"], d)
                self.assertEqual((s, o, e), (status, "", err))
                self.assertEqual(self.listing(d), before)

    def test_missing_input(self):
        d = self.fresh()
        s, o, e = run([CSV, "train", "--class", "1", "--scale", "s", "none.csv", "t"], d)
        self.assertEqual((s, o, e), (1, "", "zolvane-csv: cannot read none.csv: No such file or directory\n"))
        self.assertEqual(list(d.iterdir()), [])

    def test_unwritable_output_leaves_nothing(self):
        d = self.fresh({"in.csv": "1,a\n2,b\n3,a\n4,b\n"})
        s, o, e = run([CSV, "train", "--class", "2", "--scale", "s", "in.csv", "no/such/dir/t"], d)
        self.assertEqual((s, o), (1, ""))
        self.assertEqual(e, "zolvane-csv: cannot write no/such/dir/t: No such file or directory\n")
        self.assertEqual(sorted(p.name for p in d.iterdir()), ["in.csv"])


class CsvTest(Scratch):
    """zolvane-csv test: the scaling of the training file applied to another."""

    TRAIN = ("sepal,petal,species\n5.0,1.0,setosa\n7.0,4.0,virginica\n6.0,4.0,versicolor\n"
             "5.5,2.0,setosa\n6.5,3.0,virginica\n6.0,1.5,versicolor\n")

    def trained(self, extra=None):
        d = self.fresh(dict({"train.csv": self.TRAIN}, **(extra or {})))
        s, o, e = run([CSV, "train", "--header", "--class", "last", "--scale", "s", "train.csv", "t"], d)
        self.assertEqual((s, e), (0, ""))
        return d

    def test_applies_the_training_range_unclipped(self):
        d = self.trained({"test.csv": "sepal,petal,species\n8.0,1.0,virginica\n4.0,2.5,setosa\n"
                                      "6.0,5.5,versicolor\n"})
        s, o, e = run([CSV, "test", "--header", "--scale", "s", "test.csv", "test.rgn", "test.cls"], d)
        self.assertEqual((s, o, e), (0, "-i=2\n-o=3\n-samp=3\n", ""))
        self.assertEqual((d / "test.rgn").read_text(),
                         "1.500000 0.000000\n-0.500000 0.500000\n0.500000 1.500000\n")
        self.assertEqual((d / "test.cls").read_text(), "2\n0\n1\n")

    def test_constant_column_stays_zero(self):
        d = self.fresh({"train.csv": "4,1,a\n4,3,b\n", "test.csv": "9,2,a\n"})
        self.assertEqual(run([CSV, "train", "--class", "3", "--scale", "s", "train.csv", "t"], d)[0], 0)
        s, o, e = run([CSV, "test", "--scale", "s", "test.csv", "r", "c"], d)
        self.assertEqual((s, e), (0, ""))
        self.assertEqual((d / "r").read_text(), "0.000000 0.500000\n")

    def test_unlabelled_rows_and_no_classes_file(self):
        d = self.trained({"new.csv": "6.0,2.5\n"})
        s, o, e = run([CSV, "test", "--unlabelled", "--scale", "s", "new.csv", "new.rgn"], d)
        self.assertEqual((s, o, e), (0, "-i=2\n-o=3\n-samp=1\n", ""))
        self.assertEqual((d / "new.rgn").read_text(), "0.500000 0.500000\n")
        self.assertFalse((d / "new.cls").exists())

    def test_target_rows_go_to_the_third_file(self):
        d = self.fresh({"train.csv": "0,1,0\n2,0,1\n", "test.csv": "1,0.5,0.5\n"})
        self.assertEqual(run([CSV, "train", "--targets", "2,3", "--scale", "s", "train.csv", "t"], d)[0], 0)
        s, o, e = run([CSV, "test", "--scale", "s", "test.csv", "r", "tgt"], d)
        self.assertEqual((s, o, e), (0, "-i=1\n-o=2\n-samp=1\n", ""))
        self.assertEqual((d / "r").read_text(), "0.500000\n")
        self.assertEqual((d / "tgt").read_text(), "0.500000 0.500000\n")

    def test_missing_drop_leaves_rows_out(self):
        d = self.trained({"test.csv": "8.0,1.0,virginica\n4.0,,setosa\n6.0,5.5,versicolor\n5,1,\n"})
        s, o, e = run([CSV, "test", "--missing", "drop", "--scale", "s", "test.csv", "r", "c"], d)
        self.assertEqual((s, o), (0, "-i=2\n-o=3\n-samp=2\n"))
        self.assertEqual(e, "zolvane-csv: test.csv: 2 rows with a missing value left out (the first on line 2)\n")
        self.assertEqual((d / "r").read_text(), "1.500000 0.000000\n0.500000 1.500000\n")
        self.assertEqual((d / "c").read_text(), "2\n1\n")

    def test_value_beyond_a_double_once_scaled(self):
        # A range of 1e-300: 1e300 would scale to 1e600.
        d = self.fresh({"train.csv": "0,a\n1e-300,b\n0,a\n1e-300,b\n", "test.csv": "1e-300,a\n1e300,b\n"})
        self.assertEqual(run([CSV, "train", "--class", "2", "--scale", "s", "train.csv", "t"], d)[:3:2], (0, ""))
        before = self.listing(d)
        s, o, e = run([CSV, "test", "--scale", "s", "test.csv", "r"], d)
        self.assertEqual((s, o, e), (1, "", 'zolvane-csv: test.csv: line 2, field 1: "1e300" is beyond the range'
                                           " of a double once scaled by s\n"))
        self.assertEqual(self.listing(d), before)

    # name, test CSV, arguments before the files, extra output file, status, standard error
    REFUSALS = [
        ("UnknownClass", "sepal,petal,species\n5,1,setosa\n6,1,rosa\n", ["--header"], True, 1,
         'zolvane-csv: test.csv: line 3, field 3 (species): class "rosa" did not occur in the training file\n'),
        ("OtherWidth", "5,1\n", [], True, 1,
         "zolvane-csv: test.csv: line 1: 2 fields, but the scaling file s describes 3\n"),
        ("UnlabelledOtherWidth", "5,1,setosa\n", ["--unlabelled"], False, 1,
         "zolvane-csv: test.csv: line 1: 3 fields, but the scaling file s describes 2"
         " (without the label columns)\n"),
        ("NotANumber", "5,x,setosa\n", [], True, 1,
         'zolvane-csv: test.csv: line 1, field 2 (petal): "x" is not a number\n'),
        # Comma decimals with ";" read as ",": no separator reads the line.
        ("CommaDecimalsNoHint", "5,5;2,5;setosa\n", [], True, 1,
         'zolvane-csv: test.csv: line 1, field 2 (petal): "5;2" is not a number\n'),
        ("EmptyField", "5,1,setosa\n5,,setosa\n", [], False, 1,
         "zolvane-csv: test.csv: line 2, field 2 (petal): the field is empty" + HINT),
        ("EmptyClass", "5,1,setosa\n5,1,\n", [], True, 1,
         "zolvane-csv: test.csv: line 2, field 3 (species): the class is empty" + HINT),
        ("UnlabelledWithClassesFile", "5,1\n", ["--unlabelled"], True, 2,
         "zolvane-csv: --unlabelled rows have no classes to write to test.cls\n" + USAGE),
    ]

    def test_refused(self):
        for name, text, args, cls, status, err in self.REFUSALS:
            with self.subTest(name):
                d = self.trained({"test.csv": text, "test.rgn": "old\n"})
                before = self.listing(d)
                files = ["test.csv", "test.rgn"] + (["test.cls"] if cls else [])
                s, o, e = run([CSV, "test"] + args + ["--scale", "s"] + files, d)
                self.assertEqual((s, o, e), (status, "", err))
                self.assertEqual(self.listing(d), before)

    def test_bad_scaling_file(self):
        good = {"format": "zolvane-csv scaling 2", "columns": 2, "names": None, "ignore": [], "missing": ["NA"],
                "class": {"column": 2, "names": ["a", "b"]}, "inputs": [{"column": 1, "min": 0, "max": 1, "fill": 0}]}

        def bad(**change):  # None takes a field away
            inputs = {k: v for k, v in dict(good["inputs"][0], **change).items() if v is not None}
            return json.dumps(dict(good, inputs=[inputs]))
        # The unchanged file is good: each case below fails by its change.
        d = self.fresh({"s": json.dumps(good), "test.csv": "0.5,b\n"})
        self.assertEqual(run([CSV, "test", "--scale", "s", "test.csv", "r", "c"], d),
                         (0, "-i=1\n-o=2\n-samp=1\n", ""))
        # Each refusal names the field and what is wrong with it.
        for name, text, why in [
                ("NotJson", "old scaling\n", "not JSON"),
                ("OtherJson", '{"format": "something"}\n', 'field "format" is "something"'),
                ("NotUtf8", b'{"format": "\xff"}', "not UTF-8 text"),
                ("ColumnBeyond", bad(column=3), 'field "inputs[0].column" is 3, not a column from 1 to 2'),
                ("ClassBeyond", json.dumps(dict(good, **{"class": {"column": 3, "names": ["a"]}})),
                 'field "class.column" is 3, not a whole number from 1 to 2'),
                ("MinAboveMax", bad(min=2), 'field "inputs[0]" spans 2 to 1 with the fill value 0'),
                ("RangeTooLarge", bad(min=-1e308, max=1e308),
                 'field "inputs[0]" spans -1e+308 to 1e+308 with the fill value 0'),
                ("NanMinimum", bad(min=float("nan")), 'field "inputs[0].min" is NaN, not a finite number'),
                ("FillOutOfRange", bad(fill=2), 'field "inputs[0]" spans 0 to 1 with the fill value 2'),
                ("NoFill", json.dumps(dict(good, inputs=[{"column": 1, "min": 0, "max": 1}])),
                 'field "inputs[0]" is {"column": 1, "min": 0, "max": 1}, not an input column'),
                ("NoMissingTokens", json.dumps({k: v for k, v in good.items() if k != "missing"}),
                 'field "missing" is missing'),
                ("FillNoCategory", bad(values=["x", "y", "z"], fill="w", min=None, max=None),
                 'field "inputs[0].fill" is "w", not one of the categories'),
                ("TwoValuesWithoutOne", bad(values=["x", "y"], fill="x", min=None, max=None),
                 'field "inputs[0].one" is null: a column of two categories names the one that is 1, no other does'),
                ("NoCategory", bad(values=[], fill="x", min=None, max=None),
                 'field "inputs[0].values" is [], not 1 to 100 distinct categories'),
                ("CategoryAndRange", bad(values=["x", "y", "z"], fill="x"),
                 'field "inputs[0].values" is ["x", "y", "z"], not 1 to 100 distinct categories')]:
            with self.subTest(name):
                d = self.fresh({"s": text, "test.csv": "1,2\n"})
                s, o, e = run([CSV, "test", "--scale", "s", "test.csv", "r"], d)
                self.assertEqual((s, o, e), (1, "", "zolvane-csv: s: not a scaling file of zolvane-csv (%s)\n" % why))
                self.assertEqual(set(self.listing(d)), {"s", "test.csv"})


class CsvCommandLine(Scratch):
    def test_help(self):
        for args in (["-h"], ["--help"], ["train", "-h"], ["test", "--help"]):
            with self.subTest(" ".join(args)):
                s, o, e = run([CSV] + args, self.dir)
                self.assertEqual((s, e), (0, ""))
                self.assertTrue(o.startswith(USAGE), o)
                for option in ("--class COL", "--class-name NAME", "--missing RULE", "--version", "32767"):
                    self.assertIn(option, o)

    def test_usage_errors(self):
        cases = [([], "a command is needed: train or test"),
                 (["frob"], "unknown command 'frob': train or test"),
                 (["train", "--class", "1", "a.csv", "t"], "train needs --scale FILE"),
                 (["train", "--class", "1", "--scale", "s", "a.csv"], "train takes IN.csv and OUT.trn"),
                 (["train", "--class", "1", "--targets", "2", "--scale", "s", "a", "t"],
                  "train needs one of --class COL, --class-name NAME and --targets COLS"),
                 (["train", "--class", "first,2", "--scale", "s", "a", "t"], "--class takes one column"),
                 (["train", "--class", "middle", "--scale", "s", "a", "t"],
                  "--class: 'middle' is not a column number, a range N-M, \"first\" or \"last\""),
                 (["train", "--class-name", "", "--scale", "s", "a", "t"], "--class-name needs a name"),
                 (["test", "--scale", "s", "a.csv"], "test takes IN.csv, OUT.rgn and an optional OUT.cls"),
                 (["test", "--class", "1", "--scale", "s", "a.csv", "r"], "unknown option --class")]
        for args, msg in cases:
            with self.subTest(" ".join(args)):
                d = self.fresh()
                s, o, e = run([CSV] + args, d)
                self.assertEqual((s, o), (2, ""))
                self.assertTrue(e.startswith("zolvane-csv: " + msg), e)
                self.assertTrue(e.endswith(USAGE), e)
                self.assertEqual(list(d.iterdir()), [])


# ---------------------------------------------------------------------------
# zolvane-score

RESULT = ("0.900000 0.100000 0.000000 \n"
          "0.200000 0.700000 0.100000 \n"
          "0.400000 0.400000 0.200000 \n"   # a tie: the first largest, class 0
          "0.100000 0.200000 0.300000 \n"
          "0.300000 0.600000 0.100000 \n")
CLASSES = "0\n1\n1\n2\n2\n"
REPORT = """\
accuracy: 3 of 5 right, 60.00 %

confusion matrix (rows: true class, columns: class given)
        0    1    2
   0    1    0    0
   1    1    1    0
   2    0    1    1

class  patterns  given  right  precision    recall
    0         1      2      1    50.00 %  100.00 %
    1         2      2      1    50.00 %   50.00 %
    2         2      1      1   100.00 %   50.00 %
"""


class Score(Scratch):
    def test_report(self):
        d = self.fresh({"r.out": RESULT, "c.cls": CLASSES})
        self.assertEqual(run([SCORE, "r.out", "c.cls"], d), (0, REPORT, ""))
        self.assertEqual(set(self.listing(d)), {"r.out", "c.cls"})
        # "--" ends the options wherever it stands, and a file may start with "-".
        (d / "-c.cls").write_text(CLASSES)
        for args in (["--", "r.out", "-c.cls"], ["r.out", "--", "-c.cls"]):
            with self.subTest(args=args):
                self.assertEqual(run([SCORE] + args, d), (0, REPORT, ""))

    def test_class_never_given_and_names(self):
        scale = json.dumps({"format": "zolvane-csv scaling 1", "class": {"column": 2, "names": ["cat", "dog"]}})
        d = self.fresh({"r.out": "0.9 0.1\n0.8 0.3\n", "c.cls": "0\n1\n", "s": scale})
        s, o, e = run([SCORE, "--names", "s", "r.out", "c.cls"], d)
        self.assertEqual((s, e), (0, ""))
        self.assertEqual(o, """\
accuracy: 1 of 2 right, 50.00 %

confusion matrix (rows: true class, columns: class given)
      cat  dog
 cat    1    0
 dog    1    0

class  patterns  given  right  precision    recall
  cat         1      2      1    50.00 %  100.00 %
  dog         1      0      0          -    0.00 %
""")

    # name, result file, classes file, arguments, status, standard error
    REFUSALS = [
        ("MoreRowsThanClasses", RESULT, "0\n1\n1\n2\n", [], 1,
         "zolvane-score: r.out has 5 rows but c.cls has 4 lines: line 5 of r.out has no counterpart\n"),
        ("MoreClassesThanRows", RESULT, CLASSES + "0\n", [], 1,
         "zolvane-score: r.out has 5 rows but c.cls has 6 lines: line 6 of c.cls has no counterpart\n"),
        ("ClassAtTheWidth", RESULT, "0\n1\n3\n2\n2\n", [], 1,
         "zolvane-score: c.cls: line 3: class 3, but the rows of r.out have only 3 values (classes 0 to 2)\n"),
        ("ClassNotANumber", RESULT, "0\n1\none\n2\n2\n", [], 1,
         'zolvane-score: c.cls: line 3: "one" is not a class number (0, 1, 2, ...)\n'),
        ("NegativeClass", RESULT, "0\n-1\n1\n2\n2\n", [], 1,
         'zolvane-score: c.cls: line 2: "-1" is not a class number (0, 1, 2, ...)\n'),
        ("ValueNotANumber", "0.1 0.9\n0.2 x\n", "0\n1\n", [], 1,
         'zolvane-score: r.out: line 2, value 2: "x" is not a number\n'),
        ("RaggedRows", "0.1 0.9\n0.2 0.3 0.5\n", "0\n1\n", [], 1,
         "zolvane-score: r.out: line 2: 3 values, but line 1 has 2\n"),
        ("EmptyRow", "0.1 0.9\n\n0.2 0.3\n", "0\n1\n1\n", [], 1,
         "zolvane-score: r.out: line 2: an empty row\n"),
        ("NoRows", "", "", [], 1, "zolvane-score: r.out: no rows\n"),
        ("NotUtf8", RESULT, b"0\n1\n\xff\n", [], 1,
         "zolvane-score: c.cls: line 3: not UTF-8 text (byte 0xff at offset 4 of the file)\n"),
        ("NamesOfAnotherWidth", RESULT, CLASSES, ["--names", "c.cls"], 1,
         "zolvane-score: c.cls: not a scaling file of zolvane-csv with a class column\n"),
        ("UnknownOption", RESULT, CLASSES, ["-x", "r.out", "c.cls"], 2,
         "zolvane-score: unknown option -x\n" + SCORE_USAGE),
        ("NamesWithoutFile", RESULT, CLASSES, ["r.out", "c.cls", "--names"], 2,
         "zolvane-score: --names needs a scaling file\n" + SCORE_USAGE),
    ]

    def test_refused(self):
        for name, res, cls, args, status, err in self.REFUSALS:
            with self.subTest(name):
                d = self.fresh({"r.out": res, "c.cls": cls})
                files = ["r.out", "c.cls"] if status == 1 else []
                self.assertEqual(run([SCORE] + args + files, d), (status, "", err))
                self.assertEqual(set(self.listing(d)), {"r.out", "c.cls"})

    def test_missing_file(self):
        d = self.fresh({"r.out": RESULT})
        self.assertEqual(run([SCORE, "r.out", "none.cls"], d),
                         (1, "", "zolvane-score: cannot read none.cls: No such file or directory\n"))

    def test_help_and_usage(self):
        s, o, e = run([SCORE, "-h"], self.dir)
        self.assertEqual((s, e), (0, ""))
        self.assertTrue(o.startswith(SCORE_USAGE))
        self.assertIn("first largest output", o)
        self.assertEqual(run([SCORE, "r.out"], self.dir),
                         (2, "", "zolvane-score: two files are needed: RESULT and CLASSES\n" + SCORE_USAGE))


# ---------------------------------------------------------------------------
# Writing all or nothing

BALANCED = "1,a\n2,b\n3,a\n4,b\n"   # two rows per class: no warning
BALANCED_TRN = ("0.000000 1.000000 0.000000\n0.333333 0.000000 1.000000\n"
                "0.666667 1.000000 0.000000\n1.000000 0.000000 1.000000\n")


def regular_files(d):
    """The regular files of a directory and their bytes (a FIFO is not read)."""
    return {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}


class Writing(Scratch):
    """zolvane-csv writes its outputs all or nothing: a device target is
    written in place before any temporary file is renamed, so a failing
    device keeps the earlier files; an output that is an input, an output
    named twice and a directory are refused before anything is written."""

    OLD = {"in.csv": BALANCED, "s": "old scaling\n", "t": "old training set\n"}

    # name, preparation of the directory, scaling target, training-set
    # target, status, standard error, the files that change (name: bytes)
    CASES = [
        ("SecondOutputFull", None, "s", "/dev/full", 1,
         "zolvane-csv: cannot write /dev/full: No space left on device\n", {}),
        ("FirstOutputFull", None, "/dev/full", "t", 1,
         "zolvane-csv: cannot write /dev/full: No space left on device\n", {}),
        ("DeviceThenFile", None, "/dev/null", "t", 0, "", {"t": BALANCED_TRN.encode()}),
        ("OutputIsTheInput", None, "s", "in.csv", 1,
         "zolvane-csv: cannot write in.csv: it is the same file as the input in.csv\n", {}),
        ("OutputLinkedToTheInput", lambda d: os.symlink("in.csv", d / "l"), "s", "l", 1,
         "zolvane-csv: cannot write l: it is the same file as the input in.csv\n", {}),
        ("OutputNamedTwice", None, "t", "./t", 1, "zolvane-csv: cannot write ./t: it is named twice\n", {}),
        ("OutputIsADirectory", lambda d: os.mkdir(d / "dir"), "s", "dir", 1,
         "zolvane-csv: cannot write dir: it is a directory\n", {}),
    ]

    def test_outputs(self):
        for name, prepare, scale, trn, status, err, changed in self.CASES:
            with self.subTest(name):
                d = self.fresh(self.OLD)
                if prepare:
                    prepare(d)
                before = regular_files(d)
                s, o, e = run([CSV, "train", "--class", "last", "--scale", scale, "in.csv", trn], d)
                self.assertEqual((s, o, e), (status, "-i=1\n-o=2\n-samp=4\n" if status == 0 else "", err))
                self.assertEqual(regular_files(d), dict(before, **changed))

    def test_replaced_file_keeps_its_mode(self):
        d = self.fresh(self.OLD)
        os.chmod(d / "t", 0o640)
        umask = os.umask(0o022)
        self.addCleanup(os.umask, umask)
        self.assertEqual(run([CSV, "train", "--class", "last", "--scale", "new", "in.csv", "t"], d)[0], 0)
        self.assertEqual((d / "t").stat().st_mode & 0o7777, 0o640)
        self.assertEqual((d / "new").stat().st_mode & 0o7777, 0o644)
        self.assertEqual((d / "t").read_text(), BALANCED_TRN)

    def test_stop_while_writing_leaves_the_earlier_files(self):
        # The training set goes to a FIFO without a reader: the tool waits
        # there, its scaling file written to a temporary file, and is stopped.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                d = self.fresh(self.OLD)
                os.mkfifo(d / "fifo")
                before = regular_files(d)
                p = subprocess.Popen([str(CSV), "train", "--class", "last", "--scale", "s", "in.csv", "fifo"],
                                     cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=default_signals)
                wait_for(lambda: any(n.endswith(".tmp") for n in os.listdir(d)), p)
                p.send_signal(sig)
                o, e = p.communicate()
                self.assertEqual((p.returncode, o, e), (-sig, "", ""))
                self.assertEqual(regular_files(d), before)


def default_signals():
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)


def wait_for(done, proc):
    """Waits until done() holds (the child still running), at most a minute."""
    for _ in range(6000):
        if done():
            return
        if proc.poll() is not None:
            raise AssertionError("the tool ended early: %s" % (proc.communicate(),))
        time.sleep(0.01)
    proc.kill()
    raise AssertionError("the tool never got there")


class Rollback(Scratch):
    """The writer of the shared module, where a rename fails: the targets
    renamed before it are put back as they were (an earlier file with its
    content, a new one removed), and no temporary or backup file is left."""

    @staticmethod
    def module():
        sys.path.insert(0, str(TOOLS))
        sys.dont_write_bytecode = True
        try:
            from zolvane import command
        finally:
            sys.path.remove(str(TOOLS))
        return command

    # name, first target exists, hard links can be made, rename of b fails
    CASES = [
        ("EarlierFileBack", True, True, True),
        ("EarlierFileBackWithoutLinks", True, False, True),
        ("NewFileRemoved", False, True, True),
        ("NoFailure", True, True, False),
    ]

    def test_rename_failure(self):
        z = self.module()
        for name, exists, links, fails in self.CASES:
            with self.subTest(name):
                d = self.fresh({"b": "old b\n"})
                if exists:
                    (d / "a").write_text("old a\n")
                replace, link = os.replace, os.link

                def failing_replace(src, dst):
                    if fails and str(src).endswith(".tmp") and Path(dst) == d / "b":
                        raise PermissionError(13, "Permission denied")
                    return replace(src, dst)

                def no_link(src, dst):
                    raise PermissionError(1, "Operation not permitted")
                with mock.patch("os.replace", failing_replace), mock.patch("os.link", link if links else no_link):
                    if fails:
                        with self.assertRaises(z.Refusal) as r:
                            z.write_all([(str(d / "a"), "new a\n"), (str(d / "b"), "new b\n")])
                        self.assertEqual(str(r.exception), "cannot write %s: Permission denied" % (d / "b"))
                    else:
                        z.write_all([(str(d / "a"), "new a\n"), (str(d / "b"), "new b\n")])
                if fails:
                    want = {"b": b"old b\n"}
                    if exists:
                        want["a"] = b"old a\n"
                else:
                    want = {"a": b"new a\n", "b": b"new b\n"}
                self.assertEqual(self.listing(d), want)


# ---------------------------------------------------------------------------
# Unix conventions of every tool

PLOT = TOOLS / "plotprogress"
RECORDED = SOURCE / "tests/data/xor_progress.txt"


def recorded_lines():
    return sum(l.startswith("nntrain: cycle ") for l in RECORDED.read_text().splitlines())


class Conventions(Scratch):
    """--help and --version as GNU tools have them; a reader that went away
    stops a tool by SIGPIPE without a message; a closed standard output is
    one message and status 1, with nothing written; a full one likewise,
    after the files."""

    def tools(self):
        """name, the files of its directory, its command, its usual output."""
        return [
            ("zolvane-csv", {"in.csv": BALANCED}, [CSV, "train", "--class", "last", "--scale", "s", "in.csv", "t"],
             "-i=1\n-o=2\n-samp=4\n"),
            ("zolvane-score", {"r.out": RESULT, "c.cls": CLASSES}, [SCORE, "r.out", "c.cls"], REPORT),
            ("plotprogress", {"log": RECORDED.read_bytes()}, [PLOT, "--plain", "-o", "p.svg", "log"],
             "plotprogress: %d progress lines drawn to p.svg\n" % recorded_lines()),
        ]

    def test_help_and_version(self):
        version = CONFIG["version"]
        if not version:
            self.skipTest("run with --version=X.Y.Z")
        for name, files, cmd, _ in self.tools():
            with self.subTest(name):
                d = self.fresh(files)
                s, o, e = run([cmd[0], "--help"], d)
                self.assertEqual((s, e), (0, ""))
                self.assertRegex(o.splitlines()[0], r"^[Uu]sage: %s " % name)
                self.assertEqual(run([cmd[0], "--version"], d), (0, "%s (zolvane) %s\n" % (name, version), ""))
                self.assertEqual(set(self.listing(d)), set(files))

    def test_usual_output(self):
        for name, files, cmd, out in self.tools():
            with self.subTest(name):
                self.assertEqual(run(cmd, self.fresh(files)), (0, out, ""))

    def test_closed_pipe_stops_the_tool_quietly(self):
        for name, files, cmd, _ in self.tools():
            for args in (cmd, [cmd[0], "--help"]):
                with self.subTest(name, args=args[1:]):
                    d = self.fresh(files)
                    r, w = os.pipe()
                    os.close(r)
                    try:
                        p = subprocess.run([str(a) for a in args], cwd=d, stdout=w, stderr=subprocess.PIPE,
                                           text=True)
                    finally:
                        os.close(w)
                    self.assertEqual((p.returncode, p.stderr), (-signal.SIGPIPE, ""))

    def test_closed_stdout_is_one_message(self):
        for name, files, cmd, _ in self.tools():
            with self.subTest(name):
                d = self.fresh(files)
                s, o, e = run(["sh", "-c", 'exec "$@" 1>&-', "sh"] + cmd, d)
                self.assertEqual((s, e), (1, "%s: standard output is closed\n" % name))
                self.assertEqual(self.listing(d), {k: v if isinstance(v, bytes) else v.encode()
                                                   for k, v in files.items()})

    def test_full_stdout_is_one_message(self):
        for name, files, cmd, _ in self.tools():
            with self.subTest(name):
                d = self.fresh(files)
                with open("/dev/full", "w") as full:
                    p = subprocess.run([str(a) for a in cmd], cwd=d, stdout=full, stderr=subprocess.PIPE,
                                       text=True)
                reason = "" if name == "plotprogress" else ": No space left on device"
                self.assertEqual((p.returncode, p.stderr), (1, "%s: cannot write standard output%s\n"
                                                            % (name, reason)))


class PlotMessages(Scratch):
    """plotprogress prints only its own messages: one line, its name first,
    and nothing is written."""

    # name, preparation, command after the script, status, standard error
    CASES = [
        ("NoSuchDirectory", None, ["--plain", "-o", "no/such/x.svg", "log"], 2,
         "plotprogress: cannot write no/such/x.svg\n"),
        ("PictureIsADirectory", lambda d: os.mkdir(d / "p.svg"), ["--plain", "-o", "p.svg", "log"], 2,
         "plotprogress: cannot write p.svg: it is a directory\n"),
        ("InputIsADirectory", lambda d: os.mkdir(d / "in"), ["--plain", "-o", "x.svg", "in"], 2,
         "plotprogress: cannot read in\n"),
        ("NoProgressLines", lambda d: (d / "log").write_text("zolvane: start\n"), ["--plain", "-o", "x.svg", "log"],
         1, 'plotprogress: no progress lines ("nntrain: cycle ..., mean square error per unit =...") in log;'
            " run zolvane with -r=N\n"),
        ("TwoInputs", None, ["log", "log"], 2, "plotprogress: only one input file, please\n"),
    ]

    def test_messages(self):
        for name, prepare, args, status, err in self.CASES:
            with self.subTest(name):
                d = self.fresh({"log": RECORDED.read_bytes()})
                if prepare:
                    prepare(d)
                before = set(os.listdir(d))
                self.assertEqual(run([PLOT] + args, d), (status, "", err))
                self.assertEqual(set(os.listdir(d)), before)

    def test_closed_stdin(self):
        d = self.fresh()
        s, o, e = run(["sh", "-c", 'exec "$@" 0<&-', "sh", PLOT, "--plain", "-o", "x.svg"], d)
        self.assertEqual((s, o, e), (2, "", "plotprogress: cannot read standard input\n"))
        self.assertEqual(os.listdir(d), [])


# ---------------------------------------------------------------------------
# With the programs

def programs():
    if not CONFIG["zolvane"] or not CONFIG["zolvish"]:
        raise unittest.SkipTest("run with --zolvane=PATH --zolvish=PATH")
    return CONFIG["zolvane"], CONFIG["zolvish"]


class Iris(Scratch):
    """The shipped Iris files are what zolvane-csv makes of python3-sklearn's
    iris.csv (its first line, "150,4,setosa,...", is a header)."""

    def test_shipped_files_are_the_tools_output(self):
        src = SKLEARN / "iris.csv"
        if not src.exists():
            self.skipTest("python3-sklearn's iris.csv is not installed")
        d = self.fresh()
        s, o, e = run([CSV, "train", "--header", "--class", "last", "--scale", "iris.scale", src, "iris.trn"], d)
        self.assertEqual((s, o, e), (0, "-i=4\n-o=3\n-samp=150\n", ""))
        s, o, e = run([CSV, "test", "--header", "--scale", "iris.scale", src, "iris.rgn", "iris.cls"], d)
        self.assertEqual((s, o, e), (0, "-i=4\n-o=3\n-samp=150\n", ""))
        for f in ("iris.trn", "iris.rgn", "iris.cls"):
            self.assertEqual((d / f).read_bytes(), (SOURCE / "examples" / f).read_bytes(), f)
        scale = json.loads((d / "iris.scale").read_text())
        self.assertEqual([(i["min"], i["max"]) for i in scale["inputs"]],
                         [(4.3, 7.9), (2.0, 4.4), (1.0, 6.9), (0.1, 2.5)])

    def test_scores_the_shipped_example(self):
        zolvane, zolvish = programs()
        d = self.fresh()
        for f in ("iris.rsp", "iris.trn", "iris.rgn", "iris.cls"):
            shutil.copy(SOURCE / "examples" / f, d)
        self.assertEqual(run([zolvane, "@iris.rsp"], d)[0], 0)
        self.assertEqual(run([zolvish, "@iris.rsp"], d)[0], 0)
        s, o, e = run([SCORE, "iris.out", "iris.cls"], d)
        self.assertEqual((s, e), (0, ""))
        self.assertTrue(o.startswith("accuracy: 148 of 150 right, 98.67 %\n"), o)


class RoundTrip(Scratch):
    """A CSV file of text classes, through zolvane-csv, zolvane, zolvish and
    zolvane-score, with the response-file lines the tool prints."""

    @staticmethod
    def points(step):
        # Two classes split by the line x + y = 10, on a grid; quoted names.
        rows = ["x;y;side"]
        for x in range(0, 11, step):
            for y in range(0, 11, step):
                if x + y != 10:
                    rows.append('%d;%d;"%s"' % (x, y, "below" if x + y < 10 else "above"))
        return "\n".join(rows) + "\n"

    def test_round_trip(self):
        zolvane, zolvish = programs()
        d = self.fresh({"train.csv": self.points(1), "test.csv": self.points(2)})
        common = ["--header", "--sep", ";"]
        s, shape, e = run([CSV, "train"] + common + ["--class", "3", "--scale", "s", "train.csv", "train.trn"], d)
        self.assertEqual((s, shape, e), (0, "-i=2\n-o=2\n-samp=110\n", ""))
        s, tshape, e = run([CSV, "test"] + common + ["--scale", "s", "test.csv", "test.rgn", "test.cls"], d)
        self.assertEqual((s, tshape, e), (0, "-i=2\n-o=2\n-samp=30\n", ""))
        (d / "shape.rsp").write_text(shape + "-hh=1\n-h=4\n-w+=1\n-w-=-1\n")
        (d / "test.rsp").write_text(tshape)
        s, o, e = run([zolvane, "@shape.rsp", "-ftrain=train.trn", "-fdump=net.dmp", "-err=0.01"], d)
        self.assertEqual(s, 0, o + e)
        s, o, e = run([zolvish, "@shape.rsp", "@test.rsp", "-fdump=net.dmp", "-frecog=test.rgn",
                       "-fout=test.out"], d)
        self.assertEqual(s, 0, o + e)
        s, o, e = run([SCORE, "--names", "s", "test.out", "test.cls"], d)
        self.assertEqual((s, e), (0, ""))
        first = o.splitlines()[0]
        self.assertRegex(first, r"^accuracy: (\d+) of 30 right, ")
        self.assertGreaterEqual(int(first.split()[1]), 27, o)
        self.assertIn("\n      above below\nabove ", o)


class DigitsExample(Scratch):
    """The digits example: its files are zolvane-csv's output from the
    sklearn copy, and its script runs from a copy of examples/ and prints the
    figures the README gives."""

    def test_files_are_the_tools_output(self):
        src = SKLEARN / "digits.csv.gz"
        if not src.exists():
            self.skipTest("python3-sklearn's digits.csv.gz is not installed")
        import gzip
        d = self.fresh()
        rows = gzip.open(src, "rt").read().splitlines(True)
        (d / "train.csv").write_text("".join(r for i, r in enumerate(rows, 1) if i % 5 != 0))
        (d / "test.csv").write_text("".join(r for i, r in enumerate(rows, 1) if i % 5 == 0))
        s, o, e = run([CSV, "train", "--class", "last", "--scale", "digits.scale", "train.csv", "digits.trn"], d)
        # Three pixels are blank in every training image.
        constant = "".join("zolvane-csv: warning: train.csv: field %d holds 0 in every row: it is written as 0"
                           " and tells the rows nothing\n" % c for c in (1, 33, 40))
        self.assertEqual((s, o, e), (0, "-i=64\n-o=10\n-samp=1438\n", constant))
        s, o, e = run([CSV, "test", "--scale", "digits.scale", "test.csv", "digits.rgn", "digits.cls"], d)
        self.assertEqual((s, o, e), (0, "-i=64\n-o=10\n-samp=359\n", ""))
        for f in ("digits.trn", "digits.rgn", "digits.cls", "digits.scale"):
            self.assertEqual((d / f).read_bytes(), (SOURCE / "examples" / f).read_bytes(), f)

    def test_script_runs(self):
        zolvane, zolvish = programs()
        d = self.fresh()
        work = d / "examples"
        shutil.copytree(SOURCE / "examples", work)
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([str(Path(zolvane).parent), str(Path(zolvish).parent), str(TOOLS),
                                       env.get("PATH", "")])
        # One thread: the same bits as any other count, and beside the other
        # tests of a parallel ctest run a team of threads would only wait.
        env["OMP_NUM_THREADS"] = "1"
        s, o, e = run(["sh", "./digits.sh"], work, env)
        self.assertEqual((s, e), (0, ""), o)
        # The epochs and error of the three stages, and the score.
        self.assertEqual([l for l in o.splitlines() if l.startswith(("nntrain:", "digits.sh:", "accuracy:"))],
                         DIGITS_LINES)
        self.assertEqual((work / "digits.err").read_text(), "")
        self.assertEqual(len((work / "digits.out").read_text().splitlines()), 359)
        left = set(p.name for p in work.iterdir()) - set(p.name for p in (SOURCE / "examples").iterdir())
        self.assertEqual(left, {"digits.dmp", "digits.out", "digits.err"})


# What the shipped digits example prints, as the README states it: epochs and
# error of each stage, and the test accuracy.
DIGITS_LINES = [
    "digits.sh: the first 50 patterns to -err=0.01",
    "nntrain: cycle 63, mean square error per unit =0.009794",
    "digits.sh: the first 300 patterns to -err=0.005",
    "nntrain: cycle 342, mean square error per unit =0.004853",
    "digits.sh: the first 1438 patterns to -err=0.001",
    "nntrain: cycle 1654, mean square error per unit =0.000977",
    "accuracy: 347 of 359 right, 96.66 %",
]


class Installed(Scratch):
    """cmake --install puts the tools in bin/, their package in
    share/zolvane/zolvane/ (with the version filled in), their pages in man1/ and
    the examples, scripts executable, in the documentation directory; the
    installed tools run from there."""

    def test_install(self):
        build, version = CONFIG["build"], CONFIG["version"]
        if not build or not version:
            self.skipTest("run with --build=DIR --version=X.Y.Z")
        prefix = self.dir / "pfx"
        s, o, e = run(["cmake", "--install", build, "--prefix", prefix], self.dir)
        self.assertEqual(s, 0, o + e)
        for page in ("zolvane-csv.1", "zolvane-score.1", "plotprogress.1"):
            text = (prefix / "share/man/man1" / page).read_text()
            self.assertRegex(text, r'(?m)^\.TH %s 1 \S+ "zolvane %s" ' % (page[:-2].upper(), re.escape(version)))
        self.assertTrue((prefix / "share/zolvane/zolvane/command.py").is_file())
        self.assertTrue(os.access(prefix / "share/doc/zolvane/examples/digits.sh", os.X_OK))
        # The version line comes from the installed copies: the source tree's
        # way of finding it (../CMakeLists.txt) does not work from bin/.
        for tool in ("zolvane-csv", "zolvane-score", "plotprogress"):
            p = prefix / "bin" / tool
            self.assertTrue(os.access(p, os.X_OK), tool)
            self.assertEqual(run([p, "--version"], self.dir), (0, "%s (zolvane) %s\n" % (tool, version), ""))
        d = self.fresh({"in.csv": BALANCED})
        self.assertEqual(run([prefix / "bin/zolvane-csv", "train", "--class", "last", "--scale", "s", "in.csv", "t"], d),
                         (0, "-i=1\n-o=2\n-samp=4\n", ""))
        self.assertEqual((d / "t").read_text(), BALANCED_TRN)
        # the package and nothing else (tests/tools/fit_test.py tests the fit tools)
        self.assertEqual(os.listdir(prefix / "share/zolvane"), ["zolvane"])
        self.assertEqual(sorted(os.listdir(prefix / "share/zolvane/zolvane")),
                         sorted(p.name for p in (TOOLS / "zolvane").glob("*.py")))
        self.assertRegex((prefix / "share/zolvane/zolvane/installed.py").read_text(),
                         r'(?m)^VERSION = "%s"$' % re.escape(version))

    def test_installed_package_finds_the_installed_library(self):
        # Without a zolvane on PATH: through the installed command's bin/,
        # and, for a program that imports the package, from the package.
        build, version = CONFIG["build"], CONFIG["version"]
        if not build or not version:
            self.skipTest("run with --build=DIR --version=X.Y.Z")
        prefix = self.dir / "pfx"
        s, o, e = run(["cmake", "--install", build, "--prefix", prefix], self.dir)
        self.assertEqual(s, 0, o + e)
        libs = sorted(prefix.rglob("libzolvane.so.1"))
        if not libs:
            self.skipTest("the build installs no libzolvane.so.1")
        self.assertEqual(len(libs), 1, libs)
        env = dict(os.environ, PATH="/usr/bin:/bin")
        probe = ("import sys; sys.path.insert(0, %r); sys.dont_write_bytecode = True; sys.argv[0] = %r; "
                 "from zolvane import binding; print(binding.find_library()); print(binding.load().version())")
        elsewhere = self.fresh()
        for argv0 in (str(prefix / "bin/zolvane-fit"), "-c"):
            with self.subTest(argv0=argv0):
                s, o, e = run([sys.executable, "-B", "-c", probe % (str(prefix / "share/zolvane"), argv0)],
                              elsewhere, env)
                self.assertEqual((s, e), (0, ""))
                self.assertEqual(o, "%s\n%s\n" % (libs[0].resolve(), version))


class ManPages(Scratch):
    def test_pages_render_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        pages = sorted((SOURCE / "man").glob("zolvane-*.1*")) + [SOURCE / "man/plotprogress.1.in"]
        for page in pages:
            with self.subTest(page.name):
                s, o, e = run(["groff", "-man", "-ww", "-z", page], self.dir)
                self.assertEqual((s, e), (0, ""))


if __name__ == "__main__":
    toolcase.main(CONFIG)

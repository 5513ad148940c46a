#!/usr/bin/env python3
"""Unit tests of the encoding rules (tools/zolvane/encode.py) and of their
use by csvdata, without processes: what kind each column is, its categories
and fill value, how rows are encoded, the scaling file's records, and rows
in memory encoded as a CSV file's rows are.

Run by CTest (tests/tools/CMakeLists.txt): encode_test.py [unittest args]
"""

import json
import sys
import unittest
from pathlib import Path

import toolcase

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.dont_write_bytecode = True
from zolvane import command, csvdata, encode
from zolvane.command import Refusal
from zolvane.encode import Category, Numeric

try:
    import numpy
except ImportError:
    numpy = None

NAN = float("nan")


def source(name="in.csv"):
    return encode.Source(name, lambda i: "line %d" % (i + 2), lambda c: "field %d" % c)


def learn(cells, na=()):
    return encode.learn_column(3, cells, encode.tokens(na), source())


class ColumnKinds(unittest.TestCase):
    """Each training column's record: its kind, range or categories, the
    value of a two-value column that is 1, and the fill value."""

    # fields of one column, its record
    CASES = [
        # numbers, missing ones left out of the range; the median of an even count
        (["1", " 4 ", "NA", "2", "", "8", "?"], Numeric(3, 1.0, 8.0, 3.0)),
        (["5", "1e1", "NaN", "nan", "-2.5"], Numeric(3, -2.5, 10.0, 5.0)),
        # in memory: ints and floats are numbers, None and NaN missing
        ([1, 2.5, None, NAN, 7], Numeric(3, 1.0, 7.0, 2.5)),
        # two values: y, yes, true (any case) is 1, else the later in code-point order
        (["y", "n", "NA", "y", "n", "n"], Category(3, ["n", "y"], "n", "y")),
        (["TRUE", "FALSE", "TRUE"], Category(3, ["FALSE", "TRUE"], "TRUE", "TRUE")),
        (["No", "Yes", "No"], Category(3, ["No", "Yes"], "No", "Yes")),
        (["Y", "z"], Category(3, ["Y", "z"], "Y", "Y")),
        (["male", "female", "male"], Category(3, ["female", "male"], "male", "male")),
        # both "true": the later is 1
        (["yes", "y", "y"], Category(3, ["y", "yes"], "y", "yes")),
        # in memory a bool is the text True or False
        ([True, False, None, True], Category(3, ["False", "True"], "True", "True")),
        # one field not a number makes the column text, its numbers categories
        (["1", "2", "x", "2"], Category(3, ["1", "2", "x"], "2")),
        # equally frequent: the first in code-point order fills; blanks taken away
        (["red", " blue", "green ", "red", "blue"], Category(3, ["blue", "green", "red"], "blue")),
        # a single value: one input
        (["a", "a", "NA"], Category(3, ["a"], "a")),
        # a hexadecimal number and inf are no numbers
        (["0x10", "3"], Category(3, ["0x10", "3"], "0x10", "3")),
    ]

    def test_records(self):
        for cells, want in self.CASES:
            with self.subTest(cells=cells):
                self.assertEqual(learn(cells)[0], want)

    def test_na_adds_a_missing_token(self):
        self.assertEqual(learn(["-999", "3", "5", " -999"], na=["-999"])[0], Numeric(3, 3.0, 5.0, 4.0))
        self.assertEqual(learn(["-999", "3", "5"])[0], Numeric(3, -999.0, 5.0, 3.0))

    def test_warnings(self):
        # one field that is not a number among numbers: named, with its line
        self.assertEqual(learn(["1", "2", "oops", "4"])[1],
                         ['in.csv: field 3 is read as text for one field that is not a number, "oops" on line 4'
                          " (the other 3 are numbers)"])
        # a column missing in every row: written as 0
        self.assertEqual(learn(["NA", "", "?"]),
                         (Numeric(3, 0.0, 0.0, 0.0),
                          ["in.csv: field 3 is missing in every row: it is written as 0 and tells the rows"
                           " nothing"]))
        self.assertEqual(learn(["a", "b", "a"])[1], [])

    def test_category_limit(self):
        cells = ["c%03d" % i for i in range(encode.CATEGORY_LIMIT)]
        self.assertEqual(len(learn(cells)[0].values), encode.CATEGORY_LIMIT)
        with self.assertRaises(Refusal) as e:
            learn(cells + ["more"])
        self.assertEqual(str(e.exception),
                         'in.csv: field 3: 101 different values in a text column, more than the limit of 100'
                         ' categories (it is text from "c000" on line 2, field 3 on)')

    def test_number_out_of_range_refused(self):
        for cells, shown in [(["1", "1e999"], '"1e999"'), ([1, 10 ** 400], '"1%s"' % ("0" * 400))]:
            with self.subTest(shown=shown[:8]):
                with self.assertRaises(Refusal) as e:
                    learn(cells)
                self.assertEqual(str(e.exception), "in.csv: line 3, field 3: %s is out of range" % shown)


class RowEncoding(unittest.TestCase):
    """Rows encoded with records: the inputs, the fields filled in and the
    texts of no category counted, the refusals naming the field."""

    RECORDS = [Numeric(1, 0.0, 4.0, 1.0), Category(2, ["n", "y"], "n", "y"),
               Category(3, ["blue", "green", "red"], "red")]

    def encode(self, rows, rule="fill"):
        return encode.encode_rows(self.RECORDS, [1, 2, 3], rows, encode.tokens(), rule, source("t.csv"), "s")

    def test_inputs(self):
        e = self.encode([["2", "y", "green"], ["NA", "?", ""], ["4", "maybe", "mauve"], [0, "n", "red"]])
        self.assertEqual(e.rows, [[0.5, 1.0, 0.0, 1.0, 0.0],
                                  [0.25, 0.0, 0.0, 0.0, 1.0],   # the fill values
                                  [1.0, 0.0, 0.0, 0.0, 0.0],    # no category: the fill value, zeros
                                  [0.0, 0.0, 0.0, 0.0, 1.0]])
        self.assertEqual((e.filled, e.first_filled, e.unknown, e.first_unknown), (3, (1, 1), 2, (2, 2, "maybe")))
        self.assertEqual(e.filled_text(source("t.csv"), False),
                         "t.csv: 3 missing values filled in with the training column's median or most frequent"
                         " value (the first on line 3, field 1)")
        self.assertEqual(e.unknown_text(source("t.csv")),
                         't.csv: 2 text values that the training file did not hold, taken as no category'
                         ' (in a column of two values: as its fill value); the first: "maybe" on line 4, field 2')

    def test_refusals(self):
        for rows, rule, why in [
                ([["1", "y", "red"], ["2", "NA", "red"]], "refuse",
                 't.csv: line 3, field 2: the field is missing ("NA")'),
                ([["1", "y", " "]], "refuse", "t.csv: line 2, field 3: the field is empty"),
                ([["x", "y", "red"]], "fill", 't.csv: line 2, field 1: "x" is not a number'),
                ([[float("inf"), "y", "red"]], "fill", 't.csv: line 2, field 1: "inf" is out of range')]:
            with self.subTest(rows=rows):
                with self.assertRaises(Refusal) as e:
                    self.encode(rows, rule)
                self.assertEqual(str(e.exception), why)


VOTES = ('"party","crime","budget","income","member"\n'
         '"dem","y","NA",31.5,TRUE\n'
         '"rep","n","n",40,FALSE\n'
         '"dem","y","y",NA,TRUE\n'
         '"rep","?","n",52,FALSE\n'
         '"dem","n","y",28,"NA"\n'
         '"rep","n","n",45,TRUE\n')


class ScalingRecords(toolcase.Scratch):
    """The scaling file keeps the records, and rows in memory go through the
    rules of a CSV file."""

    def dataset(self, text=VOTES, missing="fill"):
        d = self.scratch({"v.csv": text})
        return d, csvdata.read_dataset(str(d / "v.csv"), ",", True, {"class": "first"}, missing)

    def test_training_rows(self):
        d, data = self.dataset()
        self.assertEqual(data.scale.inputs, [Category(2, ["n", "y"], "n", "y"), Category(3, ["n", "y"], "n", "y"),
                                             Numeric(4, 28.0, 52.0, 40.0), Category(5, ["FALSE", "TRUE"], "TRUE",
                                                                                    "TRUE")])
        self.assertEqual((data.ninput, data.classes, data.y), (4, ["dem", "rep"], [0, 1, 0, 1, 0, 1]))
        self.assertEqual(data.x, [[1, 0, 3.5 / 24, 1], [0, 0, 0.5, 0], [1, 1, 0.5, 1], [0, 0, 1, 0], [0, 1, 0, 1],
                                  [0, 0, 17 / 24, 1]])
        self.assertEqual(data.warnings, ["%s: 4 missing values filled in with their column's median or most"
                                         " frequent value (the first on line 2, field 3 (budget))" % (d / "v.csv")])

    def test_scaling_file_round_trip(self):
        d, data = self.dataset()
        (d / "s.json").write_text(csvdata.scale_text(data.scale))
        back = csvdata.load_scale(str(d / "s.json"))
        self.assertEqual(back, data.scale)
        self.assertEqual(json.loads((d / "s.json").read_text())["inputs"][1],
                         {"column": 3, "values": ["n", "y"], "one": "y", "fill": "n"})

    def test_other_formats_refused_as_such(self):
        d, data = self.dataset()
        text = json.loads(csvdata.scale_text(data.scale))
        for fmt, why in [("zolvane-csv scaling 1", 'a scaling file of an older version (format "zolvane-csv'
                                                  ' scaling 1"): write it anew with this version\'s zolvane-csv'
                                                  ' train'),
                         ("zolvane-csv scaling 3", 'a scaling file of an unknown format ("zolvane-csv scaling 3"):'
                                                  ' this version reads "zolvane-csv scaling 2"'),
                         ("something", 'not a scaling file of zolvane-csv (field "format" is "something")')]:
            with self.subTest(fmt):
                (d / "s.json").write_text(json.dumps(dict(text, format=fmt)))
                with self.assertRaises(Refusal) as e:
                    csvdata.load_scale(str(d / "s.json"))
                self.assertEqual(str(e.exception), "%s: %s" % (d / "s.json", why))

    def rows_in_memory(self):
        """The rows of VOTES as lists of Python values."""
        def value(t):
            t = t.strip('"')
            try:
                return float(t)
            except ValueError:
                return None if t == "NA" else t
        lines = [line.split(",") for line in VOTES.splitlines()[1:]]
        return [[value(f) for f in line[1:]] for line in lines], [line[0].strip('"') for line in lines]

    def test_rows_in_memory_encode_as_the_file(self):
        d, data = self.dataset()
        rows, labels = self.rows_in_memory()
        mem = csvdata.rows_dataset(rows, labels)
        self.assertEqual((mem.x, mem.y, mem.classes), (data.x, data.y, data.classes))
        self.assertEqual([(type(r), r.width()) for r in mem.scale.inputs],
                         [(type(r), r.width()) for r in data.scale.inputs])
        self.assertEqual(mem.warnings, ["the rows: 4 missing values filled in with their column's median or most"
                                        " frequent value (the first on row 1, column 2)"])
        # applied to new rows: an unknown text and a missing value
        te = csvdata.apply_rows(mem.scale, [["y", "maybe", None, "TRUE"]])
        self.assertEqual(te.rows, [[1.0, 0.0, 0.5, 1.0]])
        self.assertEqual(len(te.warnings), 2)
        named = csvdata.rows_dataset(rows, labels, names=["crime", "budget", "income", "member"])
        self.assertEqual(named.warnings, ["the rows: 4 missing values filled in with their column's median or most"
                                          " frequent value (the first on row 1, column 2 (budget))"])
        with self.assertRaises(Refusal) as e:
            csvdata.apply_rows(mem.scale, [["y", "n", 3.0]])
        self.assertEqual(str(e.exception), "the rows: 3 values per row, but the model was trained on 4")

    def test_rows_in_memory_refused(self):
        for rows, labels, why in [([[1, 2], [3]], ["a", "b"], "the rows: row 2 has 1 value, but the rows above have 2"),
                                  ([[1], [2]], ["a"], "the rows: 2 rows but 1 label"),
                                  ([], [], "the rows: no rows"),
                                  ([[1, None], [2, None]], ["a", "b"], None)]:
            with self.subTest(why=why):
                if why is None:  # a column missing throughout is no refusal
                    self.assertEqual(csvdata.rows_dataset(rows, labels).x, [[0.0, 0.0], [1.0, 0.0]])
                    continue
                with self.assertRaises(Refusal) as e:
                    csvdata.rows_dataset(rows, labels)
                self.assertEqual(str(e.exception), why)

    @unittest.skipIf(numpy is None, "NumPy is not installed")
    def test_numpy_arrays(self):
        x = numpy.array([[1.0, numpy.nan], [2.0, 0.5], [3.0, 1.5], [numpy.nan, 2.5]])
        mem = csvdata.rows_dataset(x, numpy.array(["a", "b", "a", "b"]))
        self.assertEqual(mem.scale.inputs, [Numeric(1, 1.0, 3.0, 2.0), Numeric(2, 0.5, 2.5, 1.5)])
        self.assertEqual(mem.x, [[0.0, 0.5], [0.5, 0.0], [1.0, 0.5], [0.5, 1.0]])
        # an object array of texts and numbers, as a data frame's values are
        obj = numpy.array([["red", 1], ["blue", numpy.nan], ["red", 3]], dtype=object)
        mem = csvdata.rows_dataset(obj, [0, 1, 0])
        self.assertEqual(mem.scale.inputs, [Category(1, ["blue", "red"], "red", "red"), Numeric(2, 1.0, 3.0, 2.0)])
        self.assertEqual(mem.classes, ["0", "1"])

    def test_drop_and_refuse(self):
        d, data = self.dataset(VOTES + '"dem","y","y",30,TRUE\n', missing="drop")
        self.assertEqual((data.x, data.dropped), ([[0, 0, 2 / 3, 0], [0, 0, 1, 1], [1, 1, 0, 1]],
                                                  "%s: 4 rows with a missing value left out (the first on"
                                                  " line 2)" % (d / "v.csv")))
        with self.assertRaises(Refusal) as e:
            self.dataset(missing="refuse")
        self.assertTrue(str(e.exception).endswith('v.csv: line 2, field 3 (budget): the field is missing ("NA")'),
                        str(e.exception))


class RepeatedNa(unittest.TestCase):
    def test_na_given_twice_adds_both(self):
        from zolvane import cmd_csv
        a = cmd_csv.parse_args(["train", "--na", "-999", "--na=none", "--class", "1", "--scale", "s", "i", "o"])
        self.assertEqual(a.na, ["-999", "none"])
        self.assertEqual(command.walk_options(["--sep", ";", "--sep", ","], cmd_csv.Options(), {},
                                              {"--sep": ("sep", "x")}).sep, ",")


if __name__ == "__main__":
    toolcase.main({})

#!/usr/bin/env python3
"""Tests of the plain Python interface (zolvane.fit, zolvane.load,
zolvane.api.Model).

The API reads rows in memory as zolvane-fit reads the CSV file of them, and
its models are the commands' models: a model the API fits and saves is
applied by zolvane-predict and by zolvish (run by hand on the saved
networks) with the API's own results, and a model zolvane-fit writes is
loaded and applied by the API with zolvane-predict's results. The
vectorised routes for NumPy arrays give the bits of the plain ones.

Run by CTest (tests/tools/CMakeLists.txt), which passes the built programs
and a Python with NumPy and scikit-learn, under which the file runs itself
again when the running one has no NumPy:
    api_test.py --zolvane=PATH --zolvish=PATH --python=PATH [unittest args]
"""

import os
import pickle
import random
import sys
import unittest
from pathlib import Path
from unittest import mock

SOURCE = Path(__file__).resolve().parents[2]
TOOLS = SOURCE / "tools"
sys.path.insert(0, str(TOOLS))
sys.dont_write_bytecode = True

import toolcase
import modelcheck
from modelcheck import blobs, csv_text, outputs_text

import zolvane
from zolvane import api, csvdata, encode

CONFIG = {"zolvane": None, "zolvish": None, "python": None}

try:
    import numpy
except ImportError:
    numpy = None


def needs_numpy(case):
    if numpy is None:
        case.skipTest("NumPy is not installed (give --python=PATH of one that has it)")


def environment(case):
    return modelcheck.environment(case, CONFIG)


# ---------------------------------------------------------------------------
# Rows in memory read as a CSV file

class RowsInMemory(toolcase.Scratch):

    def test_dataset_is_read_dataset_of_the_csv_file(self):
        # numbers of every kind, a text column, missing values (None, NaN,
        # "NA" and a token of na), a label order that sorts by value ("9"
        # before "10"), a constant column (a warning), header names
        rng = random.Random(5)
        rows = [[rng.uniform(-1e3, 1e3), rng.randrange(-5, 5), 0.25, rng.random() / 7, ["y", "n", "NA"][i % 3]]
                for i in range(30)]
        rows[4][0], rows[7][1], rows[9][3] = None, float("nan"), "-"
        labels = [["9", "10", "-1"][i % 3] for i in range(30)]
        names = ["a", "b", "c", "d", "e"]
        text = csv_text(rows, labels, names + ["class"]).replace("None", "").replace("nan", "NaN")
        d = self.scratch({"t.csv": text})
        want = csvdata.read_dataset(str(d / "t.csv"), ",", True, {"class": "last"}, "fill", na=["-"])
        got = api.dataset(rows, labels, names, na=["-"])
        self.assertEqual((got.x, got.y, got.classes, got.columns, got.class_column),
                         (want.x, want.y, want.classes, want.columns, want.class_column))
        self.assertEqual(got.classes, ["-1", "9", "10"])
        self.assertEqual(csvdata.scale_text(got.scale), csvdata.scale_text(want.scale))
        self.assertEqual(len(got.warnings), len(want.warnings))
        self.assertIn("rows: column 3 (c) holds 0.25 in every row: it is written as 0 and tells the rows nothing",
                      got.warnings)

    def test_classes_in_a_given_order(self):
        rows, labels = blobs(12, 1)
        d = api.dataset(rows, labels, classes=["red", "green", "blue"])
        self.assertEqual(d.classes, ["red", "green", "blue"])
        self.assertEqual(d.scale.cls.names, ["red", "green", "blue"])
        self.assertEqual(d.y, [["red", "green", "blue"].index(lab) for lab in labels])
        with self.assertRaisesRegex(csvdata.Refusal, "are not the labels'"):
            api.dataset(rows, labels, classes=["red", "green"])

    # rows, labels, the message of the refusal
    REFUSED = [
        ([[1, 2], [3]], ["x", "y"], "rows: row 2 has 1 value, but the rows above have 2"),
        ([], [], "rows: no rows"),
        ([[1, 2], [3, 4]], ["x"], "rows: 2 rows, but 1 label"),
        ("12", ["x", "y"], "rows: a text, not rows of values"),
        ([5, 6], ["x", "y"], 'rows: row 1 is "5", not a sequence of values'),
        ([[1, 2], [3, float("inf")]], ["x", "y"], 'rows: row 2, column 2: "inf" is out of range'),
        ([[1, 2], [3, 4]], ["x", "x"], 'rows: every row has the class "x": a classifier needs at least two classes'),
    ]

    def test_refused(self):
        for rows, labels, want in self.REFUSED:
            with self.subTest(rows=rows, labels=labels):
                with self.assertRaises(csvdata.Refusal) as e:
                    api.dataset(rows, labels)
                self.assertEqual(str(e.exception), want)
                with self.assertRaises(ValueError) as e:
                    zolvane.fit(rows, labels)
                self.assertEqual(str(e.exception), want)

    def test_missing_rules(self):
        rows = [[1, 2], [3, None], [5, 6], [float("nan"), 1], [2, 2]]
        labels = ["x", "y", "y", "x", "y"]
        self.assertEqual(api.dataset(rows, labels, missing="drop").x, [[0.0, 0.0], [1.0, 1.0], [0.25, 0.0]])
        self.assertEqual(api.dataset(rows, labels).x[1], [0.5, 0.2])  # the median of 2, 6, 1, 2 is 2
        with self.assertRaisesRegex(csvdata.Refusal, "^rows: row 2, column 2: the field is empty$"):
            api.dataset(rows, labels, missing="refuse")
        with mock.patch.object(api, "fit_dataset", return_value="trained") as trained:
            with self.assertWarnsRegex(UserWarning, "^rows: 2 missing values filled in"):
                self.assertEqual(zolvane.fit(rows, labels), "trained")
        self.assertEqual(trained.call_args[0][0].x[1], [0.5, 0.2])


class FitOptions(unittest.TestCase):

    # keyword arguments of fit, the start of the message
    BAD = [
        ({"hidden": 0}, "hidden: layer sizes"), ({"hidden": [4, "8"]}, "hidden: layer sizes"),
        ({"hidden": [1] * 129}, "hidden: layer sizes"), ({"hidden": []}, "hidden: layer sizes"),
        ({"hidden": True}, "hidden: layer sizes"), ({"bounds": -1}, "bounds: a number above 0"),
        ({"time_limit": 0}, "time_limit: seconds above 0"),
        ({"time_limit": float("inf")}, "time_limit: seconds above 0"),
        ({"jobs": 0}, "jobs: a whole number from 1"), ({"jobs": 1.5}, "jobs: a whole number from 1"),
        ({"random_state": -1}, "random_state: a whole number from 0"),
        ({"missing": "fill?"}, "missing: one of refuse, drop, fill"),
    ]

    def test_bad_options(self):
        rows, labels = blobs(12, 1)
        for kw, want in self.BAD:
            with self.subTest(kw=kw):
                with self.assertRaises(ValueError) as e:
                    zolvane.fit(rows, labels, **kw)
                self.assertTrue(str(e.exception).startswith(want), str(e.exception))

    def test_settings(self):
        s = api.settings_of(hidden=(16, 4), bounds=0.5, time_limit=7, jobs=2, random_state=3)
        self.assertEqual((s.hidden, s.bounds, s.time, s.jobs, s.seed), ([16, 4], 0.5, 7.0, 2, 3))
        self.assertEqual(api.settings_of(hidden=12).hidden, [12])

    def test_random_state_reorders_the_rows(self):
        rows, labels = blobs(40, 8)
        plain = api.dataset(rows, labels)
        pairs = sorted(zip(map(tuple, plain.x), plain.y))
        orders = {}
        for seed in (0, 1, 2 ** 40):
            d = api.reordered(api.dataset(rows, labels), seed)
            self.assertEqual(sorted(zip(map(tuple, d.x), d.y)), pairs)  # the same rows
            orders[seed] = d.y
            self.assertEqual(api.reordered(api.dataset(rows, labels), seed).y, d.y)  # the same order again
        self.assertEqual(len({tuple(o) for o in orders.values()} | {tuple(plain.y)}), 4)


# ---------------------------------------------------------------------------
# Six decimals

class SixDecimals(unittest.TestCase):

    def test_array_rounding_is_the_files(self):
        needs_numpy(self)
        # halves at the sixth decimal (exact and not), values whose product
        # with 1e6 rounds across a half, large values, signs, zeros
        edge = [0.0000005, 0.0000015, 0.0000025, 2.5e-6, -2.5e-6, 0.1234565, 1.0000005, 1e-7, -1e-7, -0.0,
                0.0, 123456.7890125, 2.0 ** 40 / 1e6, 3.0e8 + 0.0000005, 9.87654321e12, -4.4e15, 1e300,
                0.49999999999999994e-6, 5e-7 - 1e-22, 5e-7 + 1e-22]
        rng = random.Random(3)
        edge += [rng.uniform(-2, 2) for _ in range(20000)]
        edge += [round(rng.uniform(-50, 50), 7) for _ in range(20000)]  # many near halves
        a = numpy.array(edge)
        got = api.six_array(a)
        want = numpy.array([api.six(v) for v in edge])
        self.assertEqual(got.tobytes(), want.tobytes())  # the same bits, signs of zeros too


# ---------------------------------------------------------------------------
# Models

def small_model():
    """A model as the commands write one, without training: the scaling of
    blobs(30) and two networks of given weights."""
    rows, labels = blobs(30, 7)
    data = api.dataset(rows, labels)
    rng = random.Random(11)
    shape = [3, 4, 3]
    size = sum((a + 1) * b for a, b in zip(shape, shape[1:]))
    nets = [api.model.SavedNetwork(shape, "".join("%f \n" % rng.uniform(-3, 3) for _ in range(size)).encode())
            for _ in range(2)]
    files = api.model.model_files(data, False, ",", nets, "two networks\n", (0.1, 0.9))
    files = {n: c.encode() if isinstance(c, str) else c for n, c in files.items()}
    return api.Model(files, data.scale, nets, "two networks\n"), rows


class ArrayRoutes(unittest.TestCase):
    """The array route of a Model's inputs gives the bits of the route of
    rows in memory."""

    def plain(self, m, rows):
        return [[api.six(v) for v in r] for r in csvdata.apply_rows(m.scale, rows, name="rows").rows]

    def test_arrays_as_rows(self):
        needs_numpy(self)
        m, rows = small_model()
        rng = numpy.random.RandomState(4)
        cases = {
            "training rows": numpy.array(rows),
            "outside the training range": rng.normal(0, 20, size=(50, 3)),
            "float32": rng.normal(2, 3, size=(9, 3)).astype(numpy.float32),
            "integers": rng.randint(-3, 12, size=(7, 3)),
            "read-only, not C-ordered": numpy.asfortranarray(rng.normal(size=(8, 3))),
        }
        cases["read-only, not C-ordered"].setflags(write=False)
        for what, x in cases.items():
            with self.subTest(what):
                fast = m._inputs_array(x)
                self.assertIsNotNone(fast)
                self.assertEqual(fast.tolist(), self.plain(m, x.tolist()))
                self.assertEqual(m.inputs(x).tolist(), fast.tolist())

    def test_the_other_route_where_the_array_has_no_rule(self):
        needs_numpy(self)
        m, rows = small_model()
        x = numpy.array(rows)
        x[3, 1] = numpy.nan
        self.assertIsNone(m._inputs_array(x))
        with self.assertWarnsRegex(UserWarning, "^rows: 1 missing value filled in with the training column's"):
            filled = m.inputs(x)
        self.assertEqual(filled, self.plain(m, x.tolist()))
        self.assertEqual(filled[3][1], api.six(encode.scaled(m.scale.inputs[1].fill, m.scale.inputs[1].lo,
                                                             m.scale.inputs[1].hi)))
        with self.assertRaisesRegex(ValueError, r"^rows: row 4, column 2: the field is missing \("):
            m.inputs(x, missing="refuse")
        words = x.astype(object)
        words[3, 1] = "tall"
        self.assertIsNone(m._inputs_array(words))
        with self.assertRaisesRegex(ValueError, '^rows: row 4, column 2: "tall" is not a number$'):
            m.inputs(words)
        with self.assertRaisesRegex(ValueError, r"^rows: 2 values per row, but the model was trained on 3$"):
            m.inputs(x[:, :2])
        # a model of a text column: the rows take the other route
        t = api.dataset([[1, "a"], [2, "b"], [3, "c"]], ["x", "y", "y"])
        tm = api.Model({}, t.scale, [], "")
        self.assertIsNone(tm._inputs_array(numpy.array([[1.0, 2.0]])))
        with self.assertWarnsRegex(UserWarning, '^rows: 1 text value that the training file did not hold'):
            self.assertEqual(tm.inputs([[1.0, "b"], [3.0, "z"]]), [[0.0, 0.0, 1.0, 0.0], [1.0, 0.0, 0.0, 0.0]])

    def test_weights_are_checked(self):
        shape = [2, 1]
        self.assertEqual(list(api.parse_weights(b"1.5 -2.000000 \n0.25 \n", shape, "w")), [1.5, -2.0, 0.25])
        for text, want in [(b"1 2\n", "w: 2 numbers, but a network 2-1 has 3 weights and biases"),
                           (b"1 2 nan\n", 'w: "nan" is not a number'), (b"1 2 3 4", "w: 4 numbers")]:
            with self.subTest(text=text):
                with self.assertRaisesRegex(csvdata.Refusal, "^" + want):
                    api.parse_weights(text, shape, "w")


class ModelFiles(toolcase.Scratch):
    """Saving and loading, and the outputs on the library."""

    def test_save_load_save_gives_the_same_files(self):
        m, rows = small_model()
        m.save(self.dir / "a")
        back = zolvane.load(self.dir / "a")
        back.save(self.dir / "b")
        for name in sorted(os.listdir(self.dir / "a")):
            self.assertEqual((self.dir / "b" / name).read_bytes(), (self.dir / "a" / name).read_bytes(), name)
        self.assertEqual(sorted(os.listdir(self.dir / "b")), sorted(m.files))
        self.assertEqual((back.classes, back.summary), (m.classes, "two networks\n"))

    def test_existing_directory(self):
        m, _ = small_model()
        (self.dir / "m").mkdir()
        m.save(self.dir / "m")  # an empty directory is taken
        with self.assertRaisesRegex(FileExistsError, "exists \\(force=True replaces it\\)$"):
            m.save(self.dir / "m")
        (self.dir / "m" / "net-2.dmp").write_text("0\n")
        m.save(self.dir / "m", force=True)
        self.assertEqual((self.dir / "m" / "net-2.dmp").read_bytes(), m.files["net-2.dmp"])
        (self.dir / "f").write_text("x")
        with self.assertRaises(FileExistsError):
            m.save(self.dir / "f")

    def test_not_a_model(self):
        with self.assertRaisesRegex(OSError, "not a model of zolvane-fit \\(no model.json\\)"):
            zolvane.load(self.dir)
        m, _ = small_model()
        m.save(self.dir / "m")
        (self.dir / "m" / "net-1.rsp").write_text("-i=3\n-o=3\n")
        with self.assertRaisesRegex(OSError, "net-1.rsp: does not give the shape 3-4-3 of model.json"):
            zolvane.load(self.dir / "m")
        m.save(self.dir / "m", force=True)
        (self.dir / "m" / "net-2.dmp").write_text("1.0 2.0\n")
        with self.assertRaisesRegex(OSError, "net-2.dmp: 2 numbers, but a network 3-4-3 has 31 weights and biases"):
            zolvane.load(self.dir / "m")

    def test_outputs_without_numpy_are_the_same(self):
        environment(self)
        m, rows = small_model()
        with mock.patch.object(api, "_numpy", lambda: None):
            plain = m.outputs(rows)
            names = m.predict(rows)
        self.assertIsInstance(plain, list)
        if numpy is not None:
            self.assertEqual(m.outputs(numpy.array(rows)).tolist(), plain)
            self.assertEqual(m.predict(numpy.array(rows)), names)

    def test_pickled_model_gives_the_same_outputs(self):
        environment(self)
        m, rows = small_model()
        before = m.outputs(rows)
        back = pickle.loads(pickle.dumps(m))
        self.assertIsNone(back._nets)
        self.assertEqual(outputs_text(back.outputs(rows)), outputs_text(before))


class CommandsRoundTrip(toolcase.Scratch):
    """The API's models and the commands' are one: each applies the other's
    with the same results, and zolvish applies them by hand."""

    NAMES = ["length", "width", "count"]

    def test_api_model_applied_by_the_commands_and_zolvish(self):
        env = environment(self)
        rows, labels = blobs(36, 2)
        new, _ = blobs(25, 9)
        m = zolvane.fit(rows, labels, names=self.NAMES, time_limit=3000)
        m.save(self.dir / "m")
        (self.dir / "new.csv").write_text(csv_text(new, header=self.NAMES))
        s, o, e = toolcase.run([TOOLS / "zolvane-predict", "--outputs", "m", "new.csv"], self.dir, env)
        self.assertEqual((s, e), (0, ""))
        self.assertEqual(o, outputs_text(m.outputs(new)))
        s, o, e = toolcase.run([TOOLS / "zolvane-predict", "m", "new.csv"], self.dir, env)
        self.assertEqual((s, o, e), (0, "".join(c + "\n" for c in m.predict(new)), ""))
        by_hand = modelcheck.zolvish_average(self, CONFIG["zolvish"], self.dir / "m", m.inputs(new), env)
        self.assertEqual(outputs_text(by_hand), outputs_text(m.outputs(new)))
        back = zolvane.load(self.dir / "m")
        self.assertEqual(outputs_text(back.outputs(new)), outputs_text(m.outputs(new)))

    def test_command_model_applied_by_the_api(self):
        env = environment(self)
        rows, labels = blobs(30, 4, classes=("b", "a"))
        new, _ = blobs(20, 6, classes=("b", "a"))
        (self.dir / "t.csv").write_text(csv_text([[c] + r for c, r in zip(labels, rows)], header=["kind"] + self.NAMES))
        s, o, e = toolcase.run([TOOLS / "zolvane-fit", "--header", "--class", "first", "--time", "3000", "t.csv", "m"],
                               self.dir, env)
        self.assertEqual(s, 0, e)
        (self.dir / "new.csv").write_text(csv_text(new, header=self.NAMES))
        s, o, e = toolcase.run([TOOLS / "zolvane-predict", "--outputs", "m", "new.csv"], self.dir, env)
        self.assertEqual((s, e), (0, ""))
        m = zolvane.load(self.dir / "m")
        self.assertEqual(m.classes, ["a", "b"])
        self.assertEqual(outputs_text(m.outputs(new)), o)


if __name__ == "__main__":
    toolcase.main(CONFIG, needs=("numpy",))

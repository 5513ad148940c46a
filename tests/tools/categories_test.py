#!/usr/bin/env python3
"""End-to-end tests of text columns and missing values in the tools: CSV
files in the form statistics packages write by default (a quoted header,
the class first, y/n, TRUE/FALSE, NA) through zolvane-csv, zolvane-fit and
zolvane-predict, each case in a fresh temporary directory, checking both
streams, the status and the files written.

Run by CTest (tests/tools/CMakeLists.txt), which passes the built programs:
    categories_test.py --zolvane=PATH --zolvish=PATH --build=DIR [unittest args]
"""

import json
import shutil
import tempfile
from pathlib import Path

import fit_test
import toolcase
from fit_test import CSV, FIT, PREDICT, Lcg, environment, run

CONFIG = fit_test.CONFIG  # the same dict: fit_test's helpers read it

# A small file as R's write.csv writes it.
FORM = ('"party","crime","budget","member","income","region"\n'
        '"dem","y","NA",TRUE,31.5,"north"\n'
        '"rep","n","n",FALSE,40,"south"\n'
        '"dem","y","y",TRUE,NA,"east"\n'
        '"rep","?","n",FALSE,52,"north"\n'
        '"dem","n","y",NA,28,"south"\n'
        '"rep","n","n",TRUE,45,""\n')


def missing_fields(text, tokens=("NA",)):
    """The fields of a votes() text that are missing, by (line, field),
    row by row, the class column left aside."""
    return [(n, k) for n, line in enumerate(text.splitlines()[1:], 2)
            for k, f in enumerate(line.split(","), 1) if k > 1 and f in tokens]


def votes(n, seed, unseen=False):
    """A vote-like CSV text of n rows: two parties, four y/n votes with NA,
    a TRUE/FALSE field, a number and a region; with unseen, some fields hold
    a value the training rows never do."""
    rng = Lcg(seed)
    lines = ['"party","v1","v2","v3","v4","member","years","region"']
    for k in range(n):
        dem = k % 2 == 0
        f = ['"%s"' % ("dem" if dem else "rep")]
        for j, p in enumerate((0.9, 0.8, 0.3, 0.15)):
            u = rng.uniform()
            if u < 0.08:
                f.append("NA")
            elif unseen and j == 1 and u < 0.16:
                f.append('"maybe"')
            else:
                f.append('"y"' if rng.uniform() < (p if dem else 1 - p) else '"n"')
        f.append("TRUE" if rng.uniform() < (0.7 if dem else 0.3) else "FALSE")
        f.append("NA" if rng.uniform() < 0.1 else "%d" % (1 + int(20 * rng.uniform())))
        f.append('"%s"' % ["north", "south", "east", "west"][int(4 * rng.uniform())] if rng.uniform() > 0.05
                 else ('"mars"' if unseen else "NA"))
        lines.append(",".join(f))
    return "\n".join(lines) + "\n"


NAMES = {k: n.strip('"') for k, n in enumerate(votes(1, 1).splitlines()[0].split(","), 1)}


class Scratch(toolcase.Scratch):
    prefix = "zolvcat."

    def fresh(self, files=None):
        d = self.scratch(files)
        tmp = d / ".tmp"
        tmp.mkdir()
        return d, environment(tmp)


class CategoryCsv(Scratch):
    """zolvane-csv on the statistics packages' form: the encoded rows, the
    scaling file, the warnings, the rules at test time."""

    def test_train_and_test(self):
        test = ('"party","crime","budget","member","income","region"\n'
                '"rep","y","maybe",NA,36,"west"\n'
                '"dem",NA,"y",TRUE,-999,"east"\n')
        d, env = self.fresh({"v.csv": FORM, "t.csv": test})
        s, o, e = run([CSV, "train", "--header", "--class", "first", "--missing", "fill", "--scale", "v.scale",
                       "v.csv", "v.trn"], d, env)
        self.assertEqual((s, o), (0, "-i=7\n-o=2\n-samp=6\n"))
        self.assertEqual(e, "zolvane-csv: warning: v.csv: 5 missing values filled in with their column's median or"
                            " most frequent value (the first on line 2, field 3 (budget))\n")
        # crime, budget, member: one input each (y, TRUE are 1); income
        # scaled, its fill the median 40; region one-hot (east, north, south)
        self.assertEqual((d / "v.trn").read_text(),
                         "1.000000 0.000000 1.000000 0.145833 0.000000 1.000000 0.000000 1.000000 0.000000\n"
                         "0.000000 0.000000 0.000000 0.500000 0.000000 0.000000 1.000000 0.000000 1.000000\n"
                         "1.000000 1.000000 1.000000 0.500000 1.000000 0.000000 0.000000 1.000000 0.000000\n"
                         "0.000000 0.000000 0.000000 1.000000 0.000000 1.000000 0.000000 0.000000 1.000000\n"
                         "0.000000 1.000000 1.000000 0.000000 0.000000 0.000000 1.000000 1.000000 0.000000\n"
                         "0.000000 0.000000 1.000000 0.708333 0.000000 1.000000 0.000000 0.000000 1.000000\n")
        scale = json.loads((d / "v.scale").read_text())
        self.assertEqual(scale["inputs"][4], {"column": 6, "values": ["east", "north", "south"], "fill": "north"})
        self.assertEqual(scale["missing"], ["", "NA", "NaN", "nan", "?"])

        # At test time: "maybe" and "west" are held by no category, NA is
        # filled, -999 is missing only with --na.
        s, o, e = run([CSV, "test", "--header", "--missing", "fill", "--na", "-999", "--scale", "v.scale", "t.csv",
                       "t.rgn", "t.cls"], d, env)
        self.assertEqual((s, o), (0, "-i=7\n-o=2\n-samp=2\n"))
        self.assertEqual(e, "zolvane-csv: warning: t.csv: 3 missing values filled in with the training column's"
                            " median or most frequent value (the first on line 2, field 4 (member))\n"
                            "zolvane-csv: warning: t.csv: 2 text values that the training file did not hold,"
                            " taken as no category (in a column of two values: as its fill value); the first:"
                            ' "maybe" on line 2, field 3 (budget)\n')
        self.assertEqual((d / "t.rgn").read_text(),
                         "1.000000 0.000000 1.000000 0.333333 0.000000 0.000000 0.000000\n"
                         "0.000000 1.000000 1.000000 0.500000 1.000000 0.000000 0.000000\n")
        self.assertEqual((d / "t.cls").read_text(), "1\n0\n")
        # -999 is a number of the income column without --na; "refuse" names the field
        s, o, e = run([CSV, "test", "--header", "--scale", "v.scale", "t.csv", "t.rgn"], d, env)
        self.assertEqual((s, o, e), (1, "", 'zolvane-csv: t.csv: line 2, field 4 (member): the field is missing'
                                            ' ("NA") (--missing drop leaves such rows out, --missing fill fills'
                                            " them in)\n"))

    def test_older_scaling_file_refused(self):
        d, env = self.fresh({"v.csv": FORM})
        s, o, e = run([CSV, "train", "--header", "--class", "first", "--missing", "fill", "--scale", "v.scale",
                       "v.csv", "v.trn"], d, env)
        self.assertEqual((s, o), (0, "-i=7\n-o=2\n-samp=6\n"))
        scale = json.loads((d / "v.scale").read_text())
        scale["format"] = "zolvane-csv scaling 1"
        (d / "v.scale").write_text(json.dumps(scale))
        s, o, e = run([CSV, "test", "--header", "--scale", "v.scale", "v.csv", "r"], d, env)
        self.assertEqual((s, o, e), (1, "", 'zolvane-csv: v.scale: a scaling file of an older version (format'
                                            ' "zolvane-csv scaling 1"): write it anew with this version\'s'
                                            " zolvane-csv train\n"))
        self.assertFalse((d / "r").exists())


class CategoryFit(Scratch):
    """zolvane-fit on a vote-like file with nothing but --header and --class
    first, and zolvane-predict on rows with missing and unseen values."""

    @classmethod
    def setUpClass(cls):
        cls.model_dir = Path(tempfile.mkdtemp(prefix="zolvcat-model."))
        env = environment(cls.model_dir)
        cls.train = votes(80, 11)
        (cls.model_dir / "train.csv").write_text(cls.train)
        cls.fit = run([FIT, "--header", "--class", "first", "--time", "5", "train.csv", "m"], cls.model_dir, env)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.model_dir, True)

    def setUp(self):
        super().setUp()
        self.test = votes(40, 12, unseen=True)
        self.d, self.env = self.fresh({"test.csv": self.test})
        shutil.copytree(self.model_dir / "m", self.d / "m")

    def predict(self, *args):
        return run([PREDICT] + list(args), self.d, self.env)

    def test_the_fit_fills_and_encodes(self):
        s, o, e = self.fit
        self.assertEqual((s, o), (0, ""), e)
        na = missing_fields(self.train)
        self.assertGreater(len(na), 20)
        self.assertEqual(e.splitlines()[0], "zolvane-fit: warning: train.csv: %d missing values filled in with"
                                            " their column's median or most frequent value (the first on line %d,"
                                            " field %d (%s))" % (len(na), na[0][0], na[0][1], NAMES[na[0][1]]))
        scale = json.loads((self.d / "m/scale.json").read_text())
        self.assertEqual([sorted(i) for i in scale["inputs"]],
                         [["column", "fill", "one", "values"]] * 5 + [["column", "fill", "max", "min"],
                                                                      ["column", "fill", "values"]])
        self.assertEqual(scale["inputs"][4]["values"], ["FALSE", "TRUE"])
        model = json.loads((self.d / "m/model.json").read_text())
        self.assertEqual((model["format"], model["classes"]), ("zolvane-fit model 2", ["dem", "rep"]))
        # v1-v4, member, years: one input each; region: four
        self.assertEqual((self.d / "m/net-1.rsp").read_text().split()[0], "-i=10")

    def test_missing_and_unseen_values_take_the_fill_values(self):
        s, o, e = self.predict("--outputs", "m", "test.csv")
        self.assertEqual(s, 0, e)
        na, unseen = missing_fields(self.test), missing_fields(self.test, ('"maybe"', '"mars"'))
        self.assertTrue(na and unseen)
        self.assertEqual(e, "zolvane-predict: warning: test.csv: %d missing values filled in with the training"
                            " column's median or most frequent value (the first on line %d, field %d (%s))\n"
                            "zolvane-predict: warning: test.csv: %d text values that the training file did not"
                            " hold, taken as no category (in a column of two values: as its fill value); the"
                            " first: %s on line %d, field %d (%s)\n"
                            % (len(na), na[0][0], na[0][1], NAMES[na[0][1]], len(unseen),
                               self.test.splitlines()[unseen[0][0] - 1].split(",")[unseen[0][1] - 1],
                               unseen[0][0], unseen[0][1], NAMES[unseen[0][1]]))
        self.assertEqual(len(o.splitlines()), 40)
        # The same rows with the fill values written in give the same
        # outputs (an unseen region has no such row: it is all zeros).
        scale = json.loads((self.d / "m/scale.json").read_text())
        fills = {i["column"]: (i["fill"] if "values" in i else repr(i["fill"])) for i in scale["inputs"]}
        lines = (self.d / "test.csv").read_text().splitlines()
        filled, kept = [lines[0]], []
        for k, line in enumerate(lines[1:]):
            f = line.split(",")
            if '"mars"' in f:
                continue
            kept.append(k)
            filled.append(",".join(fills[c] if v in ("NA", '"maybe"') else v for c, v in enumerate(f, 1)))
        (self.d / "filled.csv").write_text("\n".join(filled) + "\n")
        s2, o2, e2 = self.predict("--outputs", "m", "filled.csv")
        self.assertEqual((s2, e2), (0, ""))
        self.assertEqual(o2.splitlines(), [o.splitlines()[k] for k in kept])
        self.assertGreater(len(kept), 30)

    def test_refuse_names_the_field(self):
        s, o, e = self.predict("--missing", "refuse", "m", "test.csv")
        line, k = missing_fields(self.test)[0]
        self.assertEqual((s, o, e), (1, "", 'zolvane-predict: test.csv: line %d, field %d (%s): the field is missing'
                                            ' ("NA") (--missing fill fills it in)\n' % (line, k, NAMES[k])))

    def test_older_model_refused(self):
        model = json.loads((self.d / "m/model.json").read_text())
        model["format"] = "zolvane-fit model 1"
        (self.d / "m/model.json").write_text(json.dumps(model))
        s, o, e = self.predict("m", "test.csv")
        self.assertEqual((s, o, e), (1, "", 'zolvane-predict: m: a model of an older version (format "zolvane-fit'
                                            ' model 1"): fit it anew with this version\'s zolvane-fit\n'))


if __name__ == "__main__":
    toolcase.main(CONFIG)

#!/usr/bin/env python3
"""End-to-end tests of zolvane-fit and zolvane-predict.

Each case runs the tools of the source tree, with the built programs on
PATH, in a fresh temporary directory on small CSV files generated here, and
checks standard output, standard error, the exit status and the files left
behind. The sets are small and the trainings short, so that a case takes a
few seconds.

Run by CTest (tests/tools/CMakeLists.txt), which passes the built programs:
    fit_test.py --zolvane=PATH --zolvish=PATH --build=DIR [unittest args]
"""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

import toolcase

SOURCE = Path(__file__).resolve().parents[2]
TOOLS = SOURCE / "tools"
FIT = TOOLS / "zolvane-fit"
PREDICT = TOOLS / "zolvane-predict"
CSV = TOOLS / "zolvane-csv"
CONFIG = {"zolvane": None, "zolvish": None, "build": None}

FIT_USAGE = """\
usage: zolvane-fit [--header] [--sep C] [--class N|first|last | --class-name NAME]
                   [--missing refuse|drop|fill] [--na TOKEN] [--hidden N[,N...]] [--bounds B]
                   [--time SECONDS] [--jobs N] [--force] TRAIN.csv MODEL
       zolvane-fit --help | --version
"""
PREDICT_USAGE = """\
usage: zolvane-predict [--outputs | --score] [--header | --no-header] [--sep C]
                       [--missing fill|refuse] [--na TOKEN] MODEL INPUT.csv [OUTPUT]
       zolvane-predict --help | --version
"""


HINT = " (--missing drop leaves such rows out, --missing fill fills them in)\n"


def environment(tmp):
    """PATH with the built programs first, and a TMPDIR of the test's own,
    so that a leftover scratch directory shows."""
    if not CONFIG["zolvane"] or not CONFIG["zolvish"]:
        raise unittest.SkipTest("run with --zolvane=PATH --zolvish=PATH")
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(CONFIG["zolvane"]).parent), str(Path(CONFIG["zolvish"]).parent),
                                   str(TOOLS), env.get("PATH", "")])
    env["TMPDIR"] = str(tmp)
    # One thread per run: the same bits as any other count, and beside the
    # other tests of a parallel ctest run a team of threads would only wait.
    env["OMP_NUM_THREADS"] = "1"
    return env


def run(args, cwd, env):
    return toolcase.run(args, cwd, env, timeout=600)


# A time bound beyond run()'s own limit: such a run ends by its own
# decisions, which never depend on the clock, so it writes the same model
# however fast or busy the machine is (the default bound of 60 s could cut a
# run short on a slow one).
UNBOUNDED = ("--time", "600")


class Lcg:
    """A small generator of test data of its own (the same numbers on every
    Python)."""

    def __init__(self, seed):
        self.s = seed

    def uniform(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return ((self.s >> 11) + 0.5) / float(1 << 53)

    def normal(self):
        return math.sqrt(-2 * math.log(self.uniform())) * math.cos(2 * math.pi * self.uniform())


def blobs(per_class, names, dims, spread, seed, sep=",", class_first=False):
    """A CSV text with a header: per class, points around its own centre."""
    rng = Lcg(seed)
    head = ["x%d" % (d + 1) for d in range(dims)]
    lines = [sep.join((["kind"] + head) if class_first else (head + ["kind"]))]
    rows = []
    for c, name in enumerate(names):
        centre = [((c + 1) * (d + 2)) % 5 for d in range(dims)]
        for _ in range(per_class):
            values = ["%.4f" % (m + spread * rng.normal()) for m in centre]
            rows.append(([name] + values) if class_first else (values + [name]))
    # interleave the classes as a file of observations would
    order = sorted(range(len(rows)), key=lambda i: (i % per_class, i // per_class))
    lines += [sep.join(rows[i]) for i in order]
    return "\n".join(lines) + "\n"


COLOURS = ["red", "green", "blue"]
SMALL = blobs(30, COLOURS, 3, 0.6, 1)        # 90 rows, well apart: trains in a second
LARGE = blobs(300, COLOURS + ["grey"], 12, 1.6, 2)  # 1200 rows that overlap: trains far longer


class Scratch(toolcase.Scratch):
    prefix = "zolvfit."

    def fresh(self, files=None):
        """A scratch directory with the files, and the environment of a run
        there (its own TMPDIR in .tmp)."""
        d = self.scratch(files)
        tmp = d / ".tmp"
        tmp.mkdir()
        return d, environment(tmp)

    @staticmethod
    def tree(d):
        """Every file below d, by relative path, with its bytes."""
        return {str(p.relative_to(d)): p.read_bytes() for p in sorted(d.rglob("*")) if p.is_file()}

    def fit(self, d, env, *args):
        return run([FIT] + list(args), d, env)

    def assertNothingLeft(self, d, inputs):
        self.assertEqual(sorted(p.name for p in d.iterdir()), sorted(list(inputs) + [".tmp"]))
        self.assertEqual(list((d / ".tmp").iterdir()), [])


def model_listing(n):
    return sorted(["scale.json", "model.json", "model.txt"] +
                  ["net-%d.%s" % (k, e) for k in range(1, n + 1) for e in ("rsp", "dmp")])


class FitModel(Scratch):
    """The model directory: complete, consistent with the data tools, and
    the same bytes every time."""

    def test_directory_is_complete_and_consistent(self):
        d, env = self.fresh({"train.csv": SMALL})
        s, o, e = self.fit(d, env, "--header", *UNBOUNDED, "train.csv", "m")
        self.assertEqual((s, o), (0, ""), e)
        model = json.loads((d / "m/model.json").read_text())
        # every candidate in the model brings a network per fold, three at most
        n = len(model["networks"])
        self.assertIn(n, (4, 8, 12))
        self.assertEqual(sorted(os.listdir(d / "m")), model_listing(n))
        self.assertNothingLeft(d, ["train.csv", "m"])
        # The scaling file is the one zolvane-csv train writes for the file.
        s, o, e2 = run([CSV, "train", "--header", "--class", "last", "--scale", "csv.scale", "train.csv", "t.trn"], d, env)
        self.assertEqual(s, 0, e2)
        self.assertEqual((d / "m/scale.json").read_bytes(), (d / "csv.scale").read_bytes())
        self.assertEqual(model["classes"], ["blue", "green", "red"])
        self.assertEqual((model["columns"], model["class"]), (4, {"class": "last", "column": 4}))
        self.assertEqual(model["header"], True)
        shapes = []
        for k, net in enumerate(model["networks"], 1):
            shape = net["shape"]
            self.assertEqual((shape[0], shape[-1]), (3, 3))
            self.assertEqual(net, {"rsp": "net-%d.rsp" % k, "dmp": "net-%d.dmp" % k, "shape": shape})
            hidden = shape[1:-1]
            self.assertEqual((d / "m" / net["rsp"]).read_text(),
                             "-i=3\n-o=3\n-hh=%d\n" % len(hidden) + "".join("-h=%d\n" % h for h in hidden))
            # two lines per neuron: its weights, then its bias
            lines = (d / "m" / net["dmp"]).read_text().splitlines()
            self.assertEqual(len(lines), 2 * sum(shape[1:]))
            self.assertEqual([len(l.split()) for l in lines[:2]], [3, 1])
            shapes.append("-".join(map(str, shape)))
        text = (d / "m/model.txt").read_text()
        kinds = ", ".join(sorted(set(shapes), key=shapes.index))
        self.assertRegex(text, r"^zolvane-fit \S+: %d networks %s, an ensemble averaging their outputs\n"
                         % (n, re.escape(kinds)))
        right = int(re.search(r"\nvalidation accuracy: (\d+) of 90 rows right, ", text).group(1))
        self.assertGreaterEqual(right, 85, text)
        # each candidate of the race, from a few hidden units to 128 in one and two layers
        raced = re.findall(r"(?m)^candidate (\d+): (3-[0-9-]+-3), bounds ", text)
        self.assertEqual([int(c) for c, _ in raced], list(range(1, len(raced) + 1)))
        self.assertIn("3-8-3", [h for _, h in raced])
        self.assertIn("3-128-64-3", [h for _, h in raced])
        self.assertEqual(re.findall(r"(?m)^net-(\d+): candidate \d+, validated on fold (\d) \((\d+) rows\),"
                                    r" trained on the others \((\d+) rows\)$", text),
                         [(str(k), str((k - 1) % 4 + 1), "24" if k % 4 in (1, 2) else "21",
                           "66" if k % 4 in (1, 2) else "69") for k in range(1, n + 1)])
        # The last line of standard error names the model and its accuracy.
        self.assertEqual(e.splitlines()[-1].split(": ", 1)[0], "zolvane-fit")
        self.assertIn("m written in", e.splitlines()[-1])

    def test_validation_accuracy_is_zolvishs(self):
        # model.txt's validation accuracy, row by row through zolvish: each
        # network on its fold's rows (within each class, in file order, the
        # j-th row is in fold j mod 4), the outputs of a row's networks
        # averaged, the largest the class given.
        d, env = self.fresh({"train.csv": SMALL})
        s, o, e = self.fit(d, env, "--header", "train.csv", "m")
        self.assertEqual(s, 0, e)
        s, o, e = run([CSV, "test", "--header", "--scale", "m/scale.json", "train.csv", "all.rgn", "all.cls"], d, env)
        self.assertEqual(s, 0, e)
        rows = (d / "all.rgn").read_text().splitlines()
        classes = [int(l) for l in (d / "all.cls").read_text().split()]
        seen, fold = {}, []
        for c in classes:
            fold.append(seen.get(c, 0) % 4)
            seen[c] = seen.get(c, 0) + 1
        text = (d / "m/model.txt").read_text()
        folds = [int(f) - 1 for f in re.findall(r"(?m)^net-\d+: candidate \d+, validated on fold (\d) ", text)]
        total = [None] * len(rows)
        for k, f in enumerate(folds, 1):
            mine = [i for i in range(len(rows)) if fold[i] == f]
            (d / "f.rgn").write_text("".join(rows[i] + "\n" for i in mine))
            s, _, e = run([CONFIG["zolvish"], "@m/net-%d.rsp" % k, "-fdump=m/net-%d.dmp" % k, "-frecog=f.rgn",
                           "-samp=%d" % len(mine), "-fout=f.out"], d, env)
            self.assertEqual(s, 0, e)
            for i, line in zip(mine, (d / "f.out").read_text().splitlines()):
                out = [float(v) for v in line.split()]
                total[i] = out if total[i] is None else [a + b for a, b in zip(total[i], out)]
        right = sum(1 for t, c in zip(total, classes) if max(range(3), key=lambda j: (t[j], -j)) == c)
        self.assertIn("\nvalidation accuracy: %d of 90 rows right, " % right, text)

    def test_same_bytes_whatever_the_jobs(self):
        d, env = self.fresh({"train.csv": SMALL})
        runs = []
        for jobs, name in (("1", "a"), ("8", "b")):
            s, o, e = self.fit(d, env, "--header", "--jobs", jobs, *UNBOUNDED, "train.csv", name)
            self.assertEqual(s, 0, e)
            runs.append(self.tree(d / name))
        self.assertEqual(runs[0], runs[1])

    def test_class_column_rules(self):
        # The same rows with the class first, found by each rule: the same
        # classes in the same order, and the column in model.json.
        first = blobs(30, COLOURS, 3, 0.6, 1, sep=";", class_first=True)
        d, env = self.fresh({"train.csv": first})
        for args, rule in ((["--class", "first"], {"class": "first", "column": 1}),
                           (["--class", "1"], {"class": "1", "column": 1}),
                           (["--class-name", "kind"], {"class-name": "kind", "column": 1})):
            with self.subTest(args=args):
                shutil.rmtree(d / "m", ignore_errors=True)
                s, o, e = self.fit(d, env, "--header", "--sep", ";", *UNBOUNDED, *args, "train.csv", "m")
                self.assertEqual(s, 0, e)
                model = json.loads((d / "m/model.json").read_text())
                self.assertEqual((model["class"], model["classes"], model["sep"]),
                                 (rule, ["blue", "green", "red"], ";"))

    def test_rows_with_an_empty_field_dropped(self):
        lines = SMALL.splitlines()
        lines[5] = ",".join(["", *lines[5].split(",")[1:]])
        d, env = self.fresh({"train.csv": "\n".join(lines) + "\n"})
        s, o, e = self.fit(d, env, "--header", "--missing", "drop", *UNBOUNDED, "train.csv", "m")
        self.assertEqual(s, 0, e)
        self.assertEqual(e.splitlines()[0], "zolvane-fit: train.csv: 1 row with a missing value left out (the first on line 6)")
        self.assertRegex((d / "m/model.txt").read_text(), r"\ndata: train.csv, 89 rows, 3 inputs, 3 classes ")

    def test_hidden_layers_given(self):
        d, env = self.fresh({"train.csv": SMALL})
        s, o, e = self.fit(d, env, "--header", "--hidden", "5,4", *UNBOUNDED, "train.csv", "m")
        self.assertEqual(s, 0, e)
        self.assertEqual((d / "m/net-1.rsp").read_text(), "-i=3\n-o=3\n-hh=2\n-h=5\n-h=4\n")
        self.assertEqual(len((d / "m/net-1.dmp").read_text().splitlines()), 2 * (5 + 4 + 3))

    def test_existing_model_is_refused_unless_forced(self):
        d, env = self.fresh({"train.csv": SMALL})
        (d / "m").mkdir()
        (d / "m/keep.txt").write_text("mine\n")
        # A directory that holds anything but a model stays, even with --force.
        for force in ([], ["--force"]):
            with self.subTest(force=force):
                s, o, e = self.fit(d, env, "--header", *force, "train.csv", "m")
                self.assertEqual((s, o, e), (1, "", 'zolvane-fit: cannot write m: m holds "keep.txt", which is not'
                                             " a file of a model; only an empty directory or a model of"
                                             " zolvane-fit is replaced, even with --force\n"))
                self.assertEqual(self.tree(d / "m"), {"keep.txt": b"mine\n"})
        (d / "m/keep.txt").unlink()
        s, o, e = self.fit(d, env, "--header", *UNBOUNDED, "train.csv", "m")
        self.assertEqual(s, 0, e)
        first = self.tree(d / "m")
        s, o, e = self.fit(d, env, "--header", "train.csv", "m")
        self.assertEqual((s, o, e), (1, "", "zolvane-fit: m exists and is not empty (--force replaces it)\n"))
        self.assertEqual(self.tree(d / "m"), first)
        s, o, e = self.fit(d, env, "--header", "--force", *UNBOUNDED, "train.csv", "m")
        self.assertEqual(s, 0, e)
        n = len(json.loads((d / "m/model.json").read_text())["networks"])
        self.assertEqual(sorted(os.listdir(d / "m")), model_listing(n))
        self.assertNothingLeft(d, ["train.csv", "m"])


class FitSaturated(Scratch):
    """Initial weights of +-50, given: every candidate starts from them, with
    every unit saturated; the search still ends within its work and writes
    the best networks it found."""

    def test_given_bounds_for_every_candidate(self):
        d, env = self.fresh({"train.csv": SMALL})
        s, o, e = self.fit(d, env, "--header", "--bounds", "50", *UNBOUNDED, "train.csv", "m")
        self.assertEqual(s, 0, e)
        text = (d / "m/model.txt").read_text()
        bounds = re.findall(r"(?m)^candidate \d+: 3-[0-9-]+-3, bounds \+-(\S+), ", text)
        self.assertGreater(len(bounds), 1, text)
        self.assertEqual(set(bounds), {"50"})
        self.assertRegex(text, r"\nrace: rounds of [0-9, ]+ passes; (the last candidate's|every candidate's) networks"
                               r" were done after round \d+; ")
        s, o, e = run([PREDICT, "--score", "m", "train.csv"], d, env)
        self.assertEqual((s, e), (0, ""))


class FitStops(Scratch):
    """The time bound and the stop signals end a run that would go on, with
    the best networks so far written. A network of 4000 hidden units makes
    every round long, so that the stop falls inside the search."""

    WIDE = ["--hidden", "4000"]

    def check_model(self, d, name, cut):
        n = len(json.loads((d / name / "model.json").read_text())["networks"])
        self.assertEqual(sorted(os.listdir(d / name)), model_listing(n))
        text = (d / name / "model.txt").read_text()
        self.assertRegex(text, r"\ncut short by the %s: the model holds the best networks so far\n$" % re.escape(cut))
        s, o, e = run([PREDICT, name, "train.csv"], d, self.env)
        self.assertEqual((s, e), (0, ""))
        self.assertEqual(len(o.splitlines()), 1200)

    def test_time_bound_writes_the_best_so_far(self):
        # The bound must come after some network's first pass and before the
        # run would end by itself: when that is depends on the machine. A
        # run that wrote nothing had its bound too early, one that was not cut
        # short too late: each runs again with the bound twice as long, or
        # half as long.
        bound = 2.0
        for _ in range(6):
            d, self.env = self.fresh({"train.csv": LARGE})
            s, o, e = self.fit(d, self.env, "--header", *self.WIDE, "--time", "%g" % bound, "train.csv", "m")
            if s == 1 and e.endswith("no network was trained within the time bound of %g s: nothing written\n" % bound):
                self.assertNothingLeft(d, ["train.csv"])
                bound *= 2
            elif s == 0 and "cut the training short" not in e:
                bound /= 2
            else:
                break
        self.assertEqual(s, 0, e)
        self.assertIn("zolvane-fit: the time bound of %g s cut the training short: "
                      "the model holds the best networks so far\n" % bound, e)
        self.check_model(d, "m", "time bound of %g s" % bound)
        self.assertNothingLeft(d, ["train.csv", "m"])

    def test_a_stop_writes_the_best_so_far_and_ends_by_the_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                d, self.env = self.fresh({"train.csv": LARGE})
                p = subprocess.Popen([str(FIT), "--header", *self.WIDE, *UNBOUNDED, "train.csv", "m"], cwd=d, env=self.env,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                seen = []
                for line in p.stderr:  # wait for the end of the race's first round
                    seen.append(line)
                    if " round 1, " in line:
                        break
                p.send_signal(sig)
                rest = p.stderr.read()
                p.stderr.close()
                status = p.wait()
                self.assertEqual(status, -sig, "".join(seen) + rest)
                self.assertTrue(rest.endswith("zolvane-fit: stopped by %s: the model holds the best networks so far\n"
                                              % sig.name), rest)
                self.check_model(d, "m", "stop (%s)" % sig.name)
                self.assertNothingLeft(d, ["train.csv", "m"])


class FitRefusals(Scratch):
    """Input the tool cannot use: one line naming the line and field, status
    1, and nothing left behind (no model, no temporary directory)."""

    CASES = [
        ("MissingRefused", "a,b,kind\n1,2,x\n3,NA,y\n", ["--missing", "refuse"],
         'zolvane-fit: train.csv: line 3, field 2 (b): the field is missing ("NA")' + HINT),
        ("OtherWidth", "a,b,kind\n1,2,x\n3,4,y\n5,y\n", [],
         "zolvane-fit: train.csv: line 4: 2 fields, but the rows above have 3\n"),
        ("OneClass", "a,b,kind\n1,2,x\n3,4,x\n", [],
         'zolvane-fit: train.csv: every row has the class "x": a classifier needs at least two classes\n'),
        ("EmptyClass", "a,b,kind\n1,2,x\n3,4, \n", ["--missing", "refuse"],
         "zolvane-fit: train.csv: line 3, field 3 (kind): the class is empty" + HINT),
        ("EmptyValue", "a,b,kind\n1,2,x\n3,,y\n", ["--missing", "refuse"],
         "zolvane-fit: train.csv: line 3, field 2 (b): the field is empty" + HINT),
        # Under the default, fill, a row whose class is missing is left out.
        ("FilledClassLeftOut", "a,b,kind\n1,2,x\n3,4,NA\n5,6,x\n", [],
         'zolvane-fit: train.csv: every row has the class "x": a classifier needs at least two classes\n'),
        ("NoRows", "a,b,kind\n", [], "zolvane-fit: train.csv: no data rows\n"),
        ("NoSuchName", "a,b,kind\n1,2,x\n3,4,y\n", ["--class-name", "species"],
         'zolvane-fit: train.csv: --class-name: no column is named "species" (the header names "a", "b", "kind")\n'),
        ("ColumnBeyond", "a,b,kind\n1,2,x\n3,4,y\n", ["--class", "4"],
         "zolvane-fit: train.csv: --class names column 4, but the rows have 3 fields\n"),
        ("OtherSeparator", "a;b;kind\n1;2;x\n3;4;y\n", [],
         'zolvane-fit: train.csv: no input column is left (it splits into 3 fields at ";": try --sep ";")\n'),
        ("SingleRowClasses", "a,b,kind\n1,2,x\n3,4,y\n", [],
         "zolvane-fit: warning: train.csv: the class \"x\" has only 1 row\n"
         "zolvane-fit: warning: train.csv: the class \"y\" has only 1 row\n"
         "zolvane-fit: train.csv: every class has a single row: none is left to validate on\n"),
        ("NotUtf8", b"a,b,kind\n1,2,\xff\n", [], "zolvane-fit: train.csv: line 2: not UTF-8 text (byte 0xff at offset 13 of the file)\n"),
    ]

    def test_refused(self):
        for name, text, args, err in self.CASES:
            with self.subTest(name):
                d, env = self.fresh({"train.csv": text})
                s, o, e = self.fit(d, env, "--header", *args, "train.csv", "m")
                self.assertEqual((s, o, e), (1, "", err))
                self.assertNothingLeft(d, ["train.csv"])

    def test_model_that_cannot_be_made(self):
        d, env = self.fresh({"train.csv": SMALL})
        s, o, e = self.fit(d, env, "--header", "train.csv", "nodir/m")
        self.assertEqual((s, o, e), (1, "", "zolvane-fit: cannot write nodir/m: there is no directory nodir\n"))
        self.assertNothingLeft(d, ["train.csv"])

    def test_model_that_holds_its_input(self):
        # Even --force never replaces a directory holding the training set or
        # the current directory: the move aside and removal would delete them.
        d, env = self.fresh({"m/train.csv": SMALL})
        s, o, e = self.fit(d, env, "--force", "--header", "m/train.csv", "m")
        self.assertEqual((s, o, e), (1, "", "zolvane-fit: cannot write m: it holds the input m/train.csv,"
                                            " which replacing it would delete\n"))
        s, o, e = self.fit(d / "m", env, "--force", "--header", "train.csv", ".")
        self.assertEqual((s, o, e), (1, "", "zolvane-fit: cannot write .: it is or holds the current directory\n"))
        self.assertEqual(self.tree(d), {"m/train.csv": SMALL.encode("utf-8")})

    def test_missing_file(self):
        d, env = self.fresh()
        s, o, e = self.fit(d, env, "nothere.csv", "m")
        self.assertEqual((s, o, e), (1, "", "zolvane-fit: cannot read nothere.csv: No such file or directory\n"))
        self.assertNothingLeft(d, [])

    def test_usage_errors(self):
        d, env = self.fresh({"train.csv": SMALL})
        for args, why in ((["train.csv"], "TRAIN.csv and MODEL are needed"),
                          (["--class", "middle", "train.csv", "m"],
                           '--class: \'middle\' is not a column number, a range N-M, "first" or "last"'),
                          (["--class", "1", "--class-name", "kind", "train.csv", "m"],
                           "--class and --class-name exclude each other"),
                          (["--missing", "maybe", "train.csv", "m"], '--missing must be "refuse", "drop" or "fill", not "maybe"'),
                          (["--hidden", "0", "train.csv", "m"],
                           '--hidden takes layer sizes from 1 to 32767, such as 32 or 64,16, not "0"'),
                          (["--time", "-1", "train.csv", "m"], '--time takes a number above 0, not "-1"'),
                          (["--jobs", "two", "train.csv", "m"], '--jobs takes a whole number from 1, not "two"'),
                          (["--sep", ":", "train.csv", "m"], '--sep must be ",", ";" or "tab", not \':\''),
                          (["--frobnicate", "train.csv", "m"], "unknown option --frobnicate"),
                          (["train.csv", "m", "--time"], "--time needs a value")):
            with self.subTest(args=args):
                s, o, e = self.fit(d, env, *args)
                self.assertEqual((s, o, e), (2, "", "zolvane-fit: %s\n%s" % (why, FIT_USAGE)))
        self.assertNothingLeft(d, ["train.csv"])


class Predict(Scratch):
    """zolvane-predict on a model of the small set."""

    @classmethod
    def setUpClass(cls):
        cls.model_dir = Path(tempfile.mkdtemp(prefix="zolvfit-model."))
        env = environment(cls.model_dir)
        (cls.model_dir / "train.csv").write_text(SMALL)
        s, o, e = run([FIT, "--header", *UNBOUNDED, "train.csv", "m"], cls.model_dir, env)
        if s != 0:
            raise AssertionError(e)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.model_dir, True)

    def setUp(self):
        super().setUp()
        self.d, self.env = self.fresh({"test.csv": blobs(10, COLOURS, 3, 0.6, 7)})
        shutil.copytree(self.model_dir / "m", self.d / "m")
        lines = (self.d / "test.csv").read_text().splitlines()
        self.truth = [l.rsplit(",", 1)[1] for l in lines[1:]]
        (self.d / "unlabelled.csv").write_text("".join(l.rsplit(",", 1)[0] + "\n" for l in lines))

    def predict(self, *args):
        return run([PREDICT] + list(args), self.d, self.env)

    def test_class_names_with_or_without_the_class_column(self):
        s, named, e = self.predict("m", "test.csv")
        self.assertEqual((s, e), (0, ""))
        self.assertEqual(len(named.splitlines()), 30)
        self.assertTrue(set(named.splitlines()) <= set(COLOURS))
        right = sum(a == b for a, b in zip(named.splitlines(), self.truth))
        self.assertGreaterEqual(right, 27)
        self.assertEqual(self.predict("m", "unlabelled.csv"), (0, named, ""))
        self.assertEqual(self.predict("m", "unlabelled.csv", "out.txt"), (0, "", ""))
        self.assertEqual((self.d / "out.txt").read_text(), named)

    def test_outputs_are_the_average_of_the_networks(self):
        s, o, e = self.predict("--outputs", "m", "test.csv")
        self.assertEqual((s, e), (0, ""))
        rows = [[float(v) for v in l.split()] for l in o.splitlines()]
        self.assertEqual([len(r) for r in rows], [3] * 30)
        # The same rows through zolvish, network by network, with the scaling of zolvane-csv.
        s, _, e = run([CSV, "test", "--header", "--scale", "m/scale.json", "test.csv", "t.rgn"], self.d, self.env)
        self.assertEqual(s, 0, e)
        nets = len(json.loads((self.d / "m/model.json").read_text())["networks"])
        self.assertIn(nets, (4, 8, 12))
        total = [[0.0] * 3 for _ in range(30)]
        for k in range(1, nets + 1):
            s, _, e = run([CONFIG["zolvish"], "@m/net-%d.rsp" % k, "-fdump=m/net-%d.dmp" % k, "-frecog=t.rgn",
                           "-samp=30", "-fout=t%d.out" % k], self.d, self.env)
            self.assertEqual(s, 0, e)
            for row, line in zip(total, (self.d / ("t%d.out" % k)).read_text().splitlines()):
                for j, v in enumerate(line.split()):
                    row[j] += float(v) / nets
        for mine, theirs in zip(rows, total):
            for a, b in zip(mine, theirs):
                self.assertAlmostEqual(a, b, delta=1e-6)  # both from six-decimal outputs
        names = json.loads((self.d / "m/scale.json").read_text())["class"]["names"]
        given = [names[max(range(3), key=lambda j: (r[j], -j))] for r in rows]
        self.assertEqual(given, self.predict("m", "test.csv")[1].splitlines())

    def test_score_names_the_classes(self):
        s, o, e = self.predict("--score", "m", "test.csv")
        self.assertEqual((s, e), (0, ""))
        first = o.splitlines()[0]
        self.assertRegex(first, r"^accuracy: \d+ of 30 right, \d+\.\d\d %$")
        named = self.predict("m", "test.csv")[1].splitlines()
        right = sum(a == b for a, b in zip(named, self.truth))
        self.assertEqual(int(first.split()[1]), right)
        self.assertIn("\n       blue green   red\n", o)
        self.assertRegex(o, r"\nclass  patterns  given  right  precision    recall\n blue        10 ")

    def test_score_is_the_report_of_zolvane_score(self):
        # --score gives what zolvane-score prints for the --outputs rows and
        # the classes zolvane-csv test reads, named by the model's scaling file.
        s, o, e = self.predict("--outputs", "m", "test.csv", "t.out")
        self.assertEqual((s, o, e), (0, "", ""))
        s, _, e = run([CSV, "test", "--header", "--scale", "m/scale.json", "test.csv", "t.rgn", "t.cls"],
                      self.d, self.env)
        self.assertEqual(s, 0, e)
        want = run([TOOLS / "zolvane-score", "--names", "m/scale.json", "t.out", "t.cls"], self.d, self.env)
        self.assertEqual(want[0], 0, want[2])
        self.assertEqual(self.predict("--score", "m", "test.csv"), want)

    def test_refused(self):
        (self.d / "narrow.csv").write_text("x1,x2\n1,2\n")
        (self.d / "bad.csv").write_text("x1,x2,x3,kind\n1,2,3,red\n1,two,3,red\n")
        (self.d / "rosa.csv").write_text("x1,x2,x3,kind\n1,2,3,rosa\n")
        for args, status, err in (
                (["m", "narrow.csv"], 1, "zolvane-predict: narrow.csv: line 2: 2 fields, but the model was trained"
                                         " on 4 (3 without the class column)\n"),
                (["m", "bad.csv"], 1, 'zolvane-predict: bad.csv: line 3, field 2 (x2): "two" is not a number\n'),
                (["--score", "m", "rosa.csv"], 1,
                 'zolvane-predict: rosa.csv: line 2, field 4 (kind): class "rosa" did not occur in the training file\n'),
                (["--score", "m", "unlabelled.csv"], 1,
                 "zolvane-predict: unlabelled.csv: --score needs the class column, and the rows have none\n"),
                (["test.csv", "test.csv"], 1,
                 "zolvane-predict: test.csv: not a model of zolvane-fit (not a directory)\n"),
                (["--outputs", "--score", "m", "test.csv"], 2,
                 "zolvane-predict: --outputs and --score: give one\n" + PREDICT_USAGE),
                (["m"], 2, "zolvane-predict: MODEL and INPUT.csv are needed, and an optional OUTPUT\n" + PREDICT_USAGE)):
            with self.subTest(args=args):
                self.assertEqual(self.predict(*args, "out.txt") if status == 1 else self.predict(*args),
                                 (status, "", err))
                self.assertFalse((self.d / "out.txt").exists())

    def test_output_inside_the_model_refused(self):
        # The model's files are the run's inputs: an OUTPUT naming one of them
        # is refused and the model stays as it was.
        before = self.tree(self.d / "m")
        last = len(json.loads((self.d / "m/model.json").read_text())["networks"])
        for name in ("model.json", "scale.json", "net-1.rsp", "net-%d.dmp" % last):
            with self.subTest(name):
                s, o, e = self.predict("m", "test.csv", "m/" + name)
                self.assertEqual((s, o), (1, ""))
                self.assertRegex(e, r"^zolvane-predict: cannot write m/%s: it is the same file as the input m/%s\n$"
                                 % (re.escape(name), re.escape(name)))
        self.assertEqual(self.tree(self.d / "m"), before)

    def test_incomplete_model(self):
        (self.d / "m/net-3.dmp").unlink()
        self.assertEqual(self.predict("m", "test.csv"),
                         (1, "", "zolvane-predict: m: not a model of zolvane-fit (net-3.dmp is missing)\n"))


class FitCommandLine(Scratch):
    def test_help_and_version(self):
        d, env = self.fresh()
        for tool, usage in ((FIT, FIT_USAGE), (PREDICT, PREDICT_USAGE)):
            with self.subTest(tool.name):
                s, o, e = run([tool, "--help"], d, env)
                self.assertEqual((s, e), (0, ""))
                self.assertTrue(o.startswith(usage + "\n"), o)
                s, o, e = run([tool, "--version"], d, env)
                self.assertEqual((s, e), (0, ""))
                self.assertRegex(o, r"^%s \(zolvane\) [0-9]+\.[0-9]+\.[0-9]+\n$" % tool.name)


class FitInstalled(Scratch):
    """Installed, the tools find the programs beside themselves."""

    def test_installed_tools_run_without_the_programs_on_path(self):
        if not CONFIG["build"]:
            self.skipTest("run with --build=DIR")
        d, env = self.fresh({"train.csv": SMALL})
        prefix = d / "pfx"
        s, o, e = run(["cmake", "--install", CONFIG["build"], "--prefix", prefix], d, env)
        self.assertEqual(s, 0, o + e)
        for f in ("zolvane-fit", "zolvane-predict"):
            self.assertTrue(os.access(prefix / "bin" / f, os.X_OK), f)
        for page in ("zolvane-fit.1", "zolvane-predict.1"):
            text = (prefix / "share/man/man1" / page).read_text()
            self.assertRegex(text, r'(?m)^\.TH ZOLVANE-(FIT|PREDICT) 1 \S+ "zolvane [0-9]+\.[0-9]+\.[0-9]+" ')
        env["PATH"] = "/usr/bin:/bin"
        s, o, e = run([prefix / "bin/zolvane-fit", "--header", *UNBOUNDED, "train.csv", "m"], d, env)
        self.assertEqual(s, 0, e)
        s, o, e = run([prefix / "bin/zolvane-predict", "--score", "m", "train.csv"], d, env)
        self.assertEqual((s, e), (0, ""))
        self.assertRegex(o, r"^accuracy: \d+ of 90 right")


if __name__ == "__main__":
    toolcase.main(CONFIG)

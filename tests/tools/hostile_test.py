#!/usr/bin/env python3
"""The data tools against hostile input and careless use.

For each tool a table of cases, each a small fixture in a directory of its
own: the status, standard error and the files left. A model directory is
input like any file (names that leave it, special files, tampered fields);
a target that is not one the tool wrote is never replaced; stops, closed
pipes and SIGKILL leave no process and no work directory behind; the rules
of the package's modules (the model writer, the thread cap, the work
directories) are also tested without processes.

Memory is capped per process with prlimit, never machine-wide.

Run by CTest (tests/tools/CMakeLists.txt):
    hostile_test.py --zolvane=PATH --zolvish=PATH [--tools=DIR] [unittest args]
--tools names another tools directory to test (by default the source tree's).
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import toolcase

SOURCE = Path(__file__).resolve().parents[2]
CONFIG = {"zolvane": None, "zolvish": None, "tools": str(SOURCE / "tools")}
MEMORY = "--as=1500000000"  # bytes of address space for a tool that must not build a huge table


def tools():
    return Path(CONFIG["tools"])


def package():
    """The package zolvane of the tools under test."""
    if str(tools()) not in sys.path:
        sys.path.insert(0, str(tools()))
        sys.dont_write_bytecode = True
    import zolvane.command
    import zolvane.csvdata
    import zolvane.model
    return zolvane


def environment(tmp, **change):
    """PATH with the built programs first, a TMPDIR of the test's own and one
    thread per program; change sets or (None) removes variables."""
    if not CONFIG["zolvane"] or not CONFIG["zolvish"]:
        raise unittest.SkipTest("run with --zolvane=PATH --zolvish=PATH")
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(CONFIG["zolvane"]).parent), str(Path(CONFIG["zolvish"]).parent),
                                   env.get("PATH", "")])
    env["TMPDIR"] = str(tmp)
    env["OMP_NUM_THREADS"] = "1"
    for k, v in change.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def two_classes(rows=40, header=True, names=("a", "b"), sep=","):
    """A CSV text of two inputs and a class: two groups well apart."""
    lines = ["x1,x2,kind"] if header else []
    for i in range(rows):
        c = i % 2
        lines.append(sep.join(["%.2f" % (c * 4 + (i * 7 % 10) / 10), "%.2f" % (c * 3 + (i * 3 % 10) / 10),
                               names[c]]))
    return "\n".join(lines) + "\n"


def weights_text(shape):
    """A weights file for the shape: every weight and bias, as zolvane writes
    them (one line of weights and one bias per neuron)."""
    out = []
    for a, b in zip(shape, shape[1:]):
        for j in range(b):
            out.append(" ".join("%f" % (((j + 1) * (i + 2)) % 5 - 2.0) for i in range(a)) + " \n")
            out.append("%f \n" % (0.5 - j * 0.25))
    return "".join(out)


def run(args, cwd, env, timeout=300):
    return toolcase.run(args, cwd, env, timeout=timeout)


# Under the sanitizers (their runtime preloaded into the suite's processes)
# a process reserves terabytes of address space for its shadow memory and
# cannot start under a cap: there the cases run uncapped. The refusals they
# check come before any large allocation; the cap only bounds a tool that
# would build a huge table.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def capped(args):
    args = [str(a) for a in args]
    return args if SANITIZED else ["prlimit", MEMORY, "--"] + args


def dead_pid():
    """The id of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def descendants(pid):
    """The processes below pid, from /proc."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    stat = f.read()
                parent[int(d)] = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        found += kids
        todo += kids
    return found


def working_in(d):
    """The processes whose working directory lies in d (or in a directory
    of d that was removed)."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                cwd = os.readlink("/proc/%s/cwd" % p)
            except OSError:
                continue
            if cwd == str(d) or cwd.startswith(str(d) + "/"):
                found.append(int(p))
    return [p for p in found if alive(p)]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(done, seconds=60):
    """Waits until done() holds, at most seconds; whether it did."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.02)
    return done()


class Scratch(toolcase.Scratch):
    prefix = "zolvhostile."

    def fresh(self, files=None, **env):
        d = self.scratch(files)
        (d / ".tmp").mkdir()
        return d, environment(d / ".tmp", **env)

    @staticmethod
    def tree(d):
        """Every entry below d: a file's bytes, "fifo", "link -> X", "dir"."""
        out = {}
        for p in sorted(d.rglob("*")):
            rel = str(p.relative_to(d))
            if p.is_symlink():
                out[rel] = "link -> " + os.readlink(p)
            elif p.is_fifo():
                out[rel] = "fifo"
            elif p.is_socket():
                out[rel] = "socket"
            elif p.is_dir():
                out[rel] = "dir"
            else:
                out[rel] = p.read_bytes()
        return out

    def tool(self, name):
        return tools() / name

    def synthetic_model(self, d, name="m"):
        """A model of two_classes() written by the package without training:
        one 2-3-2 network of fixed weights."""
        z = package()
        (d / "train.csv").write_text(two_classes())
        data = z.csvdata.read_dataset(str(d / "train.csv"), ",", True, {"class": "last"})
        net = z.model.SavedNetwork([2, 3, 2], weights_text([2, 3, 2]).encode())
        z.model.write_model(str(d / name), data, True, ",", [net], "what ran\n", (0.1, 0.9))
        return d / name


# ---------------------------------------------------------------------------
# zolvane-fit

def edit(path, change):
    p = Path(path)
    p.write_text(change(p.read_text()))


class FitHostile(Scratch):
    """zolvane-fit: targets it must not replace, values it must not take,
    and the environments it must run in."""

    NOT_REPLACED = ("only an empty directory or a model of zolvane-fit is replaced, even with --force")

    # name, preparation of the directory (before the run), arguments after
    # the tool, environment changes, status, standard error (a pattern, whole),
    # and a check of the directory afterwards (or None)
    CASES = [
        ("ForceKeepsAThesis", lambda s, d: (d / "P/sub").mkdir(parents=True) or (d / "P/thesis.txt").write_text("work\n"),
         ["--force", "--header", "d.csv", "P"], {}, 1,
         re.escape('zolvane-fit: cannot write P: P holds "sub", which is not a file of a model; %s\n' % NOT_REPLACED),
         lambda s, d: s.assertEqual(s.tree(d / "P"), {"sub": "dir", "thesis.txt": b"work\n"})),
        ("ForceKeepsAFifo", lambda s, d: os.mkfifo(d / "m"), ["--force", "--time", "3", "--header", "d.csv", "m"], {}, 1,
         re.escape("zolvane-fit: cannot write m: it is not a directory; %s\n" % NOT_REPLACED),
         lambda s, d: s.assertTrue((d / "m").is_fifo())),
        ("ForceKeepsAFile", lambda s, d: (d / "m").write_text("notes\n"), ["--force", "--header", "d.csv", "m"], {},
         1, re.escape("zolvane-fit: cannot write m: it is not a directory; %s\n" % NOT_REPLACED),
         lambda s, d: s.assertEqual((d / "m").read_text(), "notes\n")),
        ("ForceKeepsALink", lambda s, d: s.synthetic_model(d, "real") and os.symlink("real", d / "m"),
         ["--force", "--header", "d.csv", "m"], {}, 1,
         re.escape("zolvane-fit: cannot write m: it is a symbolic link; %s\n" % NOT_REPLACED),
         lambda s, d: s.assertEqual(os.readlink(d / "m"), "real")),
        ("JobsSuperscript", None, ["--jobs", "\u00b2", "--header", "d.csv", "m"], {}, 2,
         re.escape('zolvane-fit: --jobs takes a whole number from 1, not "\u00b2"\n') + r"usage: [\s\S]*", None),
        ("HiddenSuperscript", None, ["--hidden", "\u00b2", "--header", "d.csv", "m"], {}, 2,
         re.escape('zolvane-fit: --hidden takes layer sizes from 1 to 32767, such as 32 or 64,16, not "\u00b2"\n')
         + r"usage: [\s\S]*", None),
        # Not a list of numbers: no cap, as the programs read it.
        ("ThreadsSuperscript", None, ["--time", "3", "--header", "d.csv", "m"], {"OMP_NUM_THREADS": "\u00b2"}, 0,
         r"(zolvane-fit: .*\n)*zolvane-fit: m written in .*\n(zolvane-fit: .*\n)*",
         lambda s, d: s.assertTrue((d / "m/model.json").is_file())),
        ("ClassWithALineBreak", lambda s, d: (d / "d.csv").write_text('x1,x2,kind\n1,2,a\n2,3,"b\nc"\n3,1,a\n'),
         ["--header", "d.csv", "m"], {}, 1,
         re.escape('zolvane-fit: d.csv: line 3, field 3 (kind): the class "b\\nc" holds a control character'
                   " (such as a line break): a class name is printed as one line\n"), None),
        ("ClassWithANul", lambda s, d: (d / "d.csv").write_text("x1,x2,kind\n1,2,a\n2,3,b\x00c\n3,1,a\n"),
         ["--header", "d.csv", "m"], {}, 1,
         re.escape('zolvane-fit: d.csv: line 3, field 3 (kind): the class "b\\u0000c" holds a control character'
                   " (such as a line break): a class name is printed as one line\n"), None),
        # A comma in a class name: model.txt quotes the name, the last line stays one line.
        ("ClassWithAComma", lambda s, d: (d / "d.csv").write_text(two_classes(names=('"a, b"', "c"))),
         ["--time", "3", "--header", "d.csv", "m"], {}, 0,
         r"(zolvane-fit: .*\n)*zolvane-fit: m written in [0-9.]+ s: validation accuracy: .*\n(zolvane-fit: .*\n)*",
         lambda s, d: s.assertIn('2 classes ("a, b", c)', (d / "m/model.txt").read_text())),
        ("TimeCapped", None, ["--time", "1e308", "--header", "d.csv", "m"], {}, 0,
         r"zolvane-fit: 40 rows, 2 classes; .* 10000000 s at most\n(zolvane-fit: .*\n)*", None),
    ]

    def test_cases(self):
        for name, prepare, args, env, status, err, check in self.CASES:
            with self.subTest(name):
                d, e = self.fresh({"d.csv": two_classes()}, **env)
                if prepare:
                    prepare(self, d)
                s, o, r = run([self.tool("zolvane-fit")] + args, d, e)
                self.assertEqual((s, o), (status, ""), r)
                self.assertRegex(r, "^(%s)$" % err)
                if check:
                    check(self, d)
                self.assertEqual(os.listdir(d / ".tmp"), [])
                self.assertEqual([n for n in os.listdir(d) if n.startswith(".") and n != ".tmp"], [])

    def test_standard_output_closed(self):
        # The fit never writes to standard output: it does not need one.
        d, env = self.fresh({"d.csv": two_classes()})
        s, o, e = run(["sh", "-c", 'exec "$@" 1>&-', "sh", self.tool("zolvane-fit"), "--time", "3", "--header",
                       "d.csv", "m"], d, env)
        self.assertEqual(s, 0, e)
        self.assertTrue((d / "m/model.json").is_file())

    def test_programs_found_through_relative_path_entries(self):
        # PATH entries ".", "" and "bin" count from the directory the tool
        # runs in, not from the directory its programs run in.
        for entry in (".", "", "bin"):
            with self.subTest(entry=entry):
                d, env = self.fresh({"d.csv": two_classes()})
                (d / "bin").mkdir()
                for p in ("zolvane", "zolvish"):
                    os.symlink(CONFIG[p], d / "bin" / p)
                env["PATH"] = entry + ":/usr/bin:/bin"
                cwd = d / "bin" if entry in (".", "") else d
                s, o, e = run([self.tool("zolvane-fit"), "--time", "3", "--header", d / "d.csv", d / "m"], cwd, env)
                self.assertEqual(s, 0, e)
                s, o, e = run([self.tool("zolvane-predict"), d / "m", d / "d.csv"], cwd, env)
                self.assertEqual((s, len(o.splitlines()), e), (0, 40, ""))

    def test_run_from_a_deleted_directory(self):
        d, env = self.fresh({"d.csv": two_classes()})
        s, o, e = run(["sh", "-c", 'mkdir gone && cd gone && rmdir ../gone && exec "$@"', "sh",
                       self.tool("zolvane-fit"), "--time", "3", "--header", d / "d.csv", d / "m"], d, env)
        self.assertEqual(s, 0, e)
        self.assertNotIn("Traceback", e)
        self.assertTrue((d / "m/model.json").is_file())

    def test_two_fits_into_one_model(self):
        # Started together without --force: one model is written, the other
        # run says why it wrote none; neither model is lost unannounced.
        d, env = self.fresh({"d.csv": two_classes(), "e.csv": two_classes(names=("c", "d"))})
        runs = [subprocess.Popen([str(self.tool("zolvane-fit")), "--time", "3", "--header", f, "M"], cwd=d, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for f in ("d.csv", "e.csv")]
        results = [(p.wait(300), p.stderr.read()) for p in runs]
        for p in runs:
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(sorted(s for s, _ in results), [0, 1], results)
        won = [k for k, (s, _) in enumerate(results) if s == 0][0]
        late = results[1 - won][1]
        self.assertRegex(late.splitlines()[-1], r"^zolvane-fit: (cannot write M: it was filled while this run trained,"
                                                r" and it stays \(--force replaces it\)|M exists and is not empty"
                                                r" \(--force replaces it\))$", late)
        classes = json.loads((d / "M/model.json").read_text())["classes"]
        self.assertEqual(classes, [["a", "b"], ["c", "d"]][won])
        self.assertEqual([n for n in os.listdir(d) if n.startswith(".") and n != ".tmp"], [])

    def test_sigkill_leaves_no_training_running(self):
        d, env = self.fresh({"d.csv": two_classes(400)})
        # Wide networks: a training run of zolvane lasts minutes on its own.
        p = subprocess.Popen([str(self.tool("zolvane-fit")), "--time", "600", "--hidden", "20000", "--jobs", "2",
                              "--header", "d.csv", "m"], cwd=d, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        # Its trainings run in two worker processes, started in d.
        try:
            self.assertTrue(wait_until(lambda: descendants(p.pid)), "no training started")
            time.sleep(1)
        finally:
            p.kill()
            p.wait()
        gone = wait_until(lambda: not working_in(d), 30)
        left = working_in(d)
        for k in left:  # processes of this test: ended here
            try:
                os.kill(k, signal.SIGKILL)
            except OSError:
                pass
        self.assertTrue(gone, "still running after the fit was killed: %s" % left)

    def test_closed_pipe_cleans_up(self):
        # zolvane-fit ... 2>&1 | head -1: the reader goes after one line.
        d, env = self.fresh({"d.csv": two_classes(400)})
        r, w = os.pipe()
        p = subprocess.Popen([str(self.tool("zolvane-fit")), "--time", "600", "--header", "d.csv", "m"], cwd=d,
                             env=env, stdout=w, stderr=w)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            f.readline()
        status = p.wait(300)
        self.assertEqual(status, -signal.SIGPIPE)
        self.assertEqual(os.listdir(d / ".tmp"), [])
        self.assertEqual(descendants(p.pid), [])
        self.assertEqual([n for n in os.listdir(d) if n.startswith(".") and n != ".tmp"], [])

    def test_stale_work_directories_are_removed(self):
        d, env = self.fresh({"d.csv": two_classes()})
        gone, mine = dead_pid(), os.getpid()
        stale = d / ".tmp" / ("zolvane-fit.%d.abcd1234" % gone)
        (stale / "net-1").mkdir(parents=True)
        (stale / "net-1/big.rgn").write_text("0 0\n" * 1000)
        held = d / ".tmp" / ("zolvane-fit.%d.live0000" % mine)  # its process is there
        held.mkdir()
        other = d / ".tmp" / "zolvane-fit.notmine"
        other.mkdir()
        s, o, e = run([self.tool("zolvane-fit"), "--time", "3", "--header", "d.csv", "m"], d, env)
        self.assertEqual(s, 0, e)
        self.assertEqual(sorted(os.listdir(d / ".tmp")), sorted([held.name, other.name]))


# ---------------------------------------------------------------------------
# zolvane-predict

def set_field(path, key, value):
    m = json.loads(Path(path).read_text())
    m[key] = value
    Path(path).write_text(json.dumps(m))


def set_network(path, key, value):
    m = json.loads(Path(path).read_text())
    m["networks"][0][key] = value
    Path(path).write_text(json.dumps(m))


class PredictHostile(Scratch):
    """zolvane-predict: a model directory is input; a headerless file is not
    read as if it had a header; the programs are found as they are."""

    BAD = "zolvane-predict: m: not a model of zolvane-fit (%s)\n"

    # name, change to the directory holding the model m and test.csv,
    # arguments (None: m test.csv), status, standard error (a pattern, whole)
    CASES = [
        ("HeaderlessInput", lambda d: (d / "test.csv").write_text(two_classes(header=False)), None, 0,
         re.escape("zolvane-predict: warning: test.csv: the first line holds a value of its column in every input"
                   " field: it is read as a data row, not as a header (--header takes it for one)\n")),
        ("WeightsOutsideTheModel", lambda d: set_network(d / "m/model.json", "dmp", "/etc/hostname"), None, 1,
         re.escape('zolvane-predict: m/model.json: field "networks[0].dmp" is "/etc/hostname", not a plain file'
                   " name inside the model\n")),
        ("ScalingOfAnotherModel", lambda d: set_field(d / "m/model.json", "scale", "../m2/scale.json"), None, 1,
         re.escape('zolvane-predict: m/model.json: field "scale" is "../m2/scale.json", not a plain file name'
                   " inside the model\n")),
        ("WeightsOfAnotherModel", lambda d: set_network(d / "m/model.json", "dmp", "../m2/net-1.dmp"), None, 1,
         re.escape('zolvane-predict: m/model.json: field "networks[0].dmp" is "../m2/net-1.dmp", not a plain'
                   " file name inside the model\n")),
        ("ScalingIsAFifo", lambda d: (d / "m/scale.json").unlink() or os.mkfifo(d / "m/scale.json"), None, 1,
         re.escape("zolvane-predict: m/scale.json: is not a regular file\n")),
        ("ModelFileIsAFifo", lambda d: (d / "m/model.json").unlink() or os.mkfifo(d / "m/model.json"), None, 1,
         re.escape("zolvane-predict: m/model.json: is not a regular file\n")),
        ("WeightsLinkToDevZero", lambda d: (d / "m/net-1.dmp").unlink() or os.symlink("/dev/zero", d / "m/net-1.dmp"),
         None, 1, re.escape("zolvane-predict: m/net-1.dmp: is a symbolic link; a model's files are regular files"
                            " inside it\n")),
        ("ScalingLinkInside", lambda d: os.rename(d / "m/scale.json", d / "m/s2.json")
         or os.symlink("s2.json", d / "m/scale.json"), None, 1,
         re.escape("zolvane-predict: m/scale.json: is a symbolic link; a model's files are regular files inside"
                   " it\n")),
        ("HeaderAsText", lambda d: set_field(d / "m/model.json", "header", "false"), None, 1,
         re.escape('zolvane-predict: m/model.json: field "header" is "false", not true or false\n')),
        ("SeparatorNull", lambda d: set_field(d / "m/model.json", "sep", None), None, 1,
         re.escape('zolvane-predict: m/model.json: field "sep" is null, not one of ",", ";", "\\t"\n')),
        ("IgnoreAsText", lambda d: set_field(d / "m/scale.json", "ignore", "abc"), None, 1,
         re.escape('zolvane-predict: m/scale.json: not a scaling file of zolvane-fit (field "ignore" is "abc",'
                   " not a list of columns)\n")),
        ("ColumnsBeyondTheLimit", lambda d: set_field(d / "m/scale.json", "columns", 1000000000), None, 1,
         re.escape('zolvane-predict: m/scale.json: not a scaling file of zolvane-fit (field "columns" is'
                   " 1000000000, not a whole number from 1 to 32767)\n")),
        ("ModelNestsDeeply", lambda d: (d / "m/model.json").write_text("[" * 100000), None, 1,
         re.escape("zolvane-predict: m/model.json: not a model file: it nests too deeply\n")),
        ("ScalingNestsDeeply", lambda d: (d / "m/scale.json").write_text("[" * 100000), None, 1,
         re.escape("zolvane-predict: m/scale.json: not a scaling file of zolvane-fit (it nests too deeply)\n")),
        ("ShapeOptionsOfAnotherWidth", lambda d: edit(d / "m/net-1.rsp", lambda t: t.replace("-o=2", "-o=1")),
         None, 1, re.escape("zolvane-predict: m/net-1.rsp: does not give the shape 2-3-2 of model.json"
                            " (networks[0])\n")),
        ("WeightsTooLarge", lambda d: (d / "m/net-1.dmp").write_bytes(b"0.5 " * 4000), None, 1,
         re.escape("zolvane-predict: m/net-1.dmp: 16000 bytes, more than a model's file may have (9706)\n")),
        ("UnknownFormat", lambda d: set_field(d / "m/model.json", "format", "zolvane-fit model 9"), None, 1,
         re.escape('zolvane-predict: m: a model of an unknown format ("zolvane-fit model 9"): this version reads'
                   ' "zolvane-fit model 2"\n')),
        ("OtherFormat", lambda d: set_field(d / "m/model.json", "format", "a list"), None, 1,
         re.escape(BAD % 'model.json has format "a list"')),
        ("OutputWithStandardOutputClosed", None, ["sh", "-c", 'exec "$@" 1>&-', "sh", "PREDICT", "m", "test.csv",
                                                  "out.txt"], 0, ""),
    ]

    def test_cases(self):
        for name, change, args, status, err in self.CASES:
            with self.subTest(name):
                d, env = self.fresh()
                self.synthetic_model(d)
                (d / "test.csv").write_text(two_classes())
                if change:
                    change(d)
                cmd = [str(self.tool("zolvane-predict")) if a == "PREDICT" else a for a in args] if args else \
                    [self.tool("zolvane-predict"), "m", "test.csv"]
                s, o, e = run(capped(cmd), d, env, timeout=120)
                self.assertEqual(s, status, e)
                self.assertRegex(e, "^(%s)$" % err)
                if status == 0 and args is None:
                    self.assertEqual(len(o.splitlines()), 40)
                self.assertEqual(os.listdir(d / ".tmp"), [])
        # The last case wrote its OUTPUT.
        self.assertEqual(len((d / "out.txt").read_text().splitlines()), 40)

    def test_class_names_print_one_per_line(self):
        # A name with a comma is one line per row; one with a line break
        # never gets into a model.
        d, env = self.fresh({"test.csv": two_classes(names=('"x, y"', "z"))})
        z = package()
        (d / "train.csv").write_text(two_classes(names=('"x, y"', "z")))
        data = z.csvdata.read_dataset(str(d / "train.csv"), ",", True, {"class": "last"})
        net = z.model.SavedNetwork([2, 3, 2], weights_text([2, 3, 2]).encode())
        z.model.write_model(str(d / "m"), data, True, ",", [net], "what ran\n", (0.1, 0.9))
        s, o, e = run([self.tool("zolvane-predict"), "m", "test.csv"], d, env)
        self.assertEqual((s, e), (0, ""))
        self.assertEqual(len(o.splitlines()), 40)
        self.assertTrue(set(o.splitlines()) <= {"x, y", "z"}, o)
        set_field(d / "m/model.json", "classes", ["x\ny", "z"])
        edit(d / "m/scale.json", lambda t: t.replace('"x, y"', '"x\\ny"'))
        s, o, e = run([self.tool("zolvane-predict"), "m", "test.csv"], d, env)
        self.assertEqual((s, o), (1, ""))
        self.assertRegex(e, r'^zolvane-predict: m/scale.json: not a scaling file of zolvane-fit \(field '
                            r'"class.names" is \["x\\ny", "z"\], not 2 to 32767 distinct class names\)\n$')


# ---------------------------------------------------------------------------
# zolvane-csv

def rows_with_gaps(rows, gaps):
    """A headerless CSV: rows of two inputs and a class, gaps of them with
    an empty field (spread through the file)."""
    lines = []
    every = rows // gaps if gaps else rows + 1
    for i in range(rows):
        x = "" if gaps and i % every == every - 1 else "%d" % (i % 7)
        lines.append("%s,%d,%s" % (x, i % 5, "ab"[i % 2]))
    return "\n".join(lines) + "\n"


class CsvHostile(Scratch):
    """zolvane-csv: the limits count what is kept, a scaling file is checked
    field by field, outputs are written as the programs write theirs."""

    GOOD = {"in.csv": "1,a\n2,b\n3,a\n4,b\n"}
    TRN = ("0.000000 1.000000 0.000000\n0.333333 0.000000 1.000000\n"
           "0.666667 1.000000 0.000000\n1.000000 0.000000 1.000000\n")
    SCALE = json.dumps({"format": "zolvane-csv scaling 2", "columns": 2, "names": None, "ignore": [], "missing": [],
                        "class": {"column": 2, "names": ["a", "b"]},
                        "inputs": [{"column": 1, "min": 0, "max": 4, "fill": 2}]})

    # name, files, arguments, status, standard output, standard error, the
    # entries of the directory afterwards (None: the files unchanged)
    CASES = [
        ("DropCountsTheRowsKept", {"in.csv": rows_with_gaps(33000, 1000)},
         ["train", "--class", "last", "--missing", "drop", "--scale", "s", "in.csv", "t"], 0,
         "-i=2\n-o=2\n-samp=32000\n",
         "zolvane-csv: in.csv: 1000 rows with a missing value left out (the first on line 33)\n", {"in.csv", "s", "t"}),
        ("KeptRowsBeyondTheLimit", {"in.csv": rows_with_gaps(33000, 10)},
         ["train", "--class", "last", "--missing", "drop", "--scale", "s", "in.csv", "t"], 1, "",
         "zolvane-csv: in.csv: line 32777: more than the limit of 32767 rows without a missing field\n", None),
        ("ScalingColumnsBeyondTheLimit", {"in.csv": "1,a\n", "s": SCALE.replace('"columns": 2', '"columns": 1000000000')},
         ["test", "--scale", "s", "in.csv", "r"], 1, "",
         'zolvane-csv: s: not a scaling file of zolvane-csv (field "columns" is 1000000000, not a whole number from'
         " 1 to 32767)\n", None),
        ("ScalingNestsDeeply", {"in.csv": "1,a\n", "s": "[" * 100000}, ["test", "--scale", "s", "in.csv", "r"], 1, "",
         "zolvane-csv: s: not a scaling file of zolvane-csv (it nests too deeply)\n", None),
        ("ScalingIgnoreAsText", {"in.csv": "1,a\n", "s": SCALE.replace('"ignore": []', '"ignore": "abc"')},
         ["test", "--scale", "s", "in.csv", "r"], 1, "",
         'zolvane-csv: s: not a scaling file of zolvane-csv (field "ignore" is "abc", not a list of columns)\n', None),
        ("ClassWithALineBreak", {"in.csv": '1,a\n2,"b\nc"\n'}, ["train", "--class", "last", "--scale", "s", "in.csv",
                                                              "t"], 1, "",
         'zolvane-csv: in.csv: line 2, field 2: the class "b\\nc" holds a control character (such as a line break):'
         " a class name is printed as one line\n", None),
        # A symbolic link is followed to the file it leads to, which is written.
        ("OutputThroughALink", dict(GOOD, **{"real.trn": "old\n"}),
         ["train", "--class", "last", "--scale", "s", "in.csv", "link.trn"], 0, "-i=1\n-o=2\n-samp=4\n", "",
         {"in.csv", "s", "real.trn", "link.trn"}),
    ]

    def test_cases(self):
        for name, files, args, status, out, err, left in self.CASES:
            with self.subTest(name):
                d, env = self.fresh(files)
                if name == "OutputThroughALink":
                    os.symlink("real.trn", d / "link.trn")
                before = self.tree(d)
                self.assertEqual(run(capped([self.tool("zolvane-csv")] + args), d, env), (status, out, err))
                if left is None:
                    self.assertEqual(self.tree(d), before)
                else:
                    self.assertEqual(set(os.listdir(d)) - {".tmp"}, left)
        self.assertEqual(os.readlink(d / "link.trn"), "real.trn")
        self.assertEqual((d / "real.trn").read_text(), self.TRN)

    def test_output_through_standard_output(self):
        # /dev/stdout is written through the descriptor, after what the tool
        # wrote there and never truncated: here a file.
        d, env = self.fresh(self.GOOD)
        with open(d / "all.txt", "w") as f:
            f.write("before\n")
            f.flush()
            p = subprocess.run([str(self.tool("zolvane-csv")), "train", "--class", "last", "--scale", "s", "in.csv",
                                "/dev/stdout"], cwd=d, env=env, stdout=f, stderr=subprocess.PIPE, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual((d / "all.txt").read_text(), "before\n" + self.TRN + "-i=1\n-o=2\n-samp=4\n")


# ---------------------------------------------------------------------------
# zolvane-score

class ScoreHostile(Scratch):
    """zolvane-score: rows as wide as the programs' largest output layer at
    most, counted by the classes that occur."""

    WIDE = " ".join(["0.1"] * 32766 + ["0.9"]) + "\n" + " ".join(["0.1"] * 5 + ["0.9"] + ["0.1"] * 32761) + "\n"
    WIDE_REPORT = """\
accuracy: 1 of 2 right, 50.00 %

confusion matrix (rows: true class, columns: class given)
          3     5 32766
    3     0     1     0
    5     0     0     0
32766     0     0     1

class  patterns  given  right  precision    recall
    3         1      0      0          -    0.00 %
    5         0      1      0     0.00 %         -
32766         1      1      1   100.00 %  100.00 %
"""

    # name, files, arguments, status, standard output, standard error
    CASES = [
        ("RowsTooWide", {"r.out": " ".join(["0.1"] * 40000) + "\n", "c.cls": "0\n"}, ["r.out", "c.cls"], 1, "",
         "zolvane-score: r.out: line 1: 40000 values, more than the programs' largest output layer (32767)\n"),
        ("WidestRowsFewClasses", {"r.out": WIDE, "c.cls": "32766\n3\n"}, ["r.out", "c.cls"], 0, WIDE_REPORT, ""),
        ("NamesNestDeeply", {"r.out": "0.9 0.1\n", "c.cls": "0\n", "s": "[" * 100000}, ["--names", "s", "r.out", "c.cls"],
         1, "", "zolvane-score: s: not a scaling file of zolvane-csv with a class column\n"),
        ("NamesWithALineBreak", {"r.out": "0.9 0.1\n", "c.cls": "0\n",
                                 "s": json.dumps({"class": {"column": 2, "names": ["x\ny", "z"]}})},
         ["--names", "s", "r.out", "c.cls"], 1, "",
         "zolvane-score: s: not a scaling file of zolvane-csv with a class column\n"),
    ]

    def test_cases(self):
        for name, files, args, status, out, err in self.CASES:
            with self.subTest(name):
                d, env = self.fresh(files)
                self.assertEqual(run(capped([self.tool("zolvane-score")] + args), d, env), (status, out, err))


# ---------------------------------------------------------------------------
# plotprogress

class PlotHostile(Scratch):
    """plotprogress writes its picture as the programs write their files."""

    LOG = (SOURCE / "tests/data/xor_progress.txt").read_bytes()

    def test_cases(self):
        lines = sum(l.startswith(b"nntrain: cycle ") for l in self.LOG.splitlines())
        done = "plotprogress: %d progress lines drawn to %%s\n" % lines
        for name, status, err in (("Fifo", 0, done % "p.svg"), ("Link", 0, done % "p.svg"),
                                  ("Socket", 2, "plotprogress: cannot write p.svg: it is a socket\n")):
            with self.subTest(name):
                d, env = self.fresh({"log": self.LOG})
                got, reader, sock = [], None, None
                if name == "Fifo":  # a reader takes the picture; the FIFO stays
                    os.mkfifo(d / "p.svg")
                    os.link(d / "p.svg", d / "wake")  # the FIFO, should p.svg be replaced
                    reader = threading.Thread(target=lambda: got.append((d / "p.svg").read_bytes()))
                    reader.start()
                elif name == "Link":
                    os.symlink("real.svg", d / "p.svg")
                else:
                    sock = socket.socket(socket.AF_UNIX)
                    sock.bind(str(d / "p.svg"))
                try:
                    self.assertEqual(run([self.tool("plotprogress"), "--plain", "-o", "p.svg", "log"], d, env),
                                     (status, err if status == 0 else "", "" if status == 0 else err))
                finally:
                    if reader:
                        if not wait_until(lambda: not reader.is_alive(), 5):  # no picture came: the reader goes
                            os.close(os.open(d / "wake", os.O_WRONLY | os.O_NONBLOCK))
                        reader.join()
                    if sock:
                        sock.close()
                if name == "Fifo":
                    self.assertTrue((d / "p.svg").is_fifo())
                    self.assertTrue(got and got[0].startswith(b"<?xml"), got)
                elif name == "Link":
                    self.assertEqual(os.readlink(d / "p.svg"), "real.svg")
                    self.assertTrue((d / "real.svg").read_bytes().startswith(b"<?xml"))
                else:
                    self.assertTrue((d / "p.svg").is_socket())


# ---------------------------------------------------------------------------
# The package's rules, without processes

class ModelWriting(Scratch):
    """The model writer: a model is replaced only where one was, and never
    lost to another run or a kill."""

    def files(self, tag):
        return {"model.json": json.dumps({"format": "zolvane-fit model 1", "tag": tag}), "model.txt": tag + "\n"}

    def test_second_write_without_force_is_refused(self):
        z = package()
        d = self.scratch()
        target = str(d / "M")
        z.model.refuse_existing(target, False)
        z.model.refuse_existing(target, False)  # both runs pass the check at their start
        z.model.write_directory(target, self.files("first"))
        with self.assertRaises(z.command.Refusal) as r:
            z.model.write_directory(target, self.files("second"))
        self.assertEqual(str(r.exception), "cannot write %s: it was filled while this run trained, and it stays"
                                           " (--force replaces it)" % target)
        self.assertEqual((d / "M/model.txt").read_text(), "first\n")
        self.assertEqual(os.listdir(d), ["M"])

    def test_forced_replacement_with_and_without_exchange(self):
        z = package()
        for exchange in (True, False):
            with self.subTest(exchange=exchange):
                d = self.scratch()
                target = str(d / "M")
                z.model.write_directory(target, self.files("first"))
                if exchange:
                    z.model.write_directory(target, self.files("second"), force=True)
                else:
                    with mock.patch.object(z.model, "_exchange", lambda *a: False):
                        z.model.write_directory(target, self.files("second"), force=True)
                self.assertEqual((d / "M/model.txt").read_text(), "second\n")
                self.assertEqual(os.listdir(d), ["M"])

    def test_directory_changed_since_the_check_is_kept(self):
        z = package()
        d = self.scratch()
        target = str(d / "M")
        z.model.write_directory(target, self.files("first"))
        z.model.refuse_existing(target, True)
        (d / "M/thesis.txt").write_text("work\n")  # after the check at the start
        with self.assertRaises(z.command.Refusal) as r:
            z.model.write_directory(target, self.files("second"), force=True)
        self.assertIn('M holds "thesis.txt", which is not a file of a model', str(r.exception))
        self.assertEqual((d / "M/thesis.txt").read_text(), "work\n")
        self.assertEqual(sorted(os.listdir(d)), ["M"])

    def test_entries_left_by_a_killed_run(self):
        # name, entry left, MODEL there, what the next write leaves besides MODEL,
        # what MODEL holds just before that write replaces it
        z = package()
        gone, mine = dead_pid(), os.getpid()
        for name, entry, present, kept in (
                ("PartialNewModel", ".M.zolvfit.%d.0a1b2c3d.tmp" % gone, True, []),
                ("EarlierModelAside", ".M.zolvfit.%d.0a1b2c3d.old" % gone, False, []),
                ("EarlierModelAsideModelThere", ".M.zolvfit.%d.0a1b2c3d.old" % gone, True, []),
                ("WriterAlive", ".M.zolvfit.%d.0a1b2c3d.tmp" % mine, True, [".M.zolvfit.%d.0a1b2c3d.tmp" % mine]),
                ("LooksAlike", ".M.other.1.tmp", True, [".M.other.1.tmp"])):
            with self.subTest(name):
                d = self.scratch()
                if present:
                    z.model.write_directory(str(d / "M"), self.files("there"))
                (d / entry).mkdir()
                (d / entry / "model.txt").write_text("aside\n")
                (d / entry / "model.json").write_text(json.dumps({"format": "zolvane-fit model 1"}))
                seen = []
                real = z.model._swap_in

                def swap(pfd, tmp, base, path, force):
                    seen.append((d / "M/model.txt").read_text() if (d / "M").exists() else None)
                    return real(pfd, tmp, base, path, force)
                with mock.patch.object(z.model, "_swap_in", swap):
                    z.model.write_directory(str(d / "M"), self.files("new"), force=True)
                self.assertEqual(sorted(os.listdir(d)), sorted(["M"] + kept))
                self.assertEqual((d / "M/model.txt").read_text(), "new\n")
                # The earlier model moved aside came back before it was replaced.
                if entry.endswith(".old") and not present:
                    self.assertEqual(seen, ["aside\n"])

    def test_existing_targets(self):
        z = package()
        refused = "only an empty directory or a model of zolvane-fit is replaced, even with --force"
        # name, preparation of MODEL, refusal without and with force ("" = passes)
        for name, prepare, plain, forced in (
                ("Absent", lambda p: None, "", ""),
                ("EmptyDirectory", lambda p: p.mkdir(), "", ""),
                ("Model", lambda p: z.model.write_directory(str(p), self.files("m")),
                 "{p} exists and is not empty (--force replaces it)", ""),
                ("ModelAndANote", lambda p: z.model.write_directory(str(p), self.files("m"))
                 or (p / "note.txt").write_text("n\n"),
                 'cannot write {p}: {p} holds "note.txt", which is not a file of a model; ' + refused, None),
                ("ModelOfAnotherFormat", lambda p: p.mkdir() or (p / "model.json").write_text('{"format": "x"}'),
                 "cannot write {p}: {p}/model.json is not a model of zolvane-fit of a known format; " + refused, None),
                ("File", lambda p: p.write_text("x"), "cannot write {p}: it is not a directory; " + refused, None),
                ("Fifo", lambda p: os.mkfifo(p), "cannot write {p}: it is not a directory; " + refused, None),
                ("Link", lambda p: (p.parent / "real").mkdir() or os.symlink("real", p),
                 "cannot write {p}: it is a symbolic link; " + refused, None)):
            for force, want in ((False, plain), (True, plain if forced is None else forced)):
                with self.subTest(name, force=force):
                    p = self.scratch() / "M"
                    prepare(p)
                    try:
                        z.model.refuse_existing(str(p), force)
                        got = ""
                    except z.command.Refusal as e:
                        got = str(e)
                    self.assertEqual(got, want.format(p=p))


class PackageRules(Scratch):
    """The thread cap, program paths, option values and row limits."""

    def test_thread_cap_as_the_programs_read_it(self):
        package()
        from zolvane import process, search
        for text, cap in (("4", 4), ("3,4", 3), (" 2", 2), ("2 ", 2), (" 3 , 1 ", 3), ("\u00b2", 0), ("0", 0),
                          ("4,", 0), ("x", 0), ("", 0), ("1 2", 0), ("-2", 0), ("9" * 5000, 2 ** 31 - 1)):
            with self.subTest(text=text):
                self.assertEqual(process.thread_cap(text), cap)
                with mock.patch.dict(os.environ, {"OMP_NUM_THREADS": text}), \
                        mock.patch.object(search, "processors", lambda: 16):
                    self.assertEqual(search.thread_share(1, 4), min(16, cap) if cap else 16)

    def test_program_paths_are_absolute(self):
        package()
        from zolvane import process
        d = self.scratch()
        (d / "zolvish").write_text("#!/bin/sh\n")
        os.chmod(d / "zolvish", 0o755)
        cwd = os.getcwd()
        os.chdir(d)
        try:
            with mock.patch.dict(os.environ, {"PATH": ".:/nonexistent"}):
                self.assertEqual(process.find_program("zolvish"), str(d / "zolvish"))
        finally:
            os.chdir(cwd)

    def test_missing_drop_counts_the_rows_kept(self):
        z = package()
        d = self.scratch({"in.csv": "x1,x2,kind\n" + rows_with_gaps(33000, 1000)})
        data = z.csvdata.read_dataset(str(d / "in.csv"), ",", True, {"class": "last"}, "drop")
        self.assertEqual(len(data.y), 32000)

    def test_first_line_of_values_is_a_row(self):
        # A header is a line whose input fields are not what their columns
        # hold: a number in a number column, a category in a text column.
        z = package()
        from zolvane import cmd_predict, encode
        scale = z.csvdata.Scaling(3, ["x", "colour", "kind"],
                                  [encode.Numeric(1, 0.0, 1.0, 0.5), encode.Category(2, ["blue", "red"], "red", "red")],
                                  z.csvdata.ClassColumn(3, ["a", "b"]))
        m = z.model.Model("m", "m/scale.json", scale, True, ",", ["a", "b"], [])
        # the first line, a row, whether the first line is a row too
        for first, row, data in (("x,colour,kind", "0.2,blue,a", False), ("0.5,red,a", "0.2,blue,a", True),
                                 ("0.5,green,a", "0.2,blue,a", False), ("NA,blue,b", "0.2,blue,a", True),
                                 ("x,red,a", "0.2,blue,a", False), ("0.5,red", "0.2,blue", True),
                                 ("0.5,red,a,z", "0.2,blue,a,z", False)):
            with self.subTest(first=first):
                d = self.scratch({"t.csv": first + "\n" + row + "\n"})
                t = z.csvdata.Table(str(d / "t.csv"), ",", True)
                self.assertEqual(cmd_predict.header_is_data(m, t), data)

    def test_time_bound_capped(self):
        package()
        from zolvane import cmd_fit
        self.assertEqual(cmd_fit.parse_args(["--time", "1e308", "t.csv", "m"]).settings.time, 10 ** 7)

    def test_full_work_directory_is_named(self):
        package()
        from zolvane import cmd_predict, process
        with mock.patch.dict(os.environ, {"TMPDIR": str(self.dir)}):
            tempfile.tempdir = None
            try:
                with process.work_directory("zolvane-predict") as work:
                    with mock.patch("builtins.open", side_effect=OSError(28, "No space left on device")):
                        with self.assertRaises(process.Refusal) as r:
                            cmd_predict._put(work, "input.rgn", b"1\n")
                    self.assertEqual(str(r.exception), "cannot write in the work directory %s: No space left on"
                                                       " device" % work)
            finally:
                tempfile.tempdir = None
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    toolcase.main(CONFIG)

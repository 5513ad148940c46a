#!/usr/bin/env python3
"""Tests of the package's binding of libzolvane (zolvane.binding), of its
worker processes (zolvane.workers) and of the networks held by them
(zolvane.remote).

The binding is held to the programs: a training through it writes the
weights file zolvane writes with the same options, byte for byte, its
per-epoch errors are zolvane's progress lines, and its recognition gives
zolvish's outputs. Errors come back as LibraryError with the programs'
code, message and status.

Run by CTest (tests/tools/CMakeLists.txt), which passes the built programs
and the library:
    binding_test.py --zolvane=PATH --zolvish=PATH --library=PATH [unittest args]
"""

import array
import math
import os
import re
import shutil
import signal
import sys
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import toolcase
from toolcase import run

SOURCE = Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"
sys.path.insert(0, str(SOURCE / "tools"))
sys.dont_write_bytecode = True
from zolvane import binding, remote, workers

import workerjobs

CONFIG = {"zolvane": None, "zolvish": None, "library": None}

try:
    import numpy
except ImportError:
    numpy = None


def library():
    """The library under test: the one CTest names, else the one beside the
    zolvane under test."""
    if CONFIG["library"]:
        return binding.load(CONFIG["library"])
    if not CONFIG["zolvane"]:
        raise unittest.SkipTest("run with --zolvane=PATH or --library=PATH")
    here = Path(CONFIG["zolvane"]).resolve().parent
    for p in (here / binding.SONAME, here.parent / "lib" / binding.SONAME):
        if p.is_file():
            return binding.load(str(p))
    raise unittest.SkipTest("no %s beside %s" % (binding.SONAME, CONFIG["zolvane"]))


def programs():
    if not CONFIG["zolvane"] or not CONFIG["zolvish"]:
        raise unittest.SkipTest("run with --zolvane=PATH --zolvish=PATH")
    return CONFIG["zolvane"], CONFIG["zolvish"]


def pattern_rows(name, ninput, noutput):
    """The inputs and the targets of a pattern file of examples/."""
    x, t = [], []
    for line in (EXAMPLES / name).read_text().splitlines():
        v = [float(f) for f in line.split()]
        if v:
            x.append(v[:ninput])
            t.append(v[ninput:ninput + noutput])
    return x, t


def shape_options(shape):
    hidden = shape[1:-1]
    return ["-i=%d" % shape[0], "-o=%d" % shape[-1]] + (["-hh=%d" % len(hidden)] if hidden else []) + \
        ["-h=%d" % h for h in hidden]


# name, shape, bounds (w-, w+; None: the programs' defaults), torerr (None:
# the default), pattern file, goal
TRAININGS = [
    ("XorDefaults", [2, 4, 1], None, None, "xor.trn", 0.01),
    ("IrisBothSigns", [4, 8, 3], (-1.0, 1.0), None, "iris.trn", 0.02),
    ("IrisTwoLayersTolerance", [4, 6, 5, 3], (-0.6, 0.8), 0.01, "iris.trn", 0.03),
    # weights so negative that the exponential overflows in the first
    # epoch, which the goal ends at once
    ("IrisOverflows", [4, 3, 3], (-1000.0, -500.0), None, "iris.trn", 10.0),
]


def zolvane_args(shape, bounds, torerr, trn, rows, goal):
    args = shape_options(shape) + ["-ftrain=" + trn, "-samp=%d" % rows, "-err=%r" % goal]
    if bounds:
        args += ["-w-=%r" % bounds[0], "-w+=%r" % bounds[1]]
    if torerr is not None:
        args += ["-torerr=%r" % torerr]
    return args


def network(lib, shape, bounds, torerr):
    kw = {}
    if bounds:
        kw["wminus"], kw["wplus"] = bounds
    if torerr is not None:
        kw["torerr"] = torerr
    return binding.Network(shape, library=lib, **kw)


def progress(stdout):
    """The errors of zolvane's progress lines (-r=1), as printed."""
    head = "nntrain: cycle "
    return [l.rsplit("=", 1)[1] for l in stdout.splitlines() if l.startswith(head)]


class Scratch(toolcase.Scratch):
    prefix = "zolvbinding."

    def zolvane(self, d, args):
        z, _ = programs()
        s, o, e = run([z] + args, d)
        self.assertEqual(s, 0, o + e)
        return o, e


# ---------------------------------------------------------------------------
# The binding

class BindingTraining(Scratch):
    """Trainings through the binding against zolvane runs of the same
    options: the same weights file, the same per-epoch errors and overflow
    lines. All trainings run in this one process, one after another, so
    that each must start from the state of a fresh zolvane process."""

    def test_same_weights_file_and_errors_as_zolvane(self):
        lib = library()
        for name, shape, bounds, torerr, trn, goal in TRAININGS:
            with self.subTest(name):
                d = self.scratch()
                shutil.copy(EXAMPLES / trn, d)
                x, t = pattern_rows(trn, shape[0], shape[-1])
                o, e = self.zolvane(d, zolvane_args(shape, bounds, torerr, trn, len(x), goal)
                                    + ["-r=1", "-fdump=program.dmp"])
                with network(lib, shape, bounds, torerr) as net:
                    seg = net.train(x, t, goal, maxepochs=100000, record=True)
                    net.dump(str(d / "library.dmp"))
                self.assertEqual((d / "library.dmp").read_bytes(), (d / "program.dmp").read_bytes())
                self.assertEqual(seg.reason, binding.GOAL_REACHED)
                self.assertEqual(["%f" % v for v in seg.errors], progress(o))
                self.assertEqual((seg.epochs, seg.cycle), (len(seg.errors), len(seg.errors)))
                self.assertEqual("%f" % seg.error, progress(o)[-1])
                self.assertEqual(seg.overflows, e.count("exp: OVERFLOW error\n"))
                self.assertEqual(sum(seg.epoch_overflows), seg.overflows)
                if name == "IrisOverflows":
                    self.assertGreater(seg.overflows, 0)

    def test_segments_give_the_bits_of_one_run(self):
        lib = library()
        _, shape, bounds, torerr, trn, goal = TRAININGS[1]
        x, t = pattern_rows(trn, shape[0], shape[-1])
        d = self.scratch()
        with network(lib, shape, bounds, torerr) as whole:
            one = whole.train(x, t, goal, maxepochs=100000, record=True)
            whole.dump(str(d / "whole.dmp"))
        with network(lib, shape, bounds, torerr) as net, net.start(x, t, goal) as training:
            errors, seg = [], None
            while seg is None or seg.reason == binding.EPOCH_LIMIT:
                seg = training.run(7)
                errors += list(seg.errors)
                self.assertLessEqual(seg.epochs, 7)
            net.dump(str(d / "segments.dmp"))
        self.assertEqual(seg.reason, binding.GOAL_REACHED)
        self.assertEqual(seg.cycle, one.cycle)
        self.assertEqual(errors, list(one.errors))
        self.assertEqual((d / "segments.dmp").read_bytes(), (d / "whole.dmp").read_bytes())

    def test_a_next_training_goes_on_from_the_trial_change(self):
        # After k epochs, one epoch of a training that goes on, on other
        # rows, commits the trial change the first left: the weights of an
        # uninterrupted training after epoch k + 1 (an accepted one). A
        # fresh training's first epoch commits nothing.
        lib = library()
        _, shape, bounds, torerr, trn, _ = TRAININGS[1]
        x, t = pattern_rows(trn, shape[0], shape[-1])
        with network(lib, shape, bounds, torerr) as whole:
            errors = whole.train(x, t, -1.0, maxepochs=40, record=True).errors
        k = next(k for k in range(10, 40) if errors[k] != errors[k - 1])
        with network(lib, shape, bounds, torerr) as whole, network(lib, shape, bounds, torerr) as net, \
                network(lib, shape, bounds, torerr) as fresh:
            whole.train(x, t, -1.0, maxepochs=k + 1)
            for n in (net, fresh):
                n.train(x, t, -1.0, maxepochs=k)
            at_k = net.weights()
            seg = net.train_next(x[::15], t[::15], -1.0, maxepochs=1, record=True)
            self.assertEqual((seg.epochs, seg.cycle, len(seg.errors)), (1, 1, 1))
            self.assertEqual(net.weights(), whole.weights())
            fresh.train(x[::15], t[::15], -1.0, maxepochs=1)
            self.assertEqual(fresh.weights(), at_k)

    def test_resumed_from_a_weights_file(self):
        # -fdumpin= is a load before the training: zolvane resumes from the
        # file of a first training toward a lower goal.
        lib = library()
        d = self.scratch()
        shutil.copy(EXAMPLES / "iris.trn", d)
        x, t = pattern_rows("iris.trn", 4, 3)
        first = zolvane_args([4, 8, 3], (-1.0, 1.0), None, "iris.trn", 150, 0.05)
        self.zolvane(d, first + ["-fdump=first.dmp"])
        then = zolvane_args([4, 8, 3], (-1.0, 1.0), None, "iris.trn", 150, 0.01)
        self.zolvane(d, then + ["-fdumpin=first.dmp", "-fdump=program.dmp"])
        with network(lib, [4, 8, 3], (-1.0, 1.0), None) as net:
            net.load(str(d / "first.dmp"))
            self.assertEqual(net.train(x, t, 0.01).reason, binding.GOAL_REACHED)
            net.dump(str(d / "library.dmp"))
        self.assertEqual((d / "library.dmp").read_bytes(), (d / "program.dmp").read_bytes())

    def test_stop_ends_the_run_after_an_epoch(self):
        lib = library()
        x, t = pattern_rows("iris.trn", 4, 3)
        with network(lib, [4, 8, 3], (-1.0, 1.0), None) as net, net.start(x, t, 0.0) as training:
            lib.stop()  # made before the run: it ends after its first epoch
            seg = training.run(1000)
            self.assertEqual((seg.reason, seg.epochs, seg.cycle), (binding.STOPPED, 1, 1))
            seg = training.run(5)
            self.assertEqual((seg.reason, seg.epochs, seg.cycle), (binding.EPOCH_LIMIT, 5, 6))


class BindingWeights(Scratch):
    """The flat weights in the weights file's order, as the file holds them."""

    def test_weights_file_order_and_rounding(self):
        lib = library()
        d = self.scratch()
        with binding.Network([3, 2, 2], wminus=-1, wplus=1, library=lib) as net:
            self.assertEqual(net.size, 3 * 2 + 2 + 2 * 2 + 2)
            exact = net.weights()
            net.dump(str(d / "w.dmp"))
            in_file = [float(v) for v in (d / "w.dmp").read_text().split()]
            self.assertEqual(list(net.weights(rounded=True)), in_file)
            self.assertNotEqual(list(exact), in_file)  # six decimals lose digits
            self.assertEqual([round(v, 6) for v in exact], in_file)
            net.round()
            self.assertEqual(list(net.weights()), in_file)
            # set, then written: the file holds the values set, in order
            net.set_weights([k / 8 for k in range(net.size)])
            net.dump(str(d / "set.dmp"))
            self.assertEqual([float(v) for v in (d / "set.dmp").read_text().split()],
                             [k / 8 for k in range(net.size)])


class BindingErrors(Scratch):
    """A failing call raises LibraryError with the programs' code, message
    and exit status; the process goes on."""

    def test_errors(self):
        lib = library()
        d = self.scratch({"short.dmp": "0.5 0.25\n"})

        def net():
            return binding.Network([2, 3, 1], library=lib)
        nan = float("nan")
        # name, call, code, status, message
        cases = [
            ("LayerOfNoUnits", lambda: binding.Network([2, 0, 1], library=lib), 0, 10, "malloc error"),
            ("TooManyHiddenLayers", lambda: binding.Network([2] + [2] * 129 + [1], library=lib), 4, 4,
             "hidden layer more than specified"),
            ("MissingWeightsFile", lambda: net().load(str(d / "none.dmp")), 9, 9, "dump file reading error"),
            ("ShortWeightsFile", lambda: net().load(str(d / "short.dmp")), 9, 9, "dump file reading error"),
            ("WeightsIntoNoDirectory", lambda: net().dump(str(d / "no" / "w.dmp")), 7, 7,
             "output file cannot be opened"),
            ("NotAFiniteWeight", lambda: net().set_weights([nan] * 13), -1, 2, None),
            ("NoRows", lambda: net().train([], [], 0.01), 5, 5, "no training pattern"),
        ]
        for name, call, code, status, message in cases:
            with self.subTest(name):
                with self.assertRaises(binding.LibraryError) as r:
                    call()
                got = r.exception
                self.assertEqual((got.code, got.status), (code, status), got.text)
                if message is not None:
                    self.assertEqual(got.text, message)
                else:
                    self.assertNotEqual(got.text, "")
                self.assertEqual(str(got), got.text)
        self.assertEqual(sorted(os.listdir(d)), ["short.dmp"])

    def test_shapes_checked_before_the_library(self):
        lib = library()
        with binding.Network([2, 3, 1], library=lib) as net:
            for call, text in ((lambda: net.train([[0, 1]], [[1], [0]]), "1 rows of inputs, but 2 of targets"),
                               (lambda: net.recognise([[0, 1, 2]]), "inputs: a row of 3 values, not 2"),
                               (lambda: net.set_weights([0.0] * 12), "weights: 12 values, the network has 13")):
                with self.assertRaises(ValueError) as r:
                    call()
                self.assertEqual(str(r.exception), text)


class BindingRecognition(Scratch):
    """Recognition gives zolvish's outputs, whatever kind of rows it gets."""

    def trained(self, d):
        shutil.copy(EXAMPLES / "iris.trn", d)
        self.zolvane(d, zolvane_args([4, 8, 3], (-1.0, 1.0), None, "iris.trn", 150, 0.02) + ["-fdump=w.dmp"])

    def test_outputs_are_zolvishs(self):
        lib = library()
        _, zolvish = programs()
        d = self.scratch()
        self.trained(d)
        shutil.copy(EXAMPLES / "iris.rgn", d)
        s, o, e = run([zolvish] + shape_options([4, 8, 3]) + ["-fdump=w.dmp", "-frecog=iris.rgn", "-samp=150",
                                                              "-fout=iris.out"], d)
        self.assertEqual(s, 0, o + e)
        want = [[float(v) for v in l.split()] for l in (d / "iris.out").read_text().splitlines()]
        rows = [[float(v) for v in l.split()] for l in (EXAMPLES / "iris.rgn").read_text().splitlines()]
        with binding.Network([4, 8, 3], library=lib) as net:
            net.load(str(d / "w.dmp"))
            got = net.recognise(rows)
        self.assertEqual(got.overflows, e.count("exp: OVERFLOW error\n"))
        self.assertEqual([[float("%f" % v) for v in r] for r in got.outputs], want)

    def test_kinds_of_rows(self):
        lib = library()
        d = self.scratch()
        self.trained(d)
        rows = [[float(v) for v in l.split()] for l in (EXAMPLES / "iris.rgn").read_text().splitlines()]
        with binding.Network([4, 8, 3], library=lib) as net:
            net.load(str(d / "w.dmp"))
            want = net.recognise(rows).outputs
            self.assertEqual(net.recognise(array.array("d", [v for r in rows for v in r])).outputs, want)
            self.assertEqual(net.recognise([]).outputs, [])

    def test_numpy_arrays(self):
        lib = library()
        if numpy is None:
            self.skipTest("NumPy is not installed for %s" % sys.executable)
        d = self.scratch()
        self.trained(d)
        rows = [[float(v) for v in l.split()] for l in (EXAMPLES / "iris.rgn").read_text().splitlines()]
        with binding.Network([4, 8, 3], library=lib) as net:
            net.load(str(d / "w.dmp"))
            want = net.recognise(rows).outputs
            a = numpy.array(rows)
            frozen = a.copy()
            frozen.setflags(write=False)
            for kind, x in (("C order", a), ("read-only", frozen), ("Fortran order", numpy.asfortranarray(a)),
                            ("strided", numpy.hstack([a, a])[:, :4])):
                with self.subTest(kind):
                    out = net.recognise(x).outputs
                    self.assertIsInstance(out, numpy.ndarray)
                    self.assertEqual(out.tolist(), want)
            # without NumPy the same rows as lists give the same outputs
            with mock.patch.object(binding, "_numpy", return_value=None):
                self.assertEqual(net.recognise(rows).outputs, want)
        # a training on read-only arrays is the training on the lists
        x, t = pattern_rows("iris.trn", 4, 3)
        xa, ta = numpy.array(x), numpy.array(t)
        xa.setflags(write=False)
        ta.setflags(write=False)
        weights = []
        for inputs, targets in ((x, t), (xa, ta)):
            with binding.Network([4, 8, 3], wminus=-1, wplus=1, library=lib) as net:
                net.train(inputs, targets, 0.02)
                weights.append(list(net.weights()))
                net.set_weights(numpy.zeros(net.size))
                self.assertEqual(list(net.weights()), [0.0] * net.size)
        self.assertEqual(weights[0], weights[1])


# ---------------------------------------------------------------------------
# Worker processes

class WorkerPool(Scratch):
    """The pool's mechanics, on jobs of plain Python."""

    def test_jobs_keep_their_order_and_their_worker(self):
        with workers.Pool(3) as pool:
            jobs = [pool.submit(k % 3, workerjobs.count, k) for k in range(9)]
            said = []
            got = pool.wait(jobs, report=lambda w, m: said.append((w, m)))
            self.assertEqual([v for v, _, _ in got], list(range(9)))
            pids = [p for _, p, _ in got]
            self.assertEqual(len(set(pids)), 3)
            self.assertEqual(pids[:3] * 3, pids)  # each worker its own jobs
            self.assertEqual([n for _, _, n in got], [1, 1, 1, 2, 2, 2, 3, 3, 3])
            self.assertEqual(sorted(said), sorted((k % 3, "job %d" % k) for k in range(9)))
            self.assertNotIn(os.getpid(), pids)

    def test_large_messages_both_ways(self):
        data = bytes(range(256)) * (1 << 14)  # 4 MiB, beyond any pipe's buffer
        with workers.Pool(2) as pool:
            jobs = [pool.submit(k % 2, workerjobs.echo, data) for k in range(4)]
            self.assertEqual(pool.wait(jobs), [data] * 4)

    def test_failures(self):
        with workers.Pool(2) as pool:
            with self.assertRaises(KeyError) as r:
                pool.wait([pool.submit(0, workerjobs.fail, "no such thing")])
            self.assertEqual(r.exception.args, ("no such thing",))
            with self.assertRaises(workers.JobFailed) as r:
                pool.wait([pool.submit(0, workerjobs.unpicklable)])
            # a worker that dies fails its jobs; the next job starts a new one
            slow = pool.submit(1, workerjobs.sleep, 60)
            queued = pool.submit(1, workerjobs.count, "after")
            first = pool.workers[1].proc.pid
            pool.workers[1].proc.send_signal(signal.SIGKILL)
            for job in (slow, queued):
                with self.assertRaises(workers.WorkerDied) as r:
                    pool.wait([job])
                self.assertEqual((r.exception.worker, r.exception.status), (1, -signal.SIGKILL))
            value, pid, n = pool.wait([pool.submit(1, workerjobs.count, "again")])[0]
            self.assertEqual((value, n), ("again", 1))
            self.assertNotEqual(pid, first)
            # the other worker kept its state throughout
            self.assertEqual(pool.wait([pool.submit(0, workerjobs.count, "still")])[0][2], 1)

    def test_job_for_a_worker_that_just_died(self):
        # The tools end by SIGPIPE when their output goes away; a job written
        # to a worker that died (not yet seen as dead) must not end the tool
        # so, but fail the job.
        old = signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        self.addCleanup(signal.signal, signal.SIGPIPE, old)
        with workers.Pool(1) as pool:
            proc = pool.workers[0].proc
            proc.kill()
            os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)  # dead, and not yet reaped
            with mock.patch.object(proc, "poll", return_value=None):
                job = pool.submit(0, workerjobs.echo, b"x" * (1 << 20))
            with self.assertRaises(workers.WorkerDied) as r:
                pool.wait([job])
            self.assertEqual(r.exception.status, -signal.SIGKILL)
            self.assertEqual(pool.wait([pool.submit(0, workerjobs.echo, 5)]), [5])

    def test_pool_made_in_a_thread_that_ends(self):
        # The parent-death signal follows the thread that started a worker:
        # the pool's workers outlive the thread that made the pool.
        box = []
        t = threading.Thread(target=lambda: box.append(workers.Pool(1)))
        t.start()
        t.join()
        with box[0] as pool:
            time.sleep(0.2)
            self.assertIsNone(pool.workers[0].proc.poll())
            self.assertEqual(pool.wait([pool.submit(0, workerjobs.echo, "alive")]), ["alive"])

    def test_workers_end_with_the_pool(self):
        pool = workers.Pool(2)
        procs = [w.proc for w in pool.workers]
        pool.wait([pool.submit(0, workerjobs.count, 1)])
        pool.close()
        self.assertEqual([p.returncode for p in procs], [0, 0])


class RemoteTraining(Scratch):
    """Networks trained in worker processes, side by side, write what the
    same trainings write in this process; a stop ends them after an epoch."""

    def test_parallel_trainings_equal_in_process_ones(self):
        lib = library()
        d = self.scratch()
        with workers.Pool(2, threads=1, library=lib.path) as pool:
            jobs, names = [], []
            for k, (name, shape, bounds, torerr, trn, goal) in enumerate(TRAININGS):
                w = k % 2
                x, t = pattern_rows(trn, shape[0], shape[-1])
                jobs.append(remote.put_rows(pool, w, name, x, t))
                kw = {"wminus": bounds[0], "wplus": bounds[1]} if bounds else {}
                if torerr is not None:
                    kw["torerr"] = torerr
                net = remote.RemoteNetwork(pool, w, shape, **kw)
                training = net.start(name, goal)
                jobs += [net.made, training.started, training.run(100000, record=False),
                         net.dump(str(d / ("%s.remote.dmp" % name)))]
                names.append(name)
            results = pool.wait(jobs)
        segments = [r for r in results if isinstance(r, binding.Segment)]
        for (name, shape, bounds, torerr, trn, goal), seg in zip(TRAININGS, segments):
            with self.subTest(name):
                x, t = pattern_rows(trn, shape[0], shape[-1])
                with network(lib, shape, bounds, torerr) as net:
                    here = net.train(x, t, goal, maxepochs=100000)
                    net.dump(str(d / ("%s.here.dmp" % name)))
                self.assertEqual(seg, here)
                self.assertEqual((d / ("%s.remote.dmp" % name)).read_bytes(),
                                 (d / ("%s.here.dmp" % name)).read_bytes())

    def test_library_errors_come_back(self):
        lib = library()
        with workers.Pool(1, library=lib.path) as pool:
            net = remote.RemoteNetwork(pool, 0, [2, 0, 1])
            dump = net.dump("never.dmp")
            for job in (net.made, dump):
                with self.assertRaises(binding.LibraryError) as r:
                    pool.wait([job])
                self.assertEqual((r.exception.code, r.exception.status, r.exception.text), (0, 10, "malloc error"))

    def test_stop_ends_the_trainings_after_an_epoch(self):
        lib = library()
        x, t = pattern_rows("iris.trn", 4, 3)
        with workers.Pool(2, threads=1, library=lib.path) as pool:
            runs = []
            for w in range(2):
                remote.put_rows(pool, w, "iris", x, t)
                net = remote.RemoteNetwork(pool, w, [4, 32, 3], wminus=-1, wplus=1)
                pool.wait([net.made])
                runs.append(net.start("iris", 0.0).run(binding.NOLIMIT, record=False))
            pool.stop()
            segs = pool.wait(runs)
        self.assertEqual([s.reason for s in segs], [binding.STOPPED] * 2)
        self.assertTrue(all(s.epochs >= 1 and math.isfinite(s.error) for s in segs))


# ---------------------------------------------------------------------------
# Finding the library

class LibraryFinding(Scratch):
    """The library is looked for as the programs are: beside the zolvane on
    PATH (a build tree's lib/, or beside it), else beside the command."""

    def layout(self, files):
        d = self.scratch({f: "" for f in files})
        for f in files:
            os.chmod(d / f, 0o755)
        return d

    def test_places(self):
        so = binding.SONAME
        # name, files, the PATH entry (relative), the command, the library found (None: not found)
        cases = [
            ("BuildTree", ["build/trainer/zolvane", "build/lib/" + so], "build/trainer", "tools/zolvane-fit",
             "build/lib/" + so),
            ("BesideTheProgram", ["bin/zolvane", "bin/" + so], "bin", "tools/zolvane-fit", "bin/" + so),
            ("BesideTheCommand", ["bin/zolvane-fit", "bin/" + so], "nothing", "bin/zolvane-fit", "bin/" + so),
            ("Nowhere", ["bin/zolvane", "bin/zolvane-fit"], "bin", "bin/zolvane-fit", None),
        ]
        for name, files, entry, command, found in cases:
            with self.subTest(name):
                d = self.layout(files)
                with mock.patch.dict(os.environ, {"PATH": str(d / entry)}), \
                        mock.patch.object(sys, "argv", [str(d / command)]):
                    if found is None:
                        with self.assertRaises(binding.NotFound) as r:
                            binding.find_library()
                        self.assertEqual(str(r.exception), "cannot find %s: it is neither beside the zolvane"
                                                           " on PATH nor beside zolvane-fit" % so)
                    else:
                        self.assertEqual(binding.find_library(), str((d / found).resolve()))

    def test_unusable_library(self):
        d = self.scratch({"junk.so": "not a library\n"})
        with self.assertRaises(binding.NotFound) as r:
            binding.load(str(d / "junk.so"))
        self.assertRegex(str(r.exception), r"^cannot load %s: " % re.escape(str(d / "junk.so")))
        # a library of another version is refused: its structures may differ
        lib = library()
        shutil.copy(lib.path, d / "other.so")
        with mock.patch.object(binding.Library, "version", return_value="0.9.0"):
            with self.assertRaises(binding.NotFound) as r:
                binding.load(str(d / "other.so"))
        self.assertEqual(str(r.exception), "%s is of zolvane 0.9.0, not %s: the library and the tools come from"
                                           " one build" % (d / "other.so", lib.version()))

    def test_this_build(self):
        # The library under test is the one beside the zolvane under test,
        # as a tool of the source tree finds it with the build's programs on
        # PATH.
        if not CONFIG["library"] or not CONFIG["zolvane"]:
            self.skipTest("run with --zolvane=PATH --library=PATH")
        with mock.patch.dict(os.environ, {"PATH": str(Path(CONFIG["zolvane"]).parent)}), \
                mock.patch.object(sys, "argv", [str(SOURCE / "tools" / "zolvane-fit")]):
            self.assertEqual(binding.find_library(), os.path.realpath(CONFIG["library"]))


if __name__ == "__main__":
    toolcase.main(CONFIG)

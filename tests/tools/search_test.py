#!/usr/bin/env python3
"""Unit tests of the fit's search (tools/zolvane/search.py): its rules on
validation curves (stopping, keeping, blow-ups), the race, the candidate
plans, the centring that the weights written out undo, the ensemble, and a
whole search on a scripted library: recovery, failures, the same results
whatever runs the trainings. No processes and no library: the scripted
network stands in for binding.Network.
"""

import array
import math
import re
import sys
import time
import types
import unittest
from dataclasses import replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.dont_write_bytecode = True
from zolvane import csvdata, search
from zolvane.search import Checkpoint

import toolcase


def curve(points):
    """Checkpoints from (right, loss) pairs, one per pass from pass 1."""
    return [Checkpoint(i + 1, r, l, 0.1) for i, (r, l) in enumerate(points)]


def first_stop(points):
    """The pass after which stopping() first says the training is over, or
    None."""
    for t in range(1, len(points) + 1):
        if search.stopping(curve(points[:t])) is not None:
            return t
    return None


class Stopping(unittest.TestCase):

    def test_slow_steady_gains_never_stop(self):
        # A loss falling by 0.2 % a pass: no single pass is much
        # better than the one before, but every window is.
        points = [(50, 0.2 * 0.998 ** t) for t in range(800)]
        self.assertIsNone(first_stop(points))

    def test_gains_in_accuracy_alone_go_on(self):
        # The loss rises (the outputs move away from their targets) while
        # one more row is right every few passes.
        points = [(50 + t // 8, 0.2 + 0.001 * t) for t in range(400)]
        self.assertIsNone(first_stop(points))

    def test_a_flat_curve_stops_after_its_window(self):
        points = [(80, 0.1)] * 40
        # nothing improves after pass 1: over once the window behind pass t
        # no longer reaches back to it
        t = first_stop(points)
        self.assertIsNotNone(t)
        self.assertEqual(t - search.window(t), 1)

    def test_the_window_grows_with_the_passes(self):
        # Improvement until pass 150, then flat: a long climb gets a long
        # window before it is over (a third of its passes), a short one the
        # shortest.
        climb = [(t, 0.5 - 0.002 * t) for t in range(1, 151)]
        t = first_stop(climb + [(150, 0.2)] * 200)
        self.assertEqual(t, 150 + search.window(t))
        self.assertGreaterEqual(t - 150, math.ceil(search.PATIENCE_SHARE * 150))
        short = first_stop([(1, 0.5), (2, 0.4)] + [(2, 0.4)] * 100)
        self.assertEqual(short, 2 + search.MIN_PATIENCE)

    def test_tiny_gains_in_loss_alone_end_it(self):
        # Less than GAIN over a whole window is no improvement.
        points = [(90, 0.1 * (1 - 1e-6 * t)) for t in range(100)]
        self.assertIsNotNone(first_stop(points))

    def test_noise_below_the_best_does_not_count(self):
        # Rows right going up and down below an early best: over.
        points = [(60, 0.3)] + [(55 + (t % 3), 0.31 + 0.01 * (t % 2)) for t in range(60)]
        self.assertEqual(first_stop(points), 1 + search.MIN_PATIENCE)


class Keeping(unittest.TestCase):
    # (right, loss) per pass, the pass whose weights are kept
    CASES = [
        ([(5, 0.3), (7, 0.4), (6, 0.1)], 2),       # most rows right, whatever the loss
        ([(7, 0.3), (7, 0.2), (7, 0.25)], 2),      # as many right: the lower loss
        ([(7, 0.2), (7, 0.2), (6, 0.1)], 1),       # equal: the earlier
    ]

    def test_the_best_checkpoint_is_kept(self):
        for points, kept in self.CASES:
            with self.subTest(points=points):
                self.assertEqual(search.kept_index(curve(points)) + 1, kept)


class BlowUps(unittest.TestCase):

    def test_a_jump_in_training_error(self):
        def c(errors):
            return [Checkpoint(i + 1, 1, 0.1, e) for i, e in enumerate(errors)]
        self.assertFalse(search.blew_up(c([0.5])))
        self.assertFalse(search.blew_up(c([0.5, 0.2, 0.3])))          # a rise, not a jump
        self.assertTrue(search.blew_up(c([0.5, 0.02, 0.0116, 0.018 * 2])))
        self.assertFalse(search.blew_up(c([0.02, 0.03, 0.039])))       # below twice the lowest


class Racing(unittest.TestCase):

    def test_survivors_are_the_better_half_ties_to_the_earlier(self):
        ranked = [(1, (10, -0.5)), (2, (12, -0.4)), (3, (12, -0.3)), (4, (12, -0.3)), (5, (3, 0.0))]
        self.assertEqual(search.survivors(ranked, search.halving_keep(5)), [2, 3, 4])
        self.assertEqual(search.survivors(ranked, 2), [3, 4])
        self.assertEqual([search.halving_keep(n) for n in (1, 2, 3, 6)], [1, 1, 2, 3])

    def test_rounds_double(self):
        first = search.first_round(10)
        self.assertEqual([search.round_passes(r, first) for r in range(4)],
                         [first, 2 * first, 4 * first, 8 * first])
        # the first round: about FIRST_STEPS chunk trainings, within bounds
        self.assertEqual(search.first_round(1), search.MAX_FIRST)
        self.assertEqual(search.first_round(10 ** 6), search.MIN_FIRST)


class Budget(unittest.TestCase):

    def test_a_round_the_budget_cuts_ends_at_the_same_passes_for_all(self):
        rows = search.Rows([], [0] * 10, [], [0, 1] * 5, 2, 2, [], [])  # 5 training rows per fold
        plan = search.Plan(1, (3,), 0.5, 25, 1, False)  # 2-3-2: 17 weights
        nets = [search.NetworkState(plan, 0, passes=4), search.NetworkState(plan, 1, passes=10)]
        per_pass = 5 * 17
        # room for 20 passes in all: 4 -> 12 and 10 -> 12 take 8 + 2 = 10 passes, 4 -> 13 and 10 -> 13 take 12
        self.assertEqual(search.within_budget(nets, 40, 11 * per_pass, rows), 12)
        self.assertEqual(search.within_budget(nets, 40, 12 * per_pass, rows), 13)
        self.assertEqual(search.within_budget(nets, 9, 100 * per_pass, rows), 9)  # the round fits
        self.assertEqual(search.within_budget(nets, 40, 0, rows), 4)              # no room: nothing moves


class Plans(unittest.TestCase):

    def test_capacity_from_a_few_units_to_128_in_one_and_two_layers(self):
        plans = search.candidate_plans(10, 3)
        sizes = [max(p.hidden) for p in plans]
        self.assertLessEqual(min(sizes), 8)
        self.assertGreaterEqual(max(sizes), 128)
        self.assertEqual(sorted(set(len(p.hidden) for p in plans)), [1, 2])
        self.assertEqual([p.number for p in plans], list(range(1, len(plans) + 1)))
        for p in plans:
            self.assertTrue(0 < p.bounds <= 1, p)

    def test_given_layers_and_bounds_are_the_only_plan(self):
        plans = search.candidate_plans(10, 3, hidden=[5, 4], bounds=0.25)
        self.assertEqual([(p.hidden, p.bounds) for p in plans], [((5, 4), 0.25)])

    def test_continued_plans_and_gentle_ones(self):
        plans = search.candidate_plans(10, 3)
        self.assertEqual([p.hidden for p in plans if not p.fresh], search.HIDDEN_PLANS)
        self.assertEqual([p.hidden for p in plans if p.fresh], search.GENTLE_PLANS)
        for p in plans:
            # a continued chunk takes an epoch; a fresh one needs more, its
            # first only measures the weights
            self.assertEqual((p.chunk, p.epochs) == (search.CHUNK, search.EPOCHS), not p.fresh, p)
            self.assertGreater(p.epochs, 1 if p.fresh else 0, p)

    def test_bounds_narrow_with_the_fan_in(self):
        self.assertEqual(search.bounds_for(4, (8,)), 0.85)
        self.assertEqual(search.bounds_for(64, (128,)), 0.21)
        self.assertEqual(search.bounds_for(1, (1,)), 1.0)


class Ensemble(unittest.TestCase):

    @staticmethod
    def candidate(number, outputs):
        """A candidate whose networks (one per fold of rows 0-3 and 4-7)
        kept these validation outputs of the eight rows."""
        plan = search.Plan(number, (4,), 0.5, 25, 1, False)
        nets = [search.NetworkState(plan, f, kept=0, kept_outputs=outputs[4 * f:4 * f + 4]) for f in (0, 1)]
        return search.Candidate(plan, nets)

    def test_runner_ups_join_while_the_average_is_no_worse(self):
        y = [0, 1, 0, 1, 0, 1, 0, 1]

        def sure(c, right=True):
            return [0.8, 0.2] if (c == 0) == right else [0.2, 0.8]

        a = self.candidate(1, [sure(c) for c in y[:7]] + [[0.45, 0.55]])           # 8 right, row 7 narrowly
        b = self.candidate(2, [sure(c) for c in y[:6]] + [[0.45, 0.55], sure(1)])  # 7 right
        c = self.candidate(3, [sure(c, False) for c in y])                         # none right
        d = self.candidate(4, [sure(c) for c in y])                                # 8 right
        val_rows = {0: [0, 1, 2, 3], 1: [4, 5, 6, 7]}
        chosen, (rows, _) = search.choose_ensemble([a, b, c, d], y, val_rows)
        # b joins: with a, row 6 is right again; c would turn row 6 wrong, and
        # the first that lowers the count ends the list
        self.assertEqual([x.plan.number for x in chosen], [1, 2])
        self.assertEqual(rows, 8)


def forward(shape, values, x):
    """A plain forward pass of the programs' network on one input row."""
    pos = 0
    out = list(x)
    for a, b in zip(shape, shape[1:]):
        nxt = []
        for _ in range(b):
            s = values[pos + a]
            for k in range(a):
                s += values[pos + k] * out[k]
            nxt.append(1.0 / (1.0 + math.exp(-s)))
            pos += a + 1
        out = nxt
    return out


class Centring(unittest.TestCase):

    def test_written_weights_take_the_inputs_as_given(self):
        x = [[0.0, 1.0, 0.25], [0.5, 0.5, 0.5], [1.0, 0.0, 0.75], [0.25, 0.25, 0.0]]
        means, spreads = search.column_stats(x, 3)
        z = search.centred(x, means, spreads)
        for j in range(3):
            col = [r[j] for r in z]
            self.assertAlmostEqual(sum(col) / 4, 0.0, places=12)
            self.assertAlmostEqual(math.sqrt(sum(v * v for v in col) / 4), 1.0, places=12)
        shape = [3, 2, 2]
        values = [0.3, -0.7, 1.1, 0.05, -0.4, 0.9, 0.2, -0.1, 0.6, -0.5, 0.01, 0.8, -0.3, 0.02]
        written = search.export_weights(shape, values, means, spreads)
        self.assertEqual(list(written[8:]), values[8:])  # only the first layer changes
        for xr, zr in zip(x, z):
            for a, b in zip(forward(shape, written, xr), forward(shape, values, zr)):
                self.assertAlmostEqual(a, b, places=12)

    def test_a_column_of_one_value_stays_put(self):
        means, spreads = search.column_stats([[0.5, 0.0], [0.5, 1.0]], 2)
        self.assertEqual((means[0], spreads[0]), (0.5, 1.0))
        self.assertEqual(search.centred([[0.5, 1.0]], means, spreads)[0][0], 0.0)


class Scores(unittest.TestCase):

    def test_margin_loss(self):
        rows = [[0.9, 0.1], [0.55, 0.45], [0.2, 0.8]]
        right, loss = search.score_outputs(rows, [0, 0, 0])
        self.assertEqual(right, 2)
        # room to spare costs nothing; a narrow lead its shortfall; a wrong row more
        self.assertAlmostEqual(loss, (0.0 + (search.MARGIN - 0.1) + (search.MARGIN + 0.6)) / 3, places=12)

    def test_numpy_and_lists_agree(self):
        if search.numpy is None:
            self.skipTest("NumPy is not there")
        rows = [[0.3, 0.6, 0.1], [0.5, 0.2, 0.31], [0.33, 0.33, 0.34]] * 7
        truth = [1, 0, 2] * 7
        self.assertEqual(search.score_outputs(rows, truth),
                         search.score_outputs(search.numpy.array(rows), truth))


# ---------------------------------------------------------------------------
# A scripted library: networks whose progress is a count of chunk trainings

class FakeError(Exception):
    def __init__(self, code, status, text):
        Exception.__init__(self, text)
        self.code, self.status, self.text = code, status, text


class FakeNet:
    """A network whose last value (the output layer's last bias, which the
    centring leaves alone) counts its chunk trainings; its validation
    outputs and training errors follow the script of its hidden layers:
    right(steps) the share of rows it classifies right, error(steps) the
    training error. script.refuse names the hidden layers whose networks
    the library refuses."""
    script = None
    log = []

    def __init__(self, shape, wminus, wplus, torerr, library=None):
        h = tuple(shape[1:-1])
        if h in self.script.refuse:
            raise FakeError(0, 10, "malloc error")
        self.shape = shape
        self.h = h
        self.size = search.weights_of(shape)
        self.w = array.array("d", [0.0] * self.size)
        self.calls = 0   # its trainings, which going back to other weights does not undo

    def close(self):
        pass

    def weights(self, rounded=False):
        return array.array("d", self.w)

    def set_weights(self, values):
        self.w = array.array("d", values)

    def round(self):
        self.w = array.array("d", [float("%f" % v) for v in self.w])

    def train(self, x, t, goal, maxepochs, record=False):
        self.log.append((self.h, "fresh"))
        return self._step(maxepochs)

    def train_next(self, x, t, goal, maxepochs, record=False):
        self.log.append((self.h, "next"))
        return self._step(maxepochs)

    def _step(self, epochs):
        steps = self.w[-1]
        self.w[-1] = steps + 1
        self.calls += 1
        return FakeSegment(2, epochs, [self.script.error(self.h, steps, self.calls - 1)], 0)

    def recognise(self, x):
        x = x.ravel().tolist() if hasattr(x, "ravel") else list(x)  # NumPy rows or a flat array
        steps = self.w[-1]
        n = len(x) // self.shape[0]
        k = self.shape[-1]
        good = int(self.script.right(self.h, steps) * n)
        out = []
        for i in range(n):
            c = int(round(x[i * self.shape[0]] * (k - 1)))
            o = [0.1] * k
            o[c if i < good else (c + 1) % k] = 0.9
            out.append(o)
        return FakeRecognition(out, 0)


class FakeSegment:
    def __init__(self, reason, epochs, errors, overflows):
        self.reason, self.epochs, self.errors, self.overflows = reason, epochs, errors, overflows


class FakeRecognition:
    def __init__(self, outputs, overflows):
        self.outputs, self.overflows = outputs, overflows


class FakeLibrary:
    def threads(self, n):
        return 1


class Script:
    """By default every network gets better with its chunk trainings, the
    wider the faster, and its training error falls."""

    def __init__(self, refuse=(), jump=None, best=None):
        self.refuse = set(refuse)
        self.jump = jump or {}   # hidden -> (from, to) ranges of trainings in which the training error jumps
        self.best = best         # the hidden layers that end up best

    def right(self, h, steps):
        top = 0.95 if h == self.best else 0.8
        return top * (1 - math.exp(-steps / 40.0))

    def error(self, h, steps, calls):
        e = 0.2 / (1 + steps / 10.0)
        return 5 * e if any(a <= calls < b for a, b in self.jump.get(h, ())) else e


def fake_data(nrows=120, k=3):
    """Rows whose first input tells the class (what the scripted network
    reads), the second something else."""
    y = [i % k for i in range(nrows)]
    x = [[c / (k - 1), (i % 7) / 6] for i, c in enumerate(y)]
    return csvdata.Dataset(name="train.csv", columns=3, class_column=3, rule={"class": "last"}, scale=None,
                           classes=["a", "b", "c"][:k], ninput=2, noutput=k, x=x, y=y, warnings=[], dropped=None)


class Scripted(unittest.TestCase):

    def setUp(self):
        self.saved = search.binding
        search.binding = types.SimpleNamespace(Network=FakeNet, LibraryError=FakeError, STOPPED=3,
                                               load=FakeLibrary)
        FakeNet.script = Script()
        FakeNet.log = []
        self.addCleanup(setattr, search, "binding", self.saved)

    def fit(self, **settings):
        lines = []
        stop = search.Stop(time.monotonic(), 1e9)
        res = search.fit(fake_data(), search.Settings(jobs=1, **settings), stop, lines.append)
        return res, lines

    def trainer(self):
        data = fake_data()
        folds = search.fold_of_rows(data.y, search.FOLDS)
        means, spreads = search.column_stats(data.x, 2)
        rows = search.Rows(search.centred(data.x, means, spreads), data.y, data.x, folds, 2, 3, means, spreads)
        return search.Trainer(rows, FakeLibrary())

    def test_a_blow_up_goes_back_to_the_best_weights_with_smaller_chunks(self):
        plan = search.candidate_plans(2, 3, hidden=[32])[0]
        chunks = len(search.chunk_bounds(90, plan.chunk))
        FakeNet.script = Script(jump={(32,): [(5 * chunks, 6 * chunks)]})  # pass 6 jumps
        st = self.trainer().run(search.NetworkState(plan, 0), 12)
        self.assertEqual(st.recoveries, [(6, 5, plan.chunk // 2)])
        self.assertEqual((st.passes, st.chunk, st.done, st.error), (12, plan.chunk // 2, None, None))
        # back to pass 5's weights: the network counts its trainings from there
        self.assertEqual(st.weights[-1], 5 * chunks + 6 * len(search.chunk_bounds(90, plan.chunk // 2)))

    def test_repeated_blow_ups_end_the_network(self):
        plan = search.candidate_plans(2, 3, hidden=[32])[0]
        chunks = len(search.chunk_bounds(90, plan.chunk))
        # a jump every 10 passes (in chunks of any size)
        FakeNet.script = Script(jump={(32,): [(a, a + 8 * chunks) for a in range(10 * chunks, 10 ** 5, 40 * chunks)]})
        st = self.trainer().run(search.NetworkState(plan, 0), 200)
        self.assertEqual(len(st.recoveries), search.MAX_RECOVERIES)
        self.assertRegex(st.done, r"^its training error jumped in pass \d+, a blow-up after 2 recoveries$")
        self.assertLess(st.passes, 200)

    def test_continued_plans_continue_and_gentle_ones_start_afresh(self):
        trainer = self.trainer()
        for plan in search.candidate_plans(2, 3):
            FakeNet.log = []
            trainer.run(search.NetworkState(plan, 1), 3)
            kinds = [k for _, k in FakeNet.log]
            if plan.fresh:
                self.assertEqual(set(kinds), {"fresh"}, plan)
            else:
                self.assertEqual(kinds[0], "fresh", plan)
                self.assertEqual(set(kinds[1:]), {"next"}, plan)

    def race(self, runner_order=None):
        """A race of every plan on the fake data, trained here (in the
        given order of each round's tasks): the Race."""
        trainer = self.trainer()

        class Runner:
            def run(self, tasks):
                order = runner_order(len(tasks)) if runner_order else range(len(tasks))
                done = {i: trainer.run(*tasks[i]) for i in order}
                return [done[i] for i in range(len(tasks))]

        plans = search.candidate_plans(2, 3)
        race = search.Race([search.Candidate(p, [search.NetworkState(p, f) for f in range(4)]) for p in plans])
        val_rows = {f: [i for i, g in enumerate(trainer.rows.folds) if g == f] for f in range(4)}
        search.run_race(race, Runner(), trainer.rows, val_rows, 8, search.Stop(time.monotonic(), 1e9),
                        lambda s: None)
        return race

    def test_most_of_the_work_goes_to_the_best_candidate(self):
        FakeNet.script = Script(best=(64, 32))
        race = self.race()
        work = {c.plan.number: sum(n.work for n in c.nets) for c in race.cands}
        self.assertEqual(max(work, key=work.get), 5)
        self.assertGreater(work[5], sum(work.values()) / 3)
        best = next(c for c in race.cands if c.plan.number == 5)
        self.assertIsNone(best.out)
        self.assertTrue(all(c.out.startswith("left the race after round ") for c in race.cands if c is not best))
        res, lines = self.fit()
        self.assertRegex(res.summary, r"^zolvane-fit \S+: 4 networks 2-64-32-3, an ensemble averaging their outputs\n")
        self.assertRegex(res.summary, r"(?m)^candidate 5: 2-64-32-3, .*: kept in the model$")
        self.assertTrue(lines[0].startswith("120 rows, 3 classes; 8 candidates on 4 folds, 1 at a time"), lines)

    def test_a_failed_candidate_is_recorded_and_the_fit_goes_on(self):
        FakeNet.script = Script(refuse=[(128,), (128, 64)])
        res, _ = self.fit()
        self.assertIsNotNone(res.summary)
        self.assertRegex(res.summary, r"(?m)^candidate 3: 2-128-3, .*: failed: malloc error \(status 10\)$")
        self.assertRegex(res.summary, r"(?m)^candidate 6: 2-128-64-3, .*: failed: malloc error \(status 10\)$")
        self.assertTrue(res.networks)
        self.assertFalse(any(n.shape[1] == 128 for n in res.networks))

    def test_every_candidate_failing_is_refused_with_why(self):
        FakeNet.script = Script(refuse=search.HIDDEN_PLANS + search.GENTLE_PLANS)
        with self.assertRaises(search.Refusal) as e:
            self.fit()
        self.assertRegex(str(e.exception), r"^every candidate failed: 2-8-3: malloc error \(status 10\); ")

    def test_the_order_of_trainings_changes_nothing(self):
        results = []
        for order in (None, lambda n: range(n - 1, -1, -1), lambda n: sorted(range(n), key=lambda i: (i * 7) % n)):
            race = self.race(order)
            results.append([(c.out, c.scores, [(n.passes, n.kept, list(n.kept_export)) for n in c.nets])
                            for c in race.cands])
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], results[2])

    def test_nobody_leaves_while_nobody_has_learned(self):
        class Late(Script):
            def right(self, h, steps):
                # every row of one class only (a third: what naming one
                # class gets) until 400 trainings, then better
                return 1 / 3 if steps < 400 else 0.9
        FakeNet.script = Late()
        res, lines = self.fit()
        rounds = [l for l in lines if " round " in l]
        self.assertEqual(rounds[0].count("%"), 8, rounds)   # all eight after round 1
        self.assertIn("kept in the model", res.summary)

    def test_a_stop_keeps_the_best_so_far_and_says_so(self):
        calls = []

        class Soon(search.Stop):
            def due(self):
                calls.append(1)
                return len(calls) > 2000
        data = fake_data()
        res = search.fit(data, search.Settings(jobs=1), Soon(time.monotonic(), 60), lambda s: None)
        self.assertTrue(res.cut)
        self.assertRegex(res.summary, r"\ncut short by the time bound of 60 s: the model holds the best networks so far\n$")

    def test_a_stop_before_any_validation_keeps_nothing(self):
        class Now(search.Stop):
            def due(self):
                return True
        res = search.fit(fake_data(), search.Settings(jobs=1), Now(time.monotonic(), 60), lambda s: None)
        self.assertEqual((res.summary, res.networks, res.cut), (None, [], True))


if __name__ == "__main__":
    toolcase.main({})

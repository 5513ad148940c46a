"""The fit: from a classifier's training rows to the networks of a model.

Every training is a zolvane run and every recognition a zolvish run; this
module plans them, watches them and keeps the best weights:

  - splits the rows into four folds by a fixed rule (within each class, in
    file order, the j-th row goes to fold j mod 4) and trains a network per
    fold, on the other three folds, validated on its own (two networks per
    fold when the training is small);
  - trains in passes over chunks of about 150 rows in an order that mixes
    the classes, each chunk a zolvane run resuming from the weights of the
    one before, to a goal a tenth below the mean error the chunks had at the
    start of the previous pass: the trainer's momentum step grows with the
    number of patterns, so small chunks keep its direction able to turn;
  - watches every run's progress lines: a run whose error stays the same
    for 400 epochs, or sits at a round multiple of a saturated unit's error
    for 100, has frozen; a run that has not reached its goal after 3000
    epochs has stalled; either is stopped with SIGINT and its weights are
    dropped; a fold whose pass froze in every chunk, or that learned nothing
    in 10 passes, starts again with other bounds or smaller chunks;
  - classifies the validation rows with zolvish after every pass, keeps
    each fold's weights of the lowest validation error, and stops a fold 40
    passes after the error last fell by 2 % (or after 3 passes in which no
    chunk reached its goal);
  - keeps the networks as an ensemble: zolvane-predict averages their
    outputs.

The stopping decisions depend on the progress lines and the validation
outputs only, never on the clock, so a run that ends before its time bound
writes a byte-identical model.

The entry point is fit(data, settings, stop, report): a Dataset of csvdata,
the Settings, the Stop request and a function that prints one progress line;
it returns a FitResult, which model.write_model turns into the directory.
"""

import math
import os
import selectors
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from fractions import Fraction
from typing import Callable, List, Optional, Tuple

from . import csvdata, model, process, programs
from .command import Refusal, version
from .csvdata import names_text, rule_text
from .scores import first_largest

FOLDS = 4
CHUNK = 150           # rows per chunk, about
GOAL_FACTOR = 0.9     # a chunk's goal: this times the previous pass's mean error
TORERR = 0.00001
TARGET_LOW, TARGET_HIGH = 0.1, 0.9
RUN_EPOCHS = 3000     # a chunk run that has not reached its goal by then has stalled
FROZEN_EPOCHS = 400   # the same error for so many epochs: frozen
ROUND_EPOCHS = 100    # ... or at a round multiple of a saturated unit's error
PATIENCE = 40         # passes after the best one before a network is done
IMPROVEMENT = 0.02    # the share by which the validation error must fall to count
MAX_PASSES = 2000
STALLS = 3            # passes in a row in which no chunk reached its goal
LEARN_PASSES = 10     # passes in which an attempt must beat the chance level
REPORT_EVERY = 10
STOP_WAIT = 2.0       # seconds a stopped trainer gets before it is told again
REPORT_WAIT = 5.0     # seconds without a progress line after which a pass gets one
REPEAT_WORK = 500000  # rows x weights up to which each fold trains two networks
REPEAT_SCALE = 0.75   # the second network's bounds, against the first's
TRAINER_DIVERGED = 11  # zolvane's exit status when the training diverged


# ---------------------------------------------------------------------------
# The interface

@dataclass
class Settings:
    """What the user chose: hidden layer sizes and initial bounds (None:
    chosen from the data), the time bound in seconds, the trainings at once
    (None: the processors this process may use)."""
    hidden: Optional[List[int]] = None
    bounds: Optional[float] = None
    time: float = 60.0
    jobs: Optional[int] = None


@dataclass
class FitResult:
    """What a fit gives: the text of model.txt (None when no network was
    kept), the kept networks, the training targets (low, high), the
    overflow lines the programs wrote, and whether a stop or the time bound
    cut a network short."""
    summary: Optional[str]
    networks: List[model.SavedNetwork]
    targets: Tuple[float, float]
    overflows: int
    cut: bool


class Stop:
    """The shared stop request: a signal number, or the time bound of
    seconds from started (time.monotonic())."""

    def __init__(self, started, seconds):
        self.started = started
        self.deadline = started + seconds
        self.signal = None
        self.event = threading.Event()

    def request(self, signum):
        """A stop signal arrived (the first one is the one named)."""
        if self.signal is None:
            self.signal = signum
        self.event.set()

    def due(self):
        return self.event.is_set() or time.monotonic() >= self.deadline

    def why(self):
        return "signal" if self.signal is not None else "time"

    def what(self):
        """What cut the run short, for the account in model.txt."""
        if self.signal is not None:
            return "stop (%s)" % signal.Signals(self.signal).name
        return "time bound"


# ---------------------------------------------------------------------------
# Folds and orders

def fold_of_rows(y, folds):
    """Row i's fold: within each class, in file order, the j-th row goes to
    fold j mod folds."""
    seen = {}
    out = []
    for c in y:
        j = seen.get(c, 0)
        seen[c] = j + 1
        out.append(j % folds)
    return out


class Random:
    """SplitMix64: a small generator of its own, so that an order depends
    on nothing but its seed (not on the Python version)."""

    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.state = seed & self.MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & self.MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.MASK
        return z ^ (z >> 31)

    def below(self, n):
        """Uniform in 0 .. n-1 (rejection keeps it unbiased)."""
        limit = (1 << 64) - (1 << 64) % n
        while True:
            v = self.next()
            if v < limit:
                return v % n

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


def mixed_order(rows, y, seed):
    """The rows in an order that spreads every class evenly: each class's
    rows shuffled, then merged by their relative position within the class
    (j + u) / n, u a random offset per class, so that any run of consecutive
    rows holds the classes in about their shares."""
    rng = Random(seed)
    by_class = {}
    for i in rows:
        by_class.setdefault(y[i], []).append(i)
    keyed = []
    for c in sorted(by_class):
        members = by_class[c]
        rng.shuffle(members)
        offset = rng.below(1 << 20)
        for j, i in enumerate(members):
            keyed.append((Fraction((j << 20) + offset, len(members)), c, i))
    keyed.sort()
    return [k[2] for k in keyed]


def chunk_bounds(n, size):
    """Start and end of each chunk of about size rows."""
    k = max(1, int(round(n / float(size))))
    return [(i * n // k, (i + 1) * n // k) for i in range(k)]


# ---------------------------------------------------------------------------
# The plan

def choose_hidden(data):
    """One hidden layer of as many units as inputs and outputs together,
    from 8 to 64."""
    return [min(64, max(8, data.ninput + data.noutput))]


def choose_bounds(data, hidden):
    """Weights of both signs, narrower the more inputs a unit has: 2.4 /
    sqrt(fan-in) for the largest fan-in, at most 1 (two digits)."""
    fan = max([data.ninput] + hidden)
    b = min(1.0, 2.4 / math.sqrt(fan))
    return float("%.2g" % b)


def attempt_plans(first, chosen, chunk):
    """What a fold tries, in order, as (bounds, chunk size): the first
    bounds and the chunks; then, after a freeze or a start that learned
    nothing, narrower bounds (a third of the smaller of the first and the
    chosen ones), then smaller chunks too, then narrower bounds again."""
    b = min(first, chosen) / 3
    small = max(20, chunk // 2)
    return [(first, chunk), (b, chunk), (b, small), (b / 3, small)]


def fmt_bound(b):
    return "%.6g" % b


# ---------------------------------------------------------------------------
# Running the trainer

@dataclass
class RunResult:
    """One zolvane run: how it ended ("goal", "frozen", "stalled", "stopped"
    or "failed"), the error of its first epoch (the chunk's error at the
    start weights) and of its last, its epochs, its overflow lines, what
    went wrong, and its exit status."""
    outcome: Optional[str] = None
    first: Optional[float] = None
    last: Optional[float] = None
    epochs: int = 0
    overflows: int = 0
    message: str = ""
    status: Optional[int] = None


class Detector:
    """Watches one run's progress lines (one per epoch)."""

    def __init__(self, patterns, outputs):
        self.unit = TARGET_LOW * TARGET_LOW / (patterns * outputs)  # a saturated output's share
        self.resolution_ok = 5e-7 / self.unit < 0.05
        self.value = None
        self.since = 0

    def frozen(self, cycle, err):
        if err != self.value:
            self.value, self.since = err, cycle
            return None
        same = cycle - self.since
        if same >= FROZEN_EPOCHS:
            return "error %.6f unchanged for %d epochs" % (err, same)
        if self.resolution_ok and same >= ROUND_EPOCHS:
            q = err / self.unit
            if q >= 1 and abs(q - round(q)) < 0.05:
                return ("error %.6f (a whole number of saturated outputs) unchanged for %d epochs"
                        % (err, same))
        return None


def parse_progress(line):
    """(cycle, error) of a progress line, else None."""
    head = b"nntrain: cycle "
    if not line.startswith(head):
        return None
    a, sep, b = line[len(head):].partition(b", mean square error per unit =")
    if not sep:
        return None
    try:
        return int(a), float(b)
    except ValueError:
        return None


class Stopping:
    """A trainer asked to stop with SIGINT: it finishes its epoch and saves
    its weights (which are dropped here). An epoch of a large network can
    take long, so a second SIGINT follows after STOP_WAIT seconds (a later
    stop ends the trainer at once, without saving) and SIGKILL after twice
    that."""

    def __init__(self, p):
        self.p = p
        self.since = time.monotonic()
        self.sent = 1
        p.send_signal(signal.SIGINT)

    def insist(self):
        waited = time.monotonic() - self.since
        if self.p.poll() is not None:
            return
        if self.sent == 1 and waited >= STOP_WAIT:
            self.sent = 2
            self.p.send_signal(signal.SIGINT)
        elif self.sent == 2 and waited >= 2 * STOP_WAIT:
            self.sent = 3
            self.p.kill()


def run_trainer(zolvane, args, workdir, env, stop, patterns, outputs, goal):
    """One zolvane run: watches its progress lines and stops it with SIGINT
    when it freezes or stalls, or at a stop request."""
    res = RunResult()
    errpath = os.path.join(workdir, "train.err")
    with open(errpath, "wb") as ef:
        p = process.start([zolvane] + args, stdout=subprocess.PIPE, stderr=ef, cwd=workdir, env=env)
    det = Detector(patterns, outputs)
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    buf = b""
    said = []
    stopping = None  # when the run was asked to stop
    fd = p.stdout.fileno()
    while True:
        if stopping is None and stop.due():
            stopping = Stopping(p)
            res.outcome = "stopped"
        if stopping is not None:
            stopping.insist()
        if not sel.select(timeout=0.2):
            continue
        block = os.read(fd, 1 << 16)
        if not block:
            break
        lines = (buf + block).split(b"\n")
        buf = lines.pop()
        for line in lines:
            pr = parse_progress(line)
            if pr is None:
                if line.startswith(b"nnerror"):
                    said.append(line.decode("utf-8", "replace"))
                continue
            if stopping is not None:
                continue  # epochs after the decision depend on when the signal came
            cycle, err = pr
            res.last, res.epochs = err, cycle
            if cycle == 1:
                res.first = err
            why = det.frozen(cycle, err)
            if why is None and cycle >= RUN_EPOCHS:
                res.outcome, why = "stalled", "goal %.6f not reached in %d epochs" % (goal, cycle)
            elif why is not None:
                res.outcome = "frozen"
            if why is not None:
                res.message = why
                stopping = Stopping(p)
    sel.close()
    p.stdout.close()
    res.status = p.wait()
    res.overflows, other = programs.count_overflows(errpath)
    os.unlink(errpath)
    if res.outcome is None and res.status != 0 and stop.due():
        res.outcome = "stopped"  # Ctrl-C reached the trainer too: it saved and ended by SIGINT
    if res.outcome is None:
        if res.status == 0:
            res.outcome = "goal"
        else:
            res.outcome = "failed"
            res.message = "zolvane ended with status %d%s" % (
                res.status, ": " + said[0] if said else (": " + other[0] if other else ""))
    return res


# ---------------------------------------------------------------------------
# One network

@dataclass(frozen=True, order=True)
class Score:
    """A validation score, the larger the better: the negated mean square
    error against the training targets first, then the accuracy."""
    neg_mse: float
    accuracy: float


def score_of(rows, truth):
    """The Score of validation output rows against the true classes."""
    right = 0
    sq = 0.0
    for r, c in zip(rows, truth):
        if first_largest(r) == c:
            right += 1
        for j, v in enumerate(r):
            t = TARGET_HIGH if j == c else TARGET_LOW
            sq += (v - t) * (v - t)
    return Score(-sq / (len(truth) * len(rows[0])), right / len(truth))


def target_row(c, n):
    return [TARGET_HIGH if j == c else TARGET_LOW for j in range(n)]


@dataclass
class Context:
    """What every network's training shares: the data and its folds, the
    shape, the bounds (given and chosen), the work directory, the programs
    and their environment, the stop request, the progress report and the
    number of networks."""
    data: csvdata.Dataset
    folds: List[int]
    shape: List[int]
    bounds: float
    chosen: float
    work: str
    progs: dict
    env: dict
    stop: Stop
    report: Callable[[str], None]
    total: int


@dataclass
class Best:
    """A network's best weights so far: their score, the attempt and pass
    that gave them, and the epochs trained until then."""
    score: Score
    attempt: int
    passno: int
    epochs: int


@dataclass
class AttemptRecord:
    """One attempt as model.txt tells it: its bounds, its chunks, the passes
    it ran and how it ended."""
    bounds: float
    chunks: int
    passes: int = 0
    end: str = ""


@dataclass
class AttemptState:
    """The running state of one attempt: the chunks' goal, its best score
    and the pass from which its patience counts, whether it has beaten the
    largest class, its pass number."""
    goal: float = 1.0
    best: Optional[Score] = None
    patience_from: int = 0
    learned: bool = False
    passno: int = 0


class Network:
    """One network: trained on the rows of the other folds, validated on
    its fold's rows. With two networks per fold, the second starts from
    bounds a quarter narrower and another row order."""

    def __init__(self, ctx, number, fold, repeat):
        self.number = number
        self.fold = fold
        self.repeat = repeat
        self.ctx = ctx
        self.data = ctx.data
        self.train_rows = [i for i, f in enumerate(ctx.folds) if f != fold]
        self.val_rows = [i for i, f in enumerate(ctx.folds) if f == fold]
        self.shape = ctx.shape
        self.bounds = ctx.bounds * REPEAT_SCALE ** repeat
        self.chosen = ctx.chosen * REPEAT_SCALE ** repeat
        self.dir = os.path.join(ctx.work, "net-%d" % number)
        os.mkdir(self.dir)
        self.progs, self.env, self.stop = ctx.progs, ctx.env, ctx.stop
        self.truth = [self.data.y[i] for i in self.val_rows]
        counts = {}
        for c in self.truth:
            counts[c] = counts.get(c, 0) + 1
        self.chance = max(counts.values()) / len(self.truth) if self.truth else 1.0
        # results
        self.best = None          # Best
        self.best_outputs = None  # validation outputs of the best weights
        self.attempts = []        # AttemptRecord per attempt
        self.epochs = 0
        self.runs = 0
        self.overflows = 0
        self.cut = None           # "time" or "signal" when a stop ended it
        self.error = None
        self.said = time.monotonic()  # the last progress line (for long passes)

    def shape_args(self):
        return programs.shape_args(self.shape)

    def write_sets(self, chunk):
        """The chunk files of the training rows, in a mixed order."""
        order = mixed_order(self.train_rows, self.data.y, self.number)
        n = self.data.noutput
        chunks = []
        for k, (a, b) in enumerate(chunk_bounds(len(order), chunk)):
            rows = [self.data.x[i] + target_row(self.data.y[i], n) for i in order[a:b]]
            name = "chunk-%d.trn" % (k + 1)
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(csvdata.rows_text(rows))
            chunks.append((name, b - a))
        return chunks

    def write_validation(self):
        with open(os.path.join(self.dir, "val.rgn"), "w") as f:
            f.write(csvdata.rows_text([self.data.x[i] for i in self.val_rows]))

    def train_chunk(self, name, size, goal, bounds):
        args = self.shape_args() + [
            "-w+=%s" % fmt_bound(bounds), "-w-=%s" % fmt_bound(-bounds), "-torerr=%g" % TORERR,
            "-ftrain=" + name, "-samp=%d" % size, "-err=%.9g" % goal, "-r=1",
            "-fdumpin=current.dmp", "-fdump=next.dmp"]
        res = run_trainer(self.progs["zolvane"], args, self.dir, self.env, self.stop, size,
                          self.shape[-1], goal)
        self.runs += 1
        self.epochs += res.epochs
        self.overflows += res.overflows
        nxt = os.path.join(self.dir, "next.dmp")
        if res.outcome == "goal":
            os.replace(nxt, os.path.join(self.dir, "current.dmp"))
        elif os.path.exists(nxt):
            os.unlink(nxt)
        return res

    def validate(self):
        rows, overflows = programs.recognise(
            self.progs["zolvish"], self.shape_args(), "current.dmp", "val.rgn", len(self.val_rows),
            self.shape[-1], self.dir, self.env)
        self.overflows += overflows
        return rows

    def say(self, text):
        self.said = time.monotonic()
        self.ctx.report("%6.1f s  net %d/%d  %s" % (time.monotonic() - self.stop.started, self.number,
                                                     self.ctx.total, text))

    def run(self):
        try:
            self.write_validation()
            plans = attempt_plans(self.bounds, self.chosen, CHUNK)
            for number, (bounds, chunk) in enumerate(plans, 1):
                verdict = self.attempt(number, bounds, chunk)
                if verdict != "retry" or number == len(plans):
                    break
            if self.best is not None and not self.cut:
                b = self.best
                self.say("done: %s; kept pass %d%s, validation %.2f %%"
                         % (self.attempts[-1].end, b.passno, " of attempt %d" % b.attempt if b.attempt > 1 else "",
                            100 * b.score.accuracy))
        except Refusal as e:
            if self.stop.due():  # a program that the stop ended too
                self.cut = self.stop.why()
            else:
                self.error = str(e)
        except OSError as e:
            self.error = str(process.work_error(self.ctx.work, e))

    def attempt(self, number, bounds, chunk):
        """One start from the initial weights; returns "done" or "retry"."""
        for f in ("current.dmp", "next.dmp"):
            if os.path.exists(os.path.join(self.dir, f)):
                os.unlink(os.path.join(self.dir, f))
        chunks = self.write_sets(chunk)
        rec = AttemptRecord(bounds=bounds, chunks=len(chunks))
        self.attempts.append(rec)
        return self.passes(number, bounds, chunks, rec)

    def run_pass(self, chunks, goal, bounds):
        """Trains on each chunk in turn: the chunks' errors at the start of
        their runs, how many reached the goal, how many froze (and why); None
        when a stop ended the pass."""
        firsts, reached, frozen, why = [], 0, 0, ""
        for name, size in chunks:
            res = self.train_chunk(name, size, goal, bounds)
            if res.outcome == "stopped":
                return None
            if res.outcome == "failed":
                if res.status != TRAINER_DIVERGED:
                    raise Refusal(res.message)
                res.outcome, res.message = "frozen", "training diverged"  # like a freeze
            if res.first is not None:
                firsts.append(res.first)
            if res.outcome == "goal":
                reached += 1
            elif res.outcome == "frozen":
                frozen += 1
                why = res.message
        return firsts, reached, frozen, why

    def keep_if_better(self, rows, number, st):
        """The validation score of the pass; keeps the weights when they are
        the fold's best (st holds the attempt's best, for its patience)."""
        score = score_of(rows, self.truth)
        if score.accuracy > self.chance:
            st.learned = True
        # The mean square error picks the weights: on a few dozen rows the
        # accuracy moves in steps of several points and ties often. Patience
        # counts from the last pass that lowered it by a fiftieth or more.
        if st.best is None or score > st.best:
            much = st.best is None or -score.neg_mse < -st.best.neg_mse * (1 - IMPROVEMENT)
            st.best = score
            if much:
                st.patience_from = st.passno
        if self.best is None or score > self.best.score:
            self.best = Best(score, number, st.passno, self.epochs)
            self.best_outputs = rows
            shutil.copyfile(os.path.join(self.dir, "current.dmp"), os.path.join(self.dir, "best.dmp"))
        return score

    def passes(self, number, bounds, chunks, rec):
        """Passes over the chunks until the attempt is over: "done", or
        "retry" when it froze or learned nothing."""
        st = AttemptState()
        factor, stalls = GOAL_FACTOR, 0
        while st.passno < MAX_PASSES:
            st.passno += 1
            p = st.passno
            result = self.run_pass(chunks, st.goal, bounds)
            if result is None:
                self.cut = self.stop.why()
                rec.end = "cut short by the %s in pass %d" % (self.stop.what(), p)
                return "done"
            firsts, reached, frozen, why = result
            rec.passes = p
            if not os.path.exists(os.path.join(self.dir, "current.dmp")):
                return self.failed(number, rec, "every run froze in pass %d (%s)" % (p, why))
            score = self.keep_if_better(self.validate(), number, st)
            mean = sum(firsts) / len(firsts) if firsts else st.goal
            if p % REPORT_EVERY == 0 or time.monotonic() - self.said >= REPORT_WAIT:
                self.say("pass %d  error %.6f  validation %.2f %%, kept pass %d (%.2f %%)"
                         % (p, mean, 100 * score.accuracy, self.best.passno, 100 * self.best.score.accuracy))
            if frozen == len(chunks) and p > 1:
                return self.ended(number, rec, st, "every run froze in pass %d (%s)" % (p, why))
            if p >= LEARN_PASSES and not st.learned:
                return self.failed(number, rec, "no better than the largest class after %d passes" % p)
            if reached == 0 and p > 1:
                stalls += 1
                factor = (1 + factor) / 2
                if stalls >= STALLS:
                    return self.ended(number, rec, st, "no chunk reached its goal in %d passes in a row" % stalls)
            else:
                stalls, factor = 0, GOAL_FACTOR
            if p - st.patience_from >= PATIENCE:
                return self.ended(number, rec, st, "the validation error has not fallen by %g %% in %d passes"
                                  % (100 * IMPROVEMENT, PATIENCE))
            st.goal = mean * factor
        rec.end = "%d passes" % MAX_PASSES
        return "done"

    def ended(self, number, rec, st, text):
        """The attempt is over: done when it learned something, else a
        failure that the next attempt retries."""
        if not st.learned:
            return self.failed(number, rec, text)
        rec.end = text
        return "done"

    def failed(self, number, rec, text):
        rec.end = text
        self.say("attempt %d: %s" % (number, text))
        return "retry"


# ---------------------------------------------------------------------------
# The whole run

processors = process.processors


def thread_share(jobs, total):
    """Each run's threads: its share of the processors, at most the cap of
    OMP_NUM_THREADS the tool was given (read as the programs read it)."""
    share = max(1, processors() // min(jobs, total))
    cap = process.thread_cap()
    return min(share, cap) if cap else share


def train_networks(nets, jobs, stop):
    """Trains the networks, jobs at a time; each is independent of the
    others, so the order in which they run changes nothing in their results."""
    queue = list(nets)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                f = queue.pop(0)
            if stop.due():
                f.cut = stop.why()
                continue
            f.run()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(jobs, len(nets)))]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.2)


def ensemble_outputs(nets, nrows):
    """Each row's validation outputs: the average of the networks that did
    not train on it."""
    total, count = [None] * nrows, [0] * nrows
    for n in nets:
        if n.best_outputs is None:
            continue
        for i, r in zip(n.val_rows, n.best_outputs):
            total[i] = list(r) if total[i] is None else [a + b for a, b in zip(total[i], r)]
            count[i] += 1
    return [None if t is None else [v / c for v in t] for t, c in zip(total, count)]


def networks_per_fold(data, shape):
    """Two networks per fold for a small training (rows x weights up to
    REPEAT_WORK), whose validation parts are small and noisy and whose
    networks are quick to train: their average is steadier."""
    weights = sum(a * b for a, b in zip(shape, shape[1:]))
    return 2 if len(data.y) * weights <= REPEAT_WORK else 1


def count_chunks(n):
    return "1 chunk" if n == 1 else "%d chunks" % n


def summary_text(data, settings, nets, shape, bounds, oof, stop):
    """model.txt: what ran. Only figures that do not depend on the clock, so
    that a reproducible run writes the same text."""
    kept = [f for f in nets if f.best is not None]
    right = sum(1 for i, r in enumerate(oof) if r is not None and first_largest(r) == data.y[i])
    seen = sum(1 for r in oof if r is not None)
    lines = ["zolvane-fit %s: %s networks %s, an ensemble averaging their outputs"
             % (version(), len(kept), "-".join(str(s) for s in shape)),
             "data: %s, %d rows, %d inputs, %d classes (%s), class column %d (%s)"
             % (os.path.basename(data.name), len(data.y), data.ninput, data.noutput,
                names_text(data.classes), data.class_column, rule_text(data.rule)),
             "validation accuracy: %d of %d rows right, %.2f %% (each row by the networks that did not train on it)"
             % (right, seen, 100.0 * right / seen if seen else 0.0),
             "training: %d folds by class and file order, %s each; chunks of about %d rows; targets %g and %g;"
             " -torerr=%g; initial bounds +-%s" % (max(f.fold for f in nets) + 1,
                                                   "one network" if nets[-1].repeat == 0 else "two networks",
                                                   CHUNK, TARGET_LOW, TARGET_HIGH, TORERR, fmt_bound(bounds)),
             ""]
    for f in nets:
        head = "net-%d" % (kept.index(f) + 1) if f in kept else "network %d (not kept)" % f.number
        lines.append("%s: validated on fold %d (%d rows), trained on the others (%d rows)"
                     % (head, f.fold + 1, len(f.val_rows), len(f.train_rows)))
        for n, rec in enumerate(f.attempts, 1):
            lines.append("  attempt %d: bounds +-%s, %d passes over %s: %s"
                         % (n, fmt_bound(rec.bounds), rec.passes, count_chunks(rec.chunks), rec.end))
        if f.best is not None:
            b = f.best
            lines.append("  kept: attempt %d pass %d, validation %.2f %% (mean square error %.6f), after %d epochs"
                         % (b.attempt, b.passno, 100 * b.score.accuracy, -b.score.neg_mse, b.epochs))
        elif f.cut:
            lines.append("  not trained before the %s" % stop.what())
        lines.append("  %d epochs in %d trainer runs, %d overflow lines" % (f.epochs, f.runs, f.overflows))
    cut = [f for f in nets if f.cut]
    if cut:
        lines.append("")
        what = "time bound of %g s" % settings.time if stop.signal is None else stop.what()
        lines.append("cut short by the %s: %d of %d networks had not finished" % (what, len(cut), len(nets)))
    return "\n".join(lines) + "\n"


def fit(data, settings, stop, report):
    """Trains the networks of a model on the Dataset data; report(text)
    prints one progress line. A training that failed for another reason
    than a stop is a Refusal with its message."""
    progs = {p: programs.find_program(p) for p in ("zolvane", "zolvish")}
    hidden = settings.hidden or choose_hidden(data)
    shape = [data.ninput] + hidden + [data.noutput]
    chosen = choose_bounds(data, hidden)
    bounds = settings.bounds or chosen
    jobs = settings.jobs or processors()
    fold = fold_of_rows(data.y, FOLDS)
    nfolds = min(FOLDS, max(fold) + 1)
    if nfolds < 2:
        raise Refusal("%s: every class has a single row: none is left to validate on" % data.name)
    repeats = networks_per_fold(data, shape)
    total = nfolds * repeats
    env = dict(os.environ, OMP_NUM_THREADS=str(thread_share(jobs, total)))
    report("%d rows, %d classes; %d networks %s, bounds +-%s, %d at a time, %d s at most"
           % (len(data.y), data.noutput, total, "-".join(str(s) for s in shape), fmt_bound(bounds),
              min(jobs, total), settings.time))
    with process.work_directory("zolvane-fit") as work:
        ctx = Context(data=data, folds=fold, shape=shape, bounds=bounds, chosen=chosen, work=work,
                      progs=progs, env=env, stop=stop, report=report, total=total)
        nets = [Network(ctx, r * nfolds + k + 1, k, r) for r in range(repeats) for k in range(nfolds)]
        train_networks(nets, jobs, stop)
        failed = [f for f in nets if f.error]
        if failed and stop.signal is None:
            raise Refusal(failed[0].error)
        kept = [f for f in nets if f.best is not None]
        result = FitResult(summary=None, networks=[], targets=(TARGET_LOW, TARGET_HIGH),
                           overflows=sum(f.overflows for f in nets), cut=any(f.cut for f in nets))
        if not kept:
            return result
        oof = ensemble_outputs(nets, len(data.y))
        result.summary = summary_text(data, settings, nets, shape, bounds, oof, stop)
        for f in kept:
            with open(os.path.join(f.dir, "best.dmp"), "rb") as src:
                result.networks.append(model.SavedNetwork(shape=list(shape), weights=src.read()))
        return result

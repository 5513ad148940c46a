"""The fit: from a classifier's training rows to the networks of a model.

The search trains candidate networks in memory, through the library of the
programs' own code (binding), and keeps those that classify held-out rows
best:

  - the rows are dealt into four folds (within each class, in file order,
    the j-th row goes to fold j mod 4); a candidate trains one network per
    fold, on the other three, validated on its own, so that each row is
    validated by a network that did not train on it;
  - a candidate is a plan: the hidden layers (from 8 units to 128, one or
    two layers), the initial bounds, the rows per chunk and how a chunk is
    trained;
  - a network trains in passes over its training rows in chunks: each chunk
    is a short training with the trainer's own adaptation and acceptance,
    continued from where the chunk before left the trial change (or, for a
    gentle plan, started afresh and run for a few epochs);
  - inside the search every input is centred and scaled by its mean and
    spread; the weights written out take the inputs scaled to [0, 1], as
    zolvane-csv and zolvane-predict give them (the first layer absorbs the
    centring), and every validation figure comes from those weights with
    six decimals, as the weights file holds them, so that zolvish gives the
    same outputs;
  - after every pass the network classifies its validation rows; it stops
    when, over the last third of its passes (at least MIN_PATIENCE), it has
    neither classified more rows right than ever before nor lowered its
    margin loss by GAIN (a network that has learned nothing yet gets longer);
  - a network whose training error jumps (a blow-up) goes back to its best
    weights with chunks of half the rows; after MAX_RECOVERIES it ends;
  - candidates race by successive halving: each round doubles the passes,
    and once every candidate's networks have reported, the better half (by
    the rows their networks classify right) goes on;
  - the model is the winner's networks, joined by the runner-ups' while
    their average classifies at least as many held-out rows right.

Every decision depends on the work done and the validation results, never
on the clock or on the order in which results arrive, so the same rows and
settings give the same model at any --jobs and on any machine, unless the
time bound or a signal cuts the search short (the summary then says so).

The entry point is fit(data, settings, stop, report): a Dataset of csvdata,
the Settings, the Stop request and a function that prints one progress line;
it returns a FitResult, which model.write_model turns into the directory.
"""

import array
import math
import os
import signal
import tempfile
import threading
import time
from dataclasses import dataclass, field, replace
from fractions import Fraction
from typing import List, Optional, Tuple

from . import binding, model, process
from .command import Refusal, version
from .csvdata import names_text, rule_text
from .scores import first_largest

try:
    import numpy
except ImportError:  # the tools run on the standard library alone
    numpy = None

FOLDS = 4
TARGET_LOW, TARGET_HIGH = 0.1, 0.9
TORERR = 0.00001
CHUNK, EPOCHS = 25, 1               # a continued chunk: rows, epochs
GENTLE_CHUNK, GENTLE_EPOCHS = 50, 3  # a fresh chunk: rows, epochs
HIDDEN_PLANS = [(8,), (32,), (128,), (32, 16), (64, 32), (128, 64)]
GENTLE_PLANS = [(8,), (32,)]
FIRST_STEPS = 1500        # chunk trainings of the race's first round, about
MIN_FIRST, MAX_FIRST = 8, 48  # ... in at least and at most so many passes
UNLEARNED_STEPS = 12000   # chunk trainings given a network that has learned nothing yet
MIN_PATIENCE = 10         # passes a network's progress is judged on, at least
PATIENCE_SHARE = 1 / 3    # ... else this share of its passes so far
GAIN = 0.005              # the share by which the margin loss must fall over them
MARGIN = 0.3              # a row's lead of its class output over the others that costs nothing
MAX_PASSES = 1000
MAX_ENSEMBLE = 3          # candidates in the model, at most
BLOWUP = 2.0              # a pass's training error above this many times the lowest: a blow-up
MAX_RECOVERIES = 2
MIN_CHUNK = 5
MIN_SPREAD = 1e-3         # an input's spread, at least (a column of one value: 1)
WORK_BUDGET = 2e11        # multiply-adds (rows x epochs x weights) of the whole search, at most
IN_PROCESS_STEPS = 20000  # a round of at most so many chunk trainings trains in the tool's process
REPORT_EVERY = 5.0        # seconds between progress lines during a long round


# ---------------------------------------------------------------------------
# The interface

@dataclass
class Settings:
    """What the user chose: hidden layer sizes and initial bounds (None:
    searched), the time bound in seconds, the trainings at once (None: the
    processors this process may use), and the seed of the row orders (None
    is 0)."""
    hidden: Optional[List[int]] = None
    bounds: Optional[float] = None
    time: float = 60.0
    jobs: Optional[int] = None
    seed: Optional[int] = None


@dataclass
class FitResult:
    """What a fit gives: the text of model.txt (None when no network was
    kept), the kept networks, the training targets (low, high), the
    overflow lines of the trainings, and whether a stop or the time bound
    cut the search short."""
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
        self.seconds = seconds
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

    def what(self):
        """What cut the run short, for the account in model.txt."""
        if self.signal is not None:
            return "stop (%s)" % signal.Signals(self.signal).name
        return "time bound of %s s" % fmt_seconds(self.seconds)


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
# The plans

@dataclass(frozen=True)
class Plan:
    """A candidate: its number (its place in the race's order), the hidden
    layer sizes, the initial bounds (weights drawn in [-bounds, bounds)),
    the rows per chunk, the epochs per chunk and pass, and whether each
    chunk's training starts afresh (else it continues the trial change of
    the chunk before)."""
    number: int
    hidden: Tuple[int, ...]
    bounds: float
    chunk: int
    epochs: int
    fresh: bool

    def shape(self, ninput, noutput):
        return [ninput] + list(self.hidden) + [noutput]

    def name(self, ninput, noutput):
        return "-".join(str(s) for s in self.shape(ninput, noutput))

    def text(self, ninput, noutput):
        return "%s, bounds +-%s, chunks of %d rows, %s" % (
            self.name(ninput, noutput), fmt_bound(self.bounds), self.chunk,
            ("%s each afresh" if self.fresh else "%s each, each continuing the one before")
            % ("1 epoch" if self.epochs == 1 else "%d epochs" % self.epochs))


def fmt_bound(b):
    return "%.6g" % b


def fmt_seconds(t):
    return "%d" % t if t == int(t) else "%g" % t


def bounds_for(ninput, hidden):
    """Weights of both signs, narrower the more inputs a unit has: 2.4 /
    sqrt(fan-in) for the largest fan-in, at most 1 (two digits)."""
    fan = max([ninput] + list(hidden))
    return float("%.2g" % min(1.0, 2.4 / math.sqrt(fan)))


def weights_of(shape):
    """The weights and biases of a network of this shape."""
    return sum((a + 1) * b for a, b in zip(shape, shape[1:]))


def candidate_plans(ninput, noutput, hidden=None, bounds=None):
    """The candidates in the race's order (ties go to the earlier): each of
    HIDDEN_PLANS with continued chunks, then the gentle ones (GENTLE_PLANS,
    fresh chunks of a few epochs, a slower descent); only the user's layers
    when given, with continued chunks."""
    out = []

    def add(h, fresh):
        b = bounds if bounds is not None else bounds_for(ninput, h)
        chunk, epochs = (GENTLE_CHUNK, GENTLE_EPOCHS) if fresh else (CHUNK, EPOCHS)
        out.append(Plan(len(out) + 1, tuple(h), b, chunk, epochs, fresh))

    for h in ([tuple(hidden)] if hidden else HIDDEN_PLANS):
        add(h, False)
    if not hidden:
        for h in GENTLE_PLANS:
            add(h, True)
    return out


# ---------------------------------------------------------------------------
# The rules, on validation curves

@dataclass
class Checkpoint:
    """A network after a pass: the pass, its validation rows classified
    right, their margin loss (score_outputs), and the training error of the
    pass (its chunks' errors at their starts, averaged over the rows)."""
    passes: int
    right: int
    loss: float
    train_error: float


def better(a, b):
    """Whether checkpoint a is better than b: more rows right, or as many
    with a lower loss."""
    return a.right > b.right or (a.right == b.right and a.loss < b.loss)


def kept_index(curve):
    """The checkpoint whose weights a network keeps: the best (the earlier
    of equals)."""
    best = 0
    for i in range(1, len(curve)):
        if better(curve[i], curve[best]):
            best = i
    return best


def window(passes):
    """How many of the last passes a network's progress is judged on: at
    least MIN_PATIENCE, else PATIENCE_SHARE of its passes so far, so that a
    network that took long to get where it is gets long to go on."""
    return max(MIN_PATIENCE, int(math.ceil(PATIENCE_SHARE * passes)))


def learned(right, rows, largest):
    """Whether right of rows validation rows beats always naming the largest
    class (largest rows) by more than luck would: two standard deviations
    of the count such a guess gets right, and a row."""
    p = largest / rows
    return right > largest + 2.0 * math.sqrt(rows * p * (1.0 - p)) + 1


def stopping(curve, largest=None, rows=None, unlearned=0):
    """Why a network's training is over, or None while it improves: it is
    over when its last window() passes have neither classified more
    validation rows right than every pass before them nor lowered the margin
    loss by GAIN of the lowest before them. The gain is the window's as a
    whole, so a slow, steady improvement goes on. A network that has learned
    nothing yet (learned(), on its rows validation rows of which largest are
    of the largest class) goes on for unlearned passes: a network can sit on
    a plateau for long before it finds its way off it."""
    if not curve:
        return None
    t = curve[-1].passes
    if largest is not None and t < unlearned and not learned(max(c.right for c in curve), rows, largest):
        return None
    w = window(t)
    before = [c for c in curve if c.passes <= t - w]
    if not before:
        return None
    inside = [c for c in curve if c.passes > t - w]
    right = max(c.right for c in before)
    loss = min(c.loss for c in before)
    if max(c.right for c in inside) > right or min(c.loss for c in inside) < loss * (1.0 - GAIN):
        return None
    return "no better validation in its last %d passes" % w


def blew_up(curve):
    """Whether the last pass's training error jumped: above BLOWUP times the
    lowest of the passes before it."""
    if len(curve) < 2:
        return False
    low = min(c.train_error for c in curve[:-1])
    return curve[-1].train_error > BLOWUP * low


def steps_passes(steps, chunks, low):
    """Passes of chunks chunk trainings each that make about steps, at least
    low and at most MAX_PASSES."""
    return min(MAX_PASSES, max(low, -(-steps // chunks)))


def first_round(chunks):
    """The passes of the race's first round: about FIRST_STEPS chunk
    trainings, in MIN_FIRST to MAX_FIRST passes."""
    return min(MAX_FIRST, steps_passes(FIRST_STEPS, chunks, MIN_FIRST))


def round_passes(r, first):
    """The passes a candidate's networks have had at the end of round r
    (0, 1, ...): first, then twice as many each round, MAX_PASSES at most."""
    return min(MAX_PASSES, first << r)


def survivors(ranked, keep):
    """Of (number, score) pairs in the race's order (scores compared as
    tuples, larger is better), the numbers of the keep best, the earlier of
    equals first."""
    order = sorted(range(len(ranked)), key=lambda i: (tuple(-v for v in ranked[i][1]), i))
    return sorted(ranked[i][0] for i in order[:keep])


def halving_keep(alive):
    """How many of alive candidates go on to the next round: half, rounded
    up."""
    return max(1, (alive + 1) // 2)


# ---------------------------------------------------------------------------
# Numbers: the same results with NumPy or without

def column_stats(x, ninput):
    """Each input column's mean and spread (its standard deviation, at
    least MIN_SPREAD; 1 for a column of one value), summed exactly (fsum),
    so that they do not depend on an order of additions."""
    n = len(x)
    means, spreads = [], []
    for j in range(ninput):
        col = [r[j] for r in x]
        m = math.fsum(col) / n
        s = math.sqrt(math.fsum((v - m) * (v - m) for v in col) / n)
        means.append(m)
        spreads.append(1.0 if s == 0 else max(s, MIN_SPREAD))
    return means, spreads


def centred(x, means, spreads):
    """The rows with every input centred and scaled."""
    return [[(v - m) / s for v, m, s in zip(r, means, spreads)] for r in x]


def export_weights(shape, values, means, spreads):
    """The weights of a network trained on centred inputs (flat, in the
    weights file's order), for the same network taking the inputs as they
    were: each first-layer weight divided by its input's spread, each
    first-layer bias less the sum of those weights times the means (an
    exact sum)."""
    out = array.array("d", values)
    nin = shape[0]
    pos = 0
    for _ in range(shape[1]):
        scaled = [values[pos + k] / spreads[k] for k in range(nin)]
        out[pos:pos + nin] = array.array("d", scaled)
        out[pos + nin] = values[pos + nin] - math.fsum(w * m for w, m in zip(scaled, means))
        pos += nin + 1
    return out


def score_outputs(outputs, truth):
    """(rows right, margin loss) of output rows (a list of rows or a NumPy
    array) against the true classes. A row's margin loss is how far the
    output of its class falls short of exceeding every other output by
    MARGIN: 0 for a row classified right with room to spare, so that the
    loss moves with the rows near the boundary and not with those well
    inside their class getting closer to their targets."""
    if numpy is not None and isinstance(outputs, numpy.ndarray):
        t = numpy.asarray(truth)
        idx = numpy.arange(len(t))
        right = int((outputs.argmax(axis=1) == t).sum())
        other = outputs.copy()
        other[idx, t] = -numpy.inf
        loss = numpy.maximum(0.0, MARGIN - (outputs[idx, t] - other.max(axis=1)))
        total = math.fsum(loss.tolist())
    else:
        right = 0
        parts = []
        for r, c in zip(outputs, truth):
            if first_largest(r) == c:
                right += 1
            rival = max(v for j, v in enumerate(r) if j != c)
            parts.append(max(0.0, MARGIN - (r[c] - rival)))
        total = math.fsum(parts)
    return right, total / len(truth)


def rows_array(rows):
    """Rows for the library: a NumPy array when NumPy is there, else one
    flat array.array."""
    if numpy is not None:
        return numpy.array(rows, dtype=numpy.float64).reshape(len(rows), -1)
    flat = array.array("d")
    for r in rows:
        flat.extend(r)
    return flat


def target_row(c, n):
    return [TARGET_HIGH if j == c else TARGET_LOW for j in range(n)]


def weights_text(shape, values):
    """The weights file of the values, as the programs write it: per
    neuron a line of its weights and one of its bias, each number "%f "."""
    out = []
    pos = 0
    for a, b in zip(shape, shape[1:]):
        for _ in range(b):
            out.append("".join("%f " % v for v in values[pos:pos + a]) + "\n")
            out.append("%f \n" % values[pos + a])
            pos += a + 1
    return "".join(out)


# ---------------------------------------------------------------------------
# One network's training (run where the library is: this process or a worker)

@dataclass
class Rows:
    """What the trainings need of the data: the centred inputs, the class
    numbers, the inputs as given (for validation), each row's fold, the
    sizes, the centring and the seed of the row orders."""
    z: list
    y: List[int]
    x: list
    folds: List[int]
    ninput: int
    noutput: int
    means: List[float]
    spreads: List[float]
    seed: int = 0


@dataclass
class NetworkState:
    """A candidate's network on a fold, as it goes from round to round: its
    weights (those of the centred inputs' network, exact), the passes, the
    validation curve, the kept checkpoint (its index, its weights exact and
    as written out, and its validation outputs), the rows per chunk now,
    its recoveries (pass, pass gone back to, rows per chunk after), the
    epochs, work (rows x epochs x weights) and overflow lines, and why it
    ended (done), or the failure that ended it (error), or whether a stop
    cut it short."""
    plan: Plan
    fold: int
    weights: Optional[array.array] = None
    passes: int = 0
    curve: List[Checkpoint] = field(default_factory=list)
    kept: Optional[int] = None
    kept_weights: Optional[array.array] = None
    kept_export: Optional[array.array] = None
    kept_outputs: Optional[list] = None
    chunk: int = 0
    recoveries: List[Tuple[int, int, int]] = field(default_factory=list)
    epochs: int = 0
    work: float = 0.0
    overflows: int = 0
    done: Optional[str] = None
    error: Optional[str] = None
    cut: bool = False

    def active(self):
        return self.done is None and self.error is None and not self.cut


class Trainer:
    """Trains networks on one Rows: each fold's chunks (for a chunk size)
    and validation rows are made once."""

    def __init__(self, rows, library=None, stopped=None):
        self.rows = rows
        self.library = library
        self.stopped = stopped or (lambda: False)
        self.made = {}
        self.largest = {}
        for f in set(rows.folds):
            counts = {}
            for c, g in zip(rows.y, rows.folds):
                if g == f:
                    counts[c] = counts.get(c, 0) + 1
            self.largest[f] = max(counts.values())

    def fold_data(self, fold, chunk):
        """The chunks (inputs, targets, rows) of fold's training rows in a
        mixed order (their inputs centred), its validation inputs (as given)
        and classes."""
        key = (fold, chunk)
        if key not in self.made:
            r = self.rows
            train = [i for i, f in enumerate(r.folds) if f != fold]
            val = [i for i, f in enumerate(r.folds) if f == fold]
            order = mixed_order(train, r.y, fold + 1 + (r.seed << 8))
            chunks = []
            for a, b in chunk_bounds(len(order), chunk):
                part = order[a:b]
                chunks.append((rows_array([r.z[i] for i in part]),
                               rows_array([target_row(r.y[i], r.noutput) for i in part]), b - a))
            self.made[key] = (chunks, rows_array([r.x[i] for i in val]), [r.y[i] for i in val])
        return self.made[key]

    def network(self, shape, bounds):
        return binding.Network(shape, wminus=-bounds, wplus=bounds, torerr=TORERR, library=self.library)

    def run(self, st, until):
        """Trains st's network until it has had until passes, its curve says
        it is over, or a stop; returns the new state (st is left as it was).
        A failure of the library ends the network with its message."""
        st = replace(st, curve=list(st.curve), recoveries=list(st.recoveries))
        r = self.rows
        shape = st.plan.shape(r.ninput, r.noutput)
        nweights = weights_of(shape)
        net = val = None
        try:
            net = self.network(shape, st.plan.bounds)
            val = self.network(shape, st.plan.bounds)
            if st.weights is not None:
                net.set_weights(st.weights)
            st.chunk = st.chunk or st.plan.chunk
            going = False  # whether a training of this network has left a trial change to continue
            while st.passes < until and st.done is None:
                chunks, vx, vy = self.fold_data(st.fold, st.chunk)
                firsts = 0.0
                for cx, ct, n in chunks:
                    if going and not st.plan.fresh:
                        seg = net.train_next(cx, ct, 0.0, st.plan.epochs, record=True)
                    else:
                        seg = net.train(cx, ct, 0.0, st.plan.epochs, record=True)
                        going = True
                    st.epochs += seg.epochs
                    st.work += seg.epochs * n * nweights
                    st.overflows += seg.overflows
                    if seg.reason == binding.STOPPED or self.stopped():
                        st.cut = True
                        st.weights = net.weights()
                        return st
                    firsts += seg.errors[0] * n
                st.passes += 1
                exact = net.weights()
                val.set_weights(export_weights(shape, exact, r.means, r.spreads))
                val.round()
                rec = val.recognise(vx)
                st.overflows += rec.overflows
                right, loss = score_outputs(rec.outputs, vy)
                st.curve.append(Checkpoint(st.passes, right, loss, firsts / sum(c[2] for c in chunks)))
                if blew_up(st.curve) and st.kept is not None:
                    # not kept, whatever its validation: back to the best weights
                    if len(st.recoveries) >= MAX_RECOVERIES or st.chunk <= MIN_CHUNK:
                        st.done = "its training error jumped in pass %d, a blow-up after %d recover%s" % (
                            st.passes, len(st.recoveries), "y" if len(st.recoveries) == 1 else "ies")
                        break
                    st.chunk = max(MIN_CHUNK, st.chunk // 2)
                    st.recoveries.append((st.passes, st.curve[st.kept].passes, st.chunk))
                    net.set_weights(st.kept_weights)
                    going = False
                    continue
                if st.kept is None or better(st.curve[-1], st.curve[st.kept]):
                    st.kept = len(st.curve) - 1
                    st.kept_weights = exact
                    st.kept_export = val.weights()
                    st.kept_outputs = rec.outputs.tolist() if hasattr(rec.outputs, "tolist") else rec.outputs
                st.done = stopping(st.curve, self.largest[st.fold], len(vy),
                                   steps_passes(UNLEARNED_STEPS, len(chunks), MIN_FIRST))
            if st.done is None and st.passes >= MAX_PASSES:
                st.done = "%d passes" % MAX_PASSES
            st.weights = net.weights()
            return st
        except binding.LibraryError as e:
            st.error = "%s (status %d)" % (e, e.status)
            return st
        finally:
            for n in (net, val):
                if n is not None:
                    n.close()


# ---------------------------------------------------------------------------
# Running the trainings: here, or in worker processes

def rows_job(state, key, rows):
    """A worker's job: keeps the rows for the trainings that follow."""
    state.things.clear()
    state.things[key] = Trainer(rows, state.library(), lambda: state.stopped)


def train_job(state, key, st, until):
    """A worker's job: one network's training (Trainer.run)."""
    trainer = state.things.get(key)
    if trainer is None:
        raise LookupError("no rows %s in this worker" % key)
    return trainer.run(st, until)


def task_cost(st, until, rows):
    """The work a training asks for, about: its passes times the training
    rows, the epochs and the weights."""
    n = sum(1 for f in rows.folds if f != st.fold)
    return (until - st.passes) * n * st.plan.epochs * weights_of(st.plan.shape(rows.ninput, rows.noutput))


def task_steps(st, until, rows):
    """The chunk trainings a training asks for: its passes times its
    chunks."""
    n = sum(1 for f in rows.folds if f != st.fold)
    return (until - st.passes) * len(chunk_bounds(n, st.chunk or st.plan.chunk))


class Runners:
    """Runs each round's trainings here, when the round is small (at most
    IN_PROCESS_STEPS chunk trainings: the workers would take longer to
    start than to train), else in n worker processes, started when first
    needed. Where they train changes none of their results. Given jobs
    (given), n workers take every round of more than one training."""

    def __init__(self, n, rows, stop, given):
        self.n, self.rows, self.stop, self.given = n, rows, stop, given
        self.here = self.workers = None

    def run(self, tasks):
        steps = sum(task_steps(st, until, self.rows) for st, until in tasks)
        if self.n > 1 and len(tasks) > 1 and (self.given or steps > IN_PROCESS_STEPS):
            if self.workers is None:
                self.workers = Workers(self.n, thread_share(self.n, self.n), self.rows, self.stop)
            return self.workers.run(tasks)
        if self.here is None:
            self.here = Here(self.rows, self.stop, thread_share(1, 1))
        return self.here.run(tasks)

    def close(self):
        if self.workers is not None:
            self.workers.close()


class Here:
    """Runs every training in this process, one after another."""

    def __init__(self, rows, stop, threads):
        lib = binding.load()
        lib.threads(threads)
        self.trainer = Trainer(rows, lib, stop.due)

    def run(self, tasks):
        return [self.trainer.run(st, until) for st, until in tasks]

    def close(self):
        pass


class Workers:
    """Runs the trainings in n worker processes (workers.Pool), each with
    threads threads; every worker holds the rows, so that any may train any
    network. Results come back in the order of the tasks, whichever worker
    trained them and whenever it finished."""

    def __init__(self, n, threads, rows, stop):
        from . import workers
        self.rows = rows
        self.stop = stop
        self.pool = workers.Pool(n, threads=threads)
        self.pool.wait([self.pool.submit(k, rows_job, "rows", rows) for k in range(n)])
        self.watching = True
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def _watch(self):
        # A stop (a signal or the time bound) ends the trainings under way.
        while self.watching:
            if self.stop.due():
                self.pool.stop()
                return
            self.stop.event.wait(0.1)

    def run(self, tasks):
        n = len(self.pool)
        loads = [0.0] * n
        where = [0] * len(tasks)
        costs = [task_cost(st, until, self.rows) for st, until in tasks]
        for i in sorted(range(len(tasks)), key=lambda i: (-costs[i], i)):
            k = min(range(n), key=lambda k: (loads[k], k))
            where[i] = k
            loads[k] += costs[i]
        out = [None] * len(tasks)
        todo = list(range(len(tasks)))
        for attempt in range(2):
            jobs = {i: self.pool.submit(where[i], train_job, "rows", tasks[i][0], tasks[i][1]) for i in todo}
            try:
                self.pool.wait(list(jobs.values()))
            except Exception:
                pass  # each job's own error is looked at below
            again = []
            for i, job in jobs.items():
                if job.error is None:
                    out[i] = job.result
                elif isinstance(job.error, LookupError) and attempt == 0:
                    again.append(i)  # a worker started anew: it needs the rows again
                else:
                    out[i] = replace(tasks[i][0], error=str(job.error) or type(job.error).__name__)
            if not again:
                break
            for k in sorted(set(where[i] for i in again)):
                self.pool.wait([self.pool.submit(k, rows_job, "rows", self.rows)])
            todo = again
        return out

    def close(self):
        self.watching = False
        self.pool.close()


def processors():
    """The processors this process may use."""
    return process.processors()


def threads_allowed():
    """The processors, at most OMP_NUM_THREADS as the programs read it."""
    cap = process.thread_cap()
    return min(processors(), cap) if cap else processors()


def thread_share(jobs, total):
    """Each of the trainings at once gets its share of the threads allowed:
    jobs at once, of total trainings."""
    return max(1, threads_allowed() // max(1, min(jobs, total)))


# ---------------------------------------------------------------------------
# The race

@dataclass
class Candidate:
    """A plan, its networks (one per fold), its score after each round, and
    why it left the race (None while in it)."""
    plan: Plan
    nets: List[NetworkState]
    scores: List[Tuple[int, float]] = field(default_factory=list)
    out: Optional[str] = None

    def failure(self):
        return next((n.error for n in self.nets if n.error), None)

    def complete(self):
        return all(n.kept is not None for n in self.nets)

    def finished(self):
        return not any(n.active() for n in self.nets)


def ensemble_outputs(cands, nrows, val_rows):
    """Each row's outputs averaged over the candidates' networks that did
    not train on it."""
    total = [None] * nrows
    count = [0] * nrows
    for c in cands:
        for n in c.nets:
            for i, r in zip(val_rows[n.fold], n.kept_outputs):
                total[i] = list(r) if total[i] is None else [a + b for a, b in zip(total[i], r)]
                count[i] += 1
    return [[v / k for v in t] for t, k in zip(total, count)]


def candidate_score(c, y, val_rows):
    """(rows right, -margin loss) over every row, each by the kept weights
    of the candidate's network that did not train on it."""
    if not c.complete():
        return sum(n.curve[n.kept].right for n in c.nets if n.kept is not None), -math.inf
    right, loss = score_outputs(ensemble_outputs([c], len(y), val_rows), y)
    return right, -loss


def choose_ensemble(ranked, y, val_rows):
    """The candidates of the model: the best, then each next one while
    averaging it in classifies at least as many held-out rows right (on a
    few dozen rows the candidates that tie differ by luck, and their
    average is steadier than any of them), MAX_ENSEMBLE at most; returns
    them and the ensemble's (rows right, loss)."""
    chosen = [ranked[0]]
    best = score_outputs(ensemble_outputs(chosen, len(y), val_rows), y)
    for c in ranked[1:MAX_ENSEMBLE]:
        trial = score_outputs(ensemble_outputs(chosen + [c], len(y), val_rows), y)
        if trial[0] >= best[0]:
            chosen.append(c)
            best = trial
        else:
            break
    return chosen, best


@dataclass
class Race:
    """The candidates and what the race did: its rounds' passes, whether a
    stop cut it short, and why it ended."""
    cands: List[Candidate]
    rounds: List[int] = field(default_factory=list)
    cut: bool = False
    end: str = ""

    def work(self):
        return sum(n.work for c in self.cands for n in c.nets)


def within_budget(nets, until, room, rows):
    """The passes, at most until, to which the networks nets can train
    without their work passing room: the same for all of them, so that a
    round cut by the budget ends at the same point of work everywhere."""
    def cost(u):
        return sum(task_cost(n, u, rows) for n in nets if n.passes < u)
    if cost(until) <= room:
        return until
    lo = min((n.passes for n in nets), default=until)
    hi = until
    while hi - lo > 1:  # cost(lo) <= room < cost(hi)
        mid = (lo + hi) // 2
        if cost(mid) <= room:
            lo = mid
        else:
            hi = mid
    return lo


def run_race(race, runner, rows, val_rows, first, stop, report):
    """Successive halving. Each round trains the networks of the candidates
    in the race to the round's passes, then, once all have reported, ranks
    the candidates and keeps the better half; while no candidate has
    learned anything, none leaves. It ends when one candidate is left and
    its networks are done, at MAX_PASSES, when WORK_BUDGET ends a round
    early (at the same passes for every network), or at a stop."""
    y, ninput, noutput = rows.y, rows.ninput, rows.noutput
    counts = {}
    for c in y:
        counts[c] = counts.get(c, 0) + 1
    largest = max(counts.values())
    alive = list(race.cands)
    r = 0
    while True:
        until = within_budget([n for c in alive for n in c.nets if n.active()], round_passes(r, first),
                              WORK_BUDGET - race.work(), rows)
        short = until < round_passes(r, first)
        tasks = [(n, until) for c in alive for n in c.nets if n.active() and n.passes < until]
        if short and not tasks:
            race.end = "the work budget after round %d" % r
            break
        results = iter(runner.run(tasks))
        for c in alive:
            c.nets = [next(results) if n.active() and n.passes < until else n for n in c.nets]
        race.rounds.append(until)
        for c in alive:
            if c.failure():
                c.out = "failed: %s" % c.failure()
            else:
                c.scores.append(candidate_score(c, y, val_rows))
        ok = [c for c in alive if not c.out]
        if ok:
            report("%6.1f s  round %d, %d passes: %s" % (
                time.monotonic() - stop.started, r + 1, until,
                ", ".join("%s %.2f %%" % (c.plan.name(ninput, noutput), 100.0 * c.scores[-1][0] / len(y))
                          for c in ok)))
        if any(n.cut for c in alive for n in c.nets):
            race.cut = True
            race.end = "cut short by the %s in round %d" % (stop.what(), r + 1)
            break
        if not ok:
            race.end = "every candidate failed"
            break
        if len(ok) > 1 and any(learned(c.scores[-1][0], len(y), largest) for c in ok):
            keep = survivors([(c.plan.number, c.scores[-1]) for c in ok], halving_keep(len(ok)))
            for c in ok:
                if c.plan.number not in keep:
                    c.out = "left the race after round %d" % (r + 1)
        alive = [c for c in ok if not c.out]
        if len(alive) == 1 and alive[0].finished():
            race.end = "the last candidate's networks were done after round %d" % (r + 1)
            break
        if all(c.finished() for c in alive):
            race.end = "every candidate's networks were done after round %d" % (r + 1)
            break
        if short:
            race.end = "the work budget ended round %d at %d passes" % (r + 1, until)
            break
        if until >= MAX_PASSES:
            race.end = "%d passes" % MAX_PASSES
            break
        r += 1


# ---------------------------------------------------------------------------
# The account (model.txt)

def ended_text(n):
    if n.error:
        return "failed: %s" % n.error
    if n.cut:
        return "cut short"
    return n.done or "the race ended"


def summary_text(data, race, chosen, score, nfolds, ninput, noutput, stop):
    """model.txt: what ran. Only figures that do not depend on the clock, so
    that a reproducible run writes the same text."""
    nrows = len(data.y)
    nets = [n for c in chosen for n in c.nets]
    names = sorted(set(c.plan.name(ninput, noutput) for c in chosen), key=lambda s: [c.plan.name(ninput, noutput) for c in chosen].index(s))
    lines = ["zolvane-fit %s: %d networks %s, an ensemble averaging their outputs"
             % (version(), len(nets), ", ".join(names)),
             "data: %s, %d rows, %d inputs, %d classes (%s), class column %d (%s)"
             % (os.path.basename(data.name), nrows, data.ninput, data.noutput, names_text(data.classes),
                data.class_column, rule_text(data.rule)),
             "validation accuracy: %d of %d rows right, %.2f %% (each row by the networks that did not train on it)"
             % (score[0], nrows, 100.0 * score[0] / nrows),
             "search: %d candidates raced on %d folds by class and file order; targets %g and %g; -torerr=%g;"
             " the inputs centred and scaled while training, the weights written for inputs scaled to [0, 1]"
             % (len(race.cands), nfolds, TARGET_LOW, TARGET_HIGH, TORERR),
             "race: rounds of %s passes; %s; %.4g multiply-adds (rows x epochs x weights) of at most %.4g"
             % (", ".join(str(p) for p in race.rounds), race.end, race.work(), WORK_BUDGET),
             ""]
    for c in race.cands:
        p = c.plan
        how = "kept in the model" if c in chosen else (c.out or "not kept: the ensemble is better without it")
        lines.append("candidate %d: %s: %s" % (p.number, p.text(ninput, noutput), how))
        if c.scores:
            lines.append("  rows right after each round: %s" % " ".join(str(s[0]) for s in c.scores))
    lines.append("")
    k = 0
    for c in chosen:
        for n in c.nets:
            k += 1
            kept = n.curve[n.kept]
            ntrain = nrows - sum(1 for f in fold_of_rows(data.y, nfolds) if f == n.fold)
            lines.append("net-%d: candidate %d, validated on fold %d (%d rows), trained on the others (%d rows)"
                         % (k, c.plan.number, n.fold + 1, nrows - ntrain, ntrain))
            lines.append("  kept pass %d of %d: %d of %d rows right (margin loss %.6f); ended: %s"
                         % (kept.passes, n.passes, kept.right, nrows - ntrain, kept.loss, ended_text(n)))
            for at, back, chunk in n.recoveries:
                lines.append("  blew up in pass %d: back to the weights of pass %d, chunks of %d rows" % (at, back, chunk))
            lines.append("  %d epochs, %d overflow lines" % (n.epochs, n.overflows))
    failed = [c for c in race.cands if c.failure()]
    for c in failed:
        for n in c.nets:
            if n.error:
                lines.append("candidate %d, fold %d: failed: %s" % (c.plan.number, n.fold + 1, n.error))
    if race.cut:
        lines.append("")
        lines.append("cut short by the %s: the model holds the best networks so far" % stop.what())
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# The whole fit

def fit(data, settings, stop, report):
    # The search works in memory; the work directories of earlier fits that
    # were killed while they trained through the programs' files go.
    process.remove_stale_work(tempfile.gettempdir())
    nrows = len(data.y)
    folds = fold_of_rows(data.y, FOLDS)
    nfolds = min(FOLDS, max(folds) + 1)
    if nfolds < 2:
        raise Refusal("%s: every class has a single row: none is left to validate on" % data.name)
    x = data.x.tolist() if hasattr(data.x, "tolist") else data.x  # rows, or a NumPy array of them
    means, spreads = column_stats(x, data.ninput)
    rows = Rows(centred(x, means, spreads), list(data.y), x, folds, data.ninput, data.noutput, means, spreads,
                settings.seed or 0)
    val_rows = {f: [i for i, g in enumerate(folds) if g == f] for f in range(nfolds)}
    plans = candidate_plans(data.ninput, data.noutput, settings.hidden, settings.bounds)
    race = Race([Candidate(p, [NetworkState(p, f) for f in range(nfolds)]) for p in plans])
    ntrain = nrows - len(val_rows[0])
    first = first_round(len(chunk_bounds(ntrain, min(p.chunk for p in plans))))
    jobs = settings.jobs or threads_allowed()
    n = min(jobs, len(race.cands) * nfolds)
    report("%d rows, %d classes; %d candidates on %d folds, %d at a time, %s s at most"
           % (nrows, data.noutput, len(plans), nfolds, n, fmt_seconds(settings.time)))
    runner = Runners(n, rows, stop, settings.jobs is not None)
    try:
        run_race(race, runner, rows, val_rows, first, stop, report)
    finally:
        runner.close()
    ranked = sorted([c for c in race.cands if not c.failure() and c.complete() and c.scores],
                    key=lambda c: (tuple(-v for v in c.scores[-1]), c.plan.number))
    overflows = sum(n.overflows for c in race.cands for n in c.nets)
    if not ranked:
        failed = [c for c in race.cands if c.failure()]
        if len(failed) == len(race.cands):
            raise Refusal("every candidate failed: %s" % "; ".join(
                "%s: %s" % (c.plan.name(data.ninput, data.noutput), c.failure()) for c in failed[:3]))
        return FitResult(None, [], (TARGET_LOW, TARGET_HIGH), overflows, True)
    chosen, score = choose_ensemble(ranked, data.y, val_rows)
    networks = []
    for c in chosen:
        shape = c.plan.shape(data.ninput, data.noutput)
        for n in c.nets:
            networks.append(model.SavedNetwork(shape, weights_text(shape, n.kept_export).encode("ascii")))
    summary = summary_text(data, race, chosen, score, nfolds, data.ninput, data.noutput, stop)
    return FitResult(summary, networks, (TARGET_LOW, TARGET_HIGH), overflows, race.cut)

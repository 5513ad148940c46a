"""The plain Python interface: fit a classifier on rows in memory, predict,
save the model directory that zolvane-fit writes, load one back.

    import zolvane
    m = zolvane.fit(rows, labels)        # a Model
    m.predict(new_rows)                  # class names, one per row
    m.save("iris.model")                 # zolvane-predict and zolvish apply it
    m = zolvane.load("iris.model")       # a model of zolvane-fit too

Rows are a sequence of rows of values (numbers, texts, None) or a 2-D NumPy
array; labels one class per row. Every value becomes the field a CSV file
would hold (a number by its shortest exact text, None and NaN as an empty
field) and goes through the rules of zolvane-fit's CSV files (csvdata), so
that the API and the commands read the same data the same way; a NumPy
array of finite numbers takes a vectorised route that gives the same bits
(test: tests/tools/api_test.py). Class names are the labels' texts.

Predictions run in this process through the library (binding) and give
what zolvane-predict gives with zolvish on the saved files: the scaled
inputs rounded to six decimals as zolvish reads them, each network's
outputs rounded to six decimals as zolvish writes them, averaged in the
networks' order, and the first largest average's class.

Problems with the rows, the labels or the options are ValueError with the
message the commands would give; a model directory that cannot be read or
written is OSError (FileExistsError for one that is there already).
"""

import array
import math
import numbers
import os
import threading
import time
import warnings

from . import binding, csvdata, model, search
from .command import LIMIT, Refusal, count, quote
from .programs import shape_args
from .scores import first_largest

DEFAULT_TIME = 60.0
DATA_NAME = "rows"          # what messages call the rows given to fit or predict

# One library call at a time in a process (binding): the networks of every
# Model share this lock.
_LIBRARY_LOCK = threading.Lock()


# ---------------------------------------------------------------------------
# Rows in memory as fields

def _numpy():
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def field_text(v):
    """The CSV field that stands for the value v: a number by its shortest
    text that reads back as the same double, None and NaN as the empty
    (missing) field, a text as it is."""
    if v is None:
        return ""
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, numbers.Integral):
        return str(int(v))
    if isinstance(v, numbers.Real):
        f = float(v)
        return "" if math.isnan(f) else repr(f)
    if isinstance(v, (bytes, bytearray)):
        raise ValueError("%r: a value is a number or a text, not bytes" % (v,))
    return str(v)


class RowsTable(csvdata.Table):
    """Rows in memory as csvdata reads a CSV file: each value a field
    (field_text), row k (from 1) in place of a line number, the names (or
    None) as a header, and when labels are given, each row's label as a
    last field (named "class"). The same limits as a file: at most LIMIT
    rows and columns, every row as wide as the first."""

    def __init__(self, name, rows, names=None, labels=None):
        self.name = name
        self.sep = ","
        self.rows = []
        rows = _as_rows(rows)
        if labels is not None:
            labels = list(labels)
            if len(rows) != len(labels):
                raise Refusal("%s: %s, but %s" % (name, count(len(rows), "row"), count(len(labels), "label")))
        width = None
        for k, r in enumerate(rows, 1):
            if isinstance(r, (str, bytes)) or not hasattr(r, "__len__"):
                raise Refusal("%s: row %d is %s, not a sequence of values" % (name, k, quote(repr(r)[:40])))
            if width is None:
                width = len(r)
                most = LIMIT - (labels is not None)  # the label is a column too
                if width > most:
                    raise Refusal("%s: row %d: %s, more than the limit of %d" % (name, k, count(width, "value"), most))
            elif len(r) != width:
                raise Refusal("%s: row %d: %s, but the rows above have %d" % (name, k, count(len(r), "value"), width))
            if k > LIMIT:
                raise Refusal("%s: more than the limit of %d rows" % (name, LIMIT))
            fields = [field_text(v) for v in r]
            if labels is not None:
                fields.append(field_text(labels[k - 1]))
            self.rows.append(csvdata.Row(k, fields))
        if not self.rows:
            raise Refusal("%s: no rows" % name)
        if width == 0:
            raise Refusal("%s: the rows hold no values" % name)
        self.width = width + (labels is not None)
        self.header = None
        self.names = None
        if names is not None:
            names = [str(n).strip() for n in names]
            if len(names) != width:
                raise Refusal("%s: %s, but the rows have %d values" % (name, count(len(names), "name"), width))
            self.names = self.header = names + (["class"] if labels is not None else [])

    def where(self, line, col, names=None):
        """ "rows: row 3, column 2 (petal)"."""
        names = self.names if names is None else names
        label = " (%s)" % names[col - 1] if names and col - 1 < len(names) and names[col - 1] else ""
        return "%s: row %d, column %d%s" % (self.name, line, col, label)

    def number(self, row, col, names=None, empty_hint=""):
        """The number in column col of a row (no separator to suggest)."""
        return csvdata.number(row.fields[col - 1], self.where(row.line, col, names), empty_hint)


def _as_rows(rows):
    """A sequence of rows (a 2-D NumPy array as its rows of values)."""
    np = _numpy()
    if np is not None and isinstance(rows, np.ndarray):
        if rows.ndim != 2:
            raise Refusal("%s: an array of shape %s, not rows of values" % (DATA_NAME, rows.shape))
        return rows.tolist()
    if isinstance(rows, (str, bytes)):
        raise Refusal("%s: a text, not rows of values" % DATA_NAME)
    return list(rows)


def dataset(rows, labels, names=None, classes=None, missing="refuse", name=DATA_NAME):
    """The csvdata.Dataset of rows and labels, as zolvane-fit would read the
    CSV file of the rows with the label as last column (names, when given,
    the header's names of the input columns). classes, when given, is the
    order of the class names (every label's text among them), else the
    order of a file's classes (csvdata.class_order)."""
    t = RowsTable(name, rows, names, labels)
    rule = {"class": "last"}
    tr = csvdata.prepare_train(t, t.width, None, (), missing)
    ninput = len(tr.inputs)
    y = [r[ninput:].index(1.0) for r in tr.rows]
    found = tr.scale.cls.names
    if classes is not None:
        order = [str(c) for c in classes]
        if sorted(order) != sorted(found) or len(set(order)) != len(order):
            raise Refusal("%s: the classes %s are not the labels' %s" % (name, order, found))
        at = {n: k for k, n in enumerate(order)}
        y = [at[found[c]] for c in y]
        tr.scale.cls.names = order
        found = order
    dropped = None
    if tr.dropped.count:
        dropped = ("%s: %s with a missing value left out (the first is row %d)"
                   % (name, count(tr.dropped.count, "row"), tr.dropped.first))
    return csvdata.Dataset(name=name, columns=t.width, class_column=t.width, rule=rule, scale=tr.scale,
                           classes=found, ninput=ninput, noutput=tr.noutput,
                           x=[r[:ninput] for r in tr.rows], y=y, warnings=tr.warnings, dropped=dropped)


# ---------------------------------------------------------------------------
# Six decimals, as the programs' files hold numbers

def six(v):
    """v as zolvish reads it from a file that holds it with "%f"."""
    return float("%f" % v)


# Beyond this |v| * 1e6 the product's rounding error may reach 1e-4.
_SIX_EXACT = 2.0 ** 40


def six_array(a):
    """six() of every element of the float64 array a, vectorised: rint(v *
    1e6) / 1e6 is the nearest double to the decimal "%f" writes (the
    quotient of two exact integers, correctly rounded) unless v * 1e6 lies
    within 1e-3 of a half, where the product's rounding could have crossed
    it, or beyond _SIX_EXACT: those take six() itself."""
    np = _numpy()
    t = a * 1e6
    out = np.rint(t) / 1e6
    frac = t - np.floor(t)
    risky = ~(np.abs(frac - 0.5) > 1e-3) | ~(np.abs(t) < _SIX_EXACT)
    if risky.any():
        out[risky] = [six(v) for v in a[risky].tolist()]
    return out


# ---------------------------------------------------------------------------
# The networks of a model, in this process

def parse_weights(text, shape, what):
    """The weights and biases of a weights file, in its order, an
    array('d') (the numbers zolvane writes; anything else is refused)."""
    words = text.split()
    size = sum((a + 1) * b for a, b in zip(shape, shape[1:]))
    if len(words) != size:
        raise Refusal("%s: %s, but a network %s has %d weights and biases"
                      % (what, count(len(words), "number"), "-".join(map(str, shape)), size))
    out = array.array("d")
    for w in words:
        t = w.decode("ascii", "replace") if isinstance(w, bytes) else w
        if not csvdata.NUMBER.fullmatch(t):
            raise Refusal("%s: %s is not a number" % (what, quote(t)))
        out.append(float(t))
    return out


class Model:
    """A classifier: the files of its model directory (name -> bytes), its
    scaling, class names and networks. Made by fit() or load(); pickles
    (the library's networks are made again where it is unpickled)."""

    def __init__(self, files, scale, networks, summary, cut=False, warnings=()):
        self.files = files
        self.scale = scale
        self.classes = list(scale.cls.names)
        self.networks = networks
        self.summary = summary
        self.cut = cut
        self.warnings = list(warnings)
        self._nets = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_nets"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)

    def __repr__(self):
        shapes = sorted(set("-".join(map(str, n.shape)) for n in self.networks))
        return "<zolvane model: %s, %s, classes %s>" % (count(len(self.networks), "network"), ", ".join(shapes),
                                                         ", ".join(self.classes))

    @property
    def ninput(self):
        return len(self.scale.inputs)

    # rows

    def inputs(self, rows):
        """The networks' input rows for rows (the training rows' columns,
        with or without the label): scaled as zolvane-predict scales them
        and rounded to six decimals, an ndarray or a list of rows."""
        fast = self._inputs_array(rows)
        if fast is not None:
            return fast
        return [[six(v) for v in r] for r in self._inputs_text(rows)]

    def _inputs_text(self, rows):
        """The scaled rows, by csvdata's rules for a CSV file."""
        s = self.scale
        t = RowsTable(DATA_NAME, rows)
        width = s.width
        if t.width not in (width, width - 1):
            raise Refusal("%s: %s a row, but the model takes %d (%d with the class column)"
                          % (DATA_NAME, count(t.width, "value"), width - 1, width))
        unlabelled = t.width == width - 1
        return csvdata.prepare_test(s, t, "the model's scaling", unlabelled, False).rows

    def _inputs_array(self, rows):
        """The networks' input rows of a NumPy array of numbers, vectorised
        (the same bits as _inputs_text and six()); None when the rows take
        the text route: another kind of array or width, or a value that is
        not finite (the text route has the rule for it, or the message)."""
        np = _numpy()
        if np is None or not isinstance(rows, np.ndarray) or rows.ndim != 2 or rows.dtype.kind not in "fiu":
            return None
        s = self.scale
        n, width = rows.shape
        if width not in (s.width, s.width - 1) or not 1 <= n <= LIMIT:
            return None
        where = csvdata.layout(s, width == s.width - 1)[0]
        x = np.empty((n, len(s.inputs)), dtype=np.float64)
        for k, i in enumerate(s.inputs):
            col = rows[:, where[i.column] - 1].astype(np.float64)
            if not np.isfinite(col).all():
                return None
            x[:, k] = 0.0 if i.hi == i.lo else (col - i.lo) / (i.hi - i.lo)
        if not np.isfinite(x).all():
            return None
        return six_array(x)

    # outputs

    def _networks(self):
        """The library's networks of the model, made once."""
        if self._nets is None:
            lib = binding.load()
            nets = []
            try:
                for k, n in enumerate(self.networks, 1):
                    net = binding.Network(n.shape, library=lib)
                    nets.append(net)
                    net.set_weights(parse_weights(n.weights, n.shape, "net-%d.dmp" % k))
            except BaseException:
                for net in nets:
                    net.close()
                raise
            self._nets = nets
        return self._nets

    def outputs(self, rows):
        """The model's outputs for rows, one column per class (classes'
        order): the average of its networks' outputs as zolvane-predict
        --outputs computes them (before it prints them with six decimals).
        An ndarray when NumPy is there, else a list of rows."""
        x = self.inputs(rows)
        np = _numpy()
        if np is not None and not isinstance(x, np.ndarray):
            x = np.array(x, dtype=np.float64).reshape(len(x), self.ninput)
        with _LIBRARY_LOCK:
            nets = self._networks()
            total = None
            for net in nets:
                out = net.recognise(x).outputs
                out = six_array(out) if np is not None else [[six(v) for v in r] for r in out]
                if total is None:
                    total = out
                elif np is not None:
                    total = total + out
                else:
                    total = [[a + b for a, b in zip(tr, r)] for tr, r in zip(total, out)]
        k = float(len(nets))
        if np is not None:
            return total / k
        return [[v / k for v in r] for r in total]

    def predict(self, rows):
        """The class name of each row: the first largest output."""
        out = self.outputs(rows)
        np = _numpy()
        if np is not None:
            return [self.classes[c] for c in np.argmax(out, axis=1).tolist()]
        return [self.classes[first_largest(r)] for r in out]

    # files

    def save(self, directory, force=False):
        """Writes the model directory (as zolvane-fit writes it) at once;
        an existing one is replaced only when force."""
        directory = os.fspath(directory)
        if os.path.lexists(directory) and not force and not (
                os.path.isdir(directory) and not os.path.islink(directory) and not os.listdir(directory)):
            raise FileExistsError("%s exists (force=True replaces it)" % directory)
        try:
            model.refuse_existing(directory, True)
            model.write_directory(directory, self.files)
        except Refusal as e:
            raise OSError(str(e))


# ---------------------------------------------------------------------------
# The entry points

def _quiet(text):
    pass


def settings_of(hidden=None, bounds=None, time_limit=DEFAULT_TIME, jobs=None, random_state=None):
    """The search's Settings for the options of fit(), checked."""
    s = search.Settings()
    if hidden is not None:
        sizes = [hidden] if isinstance(hidden, numbers.Integral) else list(hidden)
        if not sizes or len(sizes) > 128 or not all(
                isinstance(h, numbers.Integral) and not isinstance(h, bool) and 1 <= h <= LIMIT for h in sizes):
            raise ValueError("hidden: layer sizes from 1 to %d (at most 128 layers), such as 32 or (64, 16),"
                             " not %r" % (LIMIT, hidden))
        s.hidden = [int(h) for h in sizes]
    if bounds is not None:
        if not _positive(bounds):
            raise ValueError("bounds: a number above 0, not %r" % (bounds,))
        s.bounds = float(bounds)
    if not _positive(time_limit):
        raise ValueError("time_limit: seconds above 0, not %r" % (time_limit,))
    s.time = float(time_limit)
    if jobs is not None:
        if not isinstance(jobs, numbers.Integral) or isinstance(jobs, bool) or jobs < 1:
            raise ValueError("jobs: a whole number from 1, not %r" % (jobs,))
        s.jobs = int(jobs)
    if random_state is not None:
        if not isinstance(random_state, numbers.Integral) or isinstance(random_state, bool) or random_state < 0:
            raise ValueError("random_state: a whole number from 0, not %r" % (random_state,))
        if hasattr(s, "seed"):
            s.seed = int(random_state)
    return s


def _positive(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool) and v > 0 and math.isfinite(v)


def fit_dataset(data, settings, report=None, header=False):
    """Trains a Model on the Dataset data with the search's settings."""
    stop = search.Stop(time.monotonic(), settings.time)
    try:
        result = search.fit(data, settings, stop, report or _quiet)
    except Refusal as e:
        raise ValueError(str(e)) from None
    if result.summary is None:
        raise TimeoutError("no network was trained within the time limit of %g s" % settings.time)
    files = model.model_files(data, header, ",", result.networks, result.summary, result.targets)
    files = {n: (c.encode("utf-8") if isinstance(c, str) else c) for n, c in files.items()}
    return Model(files, data.scale, result.networks, result.summary, result.cut, data.warnings)


def fit(rows, labels, hidden=None, bounds=None, time_limit=DEFAULT_TIME, jobs=None, random_state=None,
        names=None, missing="refuse", report=None):
    """A Model trained on rows (a sequence of rows of values, or a 2-D
    NumPy array) and labels (a class per row), as zolvane-fit trains one on
    the CSV file of the rows with the labels as the last column.

    hidden       hidden layer sizes (an int or a sequence; None: chosen
                 from the data)
    bounds       the first attempt's initial weights in [-B, B) (None: from
                 the fan-in)
    time_limit   seconds the fit may take (it ends sooner when it is done;
                 the best networks so far when it is reached: Model.cut)
    jobs         trainings at once (None: the processors this process may
                 use); the networks do not depend on it
    random_state another plan of the trainings (None: the default plan);
                 the same value gives the same model
    names        the input columns' names (the model's header); None: none
    missing      a row with a missing value: "refuse" or "drop"
    report       a function given each progress line (None: quiet)

    The warnings of the data (a constant column, a class of one row) are
    Python warnings (UserWarning)."""
    settings = settings_of(hidden, bounds, time_limit, jobs, random_state)
    if missing not in ("refuse", "drop"):
        raise ValueError("missing: \"refuse\" or \"drop\", not %r" % (missing,))
    try:
        data = dataset(rows, labels, names, None, missing)
    except Refusal as e:
        raise ValueError(str(e)) from None
    for w in ([data.dropped] if data.dropped else []) + data.warnings:
        warnings.warn(w, UserWarning, stacklevel=2)
    return fit_dataset(data, settings, report, header=names is not None)


def load(directory):
    """The Model of a model directory of zolvane-fit (or of Model.save)."""
    directory = os.fspath(directory)
    try:
        m = model.load_model(directory)
    except Refusal as e:
        raise OSError(str(e)) from None
    files = {}
    paths = m.files()
    txt = os.path.join(directory, "model.txt")
    if os.path.isfile(txt):
        paths.append(txt)
    for p in paths:
        with open(p, "rb") as f:
            files[os.path.relpath(p, directory)] = f.read()
    networks = []
    for net in m.nets:
        networks.append(model.SavedNetwork(shape=list(net.shape),
                                           weights=files[os.path.relpath(net.dmp, directory)]))
        rsp = files[os.path.relpath(net.rsp, directory)].decode("utf-8", "replace").split()
        if rsp != shape_args(net.shape):
            raise OSError("%s: %s does not describe the network %s"
                          % (directory, os.path.basename(net.rsp), "-".join(map(str, net.shape))))
    summary = files.get("model.txt", b"").decode("utf-8", "replace")
    return Model(files, m.scale, networks, summary)

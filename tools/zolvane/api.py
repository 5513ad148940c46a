"""The plain Python interface: fit a classifier on rows in memory, predict,
save the model directory that zolvane-fit writes, load one back.

    import zolvane
    m = zolvane.fit(rows, labels)        # a Model
    m.predict(new_rows)                  # class names, one per row
    m.save("iris.model")                 # zolvane-predict and zolvish apply it
    m = zolvane.load("iris.model")       # a model of zolvane-fit too

Rows are a sequence of rows of values (numbers, texts, None) or a 2-D NumPy
array; labels one class per row. They go through the rules of zolvane-fit's
CSV files (csvdata.rows_dataset, encode): a column of numbers scaled by its
range, a text column one input per category, None, NaN and the texts NA,
NaN, nan, ? and the empty text missing, filled with the column's median or
most frequent value by default. The class names are the labels' texts.

Predictions run in this process through the library (binding) and give
what zolvane-predict gives with zolvish on the saved files: the encoded
inputs rounded to six decimals as zolvish reads them, each network's
outputs rounded to six decimals as zolvish writes them, averaged in the
networks' order, and the first largest average's class. A NumPy array of
finite numbers for a model of number columns is encoded vectorised, with
the same bits (tests/tools/api_test.py compares the two routes).

Problems with the rows, the labels or the options are ValueError with the
message the commands would give; warnings of the data (a constant column,
filled values) are Python warnings (UserWarning); a model directory that
cannot be read or written is OSError (FileExistsError for one that is
there already).
"""

import array
import hashlib
import math
import numbers
import os
import stat
import threading
import time
import warnings

from . import binding, csvdata, encode, model, search
from .command import LIMIT, Refusal, count, quote
from .scores import first_largest

DEFAULT_TIME = 60.0
DATA_NAME = "rows"          # what messages call the rows given to fit or predict

# One library call at a time in a process (binding): the networks of every
# Model share this lock.
_LIBRARY_LOCK = threading.Lock()


# ---------------------------------------------------------------------------
# Rows in memory

def _numpy():
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def checked_rows(rows, name=DATA_NAME):
    """rows as csvdata takes rows in memory: a 2-D NumPy array, or a list
    of rows each a sequence of values (not a text)."""
    np = _numpy()
    if np is not None and isinstance(rows, np.ndarray):
        if rows.ndim != 2:
            raise Refusal("%s: an array of shape %s, not rows of values" % (name, rows.shape))
        return rows
    if isinstance(rows, (str, bytes)):
        raise Refusal("%s: a text, not rows of values" % name)
    rows = list(rows)
    for k, r in enumerate(rows, 1):
        if isinstance(r, (str, bytes)) or not hasattr(r, "__len__"):
            raise Refusal("%s: row %d is %s, not a sequence of values" % (name, k, quote(repr(r)[:40])))
        if len(r) != len(rows[0]):
            raise Refusal("%s: row %d has %s, but the rows above have %d"
                          % (name, k, count(len(r), "value"), len(rows[0])))
    return rows


def class_text(label):
    """The class name of a label: its text, blanks around it taken away."""
    return encode.text_of(label).strip()


def dataset(rows, labels, names=None, classes=None, missing="fill", na=(), name=DATA_NAME):
    """The csvdata.Dataset of rows and labels, as zolvane-fit reads the CSV
    file of the rows with the label as last column (names, when given, the
    header's names of the input columns). classes, when given, is the
    order of the class names (the texts of every label among them), else
    the order of a file's classes (csvdata.class_order)."""
    rows = checked_rows(rows, name)
    labels = labels.tolist() if hasattr(labels, "tolist") else list(labels)
    if len(rows) != len(labels):
        raise Refusal("%s: %s, but %s" % (name, count(len(rows), "row"), count(len(labels), "label")))
    data = csvdata.rows_dataset(rows, labels, missing, na, names, name)
    if classes is not None:
        order = [class_text(c) for c in classes]
        if sorted(order) != sorted(data.classes) or len(set(order)) != len(order):
            raise Refusal("%s: the classes %s are not the labels' %s" % (name, order, data.classes))
        at = {n: k for k, n in enumerate(order)}
        data.y = [at[data.classes[c]] for c in data.y]
        data.scale.cls.names = order
        data.classes = order
    return data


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

    def __init__(self, files, scale, networks, summary, cut=False):
        self.files = files
        self.scale = scale
        self.classes = list(scale.cls.names)
        self.networks = networks
        self.summary = summary
        self.cut = cut
        self._nets = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_nets"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)

    def __repr__(self):
        shapes = list(dict.fromkeys("-".join(map(str, n.shape)) for n in self.networks))
        return "<zolvane model: %s, %s, classes %s>" % (count(len(self.networks), "network"), ", ".join(shapes),
                                                         ", ".join(self.classes))

    @property
    def ninput(self):
        return self.scale.ninput()

    # rows

    def inputs(self, rows, missing="fill", na=(), name=DATA_NAME):
        """The networks' input rows for rows (the training rows' input
        columns): encoded as zolvane-predict encodes them and rounded to
        six decimals, an ndarray or a list of rows. A missing value is
        filled with the training column's fill value (missing="fill") or
        refused ("refuse"); the warnings of the rows are Python warnings,
        messages call the rows name."""
        if missing not in ("fill", "refuse"):
            raise ValueError("missing: \"fill\" or \"refuse\", not %r" % (missing,))
        fast = self._inputs_array(rows)
        if fast is not None:
            return fast
        try:
            te = csvdata.apply_rows(self.scale, checked_rows(rows, name), missing, na, name)
        except Refusal as e:
            raise ValueError(str(e)) from None
        for w in te.warnings:
            warnings.warn(w, UserWarning, stacklevel=3)
        return [[six(v) for v in r] for r in te.rows]

    def _inputs_array(self, rows):
        """The networks' input rows of a NumPy array of numbers, vectorised
        (the bits of the route of csvdata.apply_rows, then six()); None when
        the rows take that route: another kind of array or width, a text
        column, or a value that is not finite (the route has the rule for
        it, or the message)."""
        np = _numpy()
        if np is None or not isinstance(rows, np.ndarray) or rows.ndim != 2 or rows.dtype.kind not in "fiu":
            return None
        s = self.scale
        n = rows.shape[0]
        where, width, _ = csvdata.layout(s, True)
        if rows.shape[1] != width or not 1 <= n <= LIMIT:
            return None
        if not all(isinstance(i, encode.Numeric) for i in s.inputs):
            return None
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
            try:
                lib = binding.load()
            except binding.NotFound as e:
                raise OSError(str(e)) from None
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

    def outputs(self, rows, missing="fill", na=(), name=DATA_NAME):
        """The model's outputs for rows, one column per class (classes'
        order): the average of its networks' outputs as zolvane-predict
        --outputs computes them (before it prints them with six decimals).
        An ndarray when NumPy is there, else a list of rows."""
        x = self.inputs(rows, missing, na, name)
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

    def predict(self, rows, missing="fill", na=(), name=DATA_NAME):
        """The class name of each row: the first largest output."""
        out = self.outputs(rows, missing, na, name)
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
            model.write_directory(directory, self.files, force)
        except Refusal as e:
            raise OSError(str(e)) from None


# ---------------------------------------------------------------------------
# The entry points

def _quiet(text):
    pass


def settings_of(hidden=None, bounds=None, time_limit=DEFAULT_TIME, jobs=None, random_state=None):
    """The search's Settings for the options of fit(), checked (random_state
    the seed of the search's chunk orders too)."""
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
        s.seed = int(random_state)
    return s


def reordered(data, seed):
    """data with its rows in the order that seed selects: sorted by a keyed
    hash of each row's number, the same order on every machine and Python.
    The search deals the rows into its folds in their order, so another
    seed trains every network on other rows, even a set smaller than a
    chunk, whose chunk orders cannot differ."""
    def key(i):
        return hashlib.blake2b(b"%d" % i, digest_size=8, key=b"%d" % seed).digest()
    order = sorted(range(len(data.y)), key=key)
    data.x = [data.x[i] for i in order]
    data.y = [data.y[i] for i in order]
    return data


def _positive(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool) and v > 0 and math.isfinite(v)


def fit_dataset(data, settings, report=None, header=False):
    """Trains a Model on the Dataset data with the search's settings (with
    a seed, on its rows reordered by it)."""
    if settings.seed is not None:
        data = reordered(data, settings.seed)
    stop = search.Stop(time.monotonic(), settings.time)
    try:
        result = search.fit(data, settings, stop, report or _quiet)
    except Refusal as e:
        raise ValueError(str(e)) from None
    if result.summary is None:
        raise TimeoutError("no network was trained within the time limit of %g s" % settings.time)
    files = model.model_files(data, header, ",", result.networks, result.summary, result.targets)
    files = {n: (c.encode("utf-8") if isinstance(c, str) else c) for n, c in files.items()}
    return Model(files, data.scale, result.networks, result.summary, result.cut)


def fit(rows, labels, hidden=None, bounds=None, time_limit=DEFAULT_TIME, jobs=None, random_state=None,
        names=None, missing="fill", na=(), report=None):
    """A Model trained on rows (a sequence of rows of values, or a 2-D
    NumPy array) and labels (a class per row), as zolvane-fit trains one on
    the CSV file of the rows with the labels as the last column.

    hidden       hidden layer sizes (an int or a sequence; None: searched)
    bounds       the initial weights in [-B, B) (None: from each
                 candidate's fan-in)
    time_limit   seconds the fit may take (it ends sooner when it is done;
                 the best networks so far when it is reached: Model.cut)
    jobs         trainings at once in worker processes (None: the
                 processors this process may use, a small fit in this
                 process); the networks do not depend on it
    random_state the seed of the rows' order, which deals them into the
                 search's folds, and of its chunk orders (None: the rows
                 as given, as zolvane-fit takes a file's); the same value
                 gives the same model
    names        the input columns' names (the model's header); None: none
    missing      a missing value: "fill" it (the default), "drop" its row or
                 "refuse" it
    na           further texts that count as missing
    report       a function given each progress line (None: quiet)"""
    settings = settings_of(hidden, bounds, time_limit, jobs, random_state)
    if missing not in encode.RULES:
        raise ValueError("missing: one of %s, not %r" % (", ".join(encode.RULES), missing))
    try:
        data = dataset(rows, labels, names, None, missing, na)
    except Refusal as e:
        raise ValueError(str(e)) from None
    for w in ([data.dropped] if data.dropped else []) + data.warnings:
        warnings.warn(w, UserWarning, stacklevel=2)
    return fit_dataset(data, settings, report, header=names is not None)


def _read_member(directory, name, limit):
    """The bytes of a model's file beside the ones load_model checked (the
    JSON files and model.txt): a regular file inside directory, not a
    symbolic link, of at most limit bytes."""
    path = os.path.join(directory, name)
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        data = f.read(limit + 1) if stat.S_ISREG(os.fstat(fd).st_mode) else None
    if data is None or len(data) > limit:
        raise OSError("%s: not a regular file of at most %d bytes" % (path, limit))
    return data


def load(directory):
    """The Model of a model directory of zolvane-fit (or of Model.save)."""
    directory = os.fspath(directory)
    try:
        m = model.load_model(directory)
    except Refusal as e:
        raise OSError(str(e)) from None
    files = {}
    for name in ("model.json", os.path.basename(m.scale_path)):
        files[name] = _read_member(directory, name, model.JSON_LIMIT)
    if os.path.lexists(os.path.join(directory, "model.txt")):
        files["model.txt"] = _read_member(directory, "model.txt", model.JSON_LIMIT)
    networks = []
    for net in m.nets:
        try:
            parse_weights(net.weights, net.shape, net.dmp)
        except Refusal as e:
            raise OSError(str(e)) from None
        files[os.path.basename(net.rsp)] = net.rsp_text
        files[os.path.basename(net.dmp)] = net.weights
        networks.append(model.SavedNetwork(shape=list(net.shape), weights=net.weights))
    summary = files.get("model.txt", b"").decode("utf-8", "replace")
    return Model(files, m.scale, networks, summary)

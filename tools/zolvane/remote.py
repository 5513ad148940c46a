"""Networks held by worker processes (workers.Pool), used from the tool.

A RemoteNetwork is a binding.Network that lives in one worker; each of its
methods gives that worker a job and returns the Job at once, so that the
networks of several workers train at the same time; Pool.wait gives the
results (the same values the binding's methods return, pickled). A
worker's jobs run in the order they were given, so the calls on one
network follow each other as written.

Rows are sent to a worker once and kept there under a name (put_rows);
trainings and recognitions take that name, so that a training continued
in many segments does not send its rows again.

    pool = workers.Pool(2)
    put_rows(pool, 0, "train", x, t)
    net = RemoteNetwork(pool, 0, [4, 8, 3], wminus=-1, wplus=1)
    training = net.start("train", goal=0.02)
    segment, = pool.wait([training.run(100)])
"""

import itertools

from . import binding

_names = itertools.count(1)


# ---------------------------------------------------------------------------
# The jobs, as the worker runs them

def _put(state, name, value):
    state.things[name] = value


def _drop(state, name):
    thing = state.things.pop(name, None)
    if hasattr(thing, "close"):
        thing.close()


def _new(state, name, shape, wminus, wplus, torerr):
    try:
        state.things[name] = binding.Network(shape, wminus, wplus, torerr, library=state.library())
    except Exception as e:
        state.things[name] = e  # the calls on it fail with the same error
        raise


def _get(state, name):
    thing = state.things[name]
    if isinstance(thing, Exception):
        raise thing
    return thing


def _call(state, name, method, args, kwargs):
    return getattr(_get(state, name), method)(*args, **kwargs)


def _rows_of(state, rows):
    """Rows given by name (put_rows), else as they are."""
    return state.things[rows] if isinstance(rows, str) else rows


def _start(state, name, net, rows, goal):
    x, t = _rows_of(state, rows)
    try:
        state.things[name] = _get(state, net).start(x, t, goal)
    except Exception as e:
        state.things[name] = e
        raise


def _train(state, net, rows, goal, maxepochs, record):
    x, t = _rows_of(state, rows)
    return _get(state, net).train(x, t, goal, maxepochs, record)


def _recognise(state, net, rows):
    r = _rows_of(state, rows)
    return _get(state, net).recognise(r[0] if isinstance(r, tuple) else r)


# ---------------------------------------------------------------------------
# The tool's side

def put_rows(pool, worker, name, inputs, targets=None):
    """Sends rows to a worker, kept there under name: (inputs, targets) for
    trainings, inputs alone for recognitions. A Job."""
    return pool.submit(worker, _put, name, (inputs, targets) if targets is not None else inputs)


def drop(pool, worker, name):
    """Forgets what a worker keeps under name. A Job."""
    return pool.submit(worker, _drop, name)


class RemoteNetwork:
    """A binding.Network(shape, wminus, wplus, torerr) built in the worker;
    the job that builds it is self.made (its error, a LibraryError, also
    fails the calls that follow)."""

    def __init__(self, pool, worker, shape, wminus=binding.WMINUS, wplus=binding.WPLUS, torerr=binding.TORERR):
        self.pool, self.worker = pool, worker
        self.shape = list(shape)
        self.name = "net-%d" % next(_names)
        self.made = pool.submit(worker, _new, self.name, self.shape, wminus, wplus, torerr)

    def _call(self, method, *args, **kwargs):
        return self.pool.submit(self.worker, _call, self.name, method, args, kwargs)

    def load(self, path):
        return self._call("load", path)

    def dump(self, path):
        return self._call("dump", path)

    def weights(self, rounded=False):
        return self._call("weights", rounded)

    def set_weights(self, values):
        return self._call("set_weights", values)

    def round(self):
        return self._call("round")

    def recognise(self, rows):
        """rows: a name of put_rows or the rows themselves."""
        return self.pool.submit(self.worker, _recognise, self.name, rows)

    def train(self, rows, goal=binding.GOAL, maxepochs=binding.NOLIMIT, record=False):
        """A whole training on rows (a name of put_rows or (inputs, targets)):
        a Job whose result is the binding's Segment."""
        return self.pool.submit(self.worker, _train, self.name, rows, goal, maxepochs, record)

    def start(self, rows, goal=binding.GOAL):
        """A RemoteTraining of this network on rows."""
        return RemoteTraining(self, rows, goal)

    def close(self):
        return drop(self.pool, self.worker, self.name)


class RemoteTraining:
    """A binding.Training in the network's worker; started is its job."""

    def __init__(self, net, rows, goal):
        self.net = net
        self.name = "training-%d" % next(_names)
        self.started = net.pool.submit(net.worker, _start, self.name, net.name, rows, goal)

    def run(self, maxepochs, record=True):
        """Up to maxepochs more epochs: a Job whose result is a Segment."""
        return self.net.pool.submit(self.net.worker, _call, self.name, "run", (maxepochs, record), {})

    def close(self):
        return drop(self.net.pool, self.net.worker, self.name)

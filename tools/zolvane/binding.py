"""The library libzolvane (lib/zolvane.h) through ctypes.

The library is the programs' own code: a Network built here starts from the
weights zolvane would draw with the same options, a Training runs zolvane's
epochs bit for bit (in segments of at most N epochs, each epoch's error and
overflow lines returned), and recognition gives zolvish's outputs. A call
that fails raises LibraryError with the programs' code, message and exit
status; the library never ends the process and never prints.

Rows go in as a NumPy array (used as it is when it is C-ordered float64,
read-only ones too), an array.array('d') of the rows one after another, or
a sequence of rows (flattened once into an array.array). NumPy is never
required. Recognition gives an array of the same kind back when the rows
were an ndarray, else a list of rows.

One call runs at a time in a process (the library keeps module state; a
call from a second thread meanwhile is LibraryError code BUSY): train
networks side by side in worker processes (workers.Pool).

The library is found as the tools find the programs (find_library): beside
the zolvane on PATH (build tree or installation), else beside the running
command, else in the installation this package belongs to.
"""

import array
import ctypes
import os
import shutil
from dataclasses import dataclass
from typing import Optional

from . import installed
from .command import Refusal, version
from .programs import command_path

SONAME = "libzolvane.so.1"

# The programs' settings and goal when no option changes them (zolvane.h).
WPLUS = 1.5
WMINUS = 0.5
TORERR = 0.001
GOAL = 0.01
HIDDENMAX = 128
SIZEMAX = 32767
NOLIMIT = (1 << 63) - 1  # maxepochs of a training without an epoch limit

# Error codes: the programs' fatal errors, then the library's own.
ERR_MALLOC = 0
ERR_HIDDENMAX = 4
ERR_OUTFILE = 7
ERR_DUMPFILE = 9
ERR_DIVERGED = 11
ERR_ARGUMENT = -1
ERR_BUSY = -2
ERR_WRITE = -3

# How a training call ended.
GOAL_REACHED = 1
EPOCH_LIMIT = 2
STOPPED = 3


class LibraryError(Exception):
    """A library call failed: code (ERR_*), text (the programs' message) and
    status (the exit status a program would end with)."""

    def __init__(self, code, status, text):
        Exception.__init__(self, code, status, text)
        self.code = code
        self.status = status
        self.text = text

    def __str__(self):
        return self.text


class NotFound(Refusal):
    """No library of this package's version is where the tools look for it
    (a Refusal: the commands show its message, status 1)."""


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("status", ctypes.c_int), ("message", ctypes.c_char * 256)]


class _Result(ctypes.Structure):
    _fields_ = [("reason", ctypes.c_int), ("epochs", ctypes.c_int64), ("cycle", ctypes.c_int64),
                ("error", ctypes.c_double), ("overflows", ctypes.c_int64)]


@dataclass
class Segment:
    """How a training call ended: reason (GOAL_REACHED, EPOCH_LIMIT or
    STOPPED), the epochs of this call and of the training so far (zolvane's
    cycle number), the carried error (as the progress line prints it), the
    overflow lines of this call's epochs, and, when recorded, each epoch's
    carried error and overflow lines."""
    reason: int
    epochs: int
    cycle: int
    error: float
    overflows: int
    errors: Optional[array.array] = None
    epoch_overflows: Optional[array.array] = None


@dataclass
class Recognition:
    """The outputs of recognised rows and the overflow lines zolvish would
    have written."""
    outputs: object
    overflows: int


# ---------------------------------------------------------------------------
# Finding and loading

def _candidates(directory):
    """Where the library may lie for a program or tool in directory: beside
    it, in the build tree's lib/ (the programs are in build/trainer), in the
    installation's library directory."""
    out = [os.path.join(directory, SONAME), os.path.join(directory, "..", "lib", SONAME)]
    if not installed.LIB_FROM_BIN.startswith("@"):
        out.append(os.path.join(directory, installed.LIB_FROM_BIN, SONAME))
    return out


def find_library():
    """The path of the library: beside the zolvane found on PATH, else
    beside the running command, else in this package's installation."""
    places = []
    program = shutil.which("zolvane")
    if program:
        places += _candidates(os.path.dirname(os.path.realpath(program)))
    tool = command_path()
    if tool:
        places += _candidates(os.path.dirname(tool))
    if not installed.LIB_FROM_PACKAGE.startswith("@"):
        here = os.path.dirname(os.path.realpath(__file__))
        places.append(os.path.join(here, installed.LIB_FROM_PACKAGE, SONAME))
    for p in places:
        if os.path.isfile(p):
            return os.path.realpath(p)
    raise NotFound("cannot find %s: it is neither beside the zolvane on PATH nor beside %s"
                   % (SONAME, os.path.basename(tool) if tool else "the tools"))


_loaded = {}


def load(path=None):
    """The Library at path (find_library when None), loaded once per path."""
    path = os.path.realpath(path) if path else find_library()
    if path not in _loaded:
        try:
            lib = Library(path)
        except OSError as e:
            raise NotFound("cannot load %s: %s" % (path, e))
        if lib.version() != version():
            raise NotFound("%s is of zolvane %s, not %s: the library and the tools come from one build"
                           % (path, lib.version(), version()))
        _loaded[path] = lib
    return _loaded[path]


_P = ctypes.c_void_p
_I = ctypes.c_int
_L = ctypes.c_int64
_D = ctypes.c_double
_E = ctypes.POINTER(_Error)

# name: (result type, argument types)
_FUNCTIONS = {
    "zolvversion": (ctypes.c_char_p, []),
    "zolvnew": (_P, [_I, _I, _I, ctypes.POINTER(_I), _D, _D, _D, _E]),
    "zolvfree": (None, [_P]),
    "zolvsize": (_L, [_P]),
    "zolvload": (_I, [_P, ctypes.c_char_p, _E]),
    "zolvdump": (_I, [_P, ctypes.c_char_p, _E]),
    "zolvgetweights": (_I, [_P, _P, _L, _I, _E]),
    "zolvsetweights": (_I, [_P, _P, _L, _E]),
    "zolvround": (_I, [_P, _E]),
    "zolvtrainstart": (_P, [_P, _P, _P, _L, _D, _E]),
    "zolvtrainrun": (_I, [_P, _L, _P, _P, ctypes.POINTER(_Result), _E]),
    "zolvtrainend": (None, [_P]),
    "zolvtrain": (_I, [_P, _P, _P, _L, _D, _L, _P, _P, ctypes.POINTER(_Result), _E]),
    "zolvtrainon": (_I, [_P, _P, _P, _L, _D, _L, _P, _P, ctypes.POINTER(_Result), _E]),
    "zolvrecognise": (_I, [_P, _P, _L, _P, ctypes.POINTER(_L), _E]),
    "zolvthreads": (_I, [_I, _E]),
    "zolvstop": (None, []),
}


class Library:
    """The loaded library: its functions with their C types."""

    def __init__(self, path):
        self.path = path
        self.dll = ctypes.CDLL(path)
        for name, (res, args) in _FUNCTIONS.items():
            f = getattr(self.dll, name)
            f.restype = res
            f.argtypes = args
            setattr(self, name, f)

    def version(self):
        return self.zolvversion().decode("utf-8", "replace")

    def threads(self, n):
        """Caps the threads of later calls at n (0: no cap); returns the
        most threads a call may now use."""
        err = _Error()
        got = self.zolvthreads(n, ctypes.byref(err))
        if got < 0:
            raise _error(err)
        return got

    def stop(self):
        """Asks the training under way to end after its epoch (safe from a
        signal handler); made when none runs, it ends the next run after its
        first epoch."""
        self.zolvstop()


def _error(err):
    return LibraryError(err.code, err.status, err.message.decode("utf-8", "replace"))


def _check(status, err):
    if status != 0:
        raise _error(err)


# ---------------------------------------------------------------------------
# Rows

_np = []


def _numpy():
    """NumPy where it is installed, else None (looked for once: a failing
    import costs more than a short training)."""
    if not _np:
        try:
            import numpy
        except ImportError:
            numpy = None
        _np.append(numpy)
    return _np[0]


class _Rows:
    """count rows of width doubles, one after another, at address; keep
    holds what the address points into."""

    def __init__(self, data, width, what):
        np = _numpy()
        self.ndarray = np is not None and isinstance(data, np.ndarray)
        if self.ndarray:
            a = np.ascontiguousarray(data, dtype=np.float64)  # no copy when it already is
            if a.ndim == 1 and width == 1:
                a = a.reshape(-1, 1)
            if a.ndim != 2 or a.shape[1] != width:
                raise ValueError("%s: an array of shape %s, not rows of %d values" % (what, data.shape, width))
            self.keep, self.count = a, a.shape[0]
            self.address = a.ctypes.data if a.size else None
            return
        if isinstance(data, array.array) and data.typecode == "d":
            flat = data
        else:
            flat = array.array("d")
            for r in data:
                if len(r) != width:
                    raise ValueError("%s: a row of %d values, not %d" % (what, len(r), width))
                flat.extend(r)
        if len(flat) % width:
            raise ValueError("%s: %d values are no whole number of rows of %d" % (what, len(flat), width))
        self.keep, self.count = flat, len(flat) // width
        self.address = flat.buffer_info()[0] if len(flat) else None


def _pairs(inputs, targets, ninput, noutput):
    x = _Rows(inputs, ninput, "inputs")
    t = _Rows(targets, noutput, "targets")
    if x.count != t.count:
        raise ValueError("%d rows of inputs, but %d of targets" % (x.count, t.count))
    return x, t


# ---------------------------------------------------------------------------
# Networks and trainings

class Network:
    """A network of shape [inputs, hidden layers..., outputs], its initial
    weights drawn between wminus and wplus as zolvane draws them, torerr the
    acceptance tolerance of its trainings. Free it with close() (or use it
    as a context manager); it frees itself when collected."""

    def __init__(self, shape, wminus=WMINUS, wplus=WPLUS, torerr=TORERR, library=None):
        self.lib = library if library is not None else load()
        self.shape = [int(s) for s in shape]
        if len(self.shape) < 2:
            raise ValueError("a shape needs inputs and outputs: %r" % (shape,))
        hidden = self.shape[1:-1]
        arr = (ctypes.c_int * max(1, len(hidden)))(*hidden)
        err = _Error()
        self._net = None
        self._trainings = []
        net = self.lib.zolvnew(self.shape[0], self.shape[-1], len(hidden), arr, wminus, wplus, torerr,
                               ctypes.byref(err))
        if not net:
            raise _error(err)
        self._net = net
        self.size = self.lib.zolvsize(net)

    @property
    def ninput(self):
        return self.shape[0]

    @property
    def noutput(self):
        return self.shape[-1]

    def _handle(self):
        if not self._net:
            raise ValueError("the network was freed")
        return self._net

    def close(self):
        """Ends its trainings and frees the network (a second call does
        nothing)."""
        for t in self._trainings:
            t.close()
        self._trainings = []
        if self._net:
            self.lib.zolvfree(self._net)
            self._net = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # weights

    def load(self, path):
        """Reads a weights file of this shape."""
        err = _Error()
        _check(self.lib.zolvload(self._handle(), os.fsencode(path), ctypes.byref(err)), err)

    def dump(self, path):
        """Writes the weights file, atomically, as zolvane writes it."""
        err = _Error()
        _check(self.lib.zolvdump(self._handle(), os.fsencode(path), ctypes.byref(err)), err)

    def weights(self, rounded=False):
        """The weights and biases in the weights file's order, an
        array.array('d'); rounded: as the weights file holds them."""
        out = array.array("d", bytes(8 * self.size))
        err = _Error()
        _check(self.lib.zolvgetweights(self._handle(), out.buffer_info()[0] if self.size else None,
                                       self.size, 1 if rounded else 0, ctypes.byref(err)), err)
        return out

    def set_weights(self, values):
        """Sets the weights and biases from size finite values in the weights
        file's order."""
        np = _numpy()
        if np is not None and isinstance(values, np.ndarray):
            v = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
            n, address = v.size, v.ctypes.data if v.size else None
        else:
            v = values if isinstance(values, array.array) and values.typecode == "d" else array.array("d", values)
            n, address = len(v), _address(v)
        if n != self.size:
            raise ValueError("weights: %d values, the network has %d" % (n, self.size))
        err = _Error()
        _check(self.lib.zolvsetweights(self._handle(), address, n, ctypes.byref(err)), err)

    def round(self):
        """Rounds the weights to what the weights file holds."""
        err = _Error()
        _check(self.lib.zolvround(self._handle(), ctypes.byref(err)), err)

    # training and recognition

    def start(self, inputs, targets, goal=GOAL):
        """A Training on the rows (copied by the library) toward goal."""
        x, t = _pairs(inputs, targets, self.ninput, self.noutput)
        err = _Error()
        tr = self.lib.zolvtrainstart(self._handle(), x.address, t.address, x.count, goal, ctypes.byref(err))
        if not tr:
            raise _error(err)
        training = Training(self, tr)
        self._trainings.append(training)
        return training

    def train(self, inputs, targets, goal=GOAL, maxepochs=NOLIMIT, record=False):
        """A whole training in one call (start, run, end): its Segment."""
        return self._whole(self.lib.zolvtrain, inputs, targets, goal, maxepochs, record)

    def train_next(self, inputs, targets, goal=GOAL, maxepochs=NOLIMIT, record=False):
        """A whole training in one call that goes on from the network's last
        training (zolvtrainon): the coefficients and the carried error start
        afresh, the trial change, the last change and their ratio are those
        it left, so that short trainings on chunks of the rows keep their
        momentum from chunk to chunk. Its Segment."""
        return self._whole(self.lib.zolvtrainon, inputs, targets, goal, maxepochs, record)

    def _whole(self, call, inputs, targets, goal, maxepochs, record):
        x, t = _pairs(inputs, targets, self.ninput, self.noutput)
        errors, flows = _records(maxepochs, record)
        res, err = _Result(), _Error()
        _check(call(self._handle(), x.address, t.address, x.count, goal, maxepochs,
                    _address(errors), _address(flows), ctypes.byref(res), ctypes.byref(err)), err)
        return _segment(res, errors, flows)

    def recognise(self, inputs):
        """The outputs of the rows at the committed weights, as zolvish
        computes them (before it prints them with six decimals): a
        Recognition, whose outputs are an ndarray when the rows were one,
        else a list of rows."""
        x = _Rows(inputs, self.ninput, "inputs")
        k = self.noutput
        if x.ndarray:
            out = _numpy().empty((x.count, k), dtype="float64")
            address = out.ctypes.data if out.size else None
        else:
            flat = array.array("d", bytes(8 * x.count * k))
            address = flat.buffer_info()[0] if len(flat) else None
        flows, err = ctypes.c_int64(0), _Error()
        _check(self.lib.zolvrecognise(self._handle(), x.address, x.count, address, ctypes.byref(flows),
                                      ctypes.byref(err)), err)
        if not x.ndarray:
            out = [flat[i * k:(i + 1) * k].tolist() for i in range(x.count)]
        return Recognition(out, flows.value)


class Training:
    """A training under way on a Network (Network.start): run it in segments
    of at most maxepochs epochs; segments give the same bits as one run."""

    def __init__(self, net, handle):
        self.net = net
        self._tr = handle

    def run(self, maxepochs, record=True):
        """Up to maxepochs more epochs: a Segment (with each epoch's error
        and overflow lines when record)."""
        if not self._tr:
            raise ValueError("the training was ended")
        errors, flows = _records(maxepochs, record)
        res, err = _Result(), _Error()
        _check(self.net.lib.zolvtrainrun(self._tr, maxepochs, _address(errors), _address(flows),
                                         ctypes.byref(res), ctypes.byref(err)), err)
        return _segment(res, errors, flows)

    def close(self):
        """Ends the training (a second call does nothing)."""
        if self._tr:
            self.net.lib.zolvtrainend(self._tr)
            self._tr = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        if self in self.net._trainings:
            self.net._trainings.remove(self)
        return False


def _records(maxepochs, record):
    """The arrays for each epoch's error and overflow lines, or None."""
    if not record or maxepochs == NOLIMIT:
        return None, None
    return array.array("d", bytes(8 * maxepochs)), array.array("q", bytes(8 * maxepochs))


def _address(a):
    return a.buffer_info()[0] if a is not None and len(a) else None


def _segment(res, errors, flows):
    n = res.epochs
    return Segment(reason=res.reason, epochs=n, cycle=res.cycle, error=res.error, overflows=res.overflows,
                   errors=errors[:n] if errors is not None else None,
                   epoch_overflows=flows[:n] if flows is not None else None)

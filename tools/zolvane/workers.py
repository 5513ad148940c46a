"""Worker processes of a tool, each running jobs one after another.

The library keeps module state, so one training runs at a time in a
process; to train networks side by side a tool starts a Pool of workers,
each a Python process of this package, and hands each of them many jobs in
turn (no process per pass). A job is a module-level function called in the
worker as func(state, *args) (its module found on the tool's sys.path,
never the tool's __main__); state is the worker's own State, kept from
job to job (networks and trainings stay in the worker that made them: a
training continued in several jobs must go to the same worker). Arguments
and results travel pickled over pipes; an exception a job raises is raised
again by Pool.wait, and a worker that died fails its jobs with WorkerDied
(the next job given to it starts a new worker).

Results never depend on which worker ran what or on the order in which
they arrive: wait gives them in the order of the jobs.

Signals: a worker ignores SIGINT and SIGHUP (the tool decides what a stop
means and passes it on with Pool.stop, which has the library end the
training under way after its epoch); it dies with the tool (a parent-death
signal) and when its pipe closes. The kernel sends the parent-death signal
when the thread that started the worker ends, so the pool starts its
workers from a thread of its own that lives as long as the pool: a pool
may be made and used from any thread.
"""

import ctypes
import os
import pickle
import queue
import selectors
import signal
import struct
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, Optional

_HEAD = struct.Struct("!Q")
_PR_SET_PDEATHSIG = 1


class WorkerDied(Exception):
    """The worker running a job ended before it answered: its status (as
    subprocess gives it: -N for signal N)."""

    def __init__(self, worker, status):
        Exception.__init__(self, worker, status)
        self.worker = worker
        self.status = status

    def __str__(self):
        how = "by signal %d" % -self.status if self.status is not None and self.status < 0 else \
            "with status %s" % self.status
        return "worker %d ended %s" % (self.worker, how)


class JobFailed(Exception):
    """A job raised an exception that could not be sent back as it was."""


# ---------------------------------------------------------------------------
# Messages: a length, then a pickle

def _absolute(p):
    """An entry of sys.path as an absolute path ("" is the current
    directory), or None when there is no current directory."""
    try:
        return os.path.abspath(p or ".")
    except OSError:
        return None


def _send(fd, obj):
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    view = memoryview(_HEAD.pack(len(data)) + data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def _send_held(fd, obj):
    """_send with SIGPIPE held back: a tool ends by SIGPIPE when its output
    goes away (command.main), but a worker that died is an OSError (EPIPE)
    here, and the SIGPIPE it raised is taken before it could end the tool."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
    try:
        _send(fd, obj)
    finally:
        if signal.SIGPIPE not in old:
            while signal.sigtimedwait([signal.SIGPIPE], 0) is not None:
                pass
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _read_exact(fd, n):
    parts = []
    while n:
        b = os.read(fd, min(n, 1 << 20))
        if not b:
            return None
        parts.append(b)
        n -= len(b)
    return b"".join(parts)


def _receive(fd):
    """The next message on fd, or None at its end."""
    head = _read_exact(fd, _HEAD.size)
    if head is None:
        return None
    body = _read_exact(fd, _HEAD.unpack(head)[0])
    return None if body is None else pickle.loads(body)


# ---------------------------------------------------------------------------
# The tool's side

@dataclass
class Job:
    """A job given to a worker; done, result and error once it answered."""
    worker: int
    number: int
    done: bool = False
    result: Any = None
    error: Optional[BaseException] = None


class _Starter(threading.Thread):
    """The thread that starts the pool's workers (subprocess.Popen) and lives
    until the pool closes."""

    def __init__(self):
        threading.Thread.__init__(self, daemon=True)
        self.requests = queue.Queue()
        self.start()

    def run(self):
        while True:
            request = self.requests.get()
            if request is None:
                return
            kwargs, box, done = request
            try:
                box.append(subprocess.Popen(**kwargs))
            except BaseException as e:
                box.append(e)
            done.set()

    def popen(self, **kwargs):
        box, done = [], threading.Event()
        self.requests.put((kwargs, box, done))
        done.wait()
        if isinstance(box[0], BaseException):
            raise box[0]
        return box[0]

    def end(self):
        self.requests.put(None)


@dataclass
class _Worker:
    proc: subprocess.Popen
    buffer: bytearray = field(default_factory=bytearray)
    pending: Dict[int, Job] = field(default_factory=dict)
    ready: bool = False


class Pool:
    """n worker processes; each loads the library at library (None: found
    as the tool finds it, binding.find_library) when a job first needs it,
    and caps its threads at threads (0: no cap)."""

    def __init__(self, n, threads=0, library=None):
        self.threads = threads
        self.library = os.path.realpath(library) if library else None
        self.count = 0
        self.starter = _Starter()
        self.workers = [self._start() for _ in range(n)]
        for k in range(n):
            self._ready(k)

    def _start(self):
        # A session of its own: a Ctrl-C at the terminal reaches the tool
        # alone, which passes a stop on (stop()).
        # The tool's module path, so that a job's module is found as the tool
        # found it; this package first.
        package = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
        path = [package] + [p for p in map(_absolute, sys.path) if p]
        # The tool's sys.argv[0] too: the library is looked for beside the
        # command.
        code = ("import signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                "signal.signal(signal.SIGHUP, signal.SIG_IGN); sys.path[:] = %r; sys.argv[:] = %r; "
                "sys.dont_write_bytecode = True; from zolvane import workers; workers.serve(%d, %d, %r)"
                % (path, sys.argv[:1], self.threads, os.getpid(), self.library))
        proc = self.starter.popen(args=[sys.executable, "-B", "-c", code], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, close_fds=True, start_new_session=True)
        os.set_blocking(proc.stdout.fileno(), False)
        return _Worker(proc)

    def _ready(self, k):
        """Waits for worker k's first message, which says that it takes
        jobs and stops; a worker that dies first is an OSError."""
        w = self.workers[k]
        sel = selectors.DefaultSelector()
        sel.register(w.proc.stdout.fileno(), selectors.EVENT_READ)
        try:
            while not w.ready:
                sel.select()
                if not self._read(k, None) and not w.ready:
                    raise OSError("a worker process ended at its start (status %s)" % w.proc.wait())
        finally:
            sel.close()

    def __len__(self):
        return len(self.workers)

    def submit(self, worker, func, *args):
        """Gives worker (0 .. n-1) the job func(state, *args): a Job. A worker
        that died is started anew first (its state is gone)."""
        w = self.workers[worker]
        if w.proc.poll() is not None:
            w = self.workers[worker] = self._start()
            self._ready(worker)
        self.count += 1
        job = Job(worker, self.count)
        w.pending[job.number] = job
        try:
            _send_held(w.proc.stdin.fileno(), (job.number, func.__module__, func.__qualname__, args))
        except OSError:
            self._died(worker)
        return job

    def wait(self, jobs, report=None):
        """Waits until every job has answered; returns their results in the
        order of jobs, and raises the first job's error (in that order) if
        one failed. report(worker, message) is called with each message a
        job sends meanwhile (State.report), as it arrives."""
        sel = selectors.DefaultSelector()
        watched = set()
        try:
            for j in jobs:
                if not j.done and j.worker not in watched:
                    watched.add(j.worker)
                    sel.register(self.workers[j.worker].proc.stdout.fileno(), selectors.EVENT_READ, j.worker)
            while not all(j.done for j in jobs):
                for key, _ in sel.select(timeout=1.0):
                    if not self._read(key.data, report):
                        sel.unregister(key.fd)
                        self._died(key.data)
        finally:
            sel.close()
        for j in jobs:
            if j.error is not None:
                raise j.error
        return [j.result for j in jobs]

    def _read(self, k, report):
        """Takes what worker k has written; False at the end of its pipe."""
        w = self.workers[k]
        alive = True
        while True:
            try:
                b = os.read(w.proc.stdout.fileno(), 1 << 20)
            except BlockingIOError:
                break
            if not b:
                alive = False
                break
            w.buffer += b
        while len(w.buffer) >= _HEAD.size:
            n = _HEAD.unpack_from(w.buffer)[0]
            if len(w.buffer) < _HEAD.size + n:
                break
            kind, number, value = pickle.loads(bytes(w.buffer[_HEAD.size:_HEAD.size + n]))
            del w.buffer[:_HEAD.size + n]
            if kind == "ready":
                w.ready = True
                continue
            if kind == "report":
                if report is not None:
                    report(k, value)
                continue
            job = w.pending.pop(number)
            job.done = True
            if kind == "ok":
                job.result = value
            else:
                job.error = value
        return alive

    def _died(self, k):
        w = self.workers[k]
        status = w.proc.wait()
        for f in (w.proc.stdin, w.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        for job in w.pending.values():
            job.done, job.error = True, WorkerDied(k, status)
        w.pending.clear()

    def stop(self):
        """Has every worker's library end the training under way after its
        epoch (and the next one to start, when none runs)."""
        for w in self.workers:
            if w.proc.poll() is None:
                try:
                    w.proc.send_signal(signal.SIGUSR1)
                except OSError:
                    pass

    def close(self):
        """Ends the workers: their pipes closed, they finish the job under
        way and leave; killed if they do not within a few seconds."""
        for w in self.workers:
            try:
                w.proc.stdin.close()
            except OSError:
                pass
        for w in self.workers:
            try:
                w.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                w.proc.kill()
                w.proc.wait()
            if not w.proc.stdout.closed:
                w.proc.stdout.close()
        self.starter.end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---------------------------------------------------------------------------
# The worker's side

class State:
    """What a worker keeps from job to job: the library (loaded on first use,
    from the path the pool was given or found as the tool finds it, its
    threads capped), a dict for the jobs' own things, and report(), which
    sends a message to the tool while the job runs."""

    def __init__(self, threads, send, library=None):
        self.threads = threads
        self.path = library
        self.things = {}
        self._send = send
        self._library = None
        self.stopped = False

    def library(self):
        if self._library is None:
            from . import binding
            self._library = binding.load(self.path)
            self._library.threads(self.threads)
            if self.stopped:
                self._library.stop()
        return self._library

    def report(self, message):
        self._send(("report", 0, message))


def _function(module, qualname):
    import importlib
    f = importlib.import_module(module)
    for part in qualname.split("."):
        f = getattr(f, part)
    return f


def serve(threads, parent, library=None):
    """A worker's life: jobs read from standard input, answers written to
    standard output, until standard input ends. The job runs in a thread of
    its own, so that the main thread takes SIGUSR1 at once even during a
    long library call (Python runs signal handlers in the main thread only).
    The worker dies with the tool parent."""
    try:
        ctypes.CDLL(None).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        return  # the tool died before the parent-death signal was set
    chan_in, chan_out = os.dup(0), os.dup(1)
    os.dup2(2, 1)  # a job that prints must not write into the answers
    sys.stdout = sys.stderr
    lock = threading.Lock()

    def send(message):
        with lock:
            _send(chan_out, message)

    state = State(threads, send, library)

    def on_stop(signum, frame):
        state.stopped = True
        if state._library is not None:
            state._library.stop()
    signal.signal(signal.SIGUSR1, on_stop)

    jobs = queue.Queue()

    def reader():
        # Reads ahead, so that the tool's writes never wait for a job to end.
        while True:
            m = _receive(chan_in)
            jobs.put(m)
            if m is None:
                return

    def executor():
        while True:
            m = jobs.get()
            if m is None:
                return
            number, module, qualname, args = m
            try:
                answer = ("ok", number, _function(module, qualname)(state, *args))
            except BaseException as e:  # every failure goes back to the tool
                answer = ("error", number, e)
            try:
                send(answer)
            except (pickle.PicklingError, TypeError, AttributeError):
                send(("error", number, JobFailed("%s: %s" % (type(answer[2]).__name__, answer[2]))))

    send(("ready", 0, None))
    threading.Thread(target=reader, daemon=True).start()
    ex = threading.Thread(target=executor)
    ex.start()
    while ex.is_alive():
        ex.join(0.5)

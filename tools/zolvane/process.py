"""The processes and work directories of a tool.

  - find_program: a program's absolute path, found on PATH (an entry such as
    "." or "" counts from the directory the tool runs in) or else beside the
    running command, so that a child started in another directory finds it;
  - start: a child that dies with the tool, however the tool ends (a
    parent-death signal, SIGKILL, set between fork and exec; a child whose
    tool is gone already by then ends at once). The signal comes when the
    thread that started the child ends, so a child is started by a thread
    that waits for it;
  - thread_cap and threads_allowed: OMP_NUM_THREADS read as the programs
    read it (the first number of a list such as "4" or "4,2", blanks
    around the numbers allowed; anything else is no cap), and the
    processors the tool may use under it;
  - work_directory: a tool's scratch directory in TMPDIR, named after the
    tool and its process ("zolvane-fit.PID.XXXXXXXX") and locked while it
    is in use; removed at the end, and by the next run of a tool of the
    package when the process that made it is gone (killed by SIGKILL).
"""

import contextlib
import ctypes
import errno
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile

from .command import Refusal

_PR_SET_PDEATHSIG = 1
_libc = None


def _prctl():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc.prctl


# ---------------------------------------------------------------------------
# Programs

def command_path():
    """The file of the running command (the script the user ran)."""
    return os.path.realpath(sys.argv[0]) if sys.argv and sys.argv[0] else ""


def _absolute(path):
    try:
        return os.path.abspath(path)
    except OSError:  # no current directory: the path cannot be relative to it
        return path if os.path.isabs(path) else None


def find_program(name):
    """The absolute path of the program: on PATH, else beside the running
    command."""
    found = shutil.which(name)
    if found:
        found = _absolute(found)
        if found:
            return found
    tool = command_path()
    here = os.path.join(os.path.dirname(tool), name)
    if os.path.isfile(here) and os.access(here, os.X_OK):
        return here
    raise Refusal("cannot find %s: it is neither on PATH nor beside %s" % (name, os.path.basename(tool)))


# ---------------------------------------------------------------------------
# Children

def _dies_with(parent):
    """What a child runs between fork and exec: SIGKILL when its parent goes,
    and an end at once when the parent is gone already (its parent is then
    another process)."""
    prctl = _prctl()

    def setup():
        prctl(_PR_SET_PDEATHSIG, 9, 0, 0, 0)  # SIGKILL
        if os.getppid() != parent:
            os._exit(127)
    return setup


def start(args, **popen):
    """subprocess.Popen(args, **popen) for a child that dies with the tool;
    args[0] must be an absolute path (find_program)."""
    if not os.path.isabs(args[0]):
        raise ValueError("start needs a program's absolute path, not %r" % args[0])
    return subprocess.Popen(args, preexec_fn=_dies_with(os.getpid()), **popen)


def run(args, **popen):
    """Runs a child to its end (start): a subprocess.CompletedProcess, its
    standard output and error as popen's stdout and stderr give them."""
    with start(args, **popen) as p:
        try:
            out, err = p.communicate()
        except BaseException:
            p.kill()
            raise
    return subprocess.CompletedProcess(args, p.returncode, out, err)


# ---------------------------------------------------------------------------
# Threads

_BLANKS = " \t\n\v\f\r"


def thread_cap(text=None):
    """OMP_NUM_THREADS (or text) as a cap, as the programs read it: the
    first number of a list of positive whole numbers ("4", "4,2", " 2"),
    0 when it is anything else or not set."""
    if text is None:
        text = os.environ.get("OMP_NUM_THREADS")
    if text is None:
        return 0
    first = 0
    for part in text.split(","):
        digits = part.strip(_BLANKS)
        if not digits or not all("0" <= c <= "9" for c in digits):
            return 0
        v = min(int(digits), 2 ** 31 - 1) if len(digits) <= 10 else 2 ** 31 - 1
        if v == 0:
            return 0
        first = first or v
    return first


def processors():
    """The processors of the process's affinity mask (at least 1)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def threads_allowed():
    """The processors the tool may use: its affinity mask, at most the cap
    of OMP_NUM_THREADS."""
    cap = thread_cap()
    n = processors()
    return min(n, cap) if cap else n


# ---------------------------------------------------------------------------
# Work directories

_WORK = re.compile(r"(zolvane-[a-z]+)\.([0-9]+)\.[A-Za-z0-9_]{8}")


def owner_gone(pid):
    """True when no process has the id pid."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # another user's process: it is there
        return False
    return False


def take_if_stale(name, dir_fd, pid):
    """Opens and locks the directory name (in dir_fd) when it is stale: the
    process pid that made it is gone, nobody holds its lock (a process of
    another PID namespace may), it is ours and no link. Its descriptor, or
    None."""
    if not owner_gone(pid):
        return None
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if st.st_uid != os.geteuid():
            raise OSError(errno.EPERM, "another user's")
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def remove_stale_work(base):
    """Removes the work directories of the package's tools in base whose
    process is gone."""
    try:
        dfd = os.open(base, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        for name in os.listdir(dfd):
            m = _WORK.fullmatch(name)
            if not m:
                continue
            fd = take_if_stale(name, dfd, int(m.group(2)))
            if fd is None:
                continue
            try:
                shutil.rmtree(name, ignore_errors=True, dir_fd=dfd)
            finally:
                os.close(fd)
    finally:
        os.close(dfd)


def work_error(path, e):
    """The Refusal for an OSError met while writing in the work directory
    path: it names the directory (a full TMPDIR says where)."""
    return Refusal("cannot write in the work directory %s: %s" % (path, e.strerror or e))


@contextlib.contextmanager
def work_directory(prog):
    """A fresh work directory of the tool prog in TMPDIR, locked while the
    block runs, then removed with all it holds (also when the block ends by
    an exception, such as a stop). Stale ones of earlier runs go first."""
    base = tempfile.gettempdir()
    remove_stale_work(base)
    try:
        path = tempfile.mkdtemp(prefix="%s.%d." % (prog, os.getpid()), dir=base)
    except OSError as e:
        raise Refusal("cannot make a work directory in %s (TMPDIR): %s" % (base, e.strerror or e))
    fd = None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
        if fd is not None:
            os.close(fd)

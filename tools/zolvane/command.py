"""The conventions every command of the package keeps.

  - messages: one line on standard error, "prog: text"; fields quoted as
    JSON strings; counts with their noun;
  - exit statuses: a Refusal (a problem with the input or a file) is its
    message and status 1, a UsageError its message and the usage text,
    status 2; --help and --version print on standard output, status 0;
  - the option walker that every command uses;
  - signals: a closed pipe ends the command by SIGPIPE, as it does a Unix
    filter; Ctrl-C, SIGTERM and SIGHUP end it by their signal after the
    writer has removed its temporary files; a signal ignored at start stays
    ignored;
  - standard output: needed only by a tool that writes there
    (need_stdout: a closed one is one message and status 1 before anything
    is done); a write that fails, one message and status 1;
  - anything else that goes wrong (an exception no rule above expected) is
    one message naming it, status 2, never a traceback;
  - the all-or-nothing writer of several output files (write_all), which
    treats its targets as the programs treat theirs (output_plan).
"""

import errno
import fcntl
import json
import os
import re
import signal
import stat
import sys
import tempfile

from . import installed

PACKAGE = "zolvane"
LIMIT = 32767  # the programs' counts and sizes are 16-bit signed numbers


class Refusal(Exception):
    """A problem with the input data or a file: ends the tool with status 1."""


class UsageError(Exception):
    """A problem with the command line: ends the tool with status 2."""


# ---------------------------------------------------------------------------
# Version and wording

def version():
    """The project version: "1.0.0"."""
    return installed.version()


def version_line(prog):
    """The line --version prints: "zolvane-csv (zolvane) 1.0.0"."""
    return "%s (%s) %s" % (prog, PACKAGE, version())


def quote(text):
    """A field as messages show it: in double quotes, JSON escapes."""
    return json.dumps(text, ensure_ascii=False)


def count(n, word):
    """ "1 field", "2 fields"."""
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def note(prog, text):
    """One line on standard error, "prog: text" (nothing when standard
    error is closed or its reader went away: a closed pipe ends the tool by
    SIGPIPE, whose handler does the rest)."""
    if sys.stderr is not None:
        try:
            sys.stderr.write("%s: %s\n" % (prog, text))
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


def warn(prog, text):
    """One warning line on standard error."""
    note(prog, "warning: " + text)


# ---------------------------------------------------------------------------
# The command line

def standard_options(argv, prog, help_text):
    """--help (or -h) and --version anywhere before "--", as GNU tools take
    them: the first one found prints the help on standard output or the
    version line, and ends the tool with status 0."""
    for a in argv:
        if a == "--":
            break
        if a in ("-h", "--help"):
            sys.stdout.write(help_text.rstrip("\n") + "\n")
            raise SystemExit(0)
        if a == "--version":
            sys.stdout.write(version_line(prog) + "\n")
            raise SystemExit(0)


def whole_number(text, what, lo=1, hi=None):
    """The value of an option that takes a whole number from lo (to hi):
    ASCII digits only (str.isdigit would take "\u00b2"), else a
    UsageError naming the option."""
    t = str(text).strip()
    if re.fullmatch(r"[0-9]{1,18}", t) and int(t) >= lo and (hi is None or int(t) <= hi):
        return int(t)
    span = "from %d" % lo if hi is None else "from %d to %d" % (lo, hi)
    raise UsageError("%s takes a whole number %s, not %s" % (what, span, quote(str(text))))


def walk_options(argv, options, flags, takes):
    """Walks a command line into the record options (a dataclass with a list
    field "files"): an option of flags, which maps it to (field, value),
    sets that field; one of takes, which maps it to (field, what it needs),
    takes the text after "=" or else the next argument ("--sep needs a
    value" when there is none), added to the field where it is a list;
    "--" ends the options; any other argument
    starting with "-" (but "-" alone) is an unknown option, and the rest go
    to options.files, in order. Returns options."""
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        name, eq, value = arg.partition("=")
        if arg in flags:
            key, v = flags[arg]
            setattr(options, key, v)
        elif name in takes:
            key, what = takes[name]
            if not eq:
                if i >= len(argv):
                    raise UsageError("%s needs %s" % (name, what))
                value = argv[i]
                i += 1
            if isinstance(getattr(options, key), list):
                getattr(options, key).append(value)  # an option that may be given again
            else:
                setattr(options, key, value)
        elif arg == "--":
            options.files.extend(argv[i:])
            break
        elif arg.startswith("-") and arg != "-":
            raise UsageError("unknown option %s" % arg)
        else:
            options.files.append(arg)
    return options


# ---------------------------------------------------------------------------
# Writing all or nothing

def _same(a, b):
    return a.st_dev == b.st_dev and a.st_ino == b.st_ino


def _stat(name):
    try:
        return os.stat(name)
    except OSError:
        return None


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


_FD_NAMES = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}


def descriptor_name(path):
    """The descriptor a name stands for (/dev/stdout, /dev/fd/N,
    /proc/self/fd/N, ...), or None."""
    if path in _FD_NAMES:
        return _FD_NAMES[path]
    m = re.fullmatch(r"/(?:dev/fd|proc/self/fd)/([0-9]{1,9})", path)
    return int(m.group(1)) if m else None


class Plan:
    """How one output is written, as the programs write theirs:
      "rename"  a regular file or a new one: a temporary file beside it,
                renamed over it (its mode kept);
      "copy"    a regular file with several hard links: its content
                replaced in place, so that every name sees it;
      "inplace" an existing file that is not a regular one (a FIFO, a
                device such as /dev/null, a terminal): opened and written;
      "fd"      /dev/stdout, /dev/stderr, /dev/fd/N: written through that
                descriptor at its offset, after standard output.
    target is the file finally written (a symbolic link followed where the
    kernel follows it), st its status (None for a new file)."""

    def __init__(self, name, how, target, st=None, fd=None):
        self.name, self.how, self.target, self.st, self.fd = name, how, target, st, fd


def output_plan(name):
    """The Plan of an output name; a Refusal for a name that cannot be
    written at all (empty, a directory, a socket, a descriptor not open for
    writing, a link the kernel does not follow)."""
    if name == "":
        raise Refusal("cannot write an output with an empty name")
    fd = descriptor_name(name)
    if fd is not None:
        try:
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
            st = os.fstat(fd)
        except OSError:
            raise Refusal("cannot write %s: descriptor %d is not open" % (name, fd))
        if flags & os.O_ACCMODE == os.O_RDONLY:
            raise Refusal("cannot write %s: descriptor %d is not open for writing" % (name, fd))
        return Plan(name, "fd", name, st, fd)
    # The kernel resolves the name, as an open of it would: a link is
    # followed where the kernel follows one, to the file it leads to.
    target = name
    try:
        pfd = os.open(name, os.O_PATH | os.O_CLOEXEC)
    except FileNotFoundError:
        target = os.path.realpath(name)  # a new file, or where a dangling link leads
        pfd = None
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (name, e.strerror))
    if pfd is not None:
        try:
            st = os.fstat(pfd)
            real = os.readlink("/proc/self/fd/%d" % pfd)
            if real.startswith("/") and _same(os.stat(real), st):
                target = real
        except OSError:
            pass
        finally:
            os.close(pfd)
    st = _stat(target)
    if st is None:
        return Plan(name, "rename", target)
    if stat.S_ISDIR(st.st_mode):
        raise Refusal("cannot write %s: it is a directory" % name)
    if stat.S_ISSOCK(st.st_mode):
        raise Refusal("cannot write %s: it is a socket" % name)
    if not stat.S_ISREG(st.st_mode):
        return Plan(name, "inplace", target, st)
    return Plan(name, "copy" if st.st_nlink > 1 else "rename", target, st)


def _write_in_place(p, text):
    """Writes an "inplace", "copy" or "fd" output."""
    data = text.encode("utf-8")
    if p.how == "fd":
        if p.fd == 1:
            sys.stdout.flush()
        fd = os.dup(p.fd)
    else:
        fd = os.open(p.target, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY
                     | (os.O_TRUNC if p.how == "copy" else 0))
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def write_all(outputs, inputs=()):
    """Writes every (name, text) pair of outputs, all or nothing.

    Each target is written as its Plan (output_plan) says. First every
    temporary file is written, then the targets written in place (devices,
    FIFOs, descriptors, files with several links), and only when all of
    them are complete are the temporary files renamed over their targets; a
    rename that fails puts the files renamed before it back (a target
    written in place is not put back). An output that is the same file as
    one of the inputs or as another output, and a directory, are refused
    before anything is written."""
    plan = []   # Plan of each output, and its text
    seen = [(n, st) for n, st in ((n, _stat(n)) for n in inputs) if st is not None]
    ninputs = len(seen)
    targets = []
    for name, text in outputs:
        p = output_plan(name)
        if p.target in targets or any(os.path.abspath(o.name) == os.path.abspath(name) for o, _ in plan):
            raise Refusal("cannot write %s: it is named twice" % name)
        targets.append(p.target)
        if p.st is not None:
            for k, (other, ost) in enumerate(seen):
                if stat.S_ISREG(p.st.st_mode) and _same(p.st, ost):
                    raise Refusal("cannot write %s: it is the same file as the %s %s"
                                  % (name, "input" if k < ninputs else "output", other))
            seen.append((name, p.st))
        plan.append((p, text))

    temps = []  # (temporary file, target, stat of the target or None)
    current = "output"
    try:
        for p, text in plan:
            current = p.name
            if p.how != "rename":
                continue
            d = os.path.dirname(p.target) or "."
            with stops_held():
                fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(p.target) + ".", suffix=".tmp", dir=d)
                temps.append((tmp, p.target, p.st))
            with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
            if p.st is not None:
                os.chmod(tmp, p.st.st_mode & 0o7777)
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(tmp, 0o666 & ~umask)
        for p, text in plan:
            current = p.name
            if p.how != "rename":
                _write_in_place(p, text)
        current = "output"
        _rename_all(temps)
    except OSError as e:
        for tmp, _, _ in temps:
            _remove(tmp)
        names = {p.target: p.name for p, _ in plan}
        failed = getattr(e, "target", None)
        raise Refusal("cannot write %s: %s" % (names.get(failed, failed or current), e.strerror or e))
    except BaseException:
        for tmp, _, _ in temps:
            _remove(tmp)
        raise


class stops_held:
    """Holds back Ctrl-C, SIGTERM and SIGHUP for a step that makes a file
    and records it, so that a stop never falls between the two and leaves a
    file the clean-up does not know of; a stop that came meanwhile arrives
    as the step ends."""

    SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

    def __enter__(self):
        self._old = signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self._old)
        return False


def _rename_all(temps):
    """Renames each temporary file over its target. An existing target is
    first kept under a backup name (a second link to it, or the file itself
    moved where no link can be made), so that when a rename fails every
    target is put back as it was; the OSError raised names the target in
    its attribute "target"."""
    done = []  # (target, backup or None) of each rename made or begun
    name = None
    try:
        for tmp, name, st in temps:
            backup = None
            if st is not None:
                backup = tmp[:-len(".tmp")] + ".old"
                with stops_held():
                    try:
                        os.link(name, backup)
                    except OSError:
                        os.rename(name, backup)
                    done.append((name, backup))
                os.replace(tmp, name)
            else:
                with stops_held():
                    os.replace(tmp, name)
                    done.append((name, None))
    except BaseException as e:
        for target, backup in reversed(done):
            if backup is None:
                _remove(target)
            else:
                try:
                    os.replace(backup, target)
                except OSError:
                    pass
                _remove(backup)  # left when it was a second link to the target
        if isinstance(e, OSError):
            e.target = name
        raise
    for _, backup in done:
        if backup is not None:
            _remove(backup)


# ---------------------------------------------------------------------------
# Running a command

class Stopped(Exception):
    """A stop signal (SIGTERM, SIGHUP) arrived: the tool cleans up and ends
    by that signal."""

    def __init__(self, signum):
        Exception.__init__(self, signum)
        self.signum = signum


def _stop(signum, frame):
    raise Stopped(signum)


def die_by(signum):
    """Ends the process by the signal signum, its default action restored."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached unless the signal is blocked


def _fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


class StdoutFailed(Exception):
    """Standard output could not be written (the OSError is its argument)."""


class _Stdout:
    """Standard output whose write errors are StdoutFailed, so that main
    tells them from the errors of the files a tool writes. A closed pipe
    ends the tool by SIGPIPE; a standard output that was closed at start
    fails its first write."""

    def __init__(self, stream, closed=False):
        self._stream = stream
        self.closed_at_start = closed

    def _failed(self, e):
        if isinstance(e, BrokenPipeError):
            raise Stopped(signal.SIGPIPE)
        raise StdoutFailed(e)

    def write(self, text):
        if self.closed_at_start:
            raise StdoutFailed(OSError(errno.EBADF, "standard output is closed"))
        try:
            return self._stream.write(text)
        except OSError as e:
            self._failed(e)

    def flush(self):
        if self.closed_at_start:
            return
        try:
            self._stream.flush()
        except OSError as e:
            self._failed(e)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def need_stdout():
    """For a tool that will write to standard output: a closed one is
    refused now, before anything is done."""
    if isinstance(sys.stdout, _Stdout) and sys.stdout.closed_at_start:
        raise StdoutFailed(OSError(errno.EBADF, "standard output is closed"))


def _open_on(fd, mode):
    """Opens /dev/null on a closed descriptor, so that no file the tool
    opens (and no child it starts) takes that descriptor; True when it was
    closed."""
    if _fd_open(fd):
        return False
    n = os.open(os.devnull, mode)
    if n != fd:
        os.dup2(n, fd)
        os.close(n)
    return True


def _pipe_closed(signum, frame):
    raise Stopped(signal.SIGPIPE)


def main(prog, usage, body, argv=None):
    """Runs body(argv) as the tool prog and returns its exit status: what
    body returns, else 0, with the conventions of the module's top comment.
    Closed descriptors 0, 1 and 2 are opened on /dev/null (a closed
    standard output fails where it is written, need_stdout)."""
    # A reader that went away (standard output or error) ends the tool by
    # SIGPIPE, once the clean-up of a stop has run.
    signal.signal(signal.SIGPIPE, _pipe_closed)
    for s in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(s) != signal.SIG_IGN:
            signal.signal(s, _stop)
    closed = sys.stdout is None or not _fd_open(1)
    _open_on(0, os.O_RDONLY)
    _open_on(1, os.O_WRONLY)
    _open_on(2, os.O_WRONLY)
    if argv is None:
        argv = sys.argv[1:]
    sys.stdout = _Stdout(sys.stdout if sys.stdout is not None else open(os.devnull, "w"), closed)
    status = 0
    try:
        try:
            status = body(argv) or 0
            sys.stdout.flush()
        except StdoutFailed as e:
            status = _stdout_failed(prog, e.args[0])
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
        except UsageError as e:
            note(prog, str(e))
            if sys.stderr is not None:
                try:
                    sys.stderr.write(usage.rstrip("\n") + "\n")
                except OSError:
                    pass
            status = 2
        except Refusal as e:
            note(prog, str(e))
            status = 1
        except MemoryError:
            note(prog, "out of memory")
            status = 1
        except KeyboardInterrupt:
            die_by(signal.SIGINT)
        except Stopped as e:
            die_by(e.signum)
        except RecursionError:
            note(prog, "an input nests too deeply to be read")
            status = 2
        except Exception as e:  # a fault of the tool's own: one line, never a traceback
            note(prog, "unexpected error: %s: %s" % (type(e).__name__, e))
            status = 2
        try:
            sys.stdout.flush()
        except StdoutFailed as e:
            status = _stdout_failed(prog, e.args[0])
    except Stopped as e:  # a closed pipe met while a message was said
        die_by(e.signum)
    return status


def _stdout_failed(prog, e):
    """One message and status 1; what is left in the buffer goes to
    /dev/null, so that the exit does not try again and print a second one."""
    if e.errno == errno.EBADF and isinstance(sys.stdout, _Stdout) and sys.stdout.closed_at_start:
        note(prog, "standard output is closed")
    else:
        note(prog, "cannot write standard output: %s" % (e.strerror or e))
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    except OSError:
        pass
    return 1

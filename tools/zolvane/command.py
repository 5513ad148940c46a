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
  - standard output: closed at start, one message and status 1 before
    anything is done; a write that fails, one message and status 1;
  - the all-or-nothing writer of several output files (write_all).
"""

import json
import os
import signal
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
    error is closed)."""
    if sys.stderr is not None:
        sys.stderr.write("%s: %s\n" % (prog, text))
        sys.stderr.flush()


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


def walk_options(argv, options, flags, takes):
    """Walks a command line into the record options (a dataclass with a list
    field "files"): an option of flags, which maps it to (field, value),
    sets that field; one of takes, which maps it to (field, what it needs),
    takes the text after "=" or else the next argument ("--sep needs a
    value" when there is none); "--" ends the options; any other argument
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


def write_all(outputs, inputs=()):
    """Writes every (name, text) pair of outputs, all or nothing.

    A target that is a regular file or does not exist is written to a
    temporary file beside it; a target that exists and is not a regular file
    (a device such as /dev/null, a pipe) is written in place. First every
    temporary file is written, then the other targets, and only when all of
    them are complete are the temporary files renamed over their targets; a
    rename that fails puts the files renamed before it back. A replaced file
    keeps its mode. An output that is the same file as one of the inputs or
    as another output, and a directory, are refused before anything is
    written."""
    plan = []   # (name, text, stat of the target or None, regular)
    seen = [(n, st) for n, st in ((n, _stat(n)) for n in inputs) if st is not None]
    ninputs = len(seen)
    for name, text in outputs:
        st = _stat(name)
        regular = st is None or os.path.isfile(name)
        if any(os.path.abspath(p[0]) == os.path.abspath(name) for p in plan):
            raise Refusal("cannot write %s: it is named twice" % name)
        if st is not None:
            if os.path.isdir(name):
                raise Refusal("cannot write %s: it is a directory" % name)
            for k, (other, ost) in enumerate(seen):
                if regular and _same(st, ost):
                    raise Refusal("cannot write %s: it is the same file as the %s %s"
                                  % (name, "input" if k < ninputs else "output", other))
            seen.append((name, st))
        plan.append((name, text, st, regular))

    temps = []  # (temporary file, target, stat of the target or None)
    current = "output"
    try:
        for current, text, st, regular in plan:
            if not regular:
                continue
            d = os.path.dirname(current) or "."
            with stops_held():
                fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(current) + ".", suffix=".tmp", dir=d)
                temps.append((tmp, current, st))
            with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
            if st is not None:
                os.chmod(tmp, st.st_mode & 0o7777)
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(tmp, 0o666 & ~umask)
        for current, text, st, regular in plan:
            if not regular:
                with open(current, "w", encoding="utf-8", newline="\n") as f:
                    f.write(text)
        _rename_all(temps)
    except OSError as e:
        for tmp, _, _ in temps:
            _remove(tmp)
        raise Refusal("cannot write %s: %s" % (getattr(e, "target", current), e.strerror or e))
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
    tells them from the errors of the files a tool writes."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as e:
            raise StdoutFailed(e)

    def flush(self):
        try:
            self._stream.flush()
        except OSError as e:
            raise StdoutFailed(e)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _open_on(fd, mode):
    """Opens /dev/null on a closed descriptor, so that no file the tool
    opens (and no child it starts) takes that descriptor."""
    if not _fd_open(fd):
        n = os.open(os.devnull, mode)
        if n != fd:
            os.dup2(n, fd)
            os.close(n)


def main(prog, usage, body, argv=None):
    """Runs body(argv) as the tool prog and returns its exit status: what
    body returns, else 0, with the conventions of the module's top comment.
    Closed descriptors 0 and 2 are opened on /dev/null."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for s in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(s) != signal.SIG_IGN:
            signal.signal(s, _stop)
    if sys.stdout is None or not _fd_open(1):
        note(prog, "standard output is closed")
        return 1
    _open_on(0, os.O_RDONLY)
    _open_on(2, os.O_WRONLY)
    if argv is None:
        argv = sys.argv[1:]
    sys.stdout = _Stdout(sys.stdout)
    status = 0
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
            sys.stderr.write(usage.rstrip("\n") + "\n")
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
    try:
        sys.stdout.flush()
    except StdoutFailed as e:
        status = _stdout_failed(prog, e.args[0])
    return status


def _stdout_failed(prog, e):
    """One message and status 1; what is left in the buffer goes to
    /dev/null, so that the exit does not try again and print a second one."""
    note(prog, "cannot write standard output: %s" % (e.strerror or e))
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    except OSError:
        pass
    return 1

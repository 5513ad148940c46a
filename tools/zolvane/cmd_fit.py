"""zolvane-fit: from a CSV file of input columns and a class column to a
trained classifier, in one command.

Reads the training rows (csvdata.read_dataset, scaled as zolvane-csv train
scales them), checks that MODEL can be written, has the search train the
networks (search.fit) and writes the model directory (model.write_model).
Ctrl-C, SIGTERM and SIGHUP stop the trainings; the best model so far is
written and the tool ends by that signal.
"""

import math
import os
import re
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

from . import command, csvdata, model, search
from .command import Refusal, UsageError, quote

PROG = "zolvane-fit"
EMPTY_HINT = " (--missing drop leaves such rows out, --missing fill fills them in)"

USAGE = """\
usage: zolvane-fit [--header] [--sep C] [--class N|first|last | --class-name NAME]
                   [--missing refuse|drop|fill] [--na TOKEN] [--hidden N[,N...]] [--bounds B]
                   [--time SECONDS] [--jobs N] [--force] TRAIN.csv MODEL
       zolvane-fit --help | --version"""

HELP = USAGE + """

Trains a classifier on the rows of TRAIN.csv (input columns and one class
column) and writes the directory MODEL: scale.json (the scaling file of
zolvane-csv), net-K.rsp and net-K.dmp for each of its networks (shape options
and weights), model.json (what zolvane-predict reads) and model.txt (what
ran). The networks train in memory through libzolvane, the programs' own
code: the weights files are zolvane's, and zolvish applies them.

The inputs are encoded as zolvane-csv train encodes them: a column of
numbers is one input scaled to [0, 1]; a column where some field is not a
number is text, one 0/1 input per value (at most 100), or for two values
one input, 1 for y, yes or true (any case), else for the later value.

options:
  --header           the first line of TRAIN.csv is a header (names)
  --sep C            field separator: "," (default), ";" or "tab"
  --class COL        the class column: its number (from 1), "first" or "last"
                     (default: last)
  --class-name NAME  the class column by its header name (needs --header)
  --missing RULE     a missing field (empty, NA, NaN, nan, ?): "fill" it with
                     its column's median or most frequent value (the default;
                     a warning counts them; a row whose class is missing is
                     left out), "drop" its row or "refuse" it
  --na TOKEN         a further text that counts as missing (may be repeated)
  --hidden N[,N...]  hidden layer sizes (default: searched, from 8 units to
                     128 in one or two layers)
  --bounds B         the initial weights in [-B, B) (default: from the fan-in)
  --time SECONDS     bound on the whole run (default 60, at most 10000000);
                     the best model so far is written when it is reached
  --jobs N           trainings at once (default: the processors this process
                     may use)
  --force            replace an existing model in MODEL (only a model: a
                     directory holding anything else is never replaced)
  --help, --version  this text; the version

Candidate networks race on four folds of the rows; each round doubles their
passes and keeps the better half. Progress goes to standard error: a line
after each round. The model is the same for the same file and options
whatever --jobs and the machine, unless --time cuts the search short.
Ctrl-C or SIGTERM stops the trainings, writes the best model so far, says
so, and ends the tool by that signal.

Status: 0 a model was written; 1 the input cannot be used or the model not
written (nothing is left behind); 2 a usage error; 128 + n stopped by
signal n (the best model so far written).

example:
  zolvane-fit --header --class last iris.csv iris.model
  zolvane-predict iris.model new.csv"""


@dataclass
class Options:
    """The command line of zolvane-fit; the search's part in settings."""
    header: bool = False
    sep: str = ","
    cls: Optional[str] = None
    class_name: Optional[str] = None
    missing: str = "fill"
    na: List[str] = field(default_factory=list)
    hidden: Optional[str] = None
    bounds: Optional[str] = None
    time: str = "60"
    jobs: Optional[str] = None
    force: bool = False
    files: List[str] = field(default_factory=list)
    rule: dict = field(default_factory=dict)
    settings: search.Settings = field(default_factory=search.Settings)


# ---------------------------------------------------------------------------
# Command line

def parse_args(argv):
    command.standard_options(argv, PROG, HELP)
    flags = {"--header": ("header", True), "--force": ("force", True)}
    takes = {"--sep": "sep", "--class": "cls", "--class-name": "class_name", "--missing": "missing",
             "--na": "na", "--hidden": "hidden", "--bounds": "bounds", "--time": "time", "--jobs": "jobs"}
    a = command.walk_options(argv, Options(), flags, {o: (key, "a value") for o, key in takes.items()})
    if len(a.files) != 2:
        raise UsageError("TRAIN.csv and MODEL are needed")
    a.sep = csvdata.separator(a.sep)
    a.rule = csvdata.class_rule(a.cls, a.class_name) or {"class": "last"}
    if a.missing not in ("refuse", "drop", "fill"):
        raise UsageError("--missing must be \"refuse\", \"drop\" or \"fill\", not %s" % quote(a.missing))
    s = a.settings
    s.hidden = hidden_sizes(a.hidden) if a.hidden is not None else None
    s.bounds = positive(a.bounds, "--bounds") if a.bounds is not None else None
    s.time = min(positive(a.time, "--time"), TIME_MAX)
    if a.jobs is not None:
        s.jobs = command.whole_number(a.jobs, "--jobs")
    return a


TIME_MAX = 10 ** 7  # seconds (115 days): --time beyond it counts as this


def hidden_sizes(text):
    sizes = []
    for part in str(text).split(","):
        part = part.strip()
        if not re.fullmatch(r"[0-9]{1,5}", part) or not 1 <= int(part) <= command.LIMIT:
            raise UsageError("--hidden takes layer sizes from 1 to %d, such as 32 or 64,16, not %s"
                             % (command.LIMIT, quote(text)))
        sizes.append(int(part))
    if len(sizes) > 128:
        raise UsageError("--hidden: at most 128 hidden layers")
    return sizes


def positive(text, what):
    try:
        v = float(text)
    except (TypeError, ValueError):
        v = float("nan")
    if not (v > 0 and math.isfinite(v)):
        raise UsageError("%s takes a number above 0, not %s" % (what, quote(str(text))))
    return v


# ---------------------------------------------------------------------------
# The run

def fit(a, stop, report):
    """Reads the data, trains and writes the model; the FitResult."""
    train, target = a.files
    data = csvdata.read_dataset(train, a.sep, a.header, a.rule, a.missing, EMPTY_HINT, a.na)
    if data.dropped:
        report(data.dropped)
    for w in data.warnings:
        report("warning: " + w)
    model.refuse_existing(target, a.force, inputs=[train])
    result = search.fit(data, a.settings, stop, report)
    if result.summary is not None:
        model.write_model(target, data, a.header, a.sep, result.networks, result.summary, result.targets,
                          force=a.force)
    return result


def finish(a, stop, report, result):
    """The closing lines on standard error; the exit status."""
    if result.summary is None:
        report("stopped before any network was trained: nothing written" if stop.signal is not None
               else "no network was trained within the time bound of %g s: nothing written" % a.settings.time)
        return 1
    report("%s written in %.1f s: %s" % (a.files[1], time.monotonic() - stop.started,
                                         result.summary.splitlines()[2]))
    if result.overflows:
        report("the trainings wrote %d \"exp: OVERFLOW error\" lines (kept out of the terminal)"
               % result.overflows)
    if stop.signal is not None:
        report("stopped by %s: the model holds the best networks so far" % signal.Signals(stop.signal).name)
    elif result.cut:
        report("the time bound of %g s cut the training short: the model holds the best networks so far"
               % a.settings.time)
    return 0


def run(argv):
    started = time.monotonic()
    a = parse_args(argv)
    stop = search.Stop(started, a.settings.time)

    def on_signal(signum, frame):
        stop.request(signum)

    # A stop ends the trainings and writes the best model so far; a signal
    # ignored at start stays ignored. A reader of standard error that went
    # away (zolvane-fit ... 2>&1 | head -1) is a stop too.
    signal.signal(signal.SIGPIPE, on_signal)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(s) != signal.SIG_IGN:
            signal.signal(s, on_signal)
    lock = threading.Lock()

    def report(text):
        with lock:  # one whole line at a time from the trainings' threads
            command.note(PROG, text)

    try:
        status = finish(a, stop, report, fit(a, stop, report))
    except Refusal as e:
        if stop.signal is None:
            raise
        report(str(e))
        status = 1
    if stop.signal is not None:  # end by the signal, as the trainer does
        signal.signal(stop.signal, signal.SIG_DFL)
        os.kill(os.getpid(), stop.signal)
    return status


def main(argv=None):
    return command.main(PROG, USAGE, run, argv)


if __name__ == "__main__":
    sys.exit(main())

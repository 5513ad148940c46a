"""zolvane-predict: apply a model of zolvane-fit to the rows of a CSV file.

Reads the model directory (model.load_model), reads the CSV rows (the
training file's columns, with or without the class column), scales them with
the model's scaling, runs zolvish once per network and averages the outputs.
Writes one class name per row (the training file's names), or with --outputs
the averaged output values; with --score, which needs the class column, the
score report (scores.report) with the class names.
"""

import os
import shutil
import sys
import tempfile
from dataclasses import dataclass, field
from typing import List, Optional

from . import command, csvdata, programs, scores
from .command import Refusal, UsageError
from .model import load_model

PROG = "zolvane-predict"

USAGE = """\
usage: zolvane-predict [--outputs | --score] [--header | --no-header] [--sep C] MODEL INPUT.csv [OUTPUT]
       zolvane-predict --help | --version"""

HELP = USAGE + """

Applies the model directory MODEL that zolvane-fit wrote to the rows of
INPUT.csv, which has the training file's columns; the class column may be
there (it is found by the model's rule and otherwise ignored) or left out.
Writes to OUTPUT, or to standard output:

  (default)  one class name per row, the training file's names;
  --outputs  the model's output values per row, one column per class in the
             order of the scaling file's class names, six decimals (the
             average of its networks' outputs; the networks are trained
             towards 0.9 for the row's class and 0.1 for the others);
  --score    (needs the class column) the accuracy, the confusion matrix and
             each class's precision and recall, as zolvane-score prints them.

options:
  --header, --no-header  whether INPUT.csv starts with a header line
                         (default: as the training file did)
  --sep C                field separator (default: the training file's)
  --help, --version      this text; the version

Status: 0 done; 1 the model or the input cannot be used (a message names
the file, the line and the field; nothing is written); 2 a usage error.

example:
  zolvane-predict iris.model new.csv classes.txt"""


@dataclass
class Options:
    """The command line of zolvane-predict."""
    outputs: bool = False
    score: bool = False
    header: Optional[bool] = None
    sep: Optional[str] = None
    files: List[str] = field(default_factory=list)


def parse_args(argv):
    command.standard_options(argv, PROG, HELP)
    flags = {"--outputs": ("outputs", True), "--score": ("score", True), "--header": ("header", True),
             "--no-header": ("header", False)}
    a = command.walk_options(argv, Options(), flags, {"--sep": ("sep", "a value")})
    if a.sep is not None:
        a.sep = csvdata.separator(a.sep)
    if a.outputs and a.score:
        raise UsageError("--outputs and --score: give one")
    if len(a.files) not in (2, 3):
        raise UsageError("MODEL and INPUT.csv are needed, and an optional OUTPUT")
    return a


def read_rows(m, a):
    """The scaled input rows and, when the class column is there and wanted
    (--score), the class numbers (None otherwise)."""
    name = a.files[1]
    sep = a.sep if a.sep is not None else m.sep
    header = a.header if a.header is not None else m.header
    t = csvdata.Table(name, sep, header)
    width = m.scale.width
    if t.width not in (width, width - 1):
        raise Refusal("%s: line %d: %s, but the model was trained on %d (%d without the class column)%s"
                      % (name, t.rows[0].line, command.count(t.width, "field"), width, width - 1,
                         csvdata.sep_hint(t.rows[0].fields, sep)))
    unlabelled = t.width == width - 1
    if a.score and unlabelled:
        raise Refusal("%s: --score needs the class column, and the rows have none" % name)
    te = csvdata.prepare_test(m.scale, t, m.scale_path, unlabelled, a.score)
    return te.rows, (te.labels if a.score else None)


def average(m, rows, workdir):
    """The mean of every network's outputs, row by row, and the overflow
    lines zolvish wrote."""
    zolvish = programs.find_program("zolvish")
    with open(os.path.join(workdir, "input.rgn"), "w") as f:
        f.write(csvdata.rows_text(rows))
    total = None
    overflows = 0
    for net in m.nets:
        # copies under short names: the programs take arguments of at most 127 characters
        shutil.copyfile(net.rsp, os.path.join(workdir, "net.rsp"))
        shutil.copyfile(net.dmp, os.path.join(workdir, "net.dmp"))
        out, n = programs.recognise(zolvish, ["@net.rsp"], "net.dmp", "input.rgn", len(rows),
                                    net.shape[-1], workdir)
        overflows += n
        if total is None:
            total = out
        else:
            total = [[s + v for s, v in zip(tr, r)] for tr, r in zip(total, out)]
    k = float(len(m.nets))
    return [[v / k for v in r] for r in total], overflows


def score_text(m, outputs, truth):
    """The score report of the outputs, with the class names. The outputs
    are taken at the six decimals --outputs prints, so that the report is
    the one zolvane-score gives for that output."""
    printed = [[float("%f" % v) for v in r] for r in outputs]
    return scores.report(printed, truth, m.classes)


def run(argv):
    a = parse_args(argv)
    m = load_model(a.files[0])
    rows, truth = read_rows(m, a)
    work = tempfile.mkdtemp(prefix="zolvane-predict.")
    try:
        outputs, overflows = average(m, rows, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if a.score:
        text = score_text(m, outputs, truth)
    elif a.outputs:
        text = csvdata.rows_text(outputs)
    else:
        text = "".join(m.classes[scores.first_largest(r)] + "\n" for r in outputs)
    if len(a.files) == 3:
        # the model's own files are inputs too: an OUTPUT inside MODEL must not replace one
        command.write_all([(a.files[2], text)], inputs=[a.files[1]] + m.files())
    else:
        sys.stdout.write(text)
    if overflows:
        command.note(PROG, "zolvish wrote %d \"exp: OVERFLOW error\" lines (kept out of the terminal)" % overflows)


def main(argv=None):
    return command.main(PROG, USAGE, run, argv)


if __name__ == "__main__":
    sys.exit(main())

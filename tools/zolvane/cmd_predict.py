"""zolvane-predict: apply a model of zolvane-fit to the rows of a CSV file.

Reads the model directory (model.load_model), reads the CSV rows (the
training file's columns, with or without the class column), scales them with
the model's scaling, runs zolvish once per network and averages the outputs.
Writes one class name per row (the training file's names), or with --outputs
the averaged output values; with --score, which needs the class column, the
score report (scores.report) with the class names.
"""

import os
import sys
from dataclasses import dataclass, field
from typing import List, Optional

from . import command, csvdata, encode, process, programs, scores
from .command import Refusal, UsageError
from .model import load_model

PROG = "zolvane-predict"

USAGE = """\
usage: zolvane-predict [--outputs | --score] [--header | --no-header] [--sep C]
                       [--missing fill|refuse] [--na TOKEN] MODEL INPUT.csv [OUTPUT]
       zolvane-predict --help | --version"""

HELP = USAGE + """

Applies the model directory MODEL that zolvane-fit wrote to the rows of
INPUT.csv, which has the training file's columns; the class column may be
there (it is found by the model's rule and otherwise ignored) or left out.
The rows are encoded as the training file was: a missing field takes the
training column's median or most frequent value, a text the training file
did not hold is no category (all zeros; a two-value column: its fill
value), each with a warning that counts them. Writes to OUTPUT, or to
standard output:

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
  --missing RULE         a missing field (empty, NA, NaN, nan, ? and the
                         model's own): "fill" it (the default) or "refuse" it
  --na TOKEN             a further text that counts as missing (may be repeated)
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
    missing: str = "fill"
    na: List[str] = field(default_factory=list)
    files: List[str] = field(default_factory=list)


def parse_args(argv):
    command.standard_options(argv, PROG, HELP)
    flags = {"--outputs": ("outputs", True), "--score": ("score", True), "--header": ("header", True),
             "--no-header": ("header", False)}
    a = command.walk_options(argv, Options(), flags, {"--sep": ("sep", "a value"), "--missing": ("missing", "a rule"),
                                                      "--na": ("na", "a text")})
    if a.missing not in ("fill", "refuse"):
        raise UsageError("--missing must be \"fill\" or \"refuse\", not %s" % command.quote(a.missing))
    if a.sep is not None:
        a.sep = csvdata.separator(a.sep)
    if a.outputs and a.score:
        raise UsageError("--outputs and --score: give one")
    if len(a.files) not in (2, 3):
        raise UsageError("MODEL and INPUT.csv are needed, and an optional OUTPUT")
    return a


def header_is_data(m, t):
    """Whether the header line that t took (the model's default) is a data
    row: it has the rows' width, and every input field holds what the
    column holds in the rows (a number in a number column, one of the
    training file's categories in a text column) or is missing."""
    if t.header is None or len(t.header) != t.width or t.width not in (m.scale.width, m.scale.width - 1):
        return False
    where, _, _ = csvdata.layout(m.scale, t.width == m.scale.width - 1)
    tokens = encode.tokens(m.scale.missing)

    def fits(record):
        field = t.header[where[record.column] - 1]
        if encode.is_missing(field, tokens):
            return True
        if isinstance(record, encode.Category):
            return field.strip(encode.BLANKS) in record.values
        return csvdata.is_number(field)
    return all(fits(r) for r in m.scale.inputs)


def read_rows(m, a):
    """The scaled input rows and, when the class column is there and wanted
    (--score), the class numbers (None otherwise)."""
    name = a.files[1]
    sep = a.sep if a.sep is not None else m.sep
    header = a.header if a.header is not None else m.header
    t = csvdata.Table(name, sep, header)
    if a.header is None and header and header_is_data(m, t):
        # The training file had a header, this one has none: its first line
        # is a row like the others.
        command.warn(PROG, "%s: the first line holds a value of its column in every input field: it is read"
                           " as a data row, not as a header (--header takes it for one)" % name)
        t = csvdata.Table(name, sep, False)
    width = m.scale.width
    if t.width not in (width, width - 1):
        raise Refusal("%s: line %d: %s, but the model was trained on %d (%d without the class column)%s"
                      % (name, t.rows[0].line, command.count(t.width, "field"), width, width - 1,
                         csvdata.sep_hint(t.rows[0].fields, sep)))
    unlabelled = t.width == width - 1
    if a.score and unlabelled:
        raise Refusal("%s: --score needs the class column, and the rows have none" % name)
    te = csvdata.prepare_test(m.scale, t, m.scale_path, unlabelled, a.score, a.missing, " (--missing fill fills it in)",
                              a.na)
    line = csvdata.dropped_text(t, te.dropped)
    if line:
        command.note(PROG, line)
    for w in te.warnings:
        command.warn(PROG, w)
    return te.rows, (te.labels if a.score else None)


def _put(workdir, name, data):
    try:
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(data)
    except OSError as e:
        raise process.work_error(workdir, e)


def average(m, rows, workdir):
    """The mean of every network's outputs, row by row, and the overflow
    lines zolvish wrote."""
    zolvish = process.find_program("zolvish")
    _put(workdir, "input.rgn", csvdata.rows_text(rows).encode())
    total = None
    overflows = 0
    for net in m.nets:
        # the files as the model check read them, under short names: the
        # programs take arguments of at most 127 characters
        _put(workdir, "net.rsp", net.rsp_text)
        _put(workdir, "net.dmp", net.weights)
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
    if len(a.files) == 2:
        command.need_stdout()
    m = load_model(a.files[0])
    rows, truth = read_rows(m, a)
    with process.work_directory(PROG) as work:
        outputs, overflows = average(m, rows, work)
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

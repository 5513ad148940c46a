"""zolvane-csv: turn a CSV file into the pattern files of zolvane and zolvish.

train: reads a CSV file of input columns and a class column (or target
columns), finds each input column's encoding (a number column's minimum and
maximum, a text column's categories, the fill values of missing fields),
writes the training set (the encoded inputs, then the targets) and a small
scaling file that records the column layout, the encodings and the class
names, and prints the -i=, -o= and -samp= lines for a response file.

test: reads the scaling file and applies it, unchanged and unclipped, to
another CSV file of the same layout, writing the recognition set and, when the
rows carry their classes, the classes file (one class number per line).

Everything is read and checked before anything is written, and the outputs
are written all or nothing (command.write_all), so a refused input leaves no
file behind and keeps the earlier ones.
"""

import sys
from dataclasses import dataclass, field
from typing import List, Optional

from . import command, csvdata
from .command import UsageError

PROG = "zolvane-csv"

USAGE = """\
usage: zolvane-csv train [options] (--class COL | --class-name NAME | --targets COLS) --scale FILE IN.csv OUT.trn
       zolvane-csv test  [options] [--unlabelled] --scale FILE IN.csv OUT.rgn [OUT.cls]
       zolvane-csv --help | --version"""

HELP = USAGE + """

Turns a CSV file into the plain number files of zolvane and zolvish.

train  reads IN.csv: input columns and a class column (--class, --class-name)
       or target columns (--targets). A column of numbers is one input,
       scaled to [0, 1] by its minimum and maximum (a constant column scales
       to 0). A column where some field is not a number is text: one 0/1
       input per distinct value (at most 100), or for two values a single
       input, 1 for y, yes or true (any case), else for the later value in
       sorted order. Writes OUT.trn, one pattern per line (the inputs, then
       the targets), and the scaling FILE (layout, ranges, categories, fill
       values, class names). A class column becomes one-hot targets: classes
       are numbered from 0 in sorted order, numeric order when all are
       numbers. Target columns are written as they are.
test   reads the scaling FILE written by train and applies it, unchanged and
       unclipped, to IN.csv, which has the training file's columns (or, with
       --unlabelled, the same without the class or target columns). A text
       the training file did not have is no category (all zeros; a two-value
       column: its fill value), with a warning that counts them. Writes
       OUT.rgn (the encoded inputs) and, if named, OUT.cls: each row's class
       number (with a class column) or its target values (with --targets).

Both print the lines -i=, -o= and -samp= for a response file on standard
output. Numbers are written with six decimals ("%f").

options:
  --class COL        (train) the class column: its number, counting from 1,
                     "first" or "last"
  --class-name NAME  (train) the class column by its name in the header
  --targets COLS     (train) the target columns, e.g. 5,6 or 5-7
  --ignore COLS      (train) columns that are neither inputs nor targets (an id)
  --scale FILE       the scaling file: written by train, read by test
  --header           the first line of IN.csv is a header and is skipped; when
                     it has the rows' width, its names go into messages and FILE
  --sep SEP          field separator: "," (default), ";" or "tab"
  --missing RULE     a missing field (empty, NA, NaN, nan, ?): "refuse" it (the
                     default), "drop" its row (the number of rows left out is
                     shown) or "fill" it with the training column's median or
                     most frequent value (a row whose class or target is
                     missing is left out)
  --na TOKEN         a further text that counts as missing (may be repeated)
  --unlabelled       (test) IN.csv has no class or target columns
  -h, --help         this text
  --version          the version

Refused, with a message naming the line and field, status 1 and no file
written: a missing field (under "refuse"), a row of another width, more
than 32767 rows or columns, a text column of more than 100 values, a column
whose range is too large for a double, a training file of only one class,
in test a value of a number column that is not a number and a class that the
training file did not have. A constant input column and a class of a single
row are written, with a warning on standard error. Status 2: a usage error.

example:
  zolvane-csv train --header --class last --scale iris.scale iris.csv iris.trn > shape.rsp
  zolvane-csv test --header --scale iris.scale new.csv new.rgn new.cls"""

EMPTY_HINT = " (--missing drop leaves such rows out, --missing fill fills them in)"


@dataclass
class Options:
    """The command line of zolvane-csv."""
    command: str = ""
    header: bool = False
    sep: str = ","
    scale: Optional[str] = None
    missing: str = "refuse"
    cls: Optional[str] = None
    class_name: Optional[str] = None
    targets: Optional[str] = None
    ignore: Optional[str] = None
    unlabelled: bool = False
    na: List[str] = field(default_factory=list)
    files: List[str] = field(default_factory=list)
    # what train makes of --class, --class-name, --targets and --ignore
    rule: Optional[dict] = None
    target_cols: Optional[List[int]] = None
    ignore_cols: List[int] = field(default_factory=list)


# ---------------------------------------------------------------------------
# Command line

def parse_args(argv):
    command.standard_options(argv, PROG, HELP)
    if not argv:
        raise UsageError("a command is needed: train or test")
    name, rest = argv[0], argv[1:]
    if name not in ("train", "test"):
        raise UsageError("unknown command %r: train or test" % name)
    flags = {"--header": ("header", True)}
    takes = {"--sep": ("sep", "a separator"), "--scale": ("scale", "a file"),
             "--missing": ("missing", "a rule"), "--na": ("na", "a text")}
    if name == "train":
        takes.update({"--class": ("cls", "a column"), "--class-name": ("class_name", "a name"),
                      "--targets": ("targets", "columns"), "--ignore": ("ignore", "columns")})
    else:
        flags["--unlabelled"] = ("unlabelled", True)
    a = command.walk_options(rest, Options(command=name), flags, takes)
    a.sep = csvdata.separator(a.sep)
    if a.missing not in ("refuse", "drop", "fill"):
        raise UsageError("--missing must be \"refuse\", \"drop\" or \"fill\", not %r" % a.missing)
    if not a.scale:
        raise UsageError("%s needs --scale FILE" % name)
    if name == "train":
        if len(a.files) != 2:
            raise UsageError("train takes IN.csv and OUT.trn")
        given = [o for o, v in (("--class", a.cls), ("--class-name", a.class_name), ("--targets", a.targets))
                 if v is not None]
        if len(given) != 1:
            raise UsageError("train needs one of --class COL, --class-name NAME and --targets COLS")
        a.rule = csvdata.class_rule(a.cls, a.class_name)
        a.target_cols = csvdata.parse_columns(a.targets, "--targets") if a.targets is not None else None
        a.ignore_cols = csvdata.parse_columns(a.ignore, "--ignore") if a.ignore else []
    else:
        if len(a.files) not in (2, 3):
            raise UsageError("test takes IN.csv, OUT.rgn and an optional OUT.cls")
        if a.unlabelled and len(a.files) == 3:
            raise UsageError("--unlabelled rows have no classes to write to %s" % a.files[2])
    return a


def report(t, dropped, warnings=()):
    line = csvdata.dropped_text(t, dropped)
    if line:
        command.note(PROG, line)
    for w in warnings:
        command.warn(PROG, w)


# ---------------------------------------------------------------------------
# The commands

def train(a):
    inname, outname = a.files
    t = csvdata.Table(inname, a.sep, a.header, drop=a.missing != "refuse")
    class_col = csvdata.class_column(a.rule, t) if a.rule else None
    targets = csvdata.resolve_columns(a.target_cols, t, "--targets") if a.target_cols else None
    ignore = csvdata.resolve_columns(a.ignore_cols, t, "--ignore")
    tr = csvdata.prepare_train(t, class_col, targets, ignore, a.missing, EMPTY_HINT, a.na)
    report(t, tr.dropped, tr.warnings)
    command.write_all([(a.scale, csvdata.scale_text(tr.scale)), (outname, csvdata.rows_text(tr.rows))],
                      inputs=[inname])
    sys.stdout.write(csvdata.options_text(tr.ninput, tr.noutput, len(tr.rows)))


def test(a):
    inname, outname = a.files[0], a.files[1]
    clsname = a.files[2] if len(a.files) == 3 else None
    s = csvdata.load_scale(a.scale)
    t = csvdata.Table(inname, a.sep, a.header, drop=a.missing != "refuse")
    te = csvdata.prepare_test(s, t, a.scale, a.unlabelled, True, a.missing, EMPTY_HINT, a.na)
    report(t, te.dropped, te.warnings)
    outputs = [(outname, csvdata.rows_text(te.rows))]
    if clsname is not None:
        if s.cls:
            outputs.append((clsname, "".join("%d\n" % n for n in te.labels)))
        else:
            outputs.append((clsname, csvdata.rows_text(te.labels)))
    command.write_all(outputs, inputs=[inname, a.scale])
    sys.stdout.write(csvdata.options_text(s.ninput(), s.noutput(), len(te.rows)))


def run(argv):
    a = parse_args(argv)
    command.need_stdout()
    if a.command == "train":
        train(a)
    else:
        test(a)


def main(argv=None):
    return command.main(PROG, USAGE, run, argv)


if __name__ == "__main__":
    sys.exit(main())

"""zolvane-score: how well a result file of zolvish matches the true classes.

Reads a result file (one row of output values per pattern, as zolvish writes
it) and a classes file (one class number per line, counting from 0, as
zolvane-csv writes it), and prints the score report of scores.report.
"""

import sys
from dataclasses import dataclass, field
from typing import List, Optional

from . import command, scores
from .command import UsageError

PROG = "zolvane-score"

USAGE = "usage: zolvane-score [--names SCALE] RESULT CLASSES\n       zolvane-score --help | --version"

HELP = USAGE + """

Compares the rows of RESULT, the output values that zolvish writes (one row
per pattern), with CLASSES, the true class of each pattern (one number per
line, counting from 0, as zolvane-csv test writes it). The class a row gives
is its first largest output: the one of the lowest number among equal largest
values. Prints, as text:

  the accuracy: patterns whose class is right, of all patterns;
  the confusion matrix: one line per true class, one column per class given;
  per class: its patterns, the rows that give it, the right ones among them,
  precision (right / given) and recall (right / patterns); "-" where a
  division by 0 would be needed.

options:
  --names SCALE  label the classes with the names recorded in the scaling
                 file that zolvane-csv train wrote
  -h, --help     this text
  --version      the version

Status 0 when the scores are printed; 1 when a file cannot be read or does
not fit (a row-count mismatch, a value that is not a number, rows of
different widths, a class that is not a whole number from 0 up to the row's
width - 1: each named by its line); 2 for a usage error.

example:
  zolvane-score digits.out digits.cls"""


@dataclass
class Options:
    """The command line of zolvane-score."""
    names: Optional[str] = None
    files: List[str] = field(default_factory=list)


def parse_args(argv):
    command.standard_options(argv, PROG, HELP)
    a = command.walk_options(argv, Options(), {}, {"--names": ("names", "a scaling file")})
    if len(a.files) != 2:
        raise UsageError("two files are needed: RESULT and CLASSES")
    return a


def run(argv):
    a = parse_args(argv)
    command.need_stdout()
    resname, clsname = a.files
    rows = scores.results(resname)
    truth = scores.classes(clsname)
    scores.check_pairs(rows, truth, resname, clsname)
    k = len(rows[0])
    labels = scores.names_from(a.names, k) if a.names else [str(i) for i in range(k)]
    sys.stdout.write(scores.report(rows, truth, labels))


def main(argv=None):
    return command.main(PROG, USAGE, run, argv)


if __name__ == "__main__":
    sys.exit(main())

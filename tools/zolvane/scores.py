"""The score report: rows of output values against the true classes.

The class a row gives is its first largest output (the lowest class number
among equal largest values). The report holds the accuracy, the confusion
matrix and each class's precision and recall; zolvane-score prints it for a
result file of zolvish, zolvane-predict --score for a model's outputs.
"""

import json
import re

from .command import LIMIT, Refusal, quote
from .csvdata import NUMBER, SCALE_LIMIT, NotText, control_free, read_text


def first_largest(row):
    """The class a row of outputs gives: its first largest value."""
    best = 0
    for i in range(1, len(row)):
        if row[i] > row[best]:
            best = i
    return best


def percent(a, b):
    return "-" if b == 0 else "%.2f %%" % (100.0 * a / b)


def report(rows, truth, labels):
    """The report's text for rows of output values (all of one width k),
    each row's true class (0 .. k-1) and the k class labels. The matrix
    and the table hold the classes that occur, as a true class or as one
    given: a class that no row has and no row gives would be a line and a
    column of zeros (and k x k counts for rows as wide as 32767)."""
    counts = {}
    for row, c in zip(rows, truth):
        key = (c, first_largest(row))
        counts[key] = counts.get(key, 0) + 1
    shown = sorted({c for c, _ in counts} | {g for _, g in counts})
    right = sum(v for (c, g), v in counts.items() if c == g)
    n = len(rows)
    out = ["accuracy: %d of %d right, %s" % (right, n, percent(right, n)), ""]

    w = max([len(labels[i]) for i in shown] + [len(str(n)), 4])
    out.append("confusion matrix (rows: true class, columns: class given)")
    out.append(" " * (w + 1) + " ".join(labels[i].rjust(w) for i in shown))
    for i in shown:
        out.append(labels[i].rjust(w) + " " + " ".join(str(counts.get((i, j), 0)).rjust(w) for j in shown))
    out.append("")

    given_of, total_of = {}, {}
    for (c, g), v in counts.items():
        total_of[c] = total_of.get(c, 0) + v
        given_of[g] = given_of.get(g, 0) + v
    head = ["class", "patterns", "given", "right", "precision", "recall"]
    table = [head]
    for i in shown:
        given, total, hit = given_of.get(i, 0), total_of.get(i, 0), counts.get((i, i), 0)
        table.append([labels[i], str(total), str(given), str(hit), percent(hit, given), percent(hit, total)])
    widths = [max(len(r[j]) for r in table) for j in range(len(head))]
    for r in table:
        out.append("  ".join(r[j].rjust(widths[j]) for j in range(len(head))).rstrip())
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# The files zolvane-score reads

def readlines(name):
    """The lines of a text file, whichever line ends it uses."""
    lines = read_text(name).replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def results(name):
    """The rows of output values of a result file; blank lines only at the
    end are allowed."""
    lines = readlines(name)
    while lines and lines[-1].strip() == "":
        lines.pop()
    rows = []
    width = None
    for n, l in enumerate(lines, 1):
        fields = l.split()
        if not fields:
            raise Refusal("%s: line %d: an empty row" % (name, n))
        if len(fields) > LIMIT:
            raise Refusal("%s: line %d: %d values, more than the programs' largest output layer (%d)"
                          % (name, n, len(fields), LIMIT))
        row = []
        for k, t in enumerate(fields, 1):
            if not NUMBER.fullmatch(t):
                raise Refusal("%s: line %d, value %d: %s is not a number" % (name, n, k, quote(t)))
            row.append(float(t))
        if width is None:
            width = len(row)
        elif len(row) != width:
            raise Refusal("%s: line %d: %d values, but line 1 has %d" % (name, n, len(row), width))
        rows.append(row)
    if not rows:
        raise Refusal("%s: no rows" % name)
    return rows


def classes(name):
    """The class numbers of a classes file, one per line."""
    lines = readlines(name)
    while lines and lines[-1].strip() == "":
        lines.pop()
    out = []
    for n, l in enumerate(lines, 1):
        t = l.strip()
        if not re.fullmatch(r"\+?[0-9]+", t):
            raise Refusal("%s: line %d: %s is not a class number (0, 1, 2, ...)" % (name, n, quote(t)))
        out.append(int(t))
    return out


def names_from(scale, count):
    """The class names of a scaling file, which must be count."""
    bad = Refusal("%s: not a scaling file of zolvane-csv with a class column" % scale)
    try:
        text = read_text(scale, SCALE_LIMIT)
    except NotText:
        raise bad
    try:
        names = json.loads(text)["class"]["names"]
    except (ValueError, KeyError, TypeError, RecursionError):
        raise bad
    if not isinstance(names, list) or any(not isinstance(n, str) or not control_free(n) for n in names):
        raise bad
    if len(names) != count:
        raise Refusal("%s: %d class names, but the result rows have %d values" % (scale, len(names), count))
    return names


def check_pairs(rows, truth, resname, clsname):
    """Refuses result rows and classes that do not pair up: other counts, a
    class beyond the rows' width."""
    if len(rows) != len(truth):
        n = min(len(rows), len(truth)) + 1
        longer = resname if len(rows) > len(truth) else clsname
        raise Refusal("%s has %d rows but %s has %d lines: line %d of %s has no counterpart"
                      % (resname, len(rows), clsname, len(truth), n, longer))
    k = len(rows[0])
    for n, c in enumerate(truth, 1):
        if c >= k:
            raise Refusal("%s: line %d: class %d, but the rows of %s have only %d values (classes 0 to %d)"
                          % (clsname, n, c, resname, k, k - 1))

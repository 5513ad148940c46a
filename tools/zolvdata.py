"""zolvdata: what the data tools of zolvane share.

The tools (zolvane-csv, zolvane-score and the tools built on them) import
this module instead of repeating it:

  - the number pattern of the programs, and the checked reading of a number;
  - the CSV reading: UTF-8 text, the separator, the header, rows of one width,
    the limits of the programs, the class column rule (--class N|first|last,
    --class-name NAME) and the dropping of rows with an empty field;
  - the scaling: each input column's minimum and maximum found in a training
    file, applied to it and to later files, and the scaling file that records
    it (JSON, "zolvane-csv scaling 1");
  - the all-or-nothing writer of several outputs;
  - the conventions of a Unix tool: --help and --version, a closed pipe ends
    the tool by SIGPIPE, a closed standard output is one message and status 1,
    a stop removes the temporary files and ends the tool by its signal.

A tool finds the module beside itself in the source tree, and in
../share/zolvane from its own directory when installed:

    import os, sys
    _here = os.path.dirname(os.path.realpath(__file__))
    sys.path[:0] = [_here, os.path.join(_here, "..", "share", "zolvane")]
    sys.dont_write_bytecode = True
    import zolvdata

Python 3 standard library only. Problems with the input raise Refusal (status
1), problems with the command line UsageError (status 2); main() turns them
into one line on standard error.
"""

import csv
import io
import json
import math
import os
import re
import signal
import sys
import tempfile

PACKAGE = "zolvane"
# The build fills in the project version in the installed copy; in the
# source tree it is read from the top CMakeLists.txt.
VERSION = "@PROJECT_VERSION@"
FORMAT = "zolvane-csv scaling 1"
LIMIT = 32767  # the programs' counts and sizes are 16-bit signed numbers

# A number as the programs read it: an optional sign, digits with at most one
# decimal point, an optional exponent. No inf, nan, hexadecimal or grouping.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")

SEPARATORS = (",", ";", "\t")


class Refusal(Exception):
    """A problem with the input data or a file: ends the tool with status 1."""


class UsageError(Exception):
    """A problem with the command line: ends the tool with status 2."""


class NotText(Refusal):
    """A file that read_text could read but that is not UTF-8 text."""


# ---------------------------------------------------------------------------
# Version and wording

def version():
    """The project version: "1.0.0"."""
    if not VERSION.startswith("@"):
        return VERSION
    top = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as f:
            m = re.search(r"project\(\s*zolvane\s+VERSION\s+([0-9.]+)", f.read())
    except OSError:
        m = None
    return m.group(1) if m else "unknown"


def version_line(prog):
    """The line --version prints: "zolvane-csv (zolvane) 1.0.0"."""
    return "%s (%s) %s" % (prog, PACKAGE, version())


def quote(text):
    """A field as messages show it: in double quotes, JSON escapes."""
    return json.dumps(text, ensure_ascii=False)


def count(n, word):
    """ "1 field", "2 fields"."""
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def fieldname(col, names):
    """ "field 3", or "field 3 (species)" when the header names it."""
    if names and col - 1 < len(names) and names[col - 1] != "":
        return "field %d (%s)" % (col, names[col - 1])
    return "field %d" % col


def sep_name(sep):
    """A separator as --sep takes it: ",", ";" or tab."""
    return "tab" if sep == "\t" else quote(sep)


# ---------------------------------------------------------------------------
# Numbers

def is_number(text):
    """True when text (blanks around it allowed) is a number as the programs
    read one."""
    return NUMBER.fullmatch(text.strip(" \t")) is not None


def number(text, where, empty_hint=""):
    """The value of a field; where names it in a refusal ("in.csv: line 3,
    field 2"). An empty field is refused as such, with empty_hint after it."""
    t = text.strip(" \t")
    if t == "":
        raise Refusal("%s: the field is empty%s" % (where, empty_hint))
    if not NUMBER.fullmatch(t):
        raise Refusal("%s: %s is not a number" % (where, quote(text)))
    v = float(t)
    if math.isinf(v):
        raise Refusal("%s: %s is out of range" % (where, quote(text)))
    return v


def class_order(names):
    """Sorted class names: by value when every name is a number, else by the
    characters' code points."""
    if all(NUMBER.fullmatch(n) for n in names):
        return sorted(names, key=lambda n: (float(n), n))
    return sorted(names)


# ---------------------------------------------------------------------------
# Command-line values

def separator(text):
    """The value of --sep: ",", ";" or "tab" (a tab character too)."""
    if text in (",", ";"):
        return text
    if text in ("tab", "\t"):
        return "\t"
    raise UsageError("--sep must be \",\", \";\" or \"tab\", not %r" % text)


def parse_columns(text, what):
    """A column list such as 3, 5-7, first or last, as 1-based numbers; last
    is 0, to be resolved against the width of the rows (resolve_columns)."""
    cols = []
    for part in text.split(","):
        part = part.strip()
        if part == "last":
            cols.append(0)
            continue
        if part == "first":
            cols.append(1)
            continue
        m = re.fullmatch(r"([0-9]+)(?:-([0-9]+))?", part)
        if not m:
            raise UsageError("%s: %r is not a column number, a range N-M, \"first\" or \"last\"" % (what, part))
        lo = int(m.group(1))
        hi = int(m.group(2)) if m.group(2) else lo
        if lo < 1 or hi < lo:
            raise UsageError("%s: %r: columns count from 1, ranges go upwards" % (what, part))
        if hi > LIMIT:
            raise UsageError("%s: column %d is beyond the limit of %d columns" % (what, hi, LIMIT))
        cols.extend(range(lo, hi + 1))
    return cols


def parse_class(text):
    """The value of --class: a column number, "first" or "last" (0)."""
    cols = parse_columns(text, "--class")
    if len(cols) != 1:
        raise UsageError("--class takes one column")
    return cols[0]


def class_rule(cls, class_name):
    """The class column rule of the options --class (its text) and
    --class-name, as a plain record that a model file can hold:
    {"class": "3"}, {"class": "last"}, {"class-name": "species"}, or None
    when neither is given. Both at once is a usage error."""
    if cls is not None and class_name is not None:
        raise UsageError("--class and --class-name exclude each other")
    if cls is not None:
        parse_class(cls)
        return {"class": cls}
    if class_name is not None:
        if class_name == "":
            raise UsageError("--class-name needs a name")
        return {"class-name": class_name}
    return None


# ---------------------------------------------------------------------------
# Reading

def read_text(name):
    """The whole of a text file, decoded as UTF-8 (a byte order mark is
    skipped). A byte that is not UTF-8 is refused with its line and its
    offset in the file."""
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (name, e.strerror))
    start = 3 if data.startswith(b"\xef\xbb\xbf") else 0
    try:
        return data[start:].decode("utf-8")
    except UnicodeDecodeError as e:
        at = start + e.start
        raise NotText("%s: line %d: not UTF-8 text (byte 0x%02x at offset %d of the file)"
                      % (name, data.count(b"\n", 0, at) + 1, data[at], at))


def other_separator(fields, sep):
    """For a record that failed to read with sep: another separator that
    would read it, and the record's width with it, or None. A separator reads
    it when the record splits there into two fields at least, all numbers
    but one at most (the class)."""
    text = sep.join(fields)
    for other in SEPARATORS:
        if other == sep or other not in text:
            continue
        split = next(csv.reader([text], delimiter=other, quotechar='"'), [])
        if len(split) >= 2 and sum(not is_number(f) for f in split) <= 1:
            return other, len(split)
    return None


def sep_hint(fields, sep):
    """The suggestion added to a refusal of a record that another separator
    would read: ' (it splits into 3 fields at ";": try --sep ";")'."""
    o = other_separator(fields, sep)
    if o is None:
        return ""
    other, width = o
    at = "tabs" if other == "\t" else quote(other)
    return " (it splits into %d fields at %s: try --sep %s)" % (width, at, sep_name(other))


class Table:
    """The records of one CSV file: the header's names (when the header has
    the rows' width), and per data row its line number and its fields.
    Blank lines are skipped; every data row has the width of the first; at
    most LIMIT rows and LIMIT columns."""

    def __init__(self, name, sep=",", header=False):
        self.name = name
        self.sep = sep
        self.names = None
        self.header = None  # the header's fields, whatever their number
        self.rows = []
        first = None
        width = None
        reader = csv.reader(io.StringIO(read_text(name), newline=""), delimiter=sep, quotechar='"',
                            doublequote=True, strict=True)
        try:
            for fields in reader:
                if not fields or (len(fields) == 1 and fields[0].strip() == ""):
                    continue  # a blank line
                line = reader.line_num
                if len(fields) > LIMIT:
                    raise Refusal("%s: line %d: %s, more than the limit of %d columns"
                                  % (name, line, count(len(fields), "field"), LIMIT))
                if header and first is None:
                    first = fields  # may have another width (a line of counts)
                    continue
                if width is None:
                    width = len(fields)
                elif len(fields) != width:
                    raise Refusal("%s: line %d: %s, but the rows above have %d%s"
                                  % (name, line, count(len(fields), "field"), width, sep_hint(fields, sep)))
                if len(self.rows) == LIMIT:
                    raise Refusal("%s: line %d: more than the limit of %d rows" % (name, line, LIMIT))
                self.rows.append((line, fields))
        except csv.Error as e:
            raise Refusal("%s: line %d: %s" % (name, reader.line_num, e))
        if not self.rows:
            raise Refusal("%s: no data rows" % name)
        self.width = width
        self.header = first
        if first is not None and len(first) == width:
            self.names = [n.strip() for n in first]

    def where(self, line, col, names=None):
        """ "in.csv: line 3, field 2 (petal)"."""
        return "%s: line %d, %s" % (self.name, line, fieldname(col, self.names if names is None else names))

    def number(self, line, fields, col, names=None, empty_hint=""):
        """The number in column col (1-based) of a row, refused with its line
        and field, and the separator hint where it applies."""
        try:
            return number(fields[col - 1], self.where(line, col, names), empty_hint)
        except Refusal as e:
            if fields[col - 1].strip(" \t") == "":
                raise
            raise Refusal(str(e) + sep_hint(fields, self.sep))

    def drop_missing(self, cols):
        """Removes the rows with an empty field in one of the columns cols;
        returns how many went and the line of the first (0 when none)."""
        kept, dropped, first = [], 0, 0
        for line, fields in self.rows:
            if any(fields[c - 1].strip(" \t") == "" for c in cols):
                dropped += 1
                first = first or line
            else:
                kept.append((line, fields))
        self.rows = kept
        return dropped, first


def resolve_columns(cols, table, what):
    """Column numbers of parse_columns against the table's width (last = 0
    becomes the width); a column beyond the rows is refused."""
    out = []
    for c in cols:
        c = table.width if c == 0 else c
        if c > table.width:
            line, fields = table.rows[0]
            raise Refusal("%s: %s names column %d, but the rows have %s%s"
                          % (table.name, what, c, count(table.width, "field"), sep_hint(fields, table.sep)))
        out.append(c)
    return out


def class_column(rule, table):
    """The class column (1-based) that a rule of class_rule picks in table."""
    if "class" in rule:
        return resolve_columns([parse_class(rule["class"])], table, "--class")[0]
    name = rule["class-name"]
    if table.header is None:
        raise Refusal("%s: --class-name %s needs a header line of column names (--header)"
                      % (table.name, quote(name)))
    if table.names is None:
        raise Refusal("%s: --class-name %s: the header line has %s, but the rows have %d"
                      % (table.name, quote(name), count(len(table.header), "field"), table.width))
    cols = [i + 1 for i, n in enumerate(table.names) if n == name]
    if not cols:
        raise Refusal("%s: --class-name: no column is named %s (the header names %s)%s"
                      % (table.name, quote(name), ", ".join(quote(n) for n in table.names),
                         sep_hint(table.rows[0][1], table.sep)))
    if len(cols) > 1:
        raise Refusal("%s: --class-name: columns %d and %d are both named %s"
                      % (table.name, cols[0], cols[1], quote(name)))
    return cols[0]


# ---------------------------------------------------------------------------
# Scaling

def scaled(v, lo, hi):
    """v on the scale that maps [lo, hi] to [0, 1]; a constant column is 0."""
    if hi == lo:
        return 0.0
    return (v - lo) / (hi - lo)


def check_range(table, col, lo, hi):
    """Refuses a column whose range does not fit a double (its scaling would
    give nan)."""
    if not math.isfinite(hi - lo):
        raise Refusal("%s: column %d%s: its values span %g to %g, a range too large for a double"
                      % (table.name, col, "" if not table.names else " (%s)" % table.names[col - 1], lo, hi))


def scale_text(scale):
    """The scaling file: JSON, one input column per line."""
    def j(v):
        return json.dumps(v, ensure_ascii=False)
    lines = ["{"]
    for k, v in scale.items():
        if k != "inputs":
            lines.append(" %s: %s," % (j(k), j(v)))
    lines.append(' "inputs": [')
    lines.append(",\n".join("  " + j(i) for i in scale["inputs"]))
    lines.append(" ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


def load_scale(name, prog="zolvane-csv"):
    """Reads a scaling file: a record of the training file's width, its column
    names (or None), the inputs as (column, min, max), the class as (column,
    names) or None, the target columns and the ignored columns. Anything
    else is refused as not a scaling file."""
    bad = Refusal("%s: not a scaling file of %s" % (name, prog))
    try:
        s = json.loads(read_text(name))
    except (ValueError, NotText):
        raise bad
    try:
        if s["format"] != FORMAT:
            raise ValueError
        width = int(s["columns"])
        inputs = [(int(i["column"]), float(i["min"]), float(i["max"])) for i in s["inputs"]]
        cls = s.get("class")
        if cls is not None:
            cls = (int(cls["column"]), [str(n) for n in cls["names"]])
        targets = [int(c) for c in s.get("targets", [])]
        if cls is None and not targets:
            raise ValueError
        for c, lo, hi in inputs:
            if not 1 <= c <= width or not lo <= hi or not math.isfinite(hi - lo):
                raise ValueError
        for c in ([cls[0]] if cls else []) + targets:
            if not 1 <= c <= width:
                raise ValueError
        names = s.get("names")
        if names is not None and (not isinstance(names, list) or len(names) != width):
            raise ValueError
    except (KeyError, TypeError, ValueError):
        raise bad
    return {"width": width, "names": names, "inputs": inputs, "class": cls,
            "targets": targets, "ignore": [int(c) for c in s.get("ignore", [])]}


class Training:
    """What prepare_train makes of a training table: the input columns, their
    minima and maxima, the scaling file's content, the rows to write (the
    scaled inputs, then the targets), the number of outputs, the warnings
    (one line each, without the tool's name) and the rows dropped for an
    empty field (how many, the line of the first)."""

    def __init__(self, inputs, lo, hi, scale, rows, noutput, warnings, dropped):
        self.inputs = inputs
        self.lo = lo
        self.hi = hi
        self.scale = scale
        self.rows = rows
        self.noutput = noutput
        self.warnings = warnings
        self.dropped = dropped


def _drop(table, cols, missing):
    """The missing-value rule: "refuse" keeps every row (an empty field is
    refused where it is read), "drop" removes the rows with an empty field
    in one of cols."""
    if missing != "drop":
        return (0, 0)
    dropped = table.drop_missing(cols)
    if not table.rows:
        raise Refusal("%s: no data rows are left: each has an empty field" % table.name)
    return dropped


def prepare_train(table, class_col=None, target_cols=None, ignore_cols=(), missing="refuse", empty_hint=""):
    """Reads a training table: the class column (one-hot targets, classes
    numbered in class_order) or the target columns (written as they are),
    every other column not ignored an input, scaled to [0, 1] by its
    minimum and maximum. Columns are resolved, 1-based. Refused: no input
    column, a value that is not a number, an empty class, a range too large
    for a double, a single class, more than LIMIT classes."""
    label = [class_col] if class_col is not None else list(target_cols)
    if len(set(label)) != len(label):
        raise UsageError("--targets names a column twice")
    both = set(label) & set(ignore_cols)
    if both:
        raise UsageError("column %d is both a label and ignored" % min(both))
    inputs = [c for c in range(1, table.width + 1) if c not in label and c not in ignore_cols]
    if not inputs:
        raise Refusal("%s: no input column is left%s" % (table.name, sep_hint(table.rows[0][1], table.sep)))
    dropped = _drop(table, inputs + label, missing)

    values = [[] for _ in inputs]
    labels = []
    for line, fields in table.rows:
        for k, c in enumerate(inputs):
            values[k].append(table.number(line, fields, c, empty_hint=empty_hint))
        if class_col is not None:
            v = fields[class_col - 1].strip()
            if v == "":
                raise Refusal("%s: the class is empty%s" % (table.where(line, class_col), empty_hint))
            labels.append(v)
        else:
            labels.append([table.number(line, fields, c, empty_hint=empty_hint) for c in label])
    lo = [min(v) for v in values]
    hi = [max(v) for v in values]
    warnings = []
    for k, c in enumerate(inputs):
        check_range(table, c, lo[k], hi[k])
        if lo[k] == hi[k]:
            warnings.append("%s: %s holds %g in every row: it is written as 0 and tells the rows nothing"
                            % (table.name, fieldname(c, table.names), lo[k]))

    scale = {"format": FORMAT, "columns": table.width, "names": table.names,
             "inputs": [{"column": c, "min": lo[k], "max": hi[k]} for k, c in enumerate(inputs)],
             "ignore": list(ignore_cols)}
    if class_col is not None:
        classes = class_order(set(labels))
        if len(classes) < 2:
            raise Refusal("%s: every row has the class %s: a classifier needs at least two classes"
                          % (table.name, quote(classes[0])))
        if len(classes) > LIMIT:
            raise Refusal("%s: %d classes, more than the limit of %d outputs" % (table.name, len(classes), LIMIT))
        number_of = {n: i for i, n in enumerate(classes)}
        rows_of = [0] * len(classes)
        for lab in labels:
            rows_of[number_of[lab]] += 1
        for n, r in zip(classes, rows_of):
            if r < 2:
                warnings.append("%s: the class %s has only 1 row" % (table.name, quote(n)))
        scale["class"] = {"column": class_col, "names": classes}
        targets = []
        for lab in labels:
            one = [0.0] * len(classes)
            one[number_of[lab]] = 1.0
            targets.append(one)
        noutput = len(classes)
    else:
        scale["targets"] = label
        targets = labels
        noutput = len(label)
        for j, c in enumerate(label):
            col = [r[j] for r in targets]
            if min(col) < 0 or max(col) > 1:
                warnings.append("%s: %s holds targets outside [0, 1] (%g to %g), which a sigmoid output"
                                " cannot reach" % (table.name, fieldname(c, table.names), min(col), max(col)))
    rows = []
    for i in range(len(table.rows)):
        rows.append([scaled(values[k][i], lo[k], hi[k]) for k in range(len(inputs))] + targets[i])
    return Training(inputs, lo, hi, scale, rows, noutput, warnings, dropped)


class Testing:
    """What prepare_test makes of a table: the scaled input rows, each row's
    class number or target values (empty when not read), the rows dropped
    for an empty field (how many, the line of the first)."""

    def __init__(self, rows, labels, dropped):
        self.rows = rows
        self.labels = labels
        self.dropped = dropped


def layout(s, unlabelled):
    """Where the columns of a training file lie in a file read with the
    scaling s: the map of each training column to its column there, its
    width and its names. Unlabelled files lack the class or target columns."""
    label = [s["class"][0]] if s["class"] else s["targets"]
    names = s["names"]
    if not unlabelled:
        return {c: c for c in range(1, s["width"] + 1)}, s["width"], names
    kept = [c for c in range(1, s["width"] + 1) if c not in label]
    return ({c: k + 1 for k, c in enumerate(kept)}, len(kept),
            [names[c - 1] for c in kept] if names else None)


def prepare_test(s, table, scalename, unlabelled=False, labels=True, missing="refuse", empty_hint=""):
    """Applies the scaling s (load_scale) of the file scalename, unchanged
    and unclipped, to a table of the training file's layout (without its
    labels when unlabelled), and reads each row's class number or targets
    when labels is true. Refused: another width, a value that is not a
    number, one that is not finite once scaled, a class the training file
    did not have."""
    where, width, names = layout(s, unlabelled)
    if table.width != width:
        raise Refusal("%s: line %d: %s, but the scaling file %s describes %d%s"
                      % (table.name, table.rows[0][0], count(table.width, "field"), scalename, width,
                         " (without the label columns)" if unlabelled else ""))
    label = [s["class"][0]] if s["class"] else s["targets"]
    labels = labels and not unlabelled
    used = [where[c] for c, _, _ in s["inputs"]] + ([where[c] for c in label] if labels else [])
    dropped = _drop(table, used, missing)
    number_of = {n: i for i, n in enumerate(s["class"][1])} if s["class"] else None

    rows, out = [], []
    for line, fields in table.rows:
        row = []
        for c, lo, hi in s["inputs"]:
            f = where[c]
            v = scaled(table.number(line, fields, f, names, empty_hint), lo, hi)
            if not math.isfinite(v):
                raise Refusal("%s: %s is beyond the range of a double once scaled by %s"
                              % (table.where(line, f, names), quote(fields[f - 1].strip()), scalename))
            row.append(v)
        rows.append(row)
        if not labels:
            continue
        if number_of is not None:
            c = label[0]
            v = fields[c - 1].strip()
            if v == "":
                raise Refusal("%s: the class is empty%s" % (table.where(line, c, names), empty_hint))
            if v not in number_of:
                raise Refusal("%s: class %s did not occur in the training file"
                              % (table.where(line, c, names), quote(v)))
            out.append(number_of[v])
        else:
            out.append([table.number(line, fields, c, names, empty_hint) for c in label])
    return Testing(rows, out, dropped)


def dropped_text(table, dropped):
    """The line that says how many rows --missing drop left out, or None."""
    n, first = dropped
    if n == 0:
        return None
    return "%s: %s with an empty field left out (the first on line %d)" % (table.name, count(n, "row"), first)


def rows_text(rows):
    """Rows of numbers as the programs read them: six decimals ("%f")."""
    return "".join(" ".join("%f" % v for v in r) + "\n" for r in rows)


def options_text(ninput, noutput, nsamp):
    """The response-file lines that describe a pattern file."""
    return "-i=%d\n-o=%d\n-samp=%d\n" % (ninput, noutput, nsamp)


# ---------------------------------------------------------------------------
# Writing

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
            with _stops_held():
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


class _stops_held:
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
                with _stops_held():
                    try:
                        os.link(name, backup)
                    except OSError:
                        os.rename(name, backup)
                    done.append((name, backup))
                os.replace(tmp, name)
            else:
                with _stops_held():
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
# A Unix tool

class Stopped(Exception):
    """A stop signal (SIGTERM, SIGHUP) arrived: the tool cleans up and ends
    by that signal."""

    def __init__(self, signum):
        Exception.__init__(self, signum)
        self.signum = signum


def _stop(signum, frame):
    raise Stopped(signum)


def _die_by(signum):
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached unless the signal is blocked


def _fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def note(prog, text):
    """One line on standard error, "prog: text" (nothing when standard
    error is closed)."""
    if sys.stderr is not None:
        sys.stderr.write("%s: %s\n" % (prog, text))
        sys.stderr.flush()


def warn(prog, text):
    """One warning line on standard error."""
    note(prog, "warning: " + text)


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


def scan_options(argv, a, flags, takes):
    """Walks a command line into the dict a, as the tools without argparse
    take it: an option of flags sets its (key, value); one of takes, which
    maps it to (key, what it needs), takes the text after "=" or else the
    next argument ("--sep needs a value" when there is none); "--" ends the
    options; any other argument starting with "-" (but "-" alone) is an
    unknown option, and the rest are a["files"], in order."""
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        name, eq, value = arg.partition("=")
        if arg in flags:
            key, v = flags[arg]
            a[key] = v
        elif name in takes:
            key, what = takes[name]
            if not eq:
                if i >= len(argv):
                    raise UsageError("%s needs %s" % (name, what))
                value = argv[i]
                i += 1
            a[key] = value
        elif arg == "--":
            a["files"].extend(argv[i:])
            break
        elif arg.startswith("-") and arg != "-":
            raise UsageError("unknown option %s" % arg)
        else:
            a["files"].append(arg)
    return a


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
    body returns, else 0.

    A closed pipe kills the tool by SIGPIPE, as it does a Unix filter. A
    standard output closed at start ends the tool with one message and
    status 1 before it does anything; one that cannot be written, with one
    message and status 1 (the files are written by then). Refusal: its
    message, status 1; UsageError: its message and the usage text, status 2.
    Ctrl-C, SIGTERM and SIGHUP end the tool by their signal, after the writer
    has removed its temporary files; a signal ignored at start stays
    ignored. Closed descriptors 0 and 2 are opened on /dev/null."""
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
        _die_by(signal.SIGINT)
    except Stopped as e:
        _die_by(e.signum)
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

"""CSV files of numbers and classes, and their scaling.

  - the number pattern of the programs, and the checked reading of a number;
  - the CSV reading: UTF-8 text, the separator, the header, rows of one
    width, the limits of the programs, the class column rule (--class
    N|first|last, --class-name NAME) and the dropping of rows with an empty
    field;
  - the scaling: each input column's minimum and maximum found in a
    training file, applied to it and to later files, and the scaling file
    that records it (JSON, "zolvane-csv scaling 1");
  - the training rows of a classifier (read_dataset), as zolvane-fit and
    zolvane-csv train make them.

Problems with the input raise Refusal, with the command line UsageError.
Columns count from 1, as the options give them.
"""

import csv
import io
import json
import math
import re
from dataclasses import dataclass, field
from typing import List, Optional

from .command import LIMIT, Refusal, UsageError, count, quote

FORMAT = "zolvane-csv scaling 1"

# A number as the programs read it: an optional sign, digits with at most one
# decimal point, an optional exponent. No inf, nan, hexadecimal or grouping.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")

SEPARATORS = (",", ";", "\t")


class NotText(Refusal):
    """A file that read_text could read but that is not UTF-8 text."""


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


def rule_text(rule):
    """The class column rule as the options give it."""
    if "class-name" in rule:
        return "--class-name %s" % quote(rule["class-name"])
    return "--class %s" % rule["class"]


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


@dataclass
class Row:
    """One data row of a CSV file: its line number and its fields."""
    line: int
    fields: List[str]


@dataclass
class Dropped:
    """The rows that --missing drop left out: how many, and the line of the
    first (0 when none)."""
    count: int = 0
    first: int = 0


class Table:
    """The records of one CSV file: the header's names (when the header has
    the rows' width), and its data rows (Row). Blank lines are skipped;
    every data row has the width of the first; at most LIMIT rows and LIMIT
    columns."""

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
                self.rows.append(Row(line, fields))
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

    def number(self, row, col, names=None, empty_hint=""):
        """The number in column col (1-based) of a row, refused with its line
        and field, and the separator hint where it applies."""
        try:
            return number(row.fields[col - 1], self.where(row.line, col, names), empty_hint)
        except Refusal as e:
            if row.fields[col - 1].strip(" \t") == "":
                raise
            raise Refusal(str(e) + sep_hint(row.fields, self.sep))

    def drop_missing(self, cols):
        """Removes the rows with an empty field in one of the columns cols;
        returns what went (Dropped)."""
        kept, dropped = [], Dropped()
        for row in self.rows:
            if any(row.fields[c - 1].strip(" \t") == "" for c in cols):
                dropped.count += 1
                dropped.first = dropped.first or row.line
            else:
                kept.append(row)
        self.rows = kept
        return dropped


def resolve_columns(cols, table, what):
    """Column numbers of parse_columns against the table's width (last = 0
    becomes the width); a column beyond the rows is refused."""
    out = []
    for c in cols:
        c = table.width if c == 0 else c
        if c > table.width:
            raise Refusal("%s: %s names column %d, but the rows have %s%s"
                          % (table.name, what, c, count(table.width, "field"),
                             sep_hint(table.rows[0].fields, table.sep)))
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
                         sep_hint(table.rows[0].fields, table.sep)))
    if len(cols) > 1:
        raise Refusal("%s: --class-name: columns %d and %d are both named %s"
                      % (table.name, cols[0], cols[1], quote(name)))
    return cols[0]


# ---------------------------------------------------------------------------
# Scaling

@dataclass
class InputScale:
    """One input column and the range that maps to [0, 1]."""
    column: int
    lo: float
    hi: float


@dataclass
class ClassColumn:
    """The class column and the class names, numbered from 0 in this order."""
    column: int
    names: List[str]


@dataclass
class Scaling:
    """What a scaling file records: the training file's width, its column
    names (or None), the input columns with their ranges, the class column
    (or None) or else the target columns, and the ignored columns."""
    width: int
    names: Optional[List[str]]
    inputs: List[InputScale]
    cls: Optional[ClassColumn] = None
    targets: List[int] = field(default_factory=list)
    ignore: List[int] = field(default_factory=list)

    def labels(self):
        """The label columns: the class column, or the target columns."""
        return [self.cls.column] if self.cls else self.targets

    def noutput(self):
        return len(self.cls.names) if self.cls else len(self.targets)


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


def scale_text(s):
    """The scaling file of the Scaling s: JSON, one input column per line."""
    def j(v):
        return json.dumps(v, ensure_ascii=False)
    lines = ["{",
             " %s: %s," % (j("format"), j(FORMAT)),
             " %s: %s," % (j("columns"), j(s.width)),
             " %s: %s," % (j("names"), j(s.names)),
             " %s: %s," % (j("ignore"), j(s.ignore))]
    if s.cls is not None:
        lines.append(" %s: %s," % (j("class"), j({"column": s.cls.column, "names": s.cls.names})))
    else:
        lines.append(" %s: %s," % (j("targets"), j(s.targets)))
    lines.append(' "inputs": [')
    lines.append(",\n".join("  " + j({"column": i.column, "min": i.lo, "max": i.hi}) for i in s.inputs))
    lines.append(" ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


def load_scale(name, prog="zolvane-csv"):
    """Reads a scaling file into a Scaling. Anything else is refused as not
    a scaling file of prog."""
    bad = Refusal("%s: not a scaling file of %s" % (name, prog))
    try:
        s = json.loads(read_text(name))
    except (ValueError, NotText):
        raise bad
    try:
        if s["format"] != FORMAT:
            raise ValueError
        width = int(s["columns"])
        inputs = [InputScale(int(i["column"]), float(i["min"]), float(i["max"])) for i in s["inputs"]]
        cls = s.get("class")
        if cls is not None:
            cls = ClassColumn(int(cls["column"]), [str(n) for n in cls["names"]])
        targets = [int(c) for c in s.get("targets", [])]
        if cls is None and not targets:
            raise ValueError
        for i in inputs:
            if not 1 <= i.column <= width or not i.lo <= i.hi or not math.isfinite(i.hi - i.lo):
                raise ValueError
        for c in ([cls.column] if cls else []) + targets:
            if not 1 <= c <= width:
                raise ValueError
        names = s.get("names")
        if names is not None and (not isinstance(names, list) or len(names) != width):
            raise ValueError
        ignore = [int(c) for c in s.get("ignore", [])]
    except (KeyError, TypeError, ValueError):
        raise bad
    return Scaling(width, names, inputs, cls, targets, ignore)


@dataclass
class Training:
    """What prepare_train makes of a training table: the input columns, their
    minima and maxima, the scaling, the rows to write (the scaled inputs,
    then the targets), the number of outputs, the warnings (one line each,
    without the tool's name) and the rows dropped for an empty field."""
    inputs: List[int]
    lo: List[float]
    hi: List[float]
    scale: Scaling
    rows: List[List[float]]
    noutput: int
    warnings: List[str]
    dropped: Dropped


def _drop(table, cols, missing):
    """The missing-value rule: "refuse" keeps every row (an empty field is
    refused where it is read), "drop" removes the rows with an empty field
    in one of cols."""
    if missing != "drop":
        return Dropped()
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
        raise Refusal("%s: no input column is left%s" % (table.name, sep_hint(table.rows[0].fields, table.sep)))
    dropped = _drop(table, inputs + label, missing)

    values = [[] for _ in inputs]
    labels = []
    for row in table.rows:
        for k, c in enumerate(inputs):
            values[k].append(table.number(row, c, empty_hint=empty_hint))
        if class_col is not None:
            v = row.fields[class_col - 1].strip()
            if v == "":
                raise Refusal("%s: the class is empty%s" % (table.where(row.line, class_col), empty_hint))
            labels.append(v)
        else:
            labels.append([table.number(row, c, empty_hint=empty_hint) for c in label])
    lo = [min(v) for v in values]
    hi = [max(v) for v in values]
    warnings = []
    for k, c in enumerate(inputs):
        check_range(table, c, lo[k], hi[k])
        if lo[k] == hi[k]:
            warnings.append("%s: %s holds %g in every row: it is written as 0 and tells the rows nothing"
                            % (table.name, fieldname(c, table.names), lo[k]))

    scale = Scaling(table.width, table.names, [InputScale(c, lo[k], hi[k]) for k, c in enumerate(inputs)],
                    ignore=list(ignore_cols))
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
        scale.cls = ClassColumn(class_col, classes)
        targets = []
        for lab in labels:
            one = [0.0] * len(classes)
            one[number_of[lab]] = 1.0
            targets.append(one)
        noutput = len(classes)
    else:
        scale.targets = label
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


@dataclass
class Testing:
    """What prepare_test makes of a table: the scaled input rows, each row's
    class number or target values (empty when not read), the rows dropped
    for an empty field."""
    rows: List[List[float]]
    labels: list
    dropped: Dropped


def layout(s, unlabelled):
    """Where the columns of a training file lie in a file read with the
    scaling s: the map of each training column to its column there, its
    width and its names. Unlabelled files lack the class or target columns."""
    label = s.labels()
    names = s.names
    if not unlabelled:
        return {c: c for c in range(1, s.width + 1)}, s.width, names
    kept = [c for c in range(1, s.width + 1) if c not in label]
    return ({c: k + 1 for k, c in enumerate(kept)}, len(kept),
            [names[c - 1] for c in kept] if names else None)


def prepare_test(s, table, scalename, unlabelled=False, labels=True, missing="refuse", empty_hint=""):
    """Applies the Scaling s of the file scalename, unchanged and unclipped,
    to a table of the training file's layout (without its labels when
    unlabelled), and reads each row's class number or targets when labels
    is true. Refused: another width, a value that is not a number, one that
    is not finite once scaled, a class the training file did not have."""
    where, width, names = layout(s, unlabelled)
    if table.width != width:
        raise Refusal("%s: line %d: %s, but the scaling file %s describes %d%s"
                      % (table.name, table.rows[0].line, count(table.width, "field"), scalename, width,
                         " (without the label columns)" if unlabelled else ""))
    label = s.labels()
    labels = labels and not unlabelled
    used = [where[i.column] for i in s.inputs] + ([where[c] for c in label] if labels else [])
    dropped = _drop(table, used, missing)
    number_of = {n: i for i, n in enumerate(s.cls.names)} if s.cls else None

    rows, out = [], []
    for row in table.rows:
        values = []
        for i in s.inputs:
            f = where[i.column]
            v = scaled(table.number(row, f, names, empty_hint), i.lo, i.hi)
            if not math.isfinite(v):
                raise Refusal("%s: %s is beyond the range of a double once scaled by %s"
                              % (table.where(row.line, f, names), quote(row.fields[f - 1].strip()), scalename))
            values.append(v)
        rows.append(values)
        if not labels:
            continue
        if number_of is not None:
            c = label[0]
            v = row.fields[c - 1].strip()
            if v == "":
                raise Refusal("%s: the class is empty%s" % (table.where(row.line, c, names), empty_hint))
            if v not in number_of:
                raise Refusal("%s: class %s did not occur in the training file"
                              % (table.where(row.line, c, names), quote(v)))
            out.append(number_of[v])
        else:
            out.append([table.number(row, c, names, empty_hint) for c in label])
    return Testing(rows, out, dropped)


def dropped_text(table, dropped):
    """The line that says how many rows --missing drop left out, or None."""
    if dropped.count == 0:
        return None
    return ("%s: %s with an empty field left out (the first on line %d)"
            % (table.name, count(dropped.count, "row"), dropped.first))


def rows_text(rows):
    """Rows of numbers as the programs read them: six decimals ("%f")."""
    return "".join(" ".join("%f" % v for v in r) + "\n" for r in rows)


def options_text(ninput, noutput, nsamp):
    """The response-file lines that describe a pattern file."""
    return "-i=%d\n-o=%d\n-samp=%d\n" % (ninput, noutput, nsamp)


# ---------------------------------------------------------------------------
# A classifier's training rows

@dataclass
class Dataset:
    """The training rows of a classifier, as zolvane-csv train makes them:
    x the scaled inputs, y the class numbers (0 .. noutput - 1, in the order
    of classes), the scaling, the class column and the rule that found it,
    the warnings (one line each) and the line on dropped rows (or None)."""
    name: str
    columns: int
    class_column: int
    rule: dict
    scale: Scaling
    classes: List[str]
    ninput: int
    noutput: int
    x: List[List[float]]
    y: List[int]
    warnings: List[str]
    dropped: Optional[str]


def read_dataset(name, sep, header, rule, missing="refuse", empty_hint=""):
    """The Dataset of the CSV file name: every column but the class column
    (found by rule, class_rule's record) an input."""
    t = Table(name, sep, header)
    col = class_column(rule, t)
    tr = prepare_train(t, col, None, (), missing, empty_hint)
    ninput = len(tr.inputs)
    return Dataset(name=name, columns=t.width, class_column=col, rule=rule, scale=tr.scale,
                   classes=tr.scale.cls.names, ninput=ninput, noutput=tr.noutput,
                   x=[r[:ninput] for r in tr.rows], y=[r[ninput:].index(1.0) for r in tr.rows],
                   warnings=tr.warnings, dropped=dropped_text(t, tr.dropped))

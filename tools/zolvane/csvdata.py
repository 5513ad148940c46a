"""CSV files of numbers and classes, and their scaling.

  - the number pattern of the programs, and the checked reading of a number;
  - the CSV reading: UTF-8 text, the separator, the header, rows of one
    width, the limits of the programs, the class column rule (--class
    N|first|last, --class-name NAME) and the missing-value rule (--missing
    refuse|drop|fill);
  - the scaling: each input column's encoding found in a training file (a
    number column's minimum and maximum, a text column's categories, the
    fill values: encode's rules), applied to it and to later files, and the
    scaling file that records it (JSON, "zolvane-csv scaling 2");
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

from . import encode
from .command import LIMIT, Refusal, UsageError, count, quote
from .encode import NUMBER

FORMAT = "zolvane-csv scaling 2"
OLD_FORMATS = ("zolvane-csv scaling 1",)  # input columns of numbers only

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


def control_free(text):
    """True when text holds no control character (a line break, a tab, a
    NUL byte, ...), so that it prints as one field of one line."""
    return not any(ord(c) < 32 or 127 <= ord(c) < 160 for c in text)


def names_text(names):
    """Class names as a list in a sentence: "a, b, c"; a name that holds a
    comma, a quote, a control character or blanks at its ends is quoted."""
    def shown(n):
        plain = control_free(n) and "," not in n and '"' not in n and n == n.strip() and n != ""
        return n if plain else quote(n)
    return ", ".join(shown(n) for n in names)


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

def read_text(name, limit=None):
    """The whole of a text file, decoded as UTF-8 (a byte order mark is
    skipped); with a limit, a file of more bytes is refused (read no
    further). A byte that is not UTF-8 is refused with its line and its
    offset in the file."""
    try:
        with open(name, "rb") as f:
            data = f.read() if limit is None else f.read(limit + 1)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (name, e.strerror))
    if limit is not None and len(data) > limit:
        raise Refusal("%s: more than %d bytes, more than such a file may have" % (name, limit))
    return decode_text(data, name)


def decode_text(data, name):
    """Bytes of the file name as read_text decodes them."""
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
    columns. Where rows with a missing field will be dropped (drop), more
    rows are read, and the limit counts the rows kept (check_limit)."""

    def __init__(self, name, sep=",", header=False, drop=False):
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
            following = 1  # the line where the next record starts (a quoted field may hold line breaks)
            for fields in reader:
                line, following = following, reader.line_num + 1
                if not fields or (len(fields) == 1 and fields[0].strip() == ""):
                    continue  # a blank line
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
                if len(self.rows) == LIMIT and not drop:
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

    def check_limit(self, dropped=False):
        """Refuses more than LIMIT rows, naming the line of the first row
        beyond it (of the rows kept, where rows were dropped)."""
        if len(self.rows) > LIMIT:
            raise Refusal("%s: line %d: more than the limit of %d rows%s"
                          % (self.name, self.rows[LIMIT].line, LIMIT,
                             " without a missing field" if dropped else ""))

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
            raise Refusal(str(e) + self.hint(row))

    def hint(self, row):
        """What a refusal of a row adds: the separator that would read it."""
        return sep_hint(row.fields, self.sep)

    def source(self, names=None):
        """The rows as encode names their fields in messages (row i is
        self.rows[i])."""
        names = self.names if names is None else names
        return encode.Source(self.name, lambda i: "line %d" % self.rows[i].line,
                             lambda c: fieldname(c, names), lambda i: self.hint(self.rows[i]))

    def drop_missing(self, cols, missing=encode.MISSING):
        """Removes the rows with a missing field (encode.is_missing, tokens
        missing) in one of the columns cols; returns what went (Dropped)."""
        kept, dropped = [], Dropped()
        for row in self.rows:
            if any(encode.is_missing(row.fields[c - 1], missing) for c in cols):
                dropped.count += 1
                dropped.first = dropped.first or row.line
            else:
                kept.append(row)
        self.rows = kept
        return dropped


class Rows(Table):
    """Rows held in memory as a Table: lists of fields (texts, numbers,
    None or NaN for a missing value), counted from 1 in messages as "row 3,
    column 2" of the name given."""

    def __init__(self, rows, names=None, name="the rows"):
        self.name = name
        self.sep = ","
        self.rows = []
        width = None
        for n, fields in enumerate(rows, 1):
            fields = list(fields)
            if width is None:
                width = len(fields)
            elif len(fields) != width:
                raise Refusal("%s: row %d has %s, but the rows above have %d"
                              % (name, n, count(len(fields), "value"), width))
            self.rows.append(Row(n, fields))
        if not self.rows:
            raise Refusal("%s: no rows" % name)
        if width > LIMIT or len(self.rows) > LIMIT:
            raise Refusal("%s: %d rows of %d values, more than the limit of %d"
                          % (name, len(self.rows), width, LIMIT))
        self.width = width
        self.names = list(names) if names is not None else None
        self.header = self.names

    def column(self, col, names=None):
        """ "column 2", or "column 2 (x)" when the rows' names name it."""
        return "column" + fieldname(col, self.names if names is None else names)[len("field"):]

    def where(self, line, col, names=None):
        return "%s: row %d, %s" % (self.name, line, self.column(col, names))

    def hint(self, row):
        return ""

    def source(self, names=None):
        return encode.Source(self.name, lambda i: "row %d" % self.rows[i].line, lambda c: self.column(c, names))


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

# An input column of numbers: the range that maps to [0, 1], its fill value.
# A text column's record is an encode.Category.
InputScale = encode.Numeric


@dataclass
class ClassColumn:
    """The class column and the class names, numbered from 0 in this order."""
    column: int
    names: List[str]


@dataclass
class Scaling:
    """What a scaling file records: the training file's width, its column
    names (or None), the input columns with their encodings (InputScale or
    encode.Category, in column order), the class column (or None) or else
    the target columns, the ignored columns, and the fields that count as
    missing."""
    width: int
    names: Optional[List[str]]
    inputs: list
    cls: Optional[ClassColumn] = None
    targets: List[int] = field(default_factory=list)
    ignore: List[int] = field(default_factory=list)
    missing: List[str] = field(default_factory=lambda: list(encode.MISSING))

    def ninput(self):
        """The number of the network's inputs."""
        return encode.ninput(self.inputs)

    def labels(self):
        """The label columns: the class column, or the target columns."""
        return [self.cls.column] if self.cls else self.targets

    def noutput(self):
        return len(self.cls.names) if self.cls else len(self.targets)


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
             " %s: %s," % (j("ignore"), j(s.ignore)),
             " %s: %s," % (j("missing"), j(s.missing))]
    if s.cls is not None:
        lines.append(" %s: %s," % (j("class"), j({"column": s.cls.column, "names": s.cls.names})))
    else:
        lines.append(" %s: %s," % (j("targets"), j(s.targets)))
    lines.append(' "inputs": [')
    lines.append(",\n".join("  " + j(encode.record_of(i)) for i in s.inputs))
    lines.append(" ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


def format_refusal(name, what, fmt, formats, old, anew):
    """The refusal of a file whose format is not current, or None when it
    is or is no format of this tool: an older format (anew says how to make
    it again), or a newer or unknown one."""
    if fmt == formats:
        return None
    if fmt in old:
        return Refusal("%s: %s of an older version (format %s): %s"
                       % (name, what, quote(fmt), anew))
    if isinstance(fmt, str) and fmt.rsplit(" ", 1)[0] == formats.rsplit(" ", 1)[0]:
        return Refusal("%s: %s of an unknown format (%s): this version reads %s"
                       % (name, what, quote(fmt), quote(formats)))
    return None


def load_scale(name, prog="zolvane-csv"):
    """Reads a scaling file into a Scaling (parse_scale)."""
    try:
        text = read_text(name, SCALE_LIMIT)
    except NotText:
        raise Refusal("%s: not a scaling file of %s (not UTF-8 text)" % (name, prog))
    return parse_scale(text, name, prog)


SCALE_LIMIT = 16 << 20  # bytes of a scaling file


def parse_scale(text, name, prog="zolvane-csv"):
    """The Scaling of the text (or bytes) of the scaling file name: every
    field checked for its type and range, a refusal naming the file and the
    field. An older or unknown format is refused as such; anything else as
    not a scaling file of prog."""
    def bad(why):
        return Refusal("%s: not a scaling file of %s (%s)" % (name, prog, why))

    shown = encode.short

    def whole(key, v, lo, hi):
        if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
            raise bad("field %s is %s, not a whole number from %d to %d" % (quote(key), shown(v), lo, hi))
        return v

    def columns(key, v, width):
        if not isinstance(v, list) or len(v) > width:
            raise bad("field %s is %s, not a list of columns" % (quote(key), shown(v)))
        cols = [whole(key, c, 1, width) for c in v]
        if len(set(cols)) != len(cols):
            raise bad("field %s names a column twice" % quote(key))
        return cols

    if isinstance(text, bytes):
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError:
            raise bad("not UTF-8 text")
    try:
        s = json.loads(text)
    except RecursionError:
        raise bad("it nests too deeply")
    except ValueError:
        raise bad("not JSON")
    if not isinstance(s, dict):
        raise bad("not a JSON object")
    old = format_refusal(name, "a scaling file", s.get("format"), FORMAT, OLD_FORMATS,
                         "write it anew with this version's zolvane-csv train")
    if old is not None:
        raise old
    if s.get("format") != FORMAT:
        raise bad("field \"format\" is %s" % shown(s.get("format")))
    for key in ("columns", "inputs", "missing"):
        if key not in s:
            raise bad("field %s is missing" % quote(key))
    width = whole("columns", s["columns"], 1, LIMIT)
    names = s.get("names")
    if names is not None and (not isinstance(names, list) or len(names) != width
                              or any(not isinstance(n, str) for n in names)):
        raise bad("field \"names\" is %s, not %d column names" % (shown(names), width))
    ignore = columns("ignore", s.get("ignore", []), width)
    missing = encode.parse_tokens(s["missing"], bad)
    cls = s.get("class")
    if cls is not None:
        if not isinstance(cls, dict) or "column" not in cls or "names" not in cls:
            raise bad("field \"class\" is %s, not a class column and its names" % shown(cls))
        column = whole("class.column", cls["column"], 1, width)
        names_ = cls["names"]
        if (not isinstance(names_, list) or not 2 <= len(names_) <= LIMIT
                or any(not isinstance(n, str) or n == "" or not control_free(n) for n in names_)
                or len(set(names_)) != len(names_)):
            raise bad("field \"class.names\" is %s, not 2 to %d distinct class names" % (shown(names_), LIMIT))
        cls = ClassColumn(column, list(names_))
    targets = columns("targets", s.get("targets", []), width)
    if cls is None and not targets:
        raise bad("it has neither a class column nor target columns")
    if cls is not None and targets:
        raise bad("it has both a class column and target columns")
    raw = s["inputs"]
    if not isinstance(raw, list) or not 1 <= len(raw) <= width:
        raise bad("field \"inputs\" is %s, not a list of 1 to %d input columns" % (shown(raw), width))
    inputs = [encode.parse_record(i, width, bad, "inputs[%d]" % k) for k, i in enumerate(raw)]
    if encode.ninput(inputs) > LIMIT:
        raise bad("its input columns give %d inputs, more than the limit of %d" % (encode.ninput(inputs), LIMIT))
    used = [i.column for i in inputs] + ([cls.column] if cls else []) + targets + ignore
    if len(set(used)) != len(used):
        raise bad("a column is named twice among the inputs, labels and ignored columns")
    return Scaling(width, names, inputs, cls, targets, ignore, missing)


@dataclass
class Training:
    """What prepare_train makes of a training table: the input columns, the
    number of inputs they give, the scaling, the rows to write (the encoded
    inputs, then the targets), the number of outputs, the warnings (one
    line each, without the tool's name) and the rows dropped for a missing
    field."""
    inputs: List[int]
    ninput: int
    scale: Scaling
    rows: List[List[float]]
    noutput: int
    warnings: List[str]
    dropped: Dropped


def _drop(table, cols, label, missing, tokens):
    """The missing-value rule before the rows are read: "refuse" keeps every
    row (a missing field is refused where it is read), "drop" removes the
    rows with a missing field in one of cols, "fill" those with a missing
    label (a class or target is never filled in)."""
    if missing == "refuse":
        table.check_limit()
        return Dropped()
    dropped = table.drop_missing(cols if missing == "drop" else label, tokens)
    if not table.rows:
        raise Refusal("%s: no data rows are left: each has a missing %s"
                      % (table.name, "field" if missing == "drop" else "label"))
    table.check_limit(dropped=True)
    return dropped


def _refuse_missing(table, cols, class_col, tokens, names, empty_hint):
    """Refuses the first missing field of cols (row by row), naming it."""
    at = encode.first_missing([r.fields for r in table.rows], cols, tokens)
    if at is None:
        return
    row = table.rows[at[0]]
    cell = row.fields[at[1] - 1]
    what = "the class" if at[1] == class_col else "the field"
    raise Refusal("%s: %s%s" % (table.where(row.line, at[1], names), encode.missing_text(cell, what), empty_hint))


def _learn_inputs(table, inputs, tokens):
    """The encode records of the input columns, their warnings, and the
    encoded rows (encode.learn_rows); a range too large for a double is
    refused."""
    records, warnings, enc = encode.learn_rows(inputs, [r.fields for r in table.rows], tokens, table.source())
    for r in records:
        if isinstance(r, encode.Numeric):
            check_range(table, r.column, r.lo, r.hi)
    n = encode.ninput(records)
    if n > LIMIT:
        raise Refusal("%s: the input columns give %d inputs, more than the limit of %d"
                      % (table.name, n, LIMIT))
    return records, warnings, enc


def prepare_train(table, class_col=None, target_cols=None, ignore_cols=(), missing="refuse", empty_hint="",
                  na=()):
    """Reads a training table: the class column (one-hot targets, classes
    numbered in class_order) or the target columns (written as they are),
    every other column not ignored an input, encoded by encode's rules (a
    number column scaled to [0, 1] by its minimum and maximum, a text column
    one input per category). The missing fields (encode.tokens(na)) are
    refused, dropped or filled as missing says. Columns are resolved,
    1-based. Refused: no input column, a missing class, a range too large
    for a double, too many categories, a single class, more than LIMIT
    classes or inputs."""
    if missing not in encode.RULES:
        raise UsageError("missing must be one of %s, not %s" % (", ".join(encode.RULES), quote(str(missing))))
    label = [class_col] if class_col is not None else list(target_cols)
    if len(set(label)) != len(label):
        raise UsageError("--targets names a column twice")
    both = set(label) & set(ignore_cols)
    if both:
        raise UsageError("column %d is both a label and ignored" % min(both))
    inputs = [c for c in range(1, table.width + 1) if c not in label and c not in ignore_cols]
    if not inputs:
        raise Refusal("%s: no input column is left%s" % (table.name, sep_hint(table.rows[0].fields, table.sep)))
    tokens = encode.tokens(na)
    dropped = _drop(table, inputs + label, label, missing, tokens)
    if missing == "refuse":
        _refuse_missing(table, inputs + label, class_col, tokens, None, empty_hint)

    labels = []
    for row in table.rows:
        if class_col is not None:
            v = encode.text_of(row.fields[class_col - 1]).strip()
            if not control_free(v):
                raise Refusal("%s: the class %s holds a control character (such as a line break): a class"
                              " name is printed as one line" % (table.where(row.line, class_col), quote(v)))
            labels.append(v)
        else:
            labels.append([table.number(row, c, empty_hint=empty_hint) for c in label])
    records, warnings, enc = _learn_inputs(table, inputs, tokens)
    filled = enc.filled_text(table.source(), True)
    if filled:
        warnings.append(filled)

    scale = Scaling(table.width, table.names, records, ignore=list(ignore_cols), missing=tokens)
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
    rows = [x + t for x, t in zip(enc.rows, targets)]
    return Training(inputs, encode.ninput(records), scale, rows, noutput, warnings, dropped)


@dataclass
class Testing:
    """What prepare_test makes of a table: the encoded input rows, each
    row's class number or target values (empty when not read), the rows
    dropped for a missing field, and the warnings (the fields filled in,
    the texts of no category)."""
    rows: List[List[float]]
    labels: list
    dropped: Dropped
    warnings: List[str] = field(default_factory=list)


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


def prepare_test(s, table, scalename, unlabelled=False, labels=True, missing="refuse", empty_hint="", na=()):
    """Applies the Scaling s of the file scalename, unchanged and unclipped,
    to a table of the training file's layout (without its labels when
    unlabelled), and reads each row's class number or targets when labels
    is true. Missing fields (the scaling file's tokens and those of na) are
    refused, dropped or filled with the training column's fill value as
    missing says; a text of no category is encoded as such, with a warning.
    Refused: another width, a value of a number column that is not a
    number, one that is not finite once scaled, a class the training file
    did not have."""
    where, width, names = layout(s, unlabelled)
    if table.width != width:
        raise Refusal("%s: line %d: %s, but the scaling file %s describes %d%s"
                      % (table.name, table.rows[0].line, count(table.width, "field"), scalename, width,
                         " (without the label columns)" if unlabelled else ""))
    label = s.labels()
    labels = labels and not unlabelled
    tokens = encode.tokens(list(s.missing) + list(na))
    fields = [where[i.column] for i in s.inputs]
    lab = [where[c] for c in label] if labels else []
    dropped = _drop(table, fields + lab, lab, missing, tokens)
    if missing == "refuse":
        _refuse_missing(table, fields + lab, where[label[0]] if s.cls and labels else None, tokens, names,
                        empty_hint)
    number_of = {n: i for i, n in enumerate(s.cls.names)} if s.cls else None

    source = table.source(names)
    enc = encode.encode_rows(s.inputs, fields, [r.fields for r in table.rows], tokens, "fill", source, scalename)
    warnings = [w for w in (enc.filled_text(source, False), enc.unknown_text(source)) if w]
    out = []
    for row in table.rows if labels else ():
        if number_of is not None:
            c = lab[0]
            v = encode.text_of(row.fields[c - 1]).strip()
            if v not in number_of:
                raise Refusal("%s: class %s did not occur in the training file"
                              % (table.where(row.line, c, names), quote(v)))
            out.append(number_of[v])
        else:
            out.append([table.number(row, c, names, empty_hint) for c in lab])
    return Testing(enc.rows, out, dropped, warnings)


def dropped_text(table, dropped):
    """The line that says how many rows --missing left out, or None."""
    if dropped.count == 0:
        return None
    return ("%s: %s with a missing value left out (the first on line %d)"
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


def read_dataset(name, sep, header, rule, missing="refuse", empty_hint="", na=()):
    """The Dataset of the CSV file name: every column but the class column
    (found by rule, class_rule's record) an input."""
    return table_dataset(Table(name, sep, header, drop=missing != "refuse"), rule, missing, empty_hint, na)


def table_dataset(t, rule, missing="fill", empty_hint="", na=()):
    """The Dataset of a Table (or Rows) t."""
    col = class_column(rule, t)
    tr = prepare_train(t, col, None, (), missing, empty_hint, na)
    n = tr.ninput
    return Dataset(name=t.name, columns=t.width, class_column=col, rule=rule, scale=tr.scale,
                   classes=tr.scale.cls.names, ninput=n, noutput=tr.noutput,
                   x=[r[:n] for r in tr.rows], y=[r[n:].index(1.0) for r in tr.rows],
                   warnings=tr.warnings, dropped=dropped_text(t, tr.dropped))


# ---------------------------------------------------------------------------
# Rows in memory

def rows_dataset(rows, labels, missing="fill", na=(), names=None, name="the rows"):
    """The Dataset of rows held in memory (a list of rows, or a 2-D NumPy
    array: texts, numbers, None or NaN for a missing value) and their
    labels (one per row; the class names are their texts), through the
    rules of a CSV file: the rows are a training file whose columns are
    the inputs, then the class ("class": "last"). Rows whose label is
    missing are left out under "drop" and "fill"."""
    rows = rows.tolist() if hasattr(rows, "tolist") else list(rows)
    labels = labels.tolist() if hasattr(labels, "tolist") else list(labels)
    if len(labels) != len(rows):
        raise Refusal("%s: %s but %s" % (name, count(len(rows), "row"), count(len(labels), "label")))
    Rows(rows, names, name)  # the rows' own widths checked
    table = Rows([list(r) + [None if encode.is_missing(v, encode.MISSING) else encode.text_of(v)]
                  for r, v in zip(rows, labels)],
                 None if names is None else list(names) + ["class"], name)
    return table_dataset(table, {"class": "last"}, missing, "", na)


def apply_rows(s, rows, missing="fill", na=(), name="the rows"):
    """The encoded inputs of rows held in memory (as rows_dataset takes
    them, without labels) under the Scaling s, and the warnings
    (Testing)."""
    rows = rows.tolist() if hasattr(rows, "tolist") else list(rows)
    if missing == "drop":
        raise UsageError("rows to predict cannot be dropped: missing must be \"refuse\" or \"fill\"")
    width = layout(s, True)[1]
    if rows and len(rows[0]) != width:
        raise Refusal("%s: %s per row, but the model was trained on %d" % (name, count(len(rows[0]), "value"), width))
    return prepare_test(s, Rows(rows, name=name), name, unlabelled=True, labels=False, missing=missing, na=na)

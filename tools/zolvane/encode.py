"""What the fields of an input column mean: missing values, numbers and
categories, and how a column becomes the network's inputs.

A field counts as missing when it is absent (None, a NaN) or when its text,
blanks around it taken away, is one of the missing tokens: MISSING, and
those that --na adds. The training rows decide each input column's kind:

  number column  every field that is not missing is a number (NUMBER, or an
                 int or float given in memory): one input, scaled to [0, 1]
                 by the column's minimum and maximum; its fill value is the
                 median of its values;
  text column    some field that is not missing is not a number: each of
                 its distinct values (the texts, blanks around them taken
                 away, in code-point order, at most CATEGORY_LIMIT) is a
                 category, and the column becomes one 0/1 input per
                 category (one-hot); a column of two values becomes a single
                 input, 1 for the value that is y, yes or true (in any
                 case), else for the later of the two; its fill value is its
                 most frequent category (of those as frequent, the first).

The records of these rules (Numeric, Category) are what the scaling file
keeps for each input column (record_of, parse_record). Rows are encoded
(encode_rows) in the scaling file's order of columns, each column giving
its inputs in turn. A missing field is filled with its column's fill value
where the rule is "fill"; a text the training rows did not hold is no
category (all zeros), in a two-value column the fill value.

Fields are the texts of a CSV file or the values of rows held in memory
(lists, NumPy arrays with NaN for a missing value, strings): both go
through the same rules. Messages name a field through a Source.
"""

import json
import math
import numbers
import re
from dataclasses import dataclass
from typing import Callable, List, Optional

from .command import LIMIT, Refusal, count, quote

# A number as the programs read it: an optional sign, digits with at most one
# decimal point, an optional exponent. No inf, nan, hexadecimal or grouping.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")

BLANKS = " \t"

# The texts that count as missing without --na: the empty field, and what
# statistics packages and Python write for a missing value.
MISSING = ("", "NA", "NaN", "nan", "?")

# The most categories a text column may have: beyond it the column is
# refused (an identifier or free text tells a classifier nothing).
CATEGORY_LIMIT = 100

# The values that are 1 in a two-value column, compared in lower case.
TRUE_WORDS = ("y", "yes", "true")

RULES = ("refuse", "drop", "fill")


def tokens(na=()):
    """The missing tokens: MISSING and those of --na (blanks around them
    taken away), each once, in that order."""
    out = list(MISSING)
    for t in na:
        t = t.strip(BLANKS)
        if t not in out:
            out.append(t)
    return out


# ---------------------------------------------------------------------------
# Fields

def is_missing(cell, missing):
    """Whether a field is missing: None, a NaN, or a text that is one of
    the tokens missing."""
    if cell is None:
        return True
    if isinstance(cell, str):
        return cell.strip(BLANKS) in missing
    if isinstance(cell, numbers.Real) and not isinstance(cell, bool):
        return cell != cell  # NaN
    return False


def number_of(cell):
    """The value of a field that is a number (not missing), else None. A
    text is a number when it matches NUMBER; a bool is not one (it is the
    text True or False)."""
    if isinstance(cell, str):
        t = cell.strip(BLANKS)
        return float(t) if NUMBER.fullmatch(t) else None
    if isinstance(cell, bool) or not isinstance(cell, numbers.Real):
        return None
    try:
        return float(cell)
    except OverflowError:  # an int beyond a double: out of range, as 1e999 is
        return math.inf


def text_of(cell):
    """A field as a category: its text, blanks around it taken away."""
    return cell.strip(BLANKS) if isinstance(cell, str) else str(cell)


def shown(cell):
    """A field as messages show it: quoted."""
    return quote(cell if isinstance(cell, str) else str(cell))


def missing_text(cell, what="the field"):
    """Why a missing field is refused: "the field is empty", 'the field is
    missing ("NA")'."""
    if cell is None or (isinstance(cell, str) and cell.strip(BLANKS) == ""):
        return "%s is empty" % what
    return "%s is missing (%s)" % (what, quote(text_of(cell)))


def scaled(v, lo, hi):
    """v on the scale that maps [lo, hi] to [0, 1]; a constant column is 0."""
    if hi == lo:
        return 0.0
    return (v - lo) / (hi - lo)


@dataclass
class Source:
    """Where fields come from, for messages: the name of the file (or of the
    rows in memory), line(i) row i ("line 3", "row 3"), field(column) a
    column ("field 2 (x)", "column 2"), hint(i) what a refusal of row i adds
    (the separator hint of a CSV file)."""
    name: str
    line: Callable[[int], str]
    field: Callable[[int], str]
    hint: Callable[[int], str] = lambda i: ""

    def place(self, i, column):
        """ "line 3, field 2 (x)"."""
        return "%s, %s" % (self.line(i), self.field(column))

    def where(self, i, column):
        """ "in.csv: line 3, field 2 (x)"."""
        return "%s: %s" % (self.name, self.place(i, column))


# ---------------------------------------------------------------------------
# The records

@dataclass
class Numeric:
    """A number column: the range that maps to [0, 1], and the value a
    missing field takes (the training column's median)."""
    column: int
    lo: float
    hi: float
    fill: float

    def width(self):
        return 1


@dataclass
class Category:
    """A text column: its categories (the training column's distinct texts,
    in code-point order), the category a missing field takes (the most
    frequent), and for a column of two values the one that is 1 (None for
    any other number of values: one input per category)."""
    column: int
    values: List[str]
    fill: str
    one: Optional[str] = None

    def width(self):
        return 1 if self.one is not None else len(self.values)

    def codes(self, text):
        """The inputs of a category, or None for a text it does not hold."""
        if text not in self.values:
            return None
        if self.one is not None:
            return [1.0 if text == self.one else 0.0]
        return [1.0 if v == text else 0.0 for v in self.values]

    def unknown(self):
        """The inputs of a text the training rows did not hold: no category,
        or in a two-value column the fill value."""
        if self.one is not None:
            return self.codes(self.fill)
        return [0.0] * len(self.values)


def ninput(records):
    """The number of inputs that records give."""
    return sum(r.width() for r in records)


def record_of(r):
    """A record as the scaling file holds it (a JSON object)."""
    if isinstance(r, Numeric):
        return {"column": r.column, "min": r.lo, "max": r.hi, "fill": r.fill}
    d = {"column": r.column, "values": r.values}
    if r.one is not None:
        d["one"] = r.one
    d["fill"] = r.fill
    return d


def parse_record(d, width, bad, key="inputs"):
    """The record of a scaling file's input object d, every field checked
    (bad(why) makes the refusal). Columns count from 1 to width."""
    def whole(name, v):
        if isinstance(v, bool) or not isinstance(v, int) or not 1 <= v <= width:
            raise bad("field %s is %s, not a column from 1 to %d" % (quote(key + "." + name), short(v), width))
        return v

    def finite(name, v):
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            raise bad("field %s is %s, not a finite number" % (quote(key + "." + name), short(v)))
        return float(v)

    if not isinstance(d, dict) or "column" not in d or "fill" not in d:
        raise bad("field %s is %s, not an input column" % (quote(key), short(d)))
    column = whole("column", d["column"])
    if "values" not in d:
        if "min" not in d or "max" not in d or "one" in d:
            raise bad("field %s is %s, not an input column" % (quote(key), short(d)))
        lo, hi, fill = finite("min", d["min"]), finite("max", d["max"]), finite("fill", d["fill"])
        if not lo <= fill <= hi or not math.isfinite(hi - lo):
            raise bad("field %s spans %g to %g with the fill value %g" % (quote(key), lo, hi, fill))
        return Numeric(column, lo, hi, fill)
    values = d["values"]
    if (not isinstance(values, list) or not 1 <= len(values) <= CATEGORY_LIMIT
            or any(not isinstance(v, str) or v != v.strip(BLANKS) for v in values)
            or len(set(values)) != len(values) or "min" in d or "max" in d):
        raise bad("field %s is %s, not 1 to %d distinct categories"
                  % (quote(key + ".values"), short(values), CATEGORY_LIMIT))
    fill = d["fill"]
    if fill not in values:
        raise bad("field %s is %s, not one of the categories" % (quote(key + ".fill"), short(fill)))
    one = d.get("one")
    if (len(values) == 2) != (one is not None) or (one is not None and one not in values):
        raise bad("field %s is %s: a column of two categories names the one that is 1, no other does"
                  % (quote(key + ".one"), short(one)))
    return Category(column, list(values), fill, one)


def short(v):
    """A JSON value in a message, cut to 60 characters."""
    t = json.dumps(v, ensure_ascii=False)
    return t if len(t) <= 60 else t[:57] + "..."


def parse_tokens(v, bad):
    """The missing tokens of a scaling file, checked."""
    if (not isinstance(v, list) or any(not isinstance(t, str) or t != t.strip(BLANKS) for t in v)
            or len(set(v)) != len(v) or len(v) > LIMIT):
        raise bad("field \"missing\" is %s, not a list of distinct texts" % short(v))
    return list(v)


# ---------------------------------------------------------------------------
# Learning a column

def median(values):
    """The median of a non-empty list (the mean of the two middle values of
    an even count)."""
    s = sorted(values)
    n = len(s)
    if n % 2:
        return s[n // 2]
    return s[n // 2 - 1] / 2 + s[n // 2] / 2


def two_value_one(values):
    """Which of two categories (sorted) is 1: the one that is y, yes or
    true, where exactly one is, else the later."""
    true = [v for v in values if v.lower() in TRUE_WORDS]
    return true[0] if len(true) == 1 else values[1]


def present_fields(cells, missing):
    """(row, field, its number or None) for each field of cells that is not
    missing (missing: a set of tokens)."""
    out = []
    match = NUMBER.fullmatch
    for i, c in enumerate(cells):
        if type(c) is str:  # a CSV field: the common case, kept short
            t = c.strip(BLANKS)
            if t not in missing:
                out.append((i, c, float(t) if match(t) else None))
        elif not is_missing(c, missing):
            out.append((i, c, number_of(c)))
    return out


def learn_column(column, cells, missing, source, present=None):
    """The record of the training column at column from its fields (one per
    row), and the warnings it gives. Refused: a number out of the range of a
    double, more than CATEGORY_LIMIT categories. present: present_fields of
    cells, where the caller has it."""
    if present is None:
        present = present_fields(cells, frozenset(missing))
    values = [v for _, _, v in present]
    warnings = []
    if None not in values:
        if not values:
            warnings.append("%s: %s is missing in every row: it is written as 0 and tells the rows nothing"
                            % (source.name, source.field(column)))
            return Numeric(column, 0.0, 0.0, 0.0), warnings
        lo, hi = min(values), max(values)
        if math.isinf(lo) or math.isinf(hi):
            i, c = next((i, c) for i, c, v in present if math.isinf(v))
            raise Refusal("%s: %s is out of range" % (source.where(i, column), shown(c)))
        if lo == hi:
            warnings.append("%s: %s holds %g in every row: it is written as 0 and tells the rows nothing"
                            % (source.name, source.field(column), lo))
        return Numeric(column, lo, hi, median(values)), warnings

    text = [(i, c) for i, c, v in present if v is None]
    seen = {}
    for _, c, _ in present:
        t = text_of(c)
        seen[t] = seen.get(t, 0) + 1
    values = sorted(seen)
    first, cell = text[0]
    if len(values) > CATEGORY_LIMIT:
        raise Refusal("%s: %s: %d different values in a text column, more than the limit of %d categories"
                      " (it is text from %s on)" % (source.name, source.field(column), len(values), CATEGORY_LIMIT,
                                                   describe(source, first, column, cell)))
    hint = source.hint(first)
    if hint:
        warnings.append("%s: %s is read as text: %s on %s is not a number%s"
                        % (source.name, source.field(column), shown(cell), source.line(first), hint))
    elif len(text) == 1 and len(present) > 1:
        warnings.append("%s: %s is read as text for one field that is not a number, %s on %s (%s)"
                        % (source.name, source.field(column), shown(cell), source.line(first),
                           "the other is a number" if len(present) == 2
                           else "the other %d are numbers" % (len(present) - 1)))
    if len(values) == 1:
        warnings.append("%s: %s holds %s in every row: it is written as 1 and tells the rows nothing"
                        % (source.name, source.field(column), quote(values[0])))
    most = max(seen.values())
    fill = next(v for v in values if seen[v] == most)
    one = two_value_one(values) if len(values) == 2 else None
    return Category(column, values, fill, one), warnings


def describe(source, i, column, cell):
    """ "\"oops\" on line 3, field 2 (b)": a field and its place."""
    return "%s on %s" % (shown(cell), source.place(i, column))


# ---------------------------------------------------------------------------
# Encoding rows

@dataclass
class Encoded:
    """Rows encoded: the inputs of each row, and the fields filled in
    (missing) or taken as no category (unknown): how many, and the row and
    column of the first."""
    rows: List[List[float]]
    filled: int = 0
    first_filled: Optional[tuple] = None
    unknown: int = 0
    first_unknown: Optional[tuple] = None

    def filled_text(self, source, training):
        """The warning on the filled fields, or None."""
        if not self.filled:
            return None
        i, c = self.first_filled
        return ("%s: %s filled in with %s median or most frequent value (the first on %s)"
                % (source.name, count(self.filled, "missing value"),
                   "their column's" if training else "the training column's", source.place(i, c)))

    def unknown_text(self, source):
        """The warning on texts no category holds, or None."""
        if not self.unknown:
            return None
        i, c, cell = self.first_unknown
        return ("%s: %s that the training file did not hold, taken as no category (in a column of two"
                " values: as its fill value); the first: %s"
                % (source.name, count(self.unknown, "text value"), describe(source, i, c, cell)))


class _Bad(Exception):
    """A refusal of the field of row i, held until the first of all the
    columns' is known."""

    def __init__(self, i, refusal):
        super().__init__()
        self.i, self.refusal = i, refusal


def _encode_column(r, f, rows, missing, rule, source, scalename):
    """The inputs of the field at f of each row under the record r (a
    number for a single input, else a list), the rows filled in and those
    of no category. Raises _Bad."""
    out, filled, unknown = [], [], []
    single = r.width() == 1
    if isinstance(r, Category):
        fill = r.codes(r.fill)
        other = r.unknown()
        codes = {v: r.codes(v) for v in r.values}
        if single:
            fill, other, codes = fill[0], other[0], {v: c[0] for v, c in codes.items()}
    else:
        lo, hi = r.lo, r.hi
        fill = scaled(r.fill, lo, hi)
    match = NUMBER.fullmatch
    for i, row in enumerate(rows):
        cell = row[f - 1]
        t = cell.strip(BLANKS) if type(cell) is str else None
        if (t in missing) if t is not None else is_missing(cell, missing):
            if rule == "refuse":
                raise _Bad(i, Refusal("%s: %s%s" % (source.where(i, f), missing_text(cell), source.hint(i))))
            filled.append(i)
            out.append(fill)
            continue
        if isinstance(r, Category):
            code = codes.get(t if t is not None else text_of(cell))
            if code is None:
                unknown.append((i, cell))
                code = other
            out.append(code)
            continue
        v = (float(t) if match(t) else None) if t is not None else number_of(cell)
        if v is None:
            raise _Bad(i, Refusal("%s: %s is not a number%s" % (source.where(i, f), shown(cell), source.hint(i))))
        if math.isinf(v):
            raise _Bad(i, Refusal("%s: %s is out of range" % (source.where(i, f), shown(cell))))
        x = (v - lo) / (hi - lo) if hi != lo else 0.0
        if not math.isfinite(x):
            raise _Bad(i, Refusal("%s: %s is beyond the range of a double once scaled by %s"
                                  % (source.where(i, f), quote(text_of(cell)), scalename)))
        out.append(x)
    return single, out, filled, unknown


def joined(columns, n):
    """n rows from columns of (single, values): a single input's values are
    numbers, the others' lists."""
    if all(single for single, _ in columns):
        return [list(r) for r in zip(*(values for _, values in columns))] if columns else [[] for _ in range(n)]
    rows = []
    for i in range(n):
        row = []
        for single, values in columns:
            if single:
                row.append(values[i])
            else:
                row.extend(values[i])
        rows.append(row)
    return rows


def encode_rows(records, fields, rows, missing, rule, source, scalename=None):
    """The inputs of rows (lists of fields): records gives each input column
    its record, fields its position (from 1) in the rows. A missing field is
    refused (rule "refuse", naming it) or filled; a field of a number column
    that is not a number is refused; with scalename, so is a value that
    scaling takes beyond the range of a double. Of several refusals, the
    first field's row by row is raised."""
    missing = frozenset(missing)
    columns, bad = [], []
    for k, (r, f) in enumerate(zip(records, fields)):
        try:
            columns.append(_encode_column(r, f, rows, missing, rule, source, scalename))
        except _Bad as e:
            bad.append((e.i, k, e.refusal))
    if bad:
        raise min(bad, key=lambda b: b[:2])[2]
    out = Encoded(joined([(single, values) for single, values, _, _ in columns], len(rows)))
    filled = [(i, f) for (_, _, rows_filled, _), f in zip(columns, fields) for i in rows_filled]
    unknown = [(i, f, cell) for (_, _, _, rows_unknown), f in zip(columns, fields) for i, cell in rows_unknown]
    out.filled, out.unknown = len(filled), len(unknown)
    if filled:
        out.first_filled = min(filled)
    if unknown:
        out.first_unknown = min(unknown, key=lambda u: u[:2])
    return out


def learn_rows(columns, rows, missing, source):
    """The training rows' input columns (positions from 1) learnt and
    encoded at once, each field read once: the records, their warnings, and
    the Encoded rows, every missing field filled."""
    missing = frozenset(missing)
    records, warnings, columns_out = [], [], []
    filled = []
    for f in columns:
        cells = [row[f - 1] for row in rows]
        present = present_fields(cells, missing)
        r, w = learn_column(f, cells, missing, source, present)
        records.append(r)
        warnings += w
        single = r.width() == 1
        if isinstance(r, Numeric):
            lo, span = r.lo, r.hi - r.lo
            values = [scaled(r.fill, r.lo, r.hi)] * len(rows)
            for i, _, v in present:
                values[i] = (v - lo) / span if span else 0.0
        else:
            codes = {v: r.codes(v) for v in r.values}
            if single:
                codes = {v: c[0] for v, c in codes.items()}
            values = [codes[r.fill]] * len(rows)
            for i, c, _ in present:
                values[i] = codes[text_of(c)]
        if len(present) < len(rows):
            have = {i for i, _, _ in present}
            filled += [(i, f) for i in range(len(rows)) if i not in have]
        columns_out.append((single, values))
    out = Encoded(joined(columns_out, len(rows)))
    out.filled = len(filled)
    out.first_filled = min(filled) if filled else None
    return records, warnings, out


def first_missing(rows, fields, missing):
    """The row and position of the first missing field (row by row) among
    the positions fields, or None."""
    missing = frozenset(missing)
    for i, row in enumerate(rows):
        for f in fields:
            c = row[f - 1]
            if (c.strip(BLANKS) in missing) if type(c) is str else is_missing(c, missing):
                return i, f
    return None

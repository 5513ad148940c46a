"""zolvfit: what zolvane-fit and zolvane-predict share.

Finding the programs (on PATH, else beside the tools), reading a CSV file of
input columns and a class column by the rule the tools share, the scaling
file of zolvane-csv, the model directory's description (model.json), running
zolvish on a set of rows and reading its result file, and writing a
directory all at once. Python 3 standard library only.
"""

import csv
import io
import json
import math
import os
import re
import shutil
import subprocess
import tempfile

VERSION = "1.0.0"
SCALE_FORMAT = "zolvane-csv scaling 1"
MODEL_FORMAT = "zolvane-fit model 1"
LIMIT = 32767  # the programs' counts and sizes are 16-bit signed numbers
OVERFLOW_LINE = b"exp: OVERFLOW error\n"

# A number as the programs read it: an optional sign, digits with at most one
# decimal point, an optional exponent. No inf, nan, hexadecimal or grouping.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


class Refusal(Exception):
    """A problem with the input or the environment: status 1."""


class UsageError(Exception):
    """A problem with the command line: status 2."""


# ---------------------------------------------------------------------------
# The programs

def find_program(name):
    """The program on PATH, else the one beside this file (the source tree's
    tools/ and an installed bin/ both hold the tools; the build directory
    holds the programs, so a source-tree run needs them on PATH)."""
    found = shutil.which(name)
    if found:
        return found
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    if os.path.isfile(here) and os.access(here, os.X_OK):
        return here
    raise Refusal("cannot find %s: it is neither on PATH nor beside %s" % (name, os.path.dirname(os.path.abspath(__file__))))


def count_overflows(path):
    """How many overflow lines a program wrote to the file at path, and the
    first few other lines (a message worth showing)."""
    n, other = 0, []
    with open(path, "rb") as f:
        rest = b""
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            lines = (rest + block).split(b"\n")
            rest = lines.pop()
            for line in lines:
                if line + b"\n" == OVERFLOW_LINE:
                    n += 1
                elif line and len(other) < 5:
                    other.append(line.decode("utf-8", "replace"))
        if rest and len(other) < 5:
            other.append(rest.decode("utf-8", "replace"))
    return n, other


# ---------------------------------------------------------------------------
# Numbers and CSV files

def quote(text):
    return json.dumps(text, ensure_ascii=False)


def count(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def fieldname(col, names):
    if names and col - 1 < len(names) and names[col - 1] != "":
        return "field %d (%s)" % (col, names[col - 1])
    return "field %d" % col


def number(text, where):
    t = text.strip(" \t")
    if not NUMBER.fullmatch(t):
        raise Refusal("%s: %s is not a number" % (where, quote(text)))
    v = float(t)
    if math.isinf(v):
        raise Refusal("%s: %s is out of range" % (where, quote(text)))
    return v


def separator(text):
    if text in (",", ";"):
        return text
    if text in ("tab", "\t"):
        return "\t"
    raise UsageError("--sep must be \",\", \";\" or \"tab\", not %s" % quote(text))


def sepname(sep):
    return "tab" if sep == "\t" else sep


def read_text(name):
    """The whole file as text: UTF-8, a byte order mark skipped."""
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (name, e.strerror))
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        column = e.start - (data.rfind(b"\n", 0, e.start) + 1) + 1
        raise Refusal("%s: line %d: not UTF-8 text (byte %d of the line)" % (name, line, column))


class Table:
    """The records of one CSV file: the header's names (when the header has
    the rows' width), and per data row its line number and its fields."""

    def __init__(self, name, sep, header):
        self.name = name
        self.names = None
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
                    first = fields
                    continue
                if width is None:
                    width = len(fields)
                elif len(fields) != width:
                    raise Refusal("%s: line %d: %s, but the rows above have %d"
                                  % (name, line, count(len(fields), "field"), width))
                if len(self.rows) == LIMIT:
                    raise Refusal("%s: line %d: more than the limit of %d rows" % (name, line, LIMIT))
                self.rows.append((line, fields))
        except csv.Error as e:
            raise Refusal("%s: line %d: %s" % (name, reader.line_num, e))
        if not self.rows:
            raise Refusal("%s: no data rows" % name)
        self.width = width
        if first is not None and len(first) == width:
            self.names = [n.strip() for n in first]

    def separator_hint(self, sep):
        """When every row is one field holding another separator: a hint."""
        if self.width != 1:
            return ""
        text = self.rows[0][1][0]
        for other in ",;\t":
            if other != sep and other in text:
                return " (is the separator %s? see --sep)" % quote(sepname(other))
        return ""


def class_rule(text, name):
    """The class column rule from --class TEXT or --class-name NAME."""
    if name is not None:
        return {"rule": "name", "name": name}
    if text is None or text == "last":
        return {"rule": "last"}
    if text == "first":
        return {"rule": "first"}
    if re.fullmatch(r"[0-9]+", text) and 1 <= int(text) <= LIMIT:
        return {"rule": "number", "column": int(text)}
    raise UsageError("--class takes a column number (from 1), \"first\" or \"last\", not %s" % quote(text))


def rule_text(rule):
    if rule["rule"] == "name":
        return "--class-name %s" % rule["name"]
    if rule["rule"] == "number":
        return "--class %d" % rule["column"]
    return "--class %s" % rule["rule"]


def resolve_class(rule, table, sep):
    """The 1-based class column of the table under the rule."""
    if rule["rule"] == "name":
        if table.names is None:
            raise Refusal("%s: --class-name needs a header line of names (--header)" % table.name)
        hits = [i + 1 for i, n in enumerate(table.names) if n == rule["name"]]
        if not hits:
            raise Refusal("%s: no column is named %s%s" % (table.name, quote(rule["name"]), table.separator_hint(sep)))
        if len(hits) > 1:
            raise Refusal("%s: %d columns are named %s" % (table.name, len(hits), quote(rule["name"])))
        return hits[0]
    if rule["rule"] == "first":
        c = 1
    elif rule["rule"] == "last":
        c = table.width
    else:
        c = rule["column"]
        if c > table.width:
            raise Refusal("%s: --class names column %d, but the rows have %s%s"
                          % (table.name, c, count(table.width, "field"), table.separator_hint(sep)))
    if table.width < 2:
        raise Refusal("%s: the rows have 1 field: no input column is left beside the class%s"
                      % (table.name, table.separator_hint(sep)))
    return c


def class_order(names):
    """Sorted class names: by value when every name is a number, else as text."""
    if all(NUMBER.fullmatch(n) for n in names):
        return sorted(names, key=lambda n: (float(n), n))
    return sorted(names)


def read_inputs(table, columns, where_names):
    """The input values of every row: a list per row, in column order."""
    rows = []
    for line, fields in table.rows:
        rows.append([number(fields[c - 1], "%s: line %d, %s" % (table.name, line, fieldname(c, where_names)))
                     for c in columns])
    return rows


def read_classes(table, col):
    labels = []
    for line, fields in table.rows:
        v = fields[col - 1].strip()
        if v == "":
            raise Refusal("%s: line %d, %s: the class is empty" % (table.name, line, fieldname(col, table.names)))
        labels.append(v)
    return labels


# ---------------------------------------------------------------------------
# Scaling

def scaled(v, lo, hi):
    if hi == lo:
        return 0.0
    return (v - lo) / (hi - lo)


def scale_text(scale):
    """The scaling file of zolvane-csv: JSON, one input column per line."""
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


def rows_text(rows):
    """Pattern rows as the programs read them: six decimals ("%f")."""
    return "".join(" ".join("%f" % v for v in r) + "\n" for r in rows)


# ---------------------------------------------------------------------------
# The model directory

def load_model(directory):
    """model.json and scale.json of a model directory, checked."""
    def bad(why):
        return Refusal("%s: not a model of zolvane-fit (%s)" % (directory, why))
    path = os.path.join(directory, "model.json")
    try:
        with open(path, encoding="utf-8") as f:
            m = json.load(f)
    except (FileNotFoundError, NotADirectoryError):
        raise bad("no model.json")
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, e.strerror))
    except (ValueError, UnicodeDecodeError):
        raise bad("model.json is not JSON")
    try:
        if m["format"] != MODEL_FORMAT:
            raise bad("model.json has format %s" % quote(str(m["format"])))
        with open(os.path.join(directory, m["scale"]), encoding="utf-8") as f:
            s = json.load(f)
        if s["format"] != SCALE_FORMAT:
            raise bad("%s is not a scaling file" % m["scale"])
        inputs = [(int(i["column"]), float(i["min"]), float(i["max"])) for i in s["inputs"]]
        classes = [str(n) for n in s["class"]["names"]]
        nets = []
        for n in m["networks"]:
            shape = [int(v) for v in n["shape"]]
            rsp, dmp = os.path.join(directory, n["rsp"]), os.path.join(directory, n["dmp"])
            if not (os.path.isfile(rsp) and os.path.isfile(dmp)):
                raise bad("%s or %s is missing" % (n["rsp"], n["dmp"]))
            if shape[0] != len(inputs) or shape[-1] != len(classes):
                raise bad("%s does not fit the scaling file" % n["rsp"])
            nets.append({"rsp": rsp, "dmp": dmp, "shape": shape})
        if not nets:
            raise bad("no network")
        model = {"dir": directory, "columns": int(m["columns"]), "class_column": int(m["class"]["column"]),
                 "rule": m["class"], "header": bool(m["header"]), "sep": str(m["sep"]),
                 "names": s.get("names"), "inputs": inputs, "classes": classes, "nets": nets,
                 "scale": os.path.join(directory, m["scale"])}
    except Refusal:
        raise
    except OSError as e:
        raise bad(e.strerror)
    except (KeyError, TypeError, ValueError, IndexError):
        raise bad("a field is missing or of the wrong kind")
    return model


def read_result(path, nrows, width):
    """The rows of a result file of zolvish: nrows rows of width values."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            values = line.split()
            if not values:
                continue
            rows.append([float(v) for v in values])
    if len(rows) != nrows or any(len(r) != width for r in rows):
        raise Refusal("%s: zolvish wrote %d rows, %d were expected" % (path, len(rows), nrows))
    return rows


def recognise(zolvish, shape_args, dmp, rgn, nrows, width, workdir, env=None):
    """Runs zolvish in workdir on the rows of rgn with the weights dmp (names
    relative to workdir: the programs take arguments of at most 127
    characters); returns the output rows and the number of overflow lines
    it wrote. A failure is a Refusal with zolvish's own message."""
    args = [zolvish] + shape_args + ["-fdump=" + dmp, "-frecog=" + rgn, "-samp=%d" % nrows, "-fout=recog.out"]
    err = os.path.join(workdir, "recog.err")
    with open(err, "wb") as ef:
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=ef, env=env, cwd=workdir)
    overflows, other = count_overflows(err)
    os.unlink(err)
    if p.returncode != 0:
        said = [l for l in p.stdout.decode("utf-8", "replace").splitlines() if l.startswith("nnerror")]
        raise Refusal("zolvish failed (status %d)%s" % (p.returncode, ": " + said[0] if said else
                                                         (": " + other[0] if other else "")))
    return read_result(os.path.join(workdir, "recog.out"), nrows, width), overflows


def first_largest(row):
    best = 0
    for i in range(1, len(row)):
        if row[i] > row[best]:
            best = i
    return best


# ---------------------------------------------------------------------------
# Writing

def refuse_existing(path, force):
    """An existing MODEL that is a non-empty directory, or anything else, is
    refused unless force; so is one that cannot be made (checked before
    any training, not after it)."""
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise Refusal("cannot write %s: there is no directory %s" % (path, parent))
    if not os.access(parent, os.W_OK | os.X_OK):
        raise Refusal("cannot write %s: the directory %s is not writable" % (path, parent))
    if not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        if force or not os.listdir(path):
            return
        raise Refusal("%s exists and is not empty (--force replaces it)" % path)
    if not force:
        raise Refusal("%s exists and is not a directory (--force replaces it)" % path)


def write_directory(path, files):
    """Writes the directory path holding files (name -> text or bytes) all at
    once: a temporary directory beside it is filled, then renamed over it;
    an earlier directory is moved aside first and removed afterwards, so the
    target is at every moment either the old one or the complete new one."""
    parent = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(os.path.abspath(path))
    tmp = tempfile.mkdtemp(prefix="." + base + ".", suffix=".tmp", dir=parent)
    old = None
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o777 & ~umask)
        for name, content in files.items():
            data = content.encode("utf-8") if isinstance(content, str) else content
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        if os.path.lexists(path):
            if os.path.isdir(path) and not os.path.islink(path) and not os.listdir(path):
                os.rmdir(path)
            else:
                old = tempfile.mkdtemp(prefix="." + base + ".", suffix=".old", dir=parent)
                os.rename(path, os.path.join(old, base))
        os.rename(tmp, path)
    except OSError as e:
        shutil.rmtree(tmp, ignore_errors=True)
        if old is not None and not os.path.lexists(path):
            os.rename(os.path.join(old, base), path)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
        raise Refusal("cannot write %s: %s" % (path, e.strerror))
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)

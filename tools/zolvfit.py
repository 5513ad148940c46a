"""zolvfit: what zolvane-fit and zolvane-predict share beyond zolvdata.

Finding the programs (on PATH, else beside the tool), counting the
overflow lines a program wrote, running zolvish on a set of rows and reading
its result file, the model directory's description (model.json) and the
writing of that directory all at once. The CSV reading, the class column
rule, the scaling and the conventions of a Unix tool are zolvdata's. Python
3 standard library only.
"""

import json
import os
import shutil
import subprocess
import tempfile

import zolvdata
from zolvdata import Refusal, quote

MODEL_FORMAT = "zolvane-fit model 1"
OVERFLOW_LINE = b"exp: OVERFLOW error\n"


# ---------------------------------------------------------------------------
# The programs

def find_program(name, tool):
    """The program on PATH, else the one beside the tool (the file path of
    the running tool): an installed bin/ holds both."""
    found = shutil.which(name)
    if found:
        return found
    here = os.path.join(os.path.dirname(os.path.realpath(tool)), name)
    if os.path.isfile(here) and os.access(here, os.X_OK):
        return here
    raise Refusal("cannot find %s: it is neither on PATH nor beside %s" % (name, os.path.basename(tool)))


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


def read_result(path, nrows, width):
    """The rows of a result file of zolvish: nrows rows of width values."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            values = line.split()
            if values:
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
    """The class a row of outputs gives: its first largest value."""
    best = 0
    for i in range(1, len(row)):
        if row[i] > row[best]:
            best = i
    return best


# ---------------------------------------------------------------------------
# The model directory

def rule_text(rule):
    """The class column rule as the options give it."""
    if "class-name" in rule:
        return "--class-name %s" % quote(rule["class-name"])
    return "--class %s" % rule["class"]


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
        scale = os.path.join(directory, m["scale"])
        s = zolvdata.load_scale(scale, "zolvane-fit")
        if s["class"] is None:
            raise bad("%s has no class column" % m["scale"])
        nets = []
        for n in m["networks"]:
            shape = [int(v) for v in n["shape"]]
            rsp, dmp = os.path.join(directory, n["rsp"]), os.path.join(directory, n["dmp"])
            if not (os.path.isfile(rsp) and os.path.isfile(dmp)):
                raise bad("%s or %s is missing" % (n["rsp"], n["dmp"]))
            if shape[0] != len(s["inputs"]) or shape[-1] != len(s["class"][1]):
                raise bad("%s does not fit %s" % (n["rsp"], m["scale"]))
            nets.append({"rsp": rsp, "dmp": dmp, "shape": shape})
        if not nets:
            raise bad("no network")
        return {"dir": directory, "scale": scale, "s": s, "header": bool(m["header"]), "sep": str(m["sep"]),
                "classes": s["class"][1], "nets": nets}
    except (KeyError, TypeError, ValueError, IndexError):
        raise bad("a field is missing or of the wrong kind")


def _within(inner, outer):
    """Whether the resolved path inner is outer or lies below it."""
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def refuse_existing(path, force, inputs=()):
    """An existing MODEL that is a non-empty directory, or anything else, is
    refused unless force; so is one that cannot be made (checked before
    any training, not after it). A MODEL that is or holds the current
    directory or one of the inputs is refused even with force: replacing it
    would delete them."""
    real = os.path.realpath(path)
    if _within(os.path.realpath(os.getcwd()), real):
        raise Refusal("cannot write %s: it is or holds the current directory" % path)
    for name in inputs:
        if _within(os.path.realpath(name), real):
            raise Refusal("cannot write %s: it holds the input %s, which replacing it would delete" % (path, name))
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
    once: a temporary directory beside it is filled, then renamed to path;
    an earlier one is moved aside first and removed afterwards (put back
    when the rename fails), so that path is at every moment either the old
    directory or the complete new one."""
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
    except BaseException as e:
        shutil.rmtree(tmp, ignore_errors=True)
        if old is not None and not os.path.lexists(path):
            os.rename(os.path.join(old, base), path)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
        if isinstance(e, OSError):
            raise Refusal("cannot write %s: %s" % (path, e.strerror))
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)

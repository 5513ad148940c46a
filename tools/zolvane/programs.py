"""The programs zolvane and zolvish as the tools run them.

Finding a program (on PATH, else beside the running command: an installed
bin/ holds both), counting the overflow lines a program wrote, running
zolvish on a set of rows and reading its result file.
"""

import os
import shutil
import subprocess
import sys

from .command import Refusal

OVERFLOW_LINE = b"exp: OVERFLOW error\n"


def shape_args(shape):
    """The programs' options for a network of the shape [inputs, hidden
    layers..., outputs]: -i=, -o=, and -hh= and -h= per hidden layer."""
    hidden = shape[1:-1]
    args = ["-i=%d" % shape[0], "-o=%d" % shape[-1]]
    if hidden:
        args += ["-hh=%d" % len(hidden)] + ["-h=%d" % h for h in hidden]
    return args


def command_path():
    """The file of the running command (the script the user ran)."""
    return os.path.realpath(sys.argv[0]) if sys.argv and sys.argv[0] else ""


def find_program(name):
    """The program on PATH, else the one beside the running command."""
    found = shutil.which(name)
    if found:
        return found
    tool = command_path()
    here = os.path.join(os.path.dirname(tool), name)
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

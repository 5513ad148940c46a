"""The programs zolvane and zolvish as the tools run them.

Finding a program (on PATH, else beside the running command: an installed
bin/ holds both), counting the overflow lines a program wrote, running
zolvish on a set of rows and reading its result file.
"""

import os
import subprocess

from . import process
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


command_path = process.command_path
find_program = process.find_program  # an absolute path, so that a child in another directory finds it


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
    if len(rows) != nrows:
        raise Refusal("zolvish wrote %d rows, %d were expected" % (len(rows), nrows))
    for k, r in enumerate(rows, 1):
        if len(r) != width:
            raise Refusal("zolvish wrote rows of %d values, %d were expected (row %d): the network's shape"
                          " options do not give the model's %d outputs" % (len(r), width, k, width))
    return rows


def recognise(zolvish, shape_args, dmp, rgn, nrows, width, workdir, env=None):
    """Runs zolvish in workdir on the rows of rgn with the weights dmp (names
    relative to workdir: the programs take arguments of at most 127
    characters); returns the output rows and the number of overflow lines
    it wrote. A failure is a Refusal with zolvish's own message."""
    args = [zolvish] + shape_args + ["-fdump=" + dmp, "-frecog=" + rgn, "-samp=%d" % nrows, "-fout=recog.out"]
    err = os.path.join(workdir, "recog.err")
    with open(err, "wb") as ef:
        p = process.run(args, stdout=subprocess.PIPE, stderr=ef, env=env, cwd=workdir)
    overflows, other = count_overflows(err)
    os.unlink(err)
    if p.returncode != 0:
        said = [l for l in p.stdout.decode("utf-8", "replace").splitlines() if l.startswith("nnerror")]
        raise Refusal("zolvish failed (status %d)%s" % (p.returncode, ": " + said[0] if said else
                                                         (": " + other[0] if other else "")))
    return read_result(os.path.join(workdir, "recog.out"), nrows, width), overflows

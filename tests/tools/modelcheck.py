"""What the suites of the API and of the estimator share: PATH with the
built programs for a test, rows of small generated sets, CSV and output
texts, and a saved model applied by zolvish by hand."""

import os
import random
from pathlib import Path
from unittest import mock

import toolcase

SOURCE = Path(__file__).resolve().parents[2]
TOOLS = SOURCE / "tools"

from zolvane import binding, csvdata, model  # noqa: E402 (the suites put tools/ on sys.path)


def environment(case, config):
    """PATH with the built programs first (the search finds them there, the
    binding the library beside them), for the test's duration; skips when
    the library is not there."""
    if not config["zolvane"] or not config["zolvish"]:
        case.skipTest("run with --zolvane=PATH --zolvish=PATH")
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(config["zolvane"]).parent), str(Path(config["zolvish"]).parent),
                                   str(TOOLS), env.get("PATH", "")])
    env["OMP_NUM_THREADS"] = "1"
    patch = mock.patch.dict(os.environ, env)
    patch.start()
    case.addCleanup(patch.stop)
    try:
        binding.find_library()
    except binding.NotFound as e:
        case.skipTest(str(e))
    return env


def blobs(n, seed, classes=("red", "green", "blue")):
    """n rows of three columns (two measures and a count) around a centre
    per class, and their labels; the same numbers on every Python."""
    rng = random.Random(seed)
    rows, labels = [], []
    for i in range(n):
        k = i % len(classes)
        rows.append([k * 1.5 + rng.gauss(0, 0.6), 10.0 - 2.0 * k + rng.gauss(0, 0.8), rng.randrange(0, 4) + k])
        labels.append(classes[k])
    return rows, labels


def field(v):
    """A value as a CSV field: a number by its shortest exact text."""
    return repr(float(v)) if isinstance(v, float) else str(v)


def csv_text(rows, labels=None, header=None):
    """The CSV file of rows (and the labels as the last column)."""
    lines = [",".join(header)] if header else []
    for k, r in enumerate(rows):
        lines.append(",".join([field(v) for v in r] + ([str(labels[k])] if labels is not None else [])))
    return "\n".join(lines) + "\n"


def outputs_text(outputs):
    """Output rows as zolvane-predict --outputs prints them."""
    return "".join(" ".join("%f" % v for v in r) + "\n" for r in outputs)


def zolvish_average(case, zolvish, directory, inputs, env):
    """The average of zolvish's outputs over the networks of the saved model
    in directory (below case.dir), run by hand on the input rows."""
    (case.dir / "in.rgn").write_text(csvdata.rows_text(inputs))
    nets = model.load_model(str(directory)).nets
    total = None
    for net in nets:
        rsp, dmp = (os.path.relpath(p, case.dir) for p in (net.rsp, net.dmp))  # short arguments
        s, o, e = toolcase.run([zolvish, "@" + rsp, "-fdump=" + dmp, "-frecog=in.rgn", "-samp=%d" % len(inputs),
                                "-fout=out.txt"], case.dir, env)
        case.assertEqual((s, e), (0, ""))
        rows = [[float(v) for v in line.split()] for line in (case.dir / "out.txt").read_text().splitlines()]
        total = rows if total is None else [[a + b for a, b in zip(t, r)] for t, r in zip(total, rows)]
    return [[v / len(nets) for v in r] for r in total]

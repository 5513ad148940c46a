"""What the data tools' end-to-end suites share: running a command and
collecting what it said, a scratch directory per test (and per subtest), and
the command line through which CTest passes the built programs."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path


def run(args, cwd, env=None, timeout=None):
    """Status, standard output and standard error of one command."""
    p = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, env=env,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class Scratch(unittest.TestCase):
    """A fresh directory per test, removed afterwards, and one per subtest
    through scratch()."""

    prefix = "zolvtest."

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix=self.prefix))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def scratch(self, files=None):
        """A new directory below the test's, holding the given files (name to
        text or bytes)."""
        d = Path(tempfile.mkdtemp(dir=self.dir))
        for name, text in (files or {}).items():
            (d / name).parent.mkdir(parents=True, exist_ok=True)
            (d / name).write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
        return d


def main(config, needs=()):
    """unittest's main, after taking the --key=value arguments whose key is
    one of config's into config. When the running Python cannot import one
    of the modules needs and config's "python" names another Python, the
    file runs again under that one (CTest passes the one that has NumPy and
    scikit-learn)."""
    rest = [sys.argv[0]]
    for a in sys.argv[1:]:
        key, _, value = a.partition("=")
        if key.startswith("--") and key[2:] in config and value:
            config[key[2:]] = value
        else:
            rest.append(a)
    other = config.get("python")
    if needs and other and os.path.realpath(other) != os.path.realpath(sys.executable) and not all(
            importlib.util.find_spec(m) for m in needs):
        os.execv(other, [other] + sys.argv)
    unittest.main(argv=rest)

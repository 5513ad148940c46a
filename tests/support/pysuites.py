#!/usr/bin/env python3
"""The unittest classes of the *_test.py files of a directory, as CTest runs
them: one test a class (tests/CMakeLists.txt, zolv_python_suites).

    pysuites.py DIR

Prints one line a class that holds tests, tab-separated: the file, the class
and then the --key=value options the file takes (the keys of its
module-level CONFIG dict), files by name and classes in the order unittest
loads them. A class counts in the file that defines it, not in one that
imports it. Exits 1, naming the file, when a file cannot be imported or when
two files define classes of one name (CTest names a test by its class).
"""

import importlib.util
import sys
import traceback
import unittest
from pathlib import Path


def classes(suite):
    """The test classes of a loaded suite, in its order, each once."""
    out = []
    for t in suite:
        for c in classes(t) if isinstance(t, unittest.TestSuite) else [type(t)]:
            if c not in out:
                out.append(c)
    return out


def suites(directory):
    """(file name, class name, option keys) for every test class below directory."""
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, str(directory))
    found, where = [], {}
    for path in sorted(Path(directory).glob("*_test.py")):
        loc = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(loc)
        try:
            loc.loader.exec_module(module)
        except Exception:
            raise SystemExit(f"pysuites.py: {path} cannot be imported:\n{traceback.format_exc()}")
        keys = list(getattr(module, "CONFIG", {}))
        for c in classes(unittest.TestLoader().loadTestsFromModule(module)):
            if c.__module__ != module.__name__:
                continue
            if c.__name__ in where:
                raise SystemExit(f"pysuites.py: {path.name} and {where[c.__name__]} both define"
                                 f" a test class {c.__name__}")
            where[c.__name__] = path.name
            found.append((path.name, c.__name__, keys))
    return found


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: pysuites.py DIR")
    for name, cls, keys in suites(sys.argv[1]):
        print("\t".join([name, cls] + keys))


if __name__ == "__main__":
    main()

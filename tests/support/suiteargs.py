"""The command line through which CTest runs a Python suite
(tests/support/pysuites.*): --key=value options for the keys of the suite's
CONFIG dict, then unittest's own arguments."""

import sys
import unittest
from pathlib import Path


def main(config, required=()):
    """Takes the --key=value arguments whose key is one of config's into
    config, stops naming the required keys still without a value, and runs
    unittest's main on the other arguments."""
    rest = [sys.argv[0]]
    for a in sys.argv[1:]:
        key, eq, value = a.partition("=")
        if eq and key.startswith("--") and key[2:] in config:
            config[key[2:]] = value
        else:
            rest.append(a)
    missing = [f"--{k}=" for k in required if not config.get(k)]
    if missing:
        sys.exit(f"{Path(sys.argv[0]).name}: {', '.join(missing)} required")
    unittest.main(argv=rest)

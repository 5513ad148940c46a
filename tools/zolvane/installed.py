"""What the build fills in when it installs the package: the project
version, and where the library lies relative to the bin directory and to
this package's directory. In the source tree the placeholders stay, and
the version is read from the top CMakeLists.txt."""

import os
import re

VERSION = "@PROJECT_VERSION@"
LIB_FROM_BIN = "@ZOLV_LIB_FROM_BIN@"
LIB_FROM_PACKAGE = "@ZOLV_LIB_FROM_PACKAGE@"


def version():
    """The project version: "1.0.0"."""
    if not VERSION.startswith("@"):
        return VERSION
    top = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as f:
            m = re.search(r"project\(\s*zolvane\s+VERSION\s+([0-9.]+)", f.read())
    except OSError:
        m = None
    return m.group(1) if m else "unknown"

"""zolvane: the data tools of zolvane as one Python package, and its plain
Python interface.

    import zolvane
    m = zolvane.fit(rows, labels)    # a classifier (zolvane.api.Model)
    m.predict(new_rows)              # a class name per row
    m.save("my.model")               # the model directory of zolvane-fit
    zolvane.load("my.model")         # one back (of zolvane-fit too)

The scikit-learn estimator is zolvane.sklearn.Classifier.

The commands zolvane-csv, zolvane-score, zolvane-fit and zolvane-predict are
thin scripts that call the main() of a module here (python -m
zolvane.cmd_csv works as well). The modules:

  api       fit, load and Model: the plain interface above
  sklearn   the scikit-learn estimator (scikit-learn imported when used)
  command   the conventions of a Unix tool: messages, the option walker,
            exit statuses, stop signals, the all-or-nothing output writer
  csvdata   CSV reading, the column rules, the scaling and its file
  model     the model directory of zolvane-fit, written and read
  scores    the score report of result rows against true classes
  programs  finding the programs and running zolvish on rows
  binding   the library libzolvane through ctypes: networks, trainings in
            segments, recognition, in this process
  workers   worker processes that run jobs one after another, each with
            state of its own (one training at a time per process)
  remote    binding networks held by workers, trained side by side
  search    the fit: the plan of trainings, their runs and the choice
  installed what the build writes into the installed copy (the version)
  cmd_*     the commands' option walks and main()

Python 3 standard library only (NumPy used where it is installed).
"""

# fit, load and Model come from zolvane.api when first used, so that a
# command importing the package loads none of the modules it does not need.
_API = ("fit", "load", "Model")


def __getattr__(name):
    if name in _API:
        from . import api
        return getattr(api, name)
    raise AttributeError("module 'zolvane' has no attribute %r" % name)


def __dir__():
    return sorted(list(globals()) + list(_API))

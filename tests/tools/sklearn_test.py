#!/usr/bin/env python3
"""Tests of the scikit-learn estimator zolvane.sklearn.Classifier.

scikit-learn's own check_estimator passes; the estimator works in a
Pipeline, cross_val_score and GridSearchCV, pickles, takes read-only and
Fortran-ordered arrays, accepts NaN as missing, and gives the same networks
on a refit and under another time limit that is not reached; the model it
saves is applied by zolvane-predict and by zolvish with its own results.
The package imports scikit-learn only when the estimator is used.

Run by CTest (tests/tools/CMakeLists.txt), which passes the built programs
and a Python with NumPy and scikit-learn, under which the file runs itself
again when the running one lacks them (the cases skip where none has them):
    sklearn_test.py --zolvane=PATH --zolvish=PATH --python=PATH [unittest args]
"""

import pickle
import subprocess
import sys
import unittest
import warnings
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
TOOLS = SOURCE / "tools"
sys.path.insert(0, str(TOOLS))
sys.dont_write_bytecode = True

import toolcase
import modelcheck
from modelcheck import blobs, csv_text, outputs_text

CONFIG = {"zolvane": None, "zolvish": None, "python": None, "sanitized": None}

# A time limit no fit here reaches on any machine: the networks do not
# depend on it, and the cases compare them.
LONG = 3000

try:
    import numpy
    import sklearn
except ImportError:
    numpy = sklearn = None


def needs_sklearn(case):
    """Skips without scikit-learn; else the environment with the built
    programs and the estimator class."""
    if sklearn is None:
        case.skipTest("scikit-learn is not installed (give --python=PATH of a Python that has it)")
    env = modelcheck.environment(case, CONFIG)
    from zolvane.sklearn import Classifier
    return env, Classifier


def arrays(n, seed, classes=("red", "green", "blue")):
    rows, labels = blobs(n, seed, classes)
    return numpy.array(rows), numpy.array(labels)


class EstimatorChecks(unittest.TestCase):
    """scikit-learn's conventions, as its check_estimator holds an
    estimator to them: Classifier(time_limit=10), every other parameter at
    its default. The sanitized library is several times slower, and a fit
    that reached the limit would depend on the clock: in that build the
    limit is one no fit reaches."""

    def test_check_estimator(self):
        env, Classifier = needs_sklearn(self)
        from sklearn.utils.estimator_checks import check_estimator
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check_estimator(Classifier(time_limit=LONG if CONFIG["sanitized"] else 10))


class Estimator(toolcase.Scratch):
    """Twelve fits of sets of 24 to 36 rows."""

    def test_pipeline_grid_search_and_cross_validation(self):
        env, Classifier = needs_sklearn(self)
        from sklearn.model_selection import GridSearchCV, cross_val_score
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler
        X, y = arrays(36, 3)
        pipe = make_pipeline(StandardScaler(), Classifier(time_limit=LONG))
        grid = GridSearchCV(pipe, {"classifier__hidden": [3, (6, 4)]}, cv=2).fit(X, y)
        best = grid.best_params_["classifier__hidden"]
        self.assertIn(best, [3, (6, 4)])
        self.assertEqual(grid.best_estimator_[-1].model_.networks[0].shape[1:-1], [3] if best == 3 else [6, 4])
        self.assertEqual(grid.predict(X).shape, (36,))
        scores = cross_val_score(pipe, X, y, cv=2)
        self.assertEqual(len(scores), 2)
        self.assertGreaterEqual(min(scores), 0.7)  # three well-separated groups

    def test_saved_model_applied_by_the_commands_and_zolvish(self):
        # labels that a file's class order sorts by value ("9" before "10")
        # while classes_ sorts them as texts: the model's outputs follow
        # classes_, and so do predict_proba's columns
        env, Classifier = needs_sklearn(self)
        X, y = arrays(30, 5, classes=("10", "9", "-1"))
        new, _ = arrays(12, 8)
        clf = Classifier(time_limit=LONG).fit(X, y)
        self.assertEqual(list(clf.classes_), ["-1", "10", "9"])
        self.assertEqual(clf.model_.classes, ["-1", "10", "9"])
        clf.model_.save(self.dir / "m")
        (self.dir / "new.csv").write_text(csv_text(new.tolist()))
        s, o, e = toolcase.run([TOOLS / "zolvane-predict", "m", "new.csv"], self.dir, env)
        self.assertEqual((s, e), (0, ""))
        self.assertEqual(o, "".join(c + "\n" for c in clf.predict(new)))
        s, o, e = toolcase.run([TOOLS / "zolvane-predict", "--outputs", "m", "new.csv"], self.dir, env)
        self.assertEqual((s, e), (0, ""))
        outputs = clf.model_.outputs(new)
        self.assertEqual(o, outputs_text(outputs))
        by_hand = modelcheck.zolvish_average(self, CONFIG["zolvish"], self.dir / "m", clf.model_.inputs(new), env)
        self.assertEqual(outputs_text(by_hand), o)
        p = clf.predict_proba(new)
        self.assertEqual(p.tolist(), (outputs / outputs.sum(axis=1, keepdims=True)).tolist())
        self.assertEqual(list(clf.predict(new)), [clf.classes_[k] for k in p.argmax(axis=1)])

    def test_refit_time_limit_layout_and_random_state(self):
        # a refit under another time limit that is not reached, on a
        # read-only Fortran-ordered copy of the rows: the same networks;
        # another random_state: others
        env, Classifier = needs_sklearn(self)
        X, y = arrays(24, 2)
        a = Classifier(time_limit=LONG).fit(X, y)
        odd = numpy.asfortranarray(X)
        odd.setflags(write=False)
        b = Classifier(time_limit=100 * LONG).fit(odd, y)
        self.assertFalse(a.model_.cut or b.model_.cut)
        self.assertEqual(a.model_.files, b.model_.files)
        self.assertEqual(b.predict_proba(odd).tolist(), a.predict_proba(X).tolist())
        c = Classifier(time_limit=LONG, random_state=7).fit(X, y)
        self.assertNotEqual([n.weights for n in c.model_.networks], [n.weights for n in a.model_.networks])
        # a RandomState draws the seed: the same state, the same seed
        draws = [Classifier(random_state=numpy.random.RandomState(3))._seed() for _ in range(2)]
        self.assertEqual(draws[0], draws[1])

    def test_missing_values_and_pickling(self):
        env, Classifier = needs_sklearn(self)
        X, y = arrays(24, 1)
        X[::7, 1] = numpy.nan
        with self.assertWarnsRegex(UserWarning, "^X: 4 missing values filled in with their column's median"):
            clf = Classifier(time_limit=LONG).fit(X, y)
        self.assertEqual(clf._get_tags()["allow_nan"], True)
        back = pickle.loads(pickle.dumps(clf))
        self.assertEqual(back.get_params(), clf.get_params())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the filled values again
            self.assertEqual(back.predict_proba(X).tolist(), clf.predict_proba(X).tolist())
        self.assertGreaterEqual(back.score(X, y), 0.8)


class WithoutScikitLearn(unittest.TestCase):

    def test_package_imports_scikit_learn_only_for_the_estimator(self):
        code = ("import sys; sys.path.insert(0, %r); import zolvane, zolvane.sklearn, zolvane.api; "
                "print('sklearn' in sys.modules)" % str(TOOLS))
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "False\n", ""))
        blocked = ("import sys; sys.path.insert(0, %r); sys.modules['sklearn'] = None; import zolvane.sklearn\n"
                   "try:\n    zolvane.sklearn.Classifier\nexcept ImportError:\n    print('refused')" % str(TOOLS))
        p = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "refused\n", ""))


if __name__ == "__main__":
    toolcase.main(CONFIG, needs=("numpy", "sklearn"))

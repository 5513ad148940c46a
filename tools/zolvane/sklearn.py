"""The scikit-learn estimator: zolvane.sklearn.Classifier.

    from zolvane.sklearn import Classifier
    clf = Classifier(time_limit=30).fit(X_train, y_train)
    clf.predict(X_test); clf.predict_proba(X_test); clf.score(X_test, y_test)
    clf.model_.save("my.model")          # zolvane-predict applies it

scikit-learn is imported when the class is first used (this module's
__getattr__ makes it then), so that the package works without it.

The fit is zolvane.fit's on the rows (zolvane.api): the same scaling,
search and model directory as zolvane-fit, NaN a missing value. It is
deterministic: a refit gives the same networks, whatever jobs and the
machine's load, and time_limit changes nothing unless it is reached; a
random_state is the seed of the order in which the search takes the rows
(None: the rows as given, not a random order). predict gives what zolvane-predict gives on the
saved model: the class of the first largest averaged output;
predict_proba is the averaged outputs divided by their sum (sigmoid
outputs trained toward 0.9 and 0.1, so this is a ranking, not a
calibrated probability).
"""

import numbers
import warnings

from . import api, command


def __getattr__(name):
    if name == "Classifier":
        cls = _make_classifier()
        globals()["Classifier"] = cls  # made once: pickles find the same class
        return cls
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def _make_classifier():
    import numpy as np
    from sklearn.base import BaseEstimator, ClassifierMixin
    from sklearn.utils.multiclass import check_classification_targets
    from sklearn.utils.validation import check_is_fitted

    try:  # scikit-learn 1.6 and later
        from sklearn.utils.validation import validate_data
    except ImportError:
        def validate_data(est, *args, **kwargs):
            return est._validate_data(*args, **kwargs)

    check = dict(dtype=np.float64, force_all_finite="allow-nan")

    class Classifier(ClassifierMixin, BaseEstimator):
        """A classifier of feed-forward sigmoid networks trained as
        zolvane-fit trains them, an ensemble averaging their outputs.

        hidden        hidden layer sizes, an int or a tuple (None: searched)
        bounds        the initial weights in [-B, B) (None: from each
                      candidate's fan-in)
        time_limit    seconds a fit may take (default 60); a fit that
                      reaches it keeps the best networks so far
        jobs          trainings at once in worker processes (None: the
                      processors the process may use, a small fit in this
                      process); the networks do not depend on it
        random_state  the seed of the rows' order (the search's folds follow
                      it) and of its chunk orders: None (the rows as
                      given), an int, or a numpy.random.RandomState that
                      draws one
        verbose       progress lines on standard error

        Attributes after fit: classes_, n_features_in_, model_ (a
        zolvane.api.Model: model_.save(directory) writes the model
        directory of zolvane-fit)."""

        def __init__(self, hidden=None, bounds=None, time_limit=api.DEFAULT_TIME, jobs=None, random_state=None,
                     verbose=False):
            self.hidden = hidden
            self.bounds = bounds
            self.time_limit = time_limit
            self.jobs = jobs
            self.random_state = random_state
            self.verbose = verbose

        def _seed(self):
            rs = self.random_state
            if rs is None or isinstance(rs, numbers.Integral):
                return rs
            if isinstance(rs, np.random.RandomState):
                return int(rs.randint(np.iinfo(np.int32).max))
            raise ValueError("random_state: None, an int or a numpy.random.RandomState, not %r" % (rs,))

        def fit(self, X, y):
            X, y = validate_data(self, X, y, **check)
            check_classification_targets(y)
            classes, index = np.unique(y, return_inverse=True)
            if len(classes) < 2:
                raise ValueError("y holds one class only (%r): a classifier needs at least two classes"
                                 % (classes[0],))
            names = [api.class_text(c) for c in classes]
            if len(set(names)) != len(names):
                raise ValueError("y: the classes %r are not told apart by their texts %r" % (list(classes), names))
            hidden = self.hidden
            if hidden is not None and not isinstance(hidden, numbers.Integral):
                hidden = list(hidden)
            settings = api.settings_of(hidden, self.bounds, self.time_limit, self.jobs, self._seed())
            labels = [names[k] for k in index.tolist()]
            try:
                data = api.dataset(X, labels, None, names, "fill", (), "X")
            except command.Refusal as e:
                raise ValueError(str(e)) from None
            for w in ([data.dropped] if data.dropped else []) + data.warnings:
                warnings.warn(w, UserWarning, stacklevel=2)
            report = (lambda text: command.note("zolvane.sklearn", text)) if self.verbose else None
            self.model_ = api.fit_dataset(data, settings, report)
            self.classes_ = classes
            return self

        def _outputs(self, X):
            check_is_fitted(self)
            X = validate_data(self, X, reset=False, **check)
            return self.model_.outputs(X, name="X")

        def predict_proba(self, X):
            """Each row's averaged outputs divided by their sum (columns in
            the order of classes_)."""
            out = self._outputs(X)
            total = out.sum(axis=1, keepdims=True)
            return np.where(total > 0, out / np.where(total > 0, total, 1.0), 1.0 / out.shape[1])

        def predict(self, X):
            """Each row's class: the first largest averaged output."""
            out = self._outputs(X)
            return self.classes_[np.argmax(out, axis=1)]

        def _more_tags(self):
            return {"allow_nan": True}

    Classifier.__module__ = __name__
    Classifier.__qualname__ = "Classifier"
    return Classifier

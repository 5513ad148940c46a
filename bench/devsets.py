"""devsets: the development collection of bench/fitcompare.

The sets that zolvane-fit's rules are chosen on: the four real sets that
Debian's python3-sklearn ships (wine, breast cancer, digits, iris) and
generated sets whose shapes stand for what real data bring: many inputs
and few rows, many classes and many rows, boundaries that need capacity,
skewed inputs with outliers, binary inputs, unequal classes.

SETS maps each set's name, in a fixed order, to a function of no arguments
that returns (x, y, names, where): the inputs (rows x inputs, a NumPy
array), the class numbers 0..k-1, the k class names, and "first" or "last",
the class column's place in the CSV file. Every generator is seeded, so a
set is the same on every run and machine (for a given NumPy and
scikit-learn).

Another collection, kept apart to judge the rules and never used to choose
them, has the same interface (bench/evalsets.py).
"""

import gzip
import os

import numpy as np
from sklearn import datasets

DATA = "/usr/lib/python3/dist-packages/sklearn/datasets/data"
DIGIT_NAMES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]


def numbered(k):
    return [str(c) for c in range(k)]


def packaged(name):
    """One of the packaged CSV files: a first line of counts and class
    names, then rows of numbers ending in a class number."""
    path = os.path.join(DATA, name)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, "rt") as f:
        first = f.readline().strip().split(",")
        rows = [line.strip().split(",") for line in f if line.strip()]
    x = np.array([[float(v) for v in r[:-1]] for r in rows])
    y = np.array([int(float(r[-1])) for r in rows])
    return x, y, first[2:]


# ---------------------------------------------------------------------------
# The real sets

def wine():
    x, y, _ = packaged("wine_data.csv")
    return x, y, ["class_0", "class_1", "class_2"], "last"


def cancer():
    x, y, names = packaged("breast_cancer.csv")
    return x, y, names, "last"


def digits():
    """8 x 8 pixel counts; the class names spelled out, in the first column."""
    with gzip.open(os.path.join(DATA, "digits.csv.gz"), "rt") as f:
        rows = [line.strip().split(",") for line in f if line.strip()]
    x = np.array([[float(v) for v in r[:-1]] for r in rows])
    y = np.array([int(float(r[-1])) for r in rows])
    return x, y, DIGIT_NAMES, "first"


def iris():
    x, y, names = packaged("iris.csv")
    return x, y, names, "last"


# ---------------------------------------------------------------------------
# Generated sets: scikit-learn's generators

def synthetic():
    """Four classes of two clusters each in 5 of 20 inputs."""
    x, y = datasets.make_classification(n_samples=2000, n_features=20, n_informative=5,
                                        n_redundant=2, n_classes=4, random_state=7)
    return x, y, numbered(4), "last"


def synth3():
    x, y = datasets.make_classification(n_samples=1500, n_features=12, n_informative=6,
                                        n_redundant=2, n_classes=3, random_state=11)
    return x, y, numbered(3), "last"


def moons():
    x, y = datasets.make_moons(n_samples=1000, noise=0.25, random_state=3)
    return x, y, numbered(2), "last"


def synth5():
    x, y = datasets.make_classification(n_samples=1200, n_features=30, n_informative=8,
                                        n_classes=5, random_state=5)
    return x, y, ["a", "b", "c", "d", "e"], "last"


def circles():
    x, y = datasets.make_circles(n_samples=800, noise=0.1, factor=0.5, random_state=1)
    return x, y, ["outer", "inner"], "last"


def wide():
    """Many inputs, few rows: 220 rows of 160 inputs, 12 of them informative."""
    x, y = datasets.make_classification(n_samples=220, n_features=160, n_informative=12,
                                        n_redundant=24, n_clusters_per_class=2, flip_y=0.02,
                                        random_state=21)
    return x, y, ["no", "yes"], "last"


def hastie():
    """Two classes split by a sphere in 10 normal inputs: a curved boundary
    that a few hidden units cannot follow."""
    x, y = datasets.make_hastie_10_2(n_samples=2400, random_state=13)
    return x, (y > 0).astype(int), ["minus", "plus"], "last"


def shells():
    """Four classes in concentric shells of 5 normal inputs."""
    x, y = datasets.make_gaussian_quantiles(n_samples=2400, n_features=5, n_classes=4,
                                            random_state=17)
    return x, y, numbered(4), "last"


def tenclass():
    """Ten classes of three clusters each, 14 of 40 inputs informative."""
    x, y = datasets.make_classification(n_samples=3000, n_features=40, n_informative=14,
                                        n_redundant=6, n_classes=10, n_clusters_per_class=3,
                                        class_sep=1.4, random_state=23)
    return x, y, ["k%d" % c for c in range(10)], "last"


# ---------------------------------------------------------------------------
# Generated sets: generators of this file

def glyphs():
    """Many classes, many rows: 26 letter-like classes of 16 small whole
    numbers (0..15) each. Every class is two prototypes of 16 values; a row
    is one of its class's prototypes, moved by a random stretch and shift
    that every feature shares (as a letter's size and place move all its
    measures), plus noise, rounded and clipped."""
    rng = np.random.RandomState(31)
    k, n = 26, 13000
    protos = rng.uniform(2, 13, size=(k, 2, 16))
    y = np.arange(n) % k
    rng.shuffle(y)
    which = rng.randint(0, 2, size=n)
    base = protos[y, which]
    stretch = rng.normal(1.0, 0.12, size=(n, 1))
    shift = rng.normal(0.0, 0.8, size=(n, 1))
    x = (base - 7.5) * stretch + 7.5 + shift + rng.normal(0, 2.6, size=(n, 16))
    x = np.clip(np.rint(x), 0, 15)
    return x, y, [chr(ord("A") + c) for c in range(k)], "first"


def spectra():
    """Many inputs, few rows: 200 rows of 60 smooth, strongly correlated
    readings (a spectrum each). Each spectrum is three bumps at random
    places plus a baseline; the class moves where the second bump may lie
    and how wide it is, a difference that no single reading shows."""
    rng = np.random.RandomState(37)
    n, m = 200, 60
    t = np.linspace(0, 1, m)
    y = (rng.uniform(size=n) < 0.47).astype(int)
    x = np.zeros((n, m))
    for i in range(n):
        c = y[i]
        centres = [rng.uniform(0.05, 0.35), rng.uniform(0.4, 0.6) + 0.08 * (2 * c - 1),
                   rng.uniform(0.65, 0.95)]
        widths = [rng.uniform(0.03, 0.08), 0.05 + 0.03 * c + rng.uniform(0, 0.03), rng.uniform(0.03, 0.08)]
        heights = rng.uniform(0.3, 1.0, size=3)
        s = rng.uniform(0, 0.2) + rng.uniform(-0.2, 0.2) * t
        for a, w, h in zip(centres, widths, heights):
            s = s + h * np.exp(-0.5 * ((t - a) / w) ** 2)
        x[i] = s + rng.normal(0, 0.04, size=m)
    return x, y, ["rock", "metal"], "last"


def skewed():
    """Skewed inputs with outliers and unequal classes (70, 20, 10 %):
    8 log-normal measurements whose logarithms carry the classes, so that
    min-max scaling leaves most values near 0; a few rows have a reading
    a hundred times too large."""
    rng = np.random.RandomState(41)
    n = 1600
    y = rng.choice(3, size=n, p=[0.7, 0.2, 0.1])
    means = rng.normal(0, 0.6, size=(3, 8))
    z = means[y] + rng.normal(0, 0.8, size=(n, 8))
    z[:, 0] += 0.5 * z[:, 1] * z[:, 2]
    x = np.exp(z)
    spikes = rng.uniform(size=(n, 8)) < 0.004
    x[spikes] *= 100
    return x, y, ["common", "rarer", "rare"], "last"


def binary():
    """24 yes/no inputs and a rule of a few of them with 5 % of the labels
    flipped: (a and b) or (c and not d) or three of e, f, g, h."""
    rng = np.random.RandomState(43)
    n = 600
    x = (rng.uniform(size=(n, 24)) < 0.45).astype(float)
    rule = ((x[:, 0] * x[:, 1]) + (x[:, 2] * (1 - x[:, 3])) + (x[:, 4:8].sum(axis=1) >= 3)) > 0
    flip = rng.uniform(size=n) < 0.05
    y = np.where(flip, ~rule, rule).astype(int)
    return x, y, ["n", "y"], "last"


def checker():
    """A 3 x 3 x 3 checkerboard in 3 of 4 uniform inputs (the fourth is
    noise): a boundary that needs many hidden units."""
    rng = np.random.RandomState(47)
    n = 4000
    x = rng.uniform(0, 1, size=(n, 4))
    cells = np.floor(x[:, :3] * 3).astype(int).sum(axis=1)
    y = cells % 2
    return x, y, ["white", "black"], "last"


SETS = {
    "wine": wine,
    "cancer": cancer,
    "digits": digits,
    "iris": iris,
    "synthetic": synthetic,
    "synth3": synth3,
    "moons": moons,
    "synth5": synth5,
    "circles": circles,
    "wide": wide,
    "hastie": hastie,
    "shells": shells,
    "tenclass": tenclass,
    "glyphs": glyphs,
    "spectra": spectra,
    "skewed": skewed,
    "binary": binary,
    "checker": checker,
}

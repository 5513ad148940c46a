"""The evaluation collection: generated sets that no rule of zolvane-fit was
chosen on. fitcompare runs them with --collection eval; the rules of the fit
are chosen on the development collection (devsets.py) alone, and these sets
only report the result.

Each entry of SETS returns (inputs, class numbers, class names, where the
class column goes). Every set comes from its own numpy.random.default_rng
seed, so it is the same on every run. The generators differ from the
development collection's on purpose: spirals, checkerboards, shells, sine
boundaries, teacher networks, wide sets with few rows, many classes, mixed
scales, imbalance, parity, ellipsoidal bands.
"""

import numpy as np


def _names(k, prefix="c"):
    return ["%s%d" % (prefix, i) for i in range(k)]


def spiral3():
    """Three interleaved spiral arms in the plane, plus 4 noise inputs; 1500 rows."""
    rng = np.random.default_rng(101)
    n, k = 1500, 3
    y = np.arange(n) % k
    t = rng.uniform(0.25, 1.0, n)
    angle = 3.5 * np.pi * t + y * 2 * np.pi / k
    r = t + rng.normal(0, 0.035, n)
    plane = np.c_[r * np.cos(angle), r * np.sin(angle)]
    x = np.c_[plane, rng.normal(0, 0.5, (n, 4))]
    return x, y, ["arm%d" % i for i in range(k)], "last"


def grid4():
    """A 4 x 4 checkerboard on the unit square, 2 noise inputs, 10 % of
    the labels near the cell edges blurred by jitter; 2000 rows, 2 classes."""
    rng = np.random.default_rng(102)
    n = 2000
    u = rng.uniform(0, 1, (n, 2))
    y = ((np.floor(u[:, 0] * 4) + np.floor(u[:, 1] * 4)) % 2).astype(int)
    x = np.c_[u + rng.normal(0, 0.01, (n, 2)), rng.uniform(0, 1, (n, 2))]
    return x, y, ["black", "white"], "last"


def spheres3():
    """Three concentric shells in 5 dimensions with radial noise; 1800 rows."""
    rng = np.random.default_rng(103)
    n, k = 1800, 3
    y = np.arange(n) % k
    d = rng.normal(0, 1, (n, 5))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    r = 1.0 + y + rng.normal(0, 0.3, n)
    return d * r[:, None], y, ["inner", "middle", "outer"], "first"


def sineband():
    """Two classes in 10 inputs split by a curved surface
    x2 > sin(3 x1) + 0.5 x3^2 - 0.3 x4 x5, the other 5 inputs noise; 2000 rows."""
    rng = np.random.default_rng(104)
    n = 2000
    x = rng.uniform(-1.5, 1.5, (n, 10))
    f = x[:, 1] - np.sin(3 * x[:, 0]) - 0.5 * x[:, 2] ** 2 + 0.3 * x[:, 3] * x[:, 4]
    y = (f + rng.normal(0, 0.1, n) > 0).astype(int)
    return x, y, ["below", "above"], "last"


def bumps():
    """Few rows, many inputs: 208 rows of 60 correlated inputs, 2 classes,
    the class carried by smooth bumps over the input index (spectrum-like)."""
    rng = np.random.default_rng(105)
    n, m = 208, 60
    y = (np.arange(n) % 2)
    idx = np.arange(m)
    centres = np.where(y[:, None] == 1, rng.normal(22, 6, (n, 1)), rng.normal(36, 6, (n, 1)))
    width = rng.uniform(4, 9, (n, 1))
    base = np.exp(-((idx[None, :] - centres) ** 2) / (2 * width ** 2))
    second = np.exp(-((idx[None, :] - rng.uniform(0, m, (n, 1))) ** 2) / 18.0)
    x = 0.6 * base + 0.4 * second + rng.normal(0, 0.12, (n, m))
    return np.abs(x), y, ["rock", "metal"], "last"


def clusters26():
    """26 classes of 16 inputs, each class a mixture of two skewed Gaussian
    clusters that overlap their neighbours; 8000 rows."""
    rng = np.random.default_rng(106)
    n, k, m = 8000, 26, 16
    centres = rng.normal(0, 0.9, (k, 2, m))
    scales = rng.uniform(0.4, 1.3, (k, 2, m))
    y = np.arange(n) % k
    which = rng.integers(0, 2, n)
    x = centres[y, which] + scales[y, which] * rng.normal(0, 1, (n, m))
    x = np.round(np.clip(7.5 + 2 * x, 0, 15))  # integer features 0..15
    return x, y, [chr(ord("A") + i) for i in range(k)], "first"


def teacher():
    """Labels from a random 12-20-4 tanh teacher network (argmax), inputs
    uniform, 5 % of the labels flipped; 3000 rows, 4 classes."""
    rng = np.random.default_rng(107)
    n, m, h, k = 3000, 12, 20, 4
    x = rng.uniform(-1, 1, (n, m))
    w1 = rng.normal(0, 1.2, (m, h))
    w2 = rng.normal(0, 1.0, (h, k))
    y = np.argmax(np.tanh(x @ w1) @ w2, axis=1)
    flip = rng.uniform(0, 1, n) < 0.05
    y[flip] = rng.integers(0, k, int(flip.sum()))
    return x, y, _names(k, "t"), "last"


def rings10():
    """Ten classes in 20 inputs: each class a ring around its own centre in a
    random 3-dimensional subspace, the rest noise; 2500 rows."""
    rng = np.random.default_rng(108)
    n, k, m = 2500, 10, 20
    y = np.arange(n) % k
    centres = rng.normal(0, 0.8, (k, m))
    basis = np.stack([np.linalg.qr(rng.normal(0, 1, (m, 3)))[0] for _ in range(k)])
    d = rng.normal(0, 1, (n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    ring = 1.5 * d + rng.normal(0, 0.5, (n, 3))
    x = centres[y] + np.einsum("nij,nj->ni", basis[y], ring) + rng.normal(0, 0.8, (n, m))
    return x, y, _names(k, "digit"), "last"


def imbalanced():
    """Two classes at 9 to 1 in 15 inputs, the minority a curved band; 1200 rows."""
    rng = np.random.default_rng(109)
    n, m = 1200, 15
    x = rng.normal(0, 1, (n, m))
    score = x[:, 0] ** 2 + 0.8 * x[:, 1] * x[:, 2] - 0.6 * np.abs(x[:, 3])
    cut = np.quantile(score, 0.9)
    y = (score > cut).astype(int)
    return x, y, ["common", "rare"], "last"


def parity():
    """Two classes by the parity of the signs of 3 of 8 normal inputs, 4 %
    of the labels flipped; 2000 rows."""
    rng = np.random.default_rng(110)
    n = 2000
    x = rng.normal(0, 1, (n, 8))
    y = ((x[:, 0] > 0).astype(int) + (x[:, 3] > 0) + (x[:, 6] > 0)) % 2
    flip = rng.uniform(0, 1, n) < 0.04
    y[flip] = 1 - y[flip]
    return x, y, ["even", "odd"], "last"


def ellipses():
    """Three classes by the distance from a rotated, stretched ellipsoid in 6
    inputs (nested ellipsoidal bands); 1500 rows."""
    rng = np.random.default_rng(111)
    n, m = 1500, 6
    rot = np.linalg.qr(rng.normal(0, 1, (m, m)))[0]
    stretch = np.array([3.0, 2.0, 1.2, 0.8, 0.5, 0.3])
    x = rng.normal(0, 1, (n, m)) * 1.4
    d = np.linalg.norm((x @ rot) / stretch, axis=1)
    y = np.digitize(d + rng.normal(0, 0.15, n), np.quantile(d, [1 / 3, 2 / 3]))
    return x, y, ["core", "band", "rim"], "last"


def mixedscale():
    """Inputs on very different scales (1e-3 to 1e4, counts and flags among
    them), 3 classes from a rule on three of them; 1000 rows."""
    rng = np.random.default_rng(112)
    n = 1000
    a = rng.lognormal(7, 1.0, n)            # thousands
    b = rng.uniform(0, 0.004, n)            # thousandths
    c = rng.poisson(3, n).astype(float)     # counts
    d = rng.integers(0, 2, n).astype(float)  # flags
    noise = rng.normal(0, 1, (n, 4)) * np.array([1e4, 1e-2, 5, 50])
    s = np.log(a) / 7 + 250 * b + 0.15 * c * (1 + d)
    y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3]))
    return np.c_[a, b, c, d, noise], y, ["low", "mid", "high"], "last"


def iono():
    """A small two-class set of 34 inputs in [-1, 1], one class clustered and
    the other scattered; 351 rows."""
    rng = np.random.default_rng(113)
    n, m = 351, 34
    y = (rng.uniform(0, 1, n) < 0.64).astype(int)
    centre = rng.uniform(-0.6, 0.9, m)
    good = centre + rng.normal(0, 0.7, (n, m))
    bad = rng.uniform(-1, 1, (n, m))
    x = np.clip(np.where(y[:, None] == 1, good, bad), -1, 1)
    x[:, 1] = 0.0  # a constant column, as such sets have
    return x, y, ["bad", "good"], "last"


SETS = {
    "spiral3": spiral3,
    "grid4": grid4,
    "spheres3": spheres3,
    "sineband": sineband,
    "bumps": bumps,
    "clusters26": clusters26,
    "teacher": teacher,
    "rings10": rings10,
    "imbalanced": imbalanced,
    "parity": parity,
    "ellipses": ellipses,
    "mixedscale": mixedscale,
    "iono": iono,
}

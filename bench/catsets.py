"""catsets: generated CSV files in the form statistics packages write by
default, for catcompare: a quoted header, the class in the first column,
y/n and TRUE/FALSE fields, categories as text, NA (or ? or an empty field)
for a missing value.

SETS maps a set's name to a function that returns (header, rows): the
column names (the class first) and the rows, each a list of fields as text,
the class first. Every set is drawn from a seeded generator of its own, so
that it is the same on every run; the function's seed argument draws
another set of the same kind.

  votes   435 members of two parties, 16 yes/no votes each ("y", "n", "NA"
          where a member did not vote): a few votes split the parties
          sharply, most of them only a little, and each member leans to
          the other side by a degree of its own;
  mixed   600 loan applications, "approved" or "denied": numbers (age,
          income, debt, years employed) with NA, TRUE/FALSE and y/n
          fields, a region (5 values) and a job (6 values, "?" where
          unknown); the class follows a score of them with noise;
  survey  800 answers of three kinds of customers: a colour (8 values),
          a size (S to XXL), a channel (4 values, some empty fields), a
          plan (12 values), two numbers and two flags; the class depends
          on combinations of them.
"""

import math
import random


def pick(rng, p):
    """True with probability p."""
    return rng.random() < p


def votes(seed=1984):
    rng = random.Random(seed)
    issues = ["handicapped-infants", "water-project", "budget-resolution", "physician-fee-freeze",
              "el-salvador-aid", "religious-groups", "anti-satellite-ban", "aid-to-contras", "mx-missile",
              "immigration", "synfuels-cutback", "education-spending", "superfund-right-to-sue", "crime",
              "duty-free-exports", "export-administration"]
    # the chance of "y" for each party: four votes split them sharply
    dem = [0.60, 0.50, 0.89, 0.05, 0.22, 0.48, 0.77, 0.83, 0.76, 0.47, 0.51, 0.14, 0.29, 0.35, 0.64, 0.94]
    rep = [0.19, 0.51, 0.13, 0.98, 0.95, 0.90, 0.24, 0.15, 0.12, 0.56, 0.13, 0.87, 0.86, 0.98, 0.09, 0.66]
    header = ["Class"] + issues
    rows = []
    for k in range(435):
        party = "democrat" if k % 435 < 267 else "republican"
        p, q = (dem, rep) if party == "democrat" else (rep, dem)
        lean = rng.betavariate(1.0, 9.0)  # how far this member leans to the other party
        row = [party]
        for j in range(16):
            if pick(rng, 0.03 + 0.08 * (j in (1, 10, 15))):
                row.append("NA")
                continue
            chance = (1 - lean) * p[j] + lean * q[j]
            row.append("y" if pick(rng, chance) else "n")
        rows.append(row)
    rng.shuffle(rows)
    return header, rows


def mixed(seed=2718):
    rng = random.Random(seed)
    regions = ["north", "south", "east", "west", "centre"]
    region_effect = {"north": 0.4, "south": -0.5, "east": 0.1, "west": 0.0, "centre": -0.2}
    jobs = ["clerk", "engineer", "farmer", "nurse", "retired", "student"]
    job_effect = {"clerk": 0.0, "engineer": 0.8, "farmer": -0.3, "nurse": 0.4, "retired": -0.1, "student": -0.9}
    header = ["decision", "age", "income", "debt", "years.employed", "home.owner", "married", "region", "job",
              "guarantor", "dependants"]
    rows = []
    for _ in range(600):
        age = rng.randint(19, 75)
        job = rng.choice(jobs)
        if job == "student":
            age = min(age, rng.randint(19, 30))
        income = max(8.0, rng.lognormvariate(3.6 + 0.2 * (job == "engineer") - 0.5 * (job == "student"), 0.45))
        debt = max(0.0, rng.gauss(0.35, 0.2) * income)
        years = max(0, min(age - 18, int(rng.expovariate(1 / 7.0))))
        owner = pick(rng, 0.25 + 0.01 * (age - 19))
        married = pick(rng, 0.5)
        region = rng.choice(regions)
        guarantor = pick(rng, 0.2)
        dependants = rng.choice([0, 0, 0, 1, 1, 2, 2, 3, 4])
        score = (0.03 * (income - 40) - 0.07 * (debt - 14) + 0.06 * years + 0.8 * owner + 0.2 * married
                 + region_effect[region] + job_effect[job] + 1.1 * guarantor - 0.15 * dependants
                 - 0.0008 * (age - 45) ** 2 + rng.gauss(0, 0.7))
        decision = "approved" if score > 0 else "denied"
        fields = [decision, str(age), "%.1f" % income, "%.2f" % debt, str(years), "TRUE" if owner else "FALSE",
                  "y" if married else "n", region, job, "TRUE" if guarantor else "FALSE", str(dependants)]
        for j in (1, 2, 3, 4, 6, 9):
            if pick(rng, 0.06):
                fields[j] = "NA"
        if pick(rng, 0.08):
            fields[8] = "?"
        rows.append(fields)
    return header, rows


def survey(seed=3141):
    rng = random.Random(seed)
    colours = ["black", "blue", "green", "grey", "orange", "purple", "red", "white"]
    sizes = ["S", "M", "L", "XL", "XXL"]
    channels = ["mail", "phone", "shop", "web"]
    plans = ["plan-%02d" % i for i in range(1, 13)]
    header = ["segment", "colour", "size", "channel", "plan", "visits", "spend", "newsletter", "app"]
    rows = []
    for _ in range(800):
        colour = rng.choice(colours)
        size = rng.choice(sizes)
        channel = rng.choice(channels)
        plan = rng.choice(plans)
        visits = rng.randint(0, 30)
        spend = round(rng.gammavariate(2.0, 40.0), 2)
        newsletter = pick(rng, 0.4)
        app = pick(rng, 0.35 + 0.3 * (channel == "web"))
        bright = colour in ("orange", "purple", "red", "green")
        big = sizes.index(size) >= 2
        premium = int(plan[-2:]) > 8
        a = 1.2 * (bright != big) + 0.9 * premium + 0.04 * visits + 0.6 * app + rng.gauss(0, 0.55)
        b = 0.011 * spend + 0.8 * newsletter + 0.7 * (channel == "shop") - 0.5 * premium + rng.gauss(0, 0.55)
        if a > 1.9 and a > b + 0.3:
            segment = "loyal"
        elif b > 1.5:
            segment = "bargain"
        else:
            segment = "casual"
        fields = [segment, colour, size, channel, plan, str(visits), "%.2f" % spend,
                  "TRUE" if newsletter else "FALSE", "y" if app else "n"]
        if pick(rng, 0.07):
            fields[3] = ""
        for j in (2, 5, 6, 7):
            if pick(rng, 0.04):
                fields[j] = "NA"
        rows.append(fields)
    return header, rows


SETS = {"votes": votes, "mixed": mixed, "survey": survey}


def quoted(field):
    """A field as R's write.csv writes it: texts quoted, numbers, NA,
    TRUE and FALSE bare."""
    if field in ("NA", "TRUE", "FALSE", ""):
        return field
    try:
        if math.isfinite(float(field)):
            return field
    except ValueError:
        pass
    return '"%s"' % field.replace('"', '""')


def csv_text(header, rows):
    """The CSV text of a set: a quoted header, then the rows."""
    lines = [",".join('"%s"' % h for h in header)]
    lines += [",".join(quoted(f) for f in r) for r in rows]
    return "\n".join(lines) + "\n"

"""The model directory of zolvane-fit, written and read here alone.

A model directory holds:
  scale.json   the scaling file of zolvane-csv train for the training file;
  net-K.rsp    the shape options of network K (-i=, -o=, -hh=, -h=);
  net-K.dmp    its weights file, as zolvane writes it and zolvish reads it;
  model.json   what zolvane-predict reads: the format, the CSV conventions
               of the training file (header, separator, columns, the class
               rule and column), the class names, the training targets and
               the networks;
  model.txt    what ran, in words.
It is written all at once (write_directory): MODEL is at every moment
either the old directory or the complete new one.
"""

import json
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import List

from . import csvdata
from .command import Refusal, quote
from .programs import shape_args

MODEL_FORMAT = "zolvane-fit model 1"


@dataclass
class SavedNetwork:
    """A network to write into a model: its shape (inputs, hidden layers,
    outputs) and its weights file's bytes."""
    shape: List[int]
    weights: bytes


@dataclass
class NetworkFiles:
    """A network of a model that was read: its files' paths and its shape."""
    rsp: str
    dmp: str
    shape: List[int]


@dataclass
class Model:
    """A model directory that was read and checked."""
    dir: str
    scale_path: str
    scale: csvdata.Scaling
    header: bool
    sep: str
    classes: List[str]
    nets: List[NetworkFiles]

    def files(self):
        """Every file of the model that predictions read."""
        return ([os.path.join(self.dir, "model.json"), self.scale_path]
                + [f for net in self.nets for f in (net.rsp, net.dmp)])


# ---------------------------------------------------------------------------
# Writing

def model_files(data, header, sep, networks, summary, targets):
    """The files of a model (name -> text or bytes) for the Dataset data
    read with header and sep, the SavedNetworks, the text of model.txt and
    the training targets (low, high)."""
    files = {"scale.json": csvdata.scale_text(data.scale)}
    entries = []
    for k, net in enumerate(networks, 1):
        files["net-%d.dmp" % k] = net.weights
        files["net-%d.rsp" % k] = "\n".join(shape_args(net.shape)) + "\n"
        entries.append('  {"rsp": "net-%d.rsp", "dmp": "net-%d.dmp", "shape": %s}'
                       % (k, k, json.dumps(net.shape)))
    rule = dict(data.rule)
    rule["column"] = data.class_column
    text = ["{",
            ' "format": %s,' % quote(MODEL_FORMAT),
            ' "scale": "scale.json",',
            ' "header": %s,' % ("true" if header else "false"),
            ' "sep": %s,' % quote(sep),
            ' "columns": %d,' % data.columns,
            ' "class": %s,' % json.dumps(rule, ensure_ascii=False),
            ' "classes": %s,' % json.dumps(data.classes, ensure_ascii=False),
            ' "targets": [%g, %g],' % targets,
            ' "networks": [',
            ",\n".join(entries),
            " ]",
            "}"]
    files["model.json"] = "\n".join(text) + "\n"
    files["model.txt"] = summary
    return files


def write_model(path, data, header, sep, networks, summary, targets):
    """Writes the model directory path (model_files) all at once."""
    write_directory(path, model_files(data, header, sep, networks, summary, targets))


def _within(inner, outer):
    """Whether the resolved path inner is outer or lies below it."""
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def refuse_existing(path, force, inputs=()):
    """An existing MODEL that is a non-empty directory, or anything else, is
    refused unless force; so is one that cannot be made (checked before
    any training, not after it). A MODEL that is or holds the current
    directory or one of the inputs is refused even with force: replacing it
    would delete them."""
    real = os.path.realpath(path)
    if _within(os.path.realpath(os.getcwd()), real):
        raise Refusal("cannot write %s: it is or holds the current directory" % path)
    for name in inputs:
        if _within(os.path.realpath(name), real):
            raise Refusal("cannot write %s: it holds the input %s, which replacing it would delete" % (path, name))
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise Refusal("cannot write %s: there is no directory %s" % (path, parent))
    if not os.access(parent, os.W_OK | os.X_OK):
        raise Refusal("cannot write %s: the directory %s is not writable" % (path, parent))
    if not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        if force or not os.listdir(path):
            return
        raise Refusal("%s exists and is not empty (--force replaces it)" % path)
    if not force:
        raise Refusal("%s exists and is not a directory (--force replaces it)" % path)


def write_directory(path, files):
    """Writes the directory path holding files (name -> text or bytes) all at
    once: a temporary directory beside it is filled, then renamed to path;
    an earlier one is moved aside first and removed afterwards (put back
    when the rename fails), so that path is at every moment either the old
    directory or the complete new one."""
    parent = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(os.path.abspath(path))
    tmp = tempfile.mkdtemp(prefix="." + base + ".", suffix=".tmp", dir=parent)
    old = None
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o777 & ~umask)
        for name, content in files.items():
            data = content.encode("utf-8") if isinstance(content, str) else content
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        if os.path.lexists(path):
            if os.path.isdir(path) and not os.path.islink(path) and not os.listdir(path):
                os.rmdir(path)
            else:
                old = tempfile.mkdtemp(prefix="." + base + ".", suffix=".old", dir=parent)
                os.rename(path, os.path.join(old, base))
        os.rename(tmp, path)
    except BaseException as e:
        shutil.rmtree(tmp, ignore_errors=True)
        if old is not None and not os.path.lexists(path):
            os.rename(os.path.join(old, base), path)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
        if isinstance(e, OSError):
            raise Refusal("cannot write %s: %s" % (path, e.strerror))
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


# ---------------------------------------------------------------------------
# Reading

def load_model(directory):
    """The Model of a model directory: model.json and scale.json, checked."""
    def bad(why):
        return Refusal("%s: not a model of zolvane-fit (%s)" % (directory, why))
    path = os.path.join(directory, "model.json")
    try:
        with open(path, encoding="utf-8") as f:
            m = json.load(f)
    except (FileNotFoundError, NotADirectoryError):
        raise bad("no model.json")
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, e.strerror))
    except (ValueError, UnicodeDecodeError):
        raise bad("model.json is not JSON")
    try:
        if m["format"] != MODEL_FORMAT:
            raise bad("model.json has format %s" % quote(str(m["format"])))
        scale_path = os.path.join(directory, m["scale"])
        s = csvdata.load_scale(scale_path, "zolvane-fit")
        if s.cls is None:
            raise bad("%s has no class column" % m["scale"])
        nets = []
        for n in m["networks"]:
            shape = [int(v) for v in n["shape"]]
            rsp, dmp = os.path.join(directory, n["rsp"]), os.path.join(directory, n["dmp"])
            if not (os.path.isfile(rsp) and os.path.isfile(dmp)):
                raise bad("%s or %s is missing" % (n["rsp"], n["dmp"]))
            if shape[0] != len(s.inputs) or shape[-1] != len(s.cls.names):
                raise bad("%s does not fit %s" % (n["rsp"], m["scale"]))
            nets.append(NetworkFiles(rsp, dmp, shape))
        if not nets:
            raise bad("no network")
        return Model(dir=directory, scale_path=scale_path, scale=s, header=bool(m["header"]), sep=str(m["sep"]),
                     classes=s.cls.names, nets=nets)
    except (KeyError, TypeError, ValueError, IndexError):
        raise bad("a field is missing or of the wrong kind")

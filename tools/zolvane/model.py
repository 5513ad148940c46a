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

Writing (write_directory): the files go into a hidden directory beside
MODEL (".MODEL.zolvfit.PID.XXXXXXXX.tmp", locked while it is written),
which then takes MODEL's place in one step: a plain rename where MODEL is
absent or an empty directory (it fails on a directory that another run
filled meanwhile: that run's model stays), an exchange of the two
(renameat2 with RENAME_EXCHANGE) where an earlier model is replaced, after
which the earlier one is removed. MODEL is at every moment either the old
directory or the complete new one; where the file system cannot exchange,
MODEL is moved aside first (".MODEL.zolvfit.PID.XXXXXXXX.old"), and a kill
between the two renames leaves it there. Such hidden entries of a run that
is gone are cleaned up by the next write of the same MODEL: a partial new
model is removed, an earlier model moved aside is put back when MODEL is
missing. Only an empty directory or a directory that holds a model of this
tool and nothing else is replaced (--force); anything else is refused,
also when the write comes, in case it changed since the start.

Reading (load_model): a model directory is input like any file. model.json
names its files by plain names inside MODEL; each is opened without
following a symbolic link and without waiting, must be a regular file of a
bounded size, and every field is checked for its type and range, a
refusal naming the file and the field.
"""

import ctypes
import errno
import fcntl
import json
import math
import os
import re
import secrets
import shutil
import stat
from dataclasses import dataclass
from typing import List

from . import csvdata
from .command import LIMIT, Refusal, quote
from .process import take_if_stale
from .programs import shape_args

MODEL_FORMAT = "zolvane-fit model 2"
OLD_MODEL_FORMATS = ("zolvane-fit model 1",)  # scale.json of numbers only
KNOWN_FORMATS = (MODEL_FORMAT,) + OLD_MODEL_FORMATS  # models --force may replace

JSON_LIMIT = 16 << 20      # model.json and scale.json
RSP_LIMIT = 64 << 10       # a network's shape options
NUMBER_LIMIT = 330         # a number of a weights file: "%f" of the largest double, and a blank
NETWORKS_MAX = 1000        # networks in a model
HIDDEN_MAX = 128           # the programs' hidden layers

MODEL_FILE = re.compile(r"model\.json|model\.txt|scale\.json|net-[1-9][0-9]{0,3}\.(?:rsp|dmp)")


@dataclass
class SavedNetwork:
    """A network to write into a model: its shape (inputs, hidden layers,
    outputs) and its weights file's bytes."""
    shape: List[int]
    weights: bytes


@dataclass
class NetworkFiles:
    """A network of a model that was read: its files' paths, its shape, and
    the bytes of its shape options and weights as they were checked (use
    these rather than open the paths again)."""
    rsp: str
    dmp: str
    shape: List[int]
    rsp_text: bytes = b""
    weights: bytes = b""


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


def write_model(path, data, header, sep, networks, summary, targets, force=False):
    """Writes the model directory path (model_files) all at once; force
    replaces an earlier model there."""
    write_directory(path, model_files(data, header, sep, networks, summary, targets), force)


def _within(inner, outer):
    """Whether the resolved path inner is outer or lies below it."""
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def _entries(dir_fd):
    """The names in the directory open at dir_fd."""
    return os.listdir(dir_fd)


def replaceable(dir_fd, path):
    """Why the directory open at dir_fd (named path in messages) may not be
    replaced by a model, or None when it may: it is empty, or it holds a
    model of this tool (a model.json of a known format) and no file that a
    model does not have."""
    names = _entries(dir_fd)
    if not names:
        return None
    for n in sorted(names):
        if not MODEL_FILE.fullmatch(n):
            return "%s holds %s, which is not a file of a model" % (path, quote(n))
        try:
            st = os.stat(n, dir_fd=dir_fd, follow_symlinks=False)
        except OSError as e:
            return "%s: %s: %s" % (path, n, e.strerror)
        if not stat.S_ISREG(st.st_mode):
            return "%s holds %s, which is not a regular file" % (path, quote(n))
    if "model.json" not in names:
        return "%s holds no model.json" % path
    try:
        m = json.loads(_member(dir_fd, path, "model.json", JSON_LIMIT))
        known = isinstance(m, dict) and m.get("format") in KNOWN_FORMATS
    except (Refusal, ValueError, UnicodeDecodeError, RecursionError):
        known = False
    if not known:
        return "%s/model.json is not a model of zolvane-fit of a known format" % path.rstrip("/")
    return None


def _refuse_replacing(path, why):
    raise Refusal("cannot write %s: %s; only an empty directory or a model of zolvane-fit is replaced,"
                  " even with --force" % (path, why))


def refuse_existing(path, force, inputs=()):
    """Before any training: refuses a MODEL that could not be written at the
    end. One that is or holds the current directory or one of the inputs,
    anything but a directory (a file, a FIFO, a symbolic link), and a
    directory holding anything but a model of this tool are refused even
    with force; a model is replaced only with force; the parent directory
    must be there and writable."""
    real = os.path.realpath(path)
    try:
        cwd = os.path.realpath(os.getcwd())
    except OSError:
        cwd = None  # a directory that was deleted: MODEL cannot hold it
    if cwd is not None and _within(cwd, real):
        raise Refusal("cannot write %s: it is or holds the current directory" % path)
    for name in inputs:
        if _within(os.path.realpath(name), real):
            raise Refusal("cannot write %s: it holds the input %s, which replacing it would delete" % (path, name))
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise Refusal("cannot write %s: there is no directory %s" % (path, parent))
    if not os.access(parent, os.W_OK | os.X_OK):
        raise Refusal("cannot write %s: the directory %s is not writable" % (path, parent))
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (path, e.strerror))
    if stat.S_ISLNK(st.st_mode):
        _refuse_replacing(path, "it is a symbolic link")
    if not stat.S_ISDIR(st.st_mode):
        _refuse_replacing(path, "it is not a directory")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (path, e.strerror))
    try:
        empty = not _entries(fd)
        why = None if empty else replaceable(fd, path)
    finally:
        os.close(fd)
    if why is not None:
        _refuse_replacing(path, why)
    if not empty and not force:
        raise Refusal("%s exists and is not empty (--force replaces it)" % path)


# Hidden entries beside MODEL: "." + MODEL's name (cut to fit the name
# limit) + ".zolvfit." + the writer's process id + 8 letters or digits +
# ".tmp" (a model being written, or the earlier one being removed) or
# ".old" (the earlier one moved aside where the file system cannot
# exchange).
_HIDDEN_TAG = ".zolvfit."


def _hidden_prefix(base):
    return "." + base[:180] + _HIDDEN_TAG


def _hidden_name(base, kind):
    return "%s%d.%s.%s" % (_hidden_prefix(base), os.getpid(), secrets.token_hex(4), kind)


def _rmtree(name, dir_fd):
    shutil.rmtree(name, ignore_errors=True, dir_fd=dir_fd)


def remove_stale(parent_fd, base):
    """Cleans up the hidden entries of MODEL (base, in parent_fd) that a
    writer left when it was killed: an earlier model moved aside goes back
    where MODEL is missing, anything else is removed."""
    prefix = _hidden_prefix(base)
    pattern = re.compile(re.escape(prefix) + r"([0-9]+)\.[0-9a-f]{8}\.(tmp|old)")
    for name in sorted(os.listdir(parent_fd), key=lambda n: not n.endswith(".old")):
        m = pattern.fullmatch(name)
        if not m:
            continue
        fd = take_if_stale(name, parent_fd, int(m.group(1)))
        if fd is None:
            continue
        try:
            if m.group(2) == "old":
                try:
                    os.stat(base, dir_fd=parent_fd, follow_symlinks=False)
                except FileNotFoundError:
                    try:
                        os.rename(name, base, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
                        continue
                    except OSError:
                        pass
            _rmtree(name, parent_fd)
        finally:
            os.close(fd)


_RENAME_EXCHANGE = 2
_renameat2 = None


def _exchange(dir_fd, a, b):
    """Exchanges the entries a and b of the directory dir_fd in one step;
    False where the file system (or the C library) cannot."""
    global _renameat2
    if _renameat2 is None:
        libc = ctypes.CDLL(None, use_errno=True)
        _renameat2 = getattr(libc, "renameat2", False)
        if _renameat2:
            _renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if not _renameat2:
        return False
    if _renameat2(dir_fd, os.fsencode(a), dir_fd, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    e = ctypes.get_errno()
    if e in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(e, os.strerror(e), b)


def _same_entry(dir_fd, name, fd):
    try:
        a = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except OSError:
        return False
    b = os.fstat(fd)
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _swap_in(parent_fd, tmp, base, path, force):
    """Puts the complete directory tmp in place of MODEL (base), as the
    module's top comment says."""
    try:
        st = os.stat(base, dir_fd=parent_fd, follow_symlinks=False)
    except FileNotFoundError:
        st = None
    if st is None or (stat.S_ISDIR(st.st_mode) and _is_empty(parent_fd, base)):
        try:
            os.rename(tmp, base, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
            return
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR, errno.EISDIR):
                raise
    if not force:
        raise Refusal("cannot write %s: it was filled while this run trained, and it stays"
                      " (--force replaces it)" % path)
    # An earlier model, replaced with --force: checked again now.
    try:
        old = os.open(base, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)
    except OSError as e:
        if e.errno in (errno.ENOTDIR, errno.ELOOP):
            _refuse_replacing(path, "it is no longer a directory")
        raise
    try:
        why = replaceable(old, path)
        if why is not None:
            _refuse_replacing(path, why)
        fcntl.flock(old, fcntl.LOCK_EX)  # while it sits under a hidden name
        if _exchange(parent_fd, tmp, base):
            if not _same_entry(parent_fd, tmp, old):  # it changed since the check: back
                _exchange(parent_fd, tmp, base)
                _refuse_replacing(path, "it changed while the model was written")
            _rmtree(tmp, parent_fd)
            return
        aside = tmp[:-len(".tmp")] + ".old"
        os.rename(base, aside, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
        if not _same_entry(parent_fd, aside, old):
            os.rename(aside, base, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
            _refuse_replacing(path, "it changed while the model was written")
        try:
            os.rename(tmp, base, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
        except OSError:
            os.rename(aside, base, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
            raise
        _rmtree(aside, parent_fd)
    finally:
        os.close(old)


def _is_empty(parent_fd, base):
    try:
        fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)
    except OSError:
        return False
    try:
        return not _entries(fd)
    finally:
        os.close(fd)


def write_directory(path, files, force=False):
    """Writes the directory path holding files (name -> text or bytes) all at
    once (the module's top comment); force replaces an earlier model."""
    parent = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(os.path.abspath(path))
    try:
        pfd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (path, e.strerror))
    tmp = None
    lock = None
    try:
        remove_stale(pfd, base)
        tmp = _hidden_name(base, "tmp")
        umask = os.umask(0)
        os.umask(umask)
        os.mkdir(tmp, 0o777 & ~umask, dir_fd=pfd)
        lock = os.open(tmp, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=pfd)
        fcntl.flock(lock, fcntl.LOCK_EX)
        for name, content in files.items():
            data = content.encode("utf-8") if isinstance(content, str) else content
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666,
                         dir_fd=lock)
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        os.fsync(lock)
        _swap_in(pfd, tmp, base, path, force)
        tmp = None
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (path, e.strerror or e))
    finally:
        if tmp is not None:
            _rmtree(tmp, pfd)
        if lock is not None:
            os.close(lock)
        os.close(pfd)


# ---------------------------------------------------------------------------
# Reading

def plain_name(name):
    """A plain file name inside the model: text, no "/", not "." or ".."."""
    return (isinstance(name, str) and name not in ("", ".", "..") and "/" not in name
            and "\0" not in name and len(os.fsencode(name)) <= 255)


class Missing(Refusal):
    """A file that model.json names is not in the model."""


def _member(dir_fd, directory, name, limit):
    """The bytes of the file name of the model directory open at dir_fd: a
    regular file, not a symbolic link, of at most limit bytes, opened
    without waiting. A Refusal naming the file otherwise."""
    shown = os.path.join(directory, name)
    try:
        st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        raise Missing("%s: not a model of zolvane-fit (%s is missing)" % (directory, name))
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (shown, e.strerror))
    if stat.S_ISLNK(st.st_mode):
        raise Refusal("%s: is a symbolic link; a model's files are regular files inside it" % shown)
    if not stat.S_ISREG(st.st_mode):
        raise Refusal("%s: is not a regular file" % shown)
    if st.st_size > limit:
        raise Refusal("%s: %d bytes, more than a model's file may have (%d)" % (shown, st.st_size, limit))
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                     dir_fd=dir_fd)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (shown, e.strerror))
    try:
        held = os.fstat(fd)
        if not stat.S_ISREG(held.st_mode) or (held.st_dev, held.st_ino) != (st.st_dev, st.st_ino):
            raise Refusal("%s: changed while it was read" % shown)
        parts, size = [], 0
        while True:
            block = os.read(fd, min(1 << 20, limit + 1 - size))
            if not block:
                break
            parts.append(block)
            size += len(block)
            if size > limit:
                raise Refusal("%s: more than %d bytes, more than a model's file may have" % (shown, limit))
        return b"".join(parts)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (shown, e.strerror))
    finally:
        os.close(fd)


def _json(data, shown):
    try:
        return json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise Refusal("%s: not UTF-8 text" % shown)
    except RecursionError:
        raise Refusal("%s: not a model file: it nests too deeply" % shown)
    except ValueError as e:
        raise Refusal("%s: not JSON (%s)" % (shown, e))


class _Fields:
    """The fields of one JSON object of a model file, each checked for its
    type and range; a refusal names the file and the field."""

    def __init__(self, obj, shown, where=""):
        self.shown, self.where = shown, where
        if not isinstance(obj, dict):
            self.bad(None, obj, "an object")
        self.obj = obj

    def bad(self, key, value, want):
        field = "" if key is None else " field %s" % quote(self.where + key)
        text = json.dumps(value, ensure_ascii=False)
        if len(text) > 60:
            text = text[:57] + "..."
        raise Refusal("%s:%s is %s, not %s" % (self.shown, field or " its content", text, want))

    def get(self, key):
        if key not in self.obj:
            raise Refusal("%s: field %s is missing" % (self.shown, quote(self.where + key)))
        return self.obj[key]

    def text(self, key, choices=None):
        v = self.get(key)
        if not isinstance(v, str) or (choices is not None and v not in choices):
            self.bad(key, v, "one of " + ", ".join(quote(c) for c in choices) if choices else "a text")
        return v

    def name(self, key):
        v = self.get(key)
        if not plain_name(v):
            self.bad(key, v, "a plain file name inside the model")
        return v

    def flag(self, key):
        v = self.get(key)
        if not isinstance(v, bool):
            self.bad(key, v, "true or false")
        return v

    def whole(self, key, lo, hi):
        v = self.get(key)
        if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
            self.bad(key, v, "a whole number from %d to %d" % (lo, hi))
        return v

    def items(self, key, lo, hi):
        v = self.get(key)
        if not isinstance(v, list) or not lo <= len(v) <= hi:
            self.bad(key, v, "a list of %d to %d entries" % (lo, hi))
        return v


def _shape(value, fields, key):
    if (not isinstance(value, list) or not 2 <= len(value) <= HIDDEN_MAX + 2
            or any(isinstance(v, bool) or not isinstance(v, int) or not 1 <= v <= LIMIT for v in value)):
        fields.bad(key, value, "a shape: 2 to %d sizes from 1 to %d" % (HIDDEN_MAX + 2, LIMIT))
    return list(value)


def _weights_limit(shape):
    count = sum((a + 1) * b for a, b in zip(shape, shape[1:]))
    return count * NUMBER_LIMIT + 4096


def load_model(directory):
    """The Model of a model directory: model.json, scale.json and the
    networks' files, each checked (the module's top comment)."""
    try:
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Refusal("%s: not a model of zolvane-fit (no such directory)" % directory)
    except NotADirectoryError:
        raise Refusal("%s: not a model of zolvane-fit (not a directory)" % directory)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (directory, e.strerror))
    try:
        return _load(dfd, directory)
    finally:
        os.close(dfd)


def _load(dfd, directory):
    shown = os.path.join(directory, "model.json")
    try:
        data = _member(dfd, directory, "model.json", JSON_LIMIT)
    except Missing:
        raise Refusal("%s: not a model of zolvane-fit (no model.json)" % directory)
    m = _json(data, shown)
    if isinstance(m, dict):
        old = csvdata.format_refusal(directory, "a model", m.get("format"), MODEL_FORMAT, OLD_MODEL_FORMATS,
                                     "fit it anew with this version's zolvane-fit")
        if old is not None:
            raise old
    f = _Fields(m, shown)
    fmt = f.get("format")
    if fmt != MODEL_FORMAT:
        raise Refusal("%s: not a model of zolvane-fit (model.json has format %s)"
                      % (directory, quote(str(fmt))[:80]))
    scale_name = f.name("scale")
    header = f.flag("header")
    sep = f.text("sep", csvdata.SEPARATORS)
    columns = f.whole("columns", 2, LIMIT)
    rule = _Fields(f.get("class"), shown, "class.")
    column = rule.whole("column", 1, columns)
    if "class" in rule.obj:
        rule.text("class")
    elif "class-name" in rule.obj:
        rule.text("class-name")
    else:
        raise Refusal("%s: field \"class\" has neither \"class\" nor \"class-name\"" % shown)
    classes = f.items("classes", 2, LIMIT)
    if any(not isinstance(c, str) for c in classes):
        f.bad("classes", classes, "a list of class names")
    targets = f.items("targets", 2, 2)
    if any(isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) for v in targets):
        f.bad("targets", targets, "two numbers")

    scale_path = os.path.join(directory, scale_name)
    s = csvdata.parse_scale(_member(dfd, directory, scale_name, JSON_LIMIT), scale_path, "zolvane-fit")
    if s.cls is None:
        raise Refusal("%s: not a model of zolvane-fit (%s has no class column)" % (directory, scale_name))
    if s.width != columns:
        raise Refusal("%s: field \"columns\" is %d, but %s describes %d" % (shown, columns, scale_name, s.width))
    if s.cls.column != column:
        raise Refusal("%s: field \"class.column\" is %d, but %s has the class in column %d"
                      % (shown, column, scale_name, s.cls.column))
    if classes != s.cls.names:
        raise Refusal("%s: field \"classes\" does not hold the class names of %s" % (shown, scale_name))

    nets = []
    for k, entry in enumerate(f.items("networks", 1, NETWORKS_MAX)):
        n = _Fields(entry, shown, "networks[%d]." % k)
        rsp, dmp = n.name("rsp"), n.name("dmp")
        shape = _shape(n.get("shape"), n, "shape")
        if shape[0] != s.ninput() or shape[-1] != len(s.cls.names):
            raise Refusal("%s: field \"networks[%d].shape\" is %s, but %s gives %d inputs and %d classes"
                          % (shown, k, "-".join(map(str, shape)), scale_name, s.ninput(), len(s.cls.names)))
        rsp_text = _member(dfd, directory, rsp, RSP_LIMIT)
        if rsp_text != ("\n".join(shape_args(shape)) + "\n").encode():
            raise Refusal("%s: does not give the shape %s of model.json (networks[%d])"
                          % (os.path.join(directory, rsp), "-".join(map(str, shape)), k))
        weights = _member(dfd, directory, dmp, _weights_limit(shape))
        nets.append(NetworkFiles(os.path.join(directory, rsp), os.path.join(directory, dmp), shape,
                                 rsp_text, weights))
    return Model(dir=directory, scale_path=scale_path, scale=s, header=header, sep=sep,
                 classes=s.cls.names, nets=nets)


#include "base/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/heldlines.h"

bool baseoutnamedset = false;
void (*baseoutwaithook)(bool) = nullptr;

namespace {

// ---------------------------------------------------------------------------
// The record of the temporary files that have a name, read by baseoutcleanup()
// from a signal handler. A slot's path is written completely before its flag
// is set and the flag is cleared before the path is reused, so the handler
// sees either nothing or a whole path. The flag is cleared only after the
// rename: a handler that runs in between unlinks a name that is already gone.
// ---------------------------------------------------------------------------
constexpr int TEMPSLOTS = 4;
constexpr size_t TEMPPATHMAX = PATH_MAX + 32;

struct TEMPSLOT {
  std::atomic<int> used;
  char path[TEMPPATHMAX];
};

TEMPSLOT tempslots[TEMPSLOTS];
static_assert(std::atomic<int>::is_always_lock_free);

// Claims a slot for path; nothing when every slot is busy or the path is too
// long (the file is then only removed by the next run, as a stray).
void tempremember(const char* path) {
  size_t n = std::strlen(path);
  if (n >= TEMPPATHMAX) return;
  for (int i = 0; i < TEMPSLOTS; ++i) {
    int expected = 0;
    // 2 marks a slot being filled, 1 a slot the handler may act on.
    if (tempslots[i].used.compare_exchange_strong(expected, 2)) {
      std::memcpy(tempslots[i].path, path, n + 1);
      tempslots[i].used.store(1);
      return;
    }
  }
}

void tempforget(const char* path) {
  for (int i = 0; i < TEMPSLOTS; ++i)
    if (tempslots[i].used.load() == 1 && std::strcmp(tempslots[i].path, path) == 0) {
      tempslots[i].used.store(0);
      return;
    }
}

char* duplicate(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// ---------------------------------------------------------------------------
// Names: the target behind a chain of links, the descriptor names, the
// temporary names.
// ---------------------------------------------------------------------------

// The directory part of a path ("." when it has none) and its last component.
void splitpath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    base->assign(path);
  } else {
    dir->assign(path, 0, slash == 0 ? 1 : slash);  // "/x" lives in "/"
    base->assign(path, slash + 1, std::string::npos);
  }
}

// The descriptor a name stands for (/dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N), or -1. These are written through the
// descriptor itself: the links behind them name a pipe or the file behind a
// redirection, which must not be replaced.
int fdname(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
    int fd = 0;
    for (size_t i = n; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

// Follows the chain of symbolic links at name as the text of the links
// says, to the path that is finally written; that path may not exist yet (a
// link to a file still to be made). Links in the directory part need no
// resolving: the rename goes through them. Stops at a descriptor name (*fd
// set, else -1). Only used once the kernel has followed the same name.
bool followchain(const char* name, std::string* target, int* fd) {
  std::string path = name;
  for (int hops = 0;; ++hops) {
    *fd = fdname(path);
    if (*fd >= 0) break;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops >= 40) {
      errno = ELOOP;
      return false;
    }
    std::string link(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) continue;  // the link changed under us; again
    link.resize(static_cast<size_t>(n));
    if (!link.empty() && link[0] == '/') {
      path = link;
    } else {
      std::string dir, base;
      splitpath(path, &dir, &base);
      path = dir + "/" + link;
    }
  }
  *target = path;
  return true;
}

// The path of the file open at fd, as the kernel names it; false for an
// object without a path (a pipe, a socket) or where /proc cannot say.
bool fdpath(int fd, std::string* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[0] != '/') return false;
  buf.resize(static_cast<size_t>(n));
  *path = buf;
  return true;
}

bool sameinode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file name stands for, as an ordinary open of it would find it: the
// kernel resolves the name (O_PATH), so a link is followed only where the
// kernel follows one (fs.protected_symlinks refuses a link planted by
// another user in a sticky world-writable directory: EACCES), and the real
// path is read back from the descriptor. A name that does not resolve to a
// file (ENOENT: a new file, a dangling link) is where the chain of links
// leads, every link of it followed by the kernel already. A descriptor name
// at the start or at the end of the chain sets *fd (else -1).
bool resolvetarget(const char* name, std::string* target, int* fd) {
  *fd = fdname(name);
  if (*fd >= 0) {
    *target = name;
    return true;
  }
  for (int tries = 0; tries < 8; ++tries) {
    int pfd = ::open(name, O_PATH | O_CLOEXEC);
    if (pfd < 0 && errno != ENOENT) return false;
    std::string chain;
    if (!followchain(name, &chain, fd)) {
      int e = errno;
      if (pfd >= 0) ::close(pfd);
      errno = e;
      return false;
    }
    if (*fd >= 0 || pfd < 0) {
      if (pfd >= 0) ::close(pfd);
      *target = *fd >= 0 ? std::string(name) : chain;
      return true;
    }
    struct stat held, named;
    bool ok = ::fstat(pfd, &held) == 0;
    std::string real;
    if (ok && fdpath(pfd, &real) && ::stat(real.c_str(), &named) == 0 && sameinode(held, named)) {
      *target = real;
    } else if (ok && ::stat(chain.c_str(), &named) == 0 && sameinode(held, named)) {
      *target = chain;
    } else {
      ok = false;  // the name changed between the two looks; again
    }
    ::close(pfd);
    if (ok) return true;
  }
  errno = EAGAIN;
  return false;
}

// Temporary names: "." + the target's name + ".zolv." + six letters or
// digits, beside the target. The target's name is cut where the whole would
// not fit the directory's name limit (a 250-byte target name is fine), and
// the tag keeps the stray check from ever taking a user's file for one.
constexpr char TEMPTAG[] = ".zolv.";
constexpr size_t TEMPTAGLEN = sizeof TEMPTAG - 1;
constexpr size_t TEMPRANDOM = 6;

std::string tempprefix(const std::string& dir, const std::string& base) {
  long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (max <= 0 || max > NAME_MAX) max = NAME_MAX;
  size_t room = static_cast<size_t>(max) - 1 - TEMPTAGLEN - TEMPRANDOM;
  return "." + base.substr(0, room) + TEMPTAG;
}

constexpr char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomname(const std::string& dir, const std::string& prefix) {
  unsigned char bytes[TEMPRANDOM];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long v = static_cast<unsigned long>(ts.tv_nsec) * 2654435761u ^ static_cast<unsigned long>(getpid());
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string name = dir + "/" + prefix;
  for (unsigned char b : bytes) name += ALNUM[b % (sizeof ALNUM - 1)];
  return name;
}

bool istempname(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* rest = name + prefix.size();
  if (std::strlen(rest) != TEMPRANDOM) return false;
  for (const char* p = rest; *p; ++p)
    if (!std::strchr(ALNUM, *p)) return false;
  return true;
}

mode_t currentumask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// ---------------------------------------------------------------------------
// Temporary files. Each is locked (flock) by its writer from its creation to
// its rename or removal, so that a temporary file nobody has locked is stray:
// left by a writer that was killed.
// ---------------------------------------------------------------------------

struct TEMP {
  int fd = -1;        // open for reading and writing, and locked
  std::string name;   // the name it has, or will be linked under
  bool named = false; // the name exists (otherwise an O_TMPFILE, linked when complete)
};

// Removes the stray temporary files of target: every file of its temporary
// names that no process has locked. Once per target and process: later
// dumps to the same target find none of their own.
void removestrays(const std::string& dir, const std::string& base) {
  static std::string cleaned;
  const std::string key = dir + "/" + base;
  if (key == cleaned) return;
  cleaned = key;
  const std::string prefix = tempprefix(dir, base);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!istempname(e->d_name, prefix)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

// An unnamed file in dir (O_TMPFILE) that can be linked under a name through
// /proc/self/fd later; -1 where the file system or /proc cannot.
int unnamedfile(const std::string& dir) {
  if (baseoutnamedset) return -1;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::access(self.c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Creates the temporary file for a target in dir, mode 0666 less the umask,
// locked: unnamed until complete where the file system allows, otherwise
// named at once (and recorded for baseoutcleanup). False with errno set and
// nothing left behind.
bool maketemp(const std::string& dir, const std::string& base, TEMP* t) {
  const std::string prefix = tempprefix(dir, base);
  t->fd = unnamedfile(dir);
  if (t->fd >= 0) {
    t->name = randomname(dir, prefix);
    t->named = false;
  } else {
    std::string name = dir + "/" + prefix + "XXXXXX";
    t->fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (t->fd < 0) return false;
    tempremember(name.c_str());
    t->name = name;
    t->named = true;
    if (::fchmod(t->fd, 0666 & ~currentumask()) != 0) {
      int e = errno;
      ::close(t->fd);
      ::unlink(name.c_str());
      tempforget(name.c_str());
      errno = e;
      return false;
    }
  }
  // Between mkostemp and here a stray check of another run could take the
  // new file for a stray; an unnamed file is locked before it has a name.
  ::flock(t->fd, LOCK_EX);
  return true;
}

// A staging file for a copy into a target beside which no file can be made:
// unnamed, in $TMPDIR or /tmp, never linked (nothing to clean up).
bool makestaging(TEMP* t) {
  const char* tmp = std::getenv("TMPDIR");
  t->name.clear();
  t->named = false;
  for (std::string dir : {std::string(tmp && tmp[0] == '/' ? tmp : "/tmp"), std::string("/tmp")}) {
    t->fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (t->fd >= 0) return true;
    std::string name = dir + "/.zolv.XXXXXX";
    t->fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (t->fd >= 0) {
      ::unlink(name.c_str());
      return true;
    }
  }
  return false;
}

// Removes a temporary file's name, if it has one, and closes it.
void droptemp(TEMP* t) {
  if (t->named) {
    ::unlink(t->name.c_str());
    tempforget(t->name.c_str());
  }
  if (t->fd >= 0) ::close(t->fd);
  t->fd = -1;
  t->named = false;
}

// Gives a complete unnamed temporary file its name (another name when that
// one was taken meanwhile).
bool linktemp(TEMP* t, const std::string& dir, const std::string& base) {
  if (t->named) return true;
  const std::string self = "/proc/self/fd/" + std::to_string(t->fd);
  for (int tries = 0; tries < 100; ++tries) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, t->name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tempremember(t->name.c_str());
      t->named = true;
      return true;
    }
    if (errno != EEXIST) return false;
    t->name = randomname(dir, tempprefix(dir, base));
  }
  return false;
}

// Copies the whole temporary file into target, which is opened for writing
// and truncated: the way to write a target that a rename must not or cannot
// replace. A failure part way leaves the target incomplete.
bool copyinto(int from, const char* target, bool sync) {
  int to = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (to < 0) return false;
  static char buf[1 << 16];
  int err = 0;
  for (off_t at = 0; err == 0;) {
    ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    at += n;
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
  }
  if (err == 0 && sync && ::fsync(to) != 0) err = errno;
  if (::close(to) != 0 && err == 0) err = errno;
  errno = err;
  return err == 0;
}

// ---------------------------------------------------------------------------
// Writing in place (a device, a FIFO) or through a descriptor. A FIFO
// without a reader, a full pipe or a terminal held by flow control can keep
// a write waiting without end; every such wait happens between the calls
// of waiting(true) and waiting(false), in the open of a FIFO or in a poll
// before a write, so that a stop can end it (base/signals.h).
// ---------------------------------------------------------------------------

void waiting(bool on) {
  if (baseoutwaithook != nullptr) baseoutwaithook(on);
}

struct DIRECT {
  int fd;
  bool canwait;   // a FIFO, a pipe, a socket or a terminal
  bool nonblock;  // the descriptor is this writer's own and non-blocking
};

bool canwait(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd));
}

// Waits until fd takes a write (or has an error for the write to report).
bool waitwritable(int fd) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLOUT;
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (r != 0) return r > 0;
  waiting(true);
  while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  int e = errno;
  waiting(false);
  errno = e;
  return r > 0;
}

// The stream's writes. A descriptor shared with others (a duplicate of
// standard output) stays blocking: after the poll, no more than PIPE_BUF
// bytes at a time, which a pipe with room takes without waiting.
ssize_t directwrite(void* cookie, const char* buf, size_t n) {
  const DIRECT* d = static_cast<const DIRECT*>(cookie);
  // The target may be the file or terminal standard error writes to: the
  // overflow lines held (base/heldlines.h) go first, so that each keeps its
  // place before the rows that follow it.
  baseheldflush();
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done;
    if (d->canwait) {
      if (!waitwritable(d->fd)) break;
      if (!d->nonblock && chunk > PIPE_BUF) chunk = PIPE_BUF;
    }
    ssize_t w = ::write(d->fd, buf + done, chunk);
    if (w < 0 && (errno == EINTR || (errno == EAGAIN && d->nonblock))) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);  // short: an error, with errno set
}

int directclose(void* cookie) {
  DIRECT* d = static_cast<DIRECT*>(cookie);
  int r = ::close(d->fd);
  std::free(d);
  return r;
}

// A stream over fd, which it closes; nullptr (fd closed) when none can be made.
FILE* directstream(int fd, bool own) {
  DIRECT* d = static_cast<DIRECT*>(std::malloc(sizeof(DIRECT)));
  if (d == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  d->fd = fd;
  d->canwait = canwait(fd);
  d->nonblock = own && d->canwait;
  // A device that cannot keep a write waiting writes as it always does.
  int flags = ::fcntl(fd, F_GETFL);
  if (own && flags >= 0 && !d->canwait) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  cookie_io_functions_t io {};
  io.write = directwrite;
  io.close = directclose;
  FILE* stream = ::fopencookie(d, "w", io);
  if (stream == nullptr) {
    int e = errno;
    directclose(d);
    errno = e;
  }
  return stream;
}

// Opens a target that is written in place, as fopen(target, "w") would, but
// without waiting where it can: a FIFO that has no reader yet is waited for
// as a wait a stop may end.
int openinplace(const std::string& target) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(target.c_str(), flags | O_NONBLOCK, 0666);
  struct stat st;
  if (fd >= 0 || errno != ENXIO || ::stat(target.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return fd;
  waiting(true);
  while ((fd = ::open(target.c_str(), flags, 0666)) < 0 && errno == EINTR) {
  }
  int e = errno;
  waiting(false);
  if (fd >= 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  errno = e;
  return fd;
}

// ---------------------------------------------------------------------------
// How a target is written.
// ---------------------------------------------------------------------------

enum HOW : int {
  HOW_RENAME = 1,   // a temporary file beside it, renamed over it
  HOW_COPY = 2,     // a temporary file, then copied into it
  HOW_INPLACE = 3,  // opened and written directly (a device, a FIFO)
  HOW_FD = 4,       // through a duplicate of a descriptor
};

struct PLAN {
  HOW how = HOW_RENAME;
  std::string target, dir, base;
  int fd = -1;           // HOW_FD: the descriptor
  bool exists = false;   // a regular file is there
  struct stat st {};     // ... and this is it
};

// Writes no bytes to fd, which it closes: false (errno set) when the file
// refuses writes all the same. A write of no bytes changes nothing.
bool writesnothing(int fd) {
  bool ok = ::write(fd, "", 0) >= 0;
  int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

// Decides how name is written, as opening it for writing would decide
// whether it can be: false (errno set) for an empty name, a directory, a
// link that cannot be resolved, a regular file that cannot be opened for
// writing and a descriptor that is not open for writing.
bool plan(const char* name, PLAN* p) {
  if (name[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  if (!resolvetarget(name, &p->target, &p->fd)) return false;
  if (p->fd >= 0) {
    int flags = ::fcntl(p->fd, F_GETFL);
    if (flags < 0) return false;
    if ((flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return false;
    }
    p->how = HOW_FD;
    return true;
  }
  splitpath(p->target, &p->dir, &p->base);
  if (::stat(p->target.c_str(), &p->st) != 0) {
    p->how = HOW_RENAME;  // a new file; whether it can be made shows when it is made
    return true;
  }
  if (S_ISDIR(p->st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(p->st.st_mode)) {
    p->how = HOW_INPLACE;
    return true;
  }
  // Opening for writing neither truncates nor changes the file; it asks the
  // permissions, the file system and any other rule exactly what the final
  // write will meet. Permissions do not stop root, so a write of no bytes
  // asks the file itself: a file of /proc that takes no writes refuses it
  // (EIO) as it would refuse the weights.
  int fd = ::open(p->target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (!writesnothing(fd)) return false;
  p->exists = true;
  // All the names of a file with several links must see the new content.
  p->how = p->st.st_nlink > 1 ? HOW_COPY : HOW_RENAME;
  return true;
}

// Makes the temporary file for a rename or a copy. A replaced file keeps
// its mode, owner and group; where they cannot be carried over (another
// user's file) the target is written by copying instead, as it is where no
// file can be made beside it.
bool prepare(PLAN* p, TEMP* t) {
  removestrays(p->dir, p->base);
  if (!maketemp(p->dir, p->base, t)) {
    if (!p->exists) return false;
    p->how = HOW_COPY;
    return makestaging(t);
  }
  if (!p->exists || p->how == HOW_COPY) return true;
  struct stat ts;
  if (::fstat(t->fd, &ts) != 0) {
    droptemp(t);
    return false;
  }
  if (ts.st_uid != p->st.st_uid || ts.st_gid != p->st.st_gid) {
    uid_t uid = ts.st_uid == p->st.st_uid ? static_cast<uid_t>(-1) : p->st.st_uid;
    gid_t gid = ts.st_gid == p->st.st_gid ? static_cast<gid_t>(-1) : p->st.st_gid;
    if (::fchown(t->fd, uid, gid) != 0) {
      p->how = HOW_COPY;
      return true;
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(t->fd, p->st.st_mode & 07777) != 0) {
    droptemp(t);
    return false;
  }
  return true;
}

void outreset(OUTFILE* f) {
  std::free(f->target);
  std::free(f->temp);
  f->stream = nullptr;
  f->target = nullptr;
  f->temp = nullptr;
  f->tempfd = -1;
  f->how = 0;
}

// Fills f from an open stream; false (ENOMEM) when the names cannot be kept.
bool outfill(OUTFILE* f, FILE* stream, const PLAN& p, const TEMP* t) {
  f->stream = stream;
  f->target = duplicate(p.target);
  f->temp = t && !t->name.empty() ? duplicate(t->name) : nullptr;
  f->tempfd = t ? t->fd : -1;
  f->named = t && t->named;
  f->how = p.how;
  if (f->target == nullptr || (t && !t->name.empty() && f->temp == nullptr)) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace

bool baseoutopen(OUTFILE* f, const char* name) {
  f->stream = nullptr;
  f->target = nullptr;
  f->temp = nullptr;
  f->tempfd = -1;
  f->named = false;
  f->how = 0;
  PLAN p;
  if (!plan(name, &p)) return false;
  if (p.how == HOW_FD || p.how == HOW_INPLACE) {
    int fd;
    if (p.how == HOW_FD) {
      // At the descriptor's current offset, after what the program itself
      // has written to standard output.
      std::fflush(stdout);
      fd = ::fcntl(p.fd, F_DUPFD_CLOEXEC, 3);
    } else {
      fd = openinplace(p.target);
    }
    FILE* stream = fd >= 0 ? directstream(fd, p.how == HOW_INPLACE) : nullptr;
    if (stream == nullptr) return false;
    if (!outfill(f, stream, p, nullptr)) {
      std::fclose(stream);
      outreset(f);
      return false;
    }
    return true;
  }
  TEMP t;
  if (!prepare(&p, &t)) return false;
  // The stream writes through a descriptor of its own; t.fd stays open with
  // the lock until the rename or the copy.
  int wfd = ::fcntl(t.fd, F_DUPFD_CLOEXEC, 3);
  FILE* stream = wfd >= 0 ? ::fdopen(wfd, "w") : nullptr;
  if (stream == nullptr || !outfill(f, stream, p, &t)) {
    int e = errno;
    if (stream) std::fclose(stream);
    else if (wfd >= 0) ::close(wfd);
    droptemp(&t);
    outreset(f);
    errno = e;
    return false;
  }
  return true;
}

// The temporary file an output file holds, as a TEMP record.
static TEMP tempof(const OUTFILE* f) {
  TEMP t;
  t.fd = f->tempfd;
  t.name = f->temp ? f->temp : "";
  t.named = f->named;
  return t;
}

bool baseoutclose(OUTFILE* f, bool sync) {
  if (!f->stream) {
    outreset(f);
    return false;
  }
  int err = 0;
  errno = 0;
  if (std::fflush(f->stream) != 0 || std::ferror(f->stream)) err = errno ? errno : EIO;
  // A device, a FIFO or a descriptor is not synced (fsync fails on most of
  // them); a staging file for a copy need not be.
  if (err == 0 && sync && f->how == HOW_RENAME && ::fsync(::fileno(f->stream)) != 0) err = errno;
  if (std::fclose(f->stream) != 0 && err == 0) err = errno ? errno : EIO;
  f->stream = nullptr;
  if (f->how == HOW_RENAME || f->how == HOW_COPY) {
    TEMP t = tempof(f);
    std::string dir, base;
    splitpath(f->target, &dir, &base);
    if (err == 0 && f->how == HOW_RENAME) {
      if (!linktemp(&t, dir, base)) {
        err = errno;
      } else if (std::rename(t.name.c_str(), f->target) == 0) {
        tempforget(t.name.c_str());
        t.named = false;  // the name is the target's now
      } else if (errno == EPERM || errno == EACCES || errno == EBUSY) {
        // A sticky directory, a mount point: opening for writing is allowed
        // where replacing is not.
        if (!copyinto(t.fd, f->target, sync)) err = errno;
      } else {
        err = errno;
      }
    } else if (err == 0 && !copyinto(t.fd, f->target, sync)) {
      err = errno;
    }
    droptemp(&t);
  }
  outreset(f);
  errno = err;
  return err == 0;
}

void baseoutabort(OUTFILE* f) {
  if (f->stream) std::fclose(f->stream);
  f->stream = nullptr;
  if (f->how == HOW_RENAME || f->how == HOW_COPY) {
    TEMP t = tempof(f);
    droptemp(&t);
  }
  outreset(f);
}

bool baseoutprobe(const char* name) {
  PLAN p;
  if (!plan(name, &p)) return false;
  if (p.how == HOW_INPLACE) {
    // A FIFO is not opened: a reader already waiting on it would take the
    // close for the end of its data. Its permissions are what its open
    // asks; whether a reader comes shows when the final write opens it.
    if (S_ISFIFO(p.st.st_mode)) return ::faccessat(AT_FDCWD, p.target.c_str(), W_OK, AT_EACCESS) == 0;
    // Anything else in place is opened as the final write will open it,
    // without waiting. A socket refuses (ENXIO) as its final open would.
    int fd = ::open(p.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // Everything else is opened exactly as the final write opens it (the
  // temporary file and the stream's own descriptor included, so a limit on
  // descriptors shows here), then given up, leaving nothing behind.
  OUTFILE f;
  if (!baseoutopen(&f, name)) return false;
  baseoutabort(&f);
  return true;
}

bool baseoutwaitsreader(const char* name) {
  PLAN p;
  return plan(name, &p) && p.how == HOW_INPLACE && S_ISFIFO(p.st.st_mode);
}

bool baseoutisinput(const char* name, const char* input) {
  struct stat in, out;
  if (input[0] == '\0' || ::stat(input, &in) != 0 || !S_ISREG(in.st_mode)) return false;
  PLAN p;
  if (!plan(name, &p)) return false;  // the open refuses it anyway
  if (p.how == HOW_FD) {
    if (::fstat(p.fd, &out) != 0 || !S_ISREG(out.st_mode)) return false;
  } else if (p.exists) {
    out = p.st;
  } else {
    return false;  // a new file, a device, a FIFO
  }
  return sameinode(in, out);
}

void baseoutcleanup() {
  // Only unlink(2) and plain loads: async-signal-safe.
  for (int i = 0; i < TEMPSLOTS; ++i)
    if (tempslots[i].used.load() == 1) ::unlink(tempslots[i].path);
}

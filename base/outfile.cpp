#include "base/outfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The record of the temporary files currently open, read by nnoutcleanup()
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

// Claims a slot for path; -1 when every slot is busy or the path is too long
// (the file is then still written, only not removed by a signal handler).
int tempremember(const char* path) {
  size_t n = std::strlen(path);
  if (n >= TEMPPATHMAX) return -1;
  for (int i = 0; i < TEMPSLOTS; ++i) {
    int expected = 0;
    // 2 marks a slot being filled, 1 a slot the handler may act on.
    if (tempslots[i].used.compare_exchange_strong(expected, 2)) {
      std::memcpy(tempslots[i].path, path, n + 1);
      tempslots[i].used.store(1);
      return i;
    }
  }
  return -1;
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

// Follows the chain of symbolic links at name to the path that is finally
// written; that path may not exist yet (a link to a file still to be made).
// Links in the directory part need no resolving: the rename goes through them.
bool resolvetarget(const char* name, std::string* target) {
  std::string path = name;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops >= 40) {
      errno = ELOOP;
      return false;
    }
    std::string link(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) {  // the link changed under us; try again
      continue;
    }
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

mode_t currentumask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Creates a unique temporary file beside target, mode 0666 less the umask,
// and records it for nnoutcleanup (the caller calls tempforget once it is
// gone or renamed). Returns its descriptor and name, or -1 (errno set,
// nothing left behind).
int maketemp(const std::string& target, std::string* temp) {
  std::string dir, base;
  splitpath(target, &dir, &base);
  std::string name = dir + "/." + base + ".XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return -1;
  tempremember(name.c_str());
  if (::fchmod(fd, 0666 & ~currentumask()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    tempforget(name.c_str());
    errno = e;
    return -1;
  }
  *temp = name;
  return fd;
}

// True when the existing target is something other than a regular file (a
// device, a FIFO, a terminal, a directory), which is written in place.
// How a target is written: replaced through a temporary file beside it (a
// regular file, or none yet), written in place (an existing device, FIFO or
// other non-regular file), or refused (a directory: errno EISDIR; or a name
// whose link cannot be resolved).
enum class PLACE { REPLACE, INPLACE, REFUSED };

PLACE placeof(const char* name, std::string* target) {
  if (!resolvetarget(name, target)) return PLACE::REFUSED;
  struct stat st;
  if (::stat(target->c_str(), &st) != 0 || S_ISREG(st.st_mode)) return PLACE::REPLACE;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return PLACE::REFUSED;
  }
  return PLACE::INPLACE;
}

void outreset(OUTFILE* f) {
  std::free(f->target);
  std::free(f->temp);
  f->stream = nullptr;
  f->target = nullptr;
  f->temp = nullptr;
}

}  // namespace

bool nnoutopen(OUTFILE* f, const char* name) {
  f->stream = nullptr;
  f->target = nullptr;
  f->temp = nullptr;
  std::string target;
  PLACE place = placeof(name, &target);
  if (place == PLACE::REFUSED) return false;
  if (place == PLACE::INPLACE) {
    f->stream = std::fopen(target.c_str(), "w");
    if (!f->stream) return false;
    f->target = duplicate(target);
    if (!f->target) {
      std::fclose(f->stream);
      f->stream = nullptr;
      errno = ENOMEM;
      return false;
    }
    return true;
  }
  std::string temp;
  int fd = maketemp(target, &temp);
  if (fd < 0) return false;
  f->target = duplicate(target);
  f->temp = duplicate(temp);
  if (f->target && f->temp) f->stream = ::fdopen(fd, "w");
  if (!f->stream) {
    int e = f->target && f->temp ? errno : ENOMEM;
    ::close(fd);
    ::unlink(temp.c_str());
    tempforget(temp.c_str());
    outreset(f);
    errno = e;
    return false;
  }
  return true;
}

bool nnoutclose(OUTFILE* f, bool sync) {
  if (!f->stream) {
    outreset(f);
    return false;
  }
  int err = 0;
  errno = 0;
  if (std::fflush(f->stream) != 0 || std::ferror(f->stream)) err = errno ? errno : EIO;
  // A device or FIFO written in place is not synced (fsync fails on most of them).
  if (err == 0 && sync && f->temp && ::fsync(::fileno(f->stream)) != 0) err = errno;
  if (std::fclose(f->stream) != 0 && err == 0) err = errno ? errno : EIO;
  f->stream = nullptr;
  if (f->temp) {
    if (err == 0 && std::rename(f->temp, f->target) != 0) err = errno;
    if (err != 0) ::unlink(f->temp);
    tempforget(f->temp);
  }
  outreset(f);
  errno = err;
  return err == 0;
}

void nnoutabort(OUTFILE* f) {
  if (f->stream) std::fclose(f->stream);
  f->stream = nullptr;
  if (f->temp) {
    ::unlink(f->temp);
    tempforget(f->temp);
  }
  outreset(f);
}

bool nnoutprobe(const char* name) {
  std::string target;
  PLACE place = placeof(name, &target);
  if (place == PLACE::REFUSED) return false;
  // Written in place: it must be writable. Not opened, as opening a FIFO
  // would wait for a reader.
  if (place == PLACE::INPLACE) return ::access(target.c_str(), W_OK) == 0;
  std::string temp;
  int fd = maketemp(target, &temp);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(temp.c_str());
  tempforget(temp.c_str());
  return true;
}

void nnoutcleanup() {
  // Only unlink(2) and plain loads: async-signal-safe.
  for (int i = 0; i < TEMPSLOTS; ++i)
    if (tempslots[i].used.load() == 1) ::unlink(tempslots[i].path);
}

#include "support/symlinkguard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zt {

namespace {

const char* const SETTING = "/proc/sys/fs/protected_symlinks";
// One lock for every test binary of the suite: a fixed name, not $TMPDIR.
const char* const LOCK = "/tmp/zolv-tests-protected-symlinks.lock";

// The current value, or -1 when it cannot be read.
int readsetting() {
  int fd = open(SETTING, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char c = 0;
  ssize_t n = read(fd, &c, 1);
  close(fd);
  return n == 1 && c >= '0' && c <= '9' ? c - '0' : -1;
}

bool writesetting(int v) {
  int fd = open(SETTING, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[2] = {static_cast<char>('0' + v), '\n'};
  bool ok = write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text);
  close(fd);
  return ok && readsetting() == v;
}

// The running test's suite, without the prefix of a parameterised one
// ("Settings/PlantedLink" is PlantedLink).
std::string suiteofthistest() {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (t == nullptr) return "";
  std::string suite = t->test_suite_name();
  size_t slash = suite.rfind('/');
  return slash == std::string::npos ? suite : suite.substr(slash + 1);
}

}  // namespace

SymlinkSetting::SymlinkSetting(int want) {
  if (suiteofthistest() != ZOLV_SETTING_SUITE) {
    why_ = "only the test suites named " ZOLV_SETTING_SUITE
           " may change fs.protected_symlinks: CTest runs those one at a time";
    ADD_FAILURE() << why_;
    return;
  }
  // Read-only, and created only when missing: another user's lock file in
  // /tmp may be opened but not with O_CREAT where fs.protected_regular is on.
  lock_ = open(LOCK, O_RDONLY | O_CLOEXEC);
  if (lock_ < 0) lock_ = open(LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
    why_ = std::string("cannot take the lock ") + LOCK + ": " + std::strerror(errno);
    return;
  }
  int now = readsetting();
  if (now < 0) {
    why_ = std::string("cannot read ") + SETTING;
    return;
  }
  if (now == want) {
    ok_ = true;
    return;
  }
  if (geteuid() != 0 || !writesetting(want)) {
    why_ = "fs.protected_symlinks is " + std::to_string(now) + " and cannot be set to " +
           std::to_string(want) + " here";
    return;
  }
  earlier_ = now;
  ok_ = true;
}

SymlinkSetting::~SymlinkSetting() {
  if (earlier_ >= 0) writesetting(earlier_);
  if (lock_ >= 0) close(lock_);  // releases the lock
}

}  // namespace zt

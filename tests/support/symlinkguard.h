// fs.protected_symlinks for the tests whose outcome depends on it (a link
// planted by another user in a sticky world-writable directory).
//
//   zt::SymlinkSetting s(1);
//   if (!s.ok()) GTEST_SKIP() << s.why();
//
// The object holds a lock for its whole life, so that tests of the suite
// that run at once never see each other's setting; it sets the value when
// the machine has another one and the test may change it (root, a writable
// /proc/sys), and puts the earlier value back when it goes. A test that
// cannot have the setting skips with the reason.
//
// Only the test suites named ZOLV_SETTING_SUITE (tests/CMakeLists.txt) may
// take it: CTest runs those one at a time and labels them machine-setting.
// In a test of any other suite the guard fails the test and changes nothing.
#pragma once

#include <string>

namespace zt {

class SymlinkSetting {
 public:
  explicit SymlinkSetting(int want);
  ~SymlinkSetting();
  SymlinkSetting(const SymlinkSetting&) = delete;
  SymlinkSetting& operator=(const SymlinkSetting&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  int lock_ = -1;
  int earlier_ = -1;  // the value to put back, or -1 when nothing was changed
  bool ok_ = false;
  std::string why_;
};

}  // namespace zt

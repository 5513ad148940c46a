// End-to-end test harness: runs the built programs in a fresh scratch
// directory and captures what they did.
//
//   class MyTest : public e2e::Test {};
//   TEST_F(MyTest, Case) {
//     dir.write("a.rsp", "-i=2\n");
//     e2e::RESULT r = e2e::run(ZOLVANE_PATH, {"@a.rsp"}, dir.path());
//     EXPECT_EQ(r.status, 0);
//   }
//
// A program runs with the scratch directory as its working directory, its
// standard output and standard error captured separately, and its standard
// input either the given text or empty.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a file inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes (replaces) a file inside the directory; fails the test on error.
  void write(const std::string& name, const std::string& content) const;
  // The whole content of a file inside the directory, or nullopt if it cannot be read.
  std::optional<std::string> read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Names of the entries of the directory, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

struct RUNOPTS {
  // Text fed to standard input (closed after it); without it, standard input
  // is /dev/null.
  std::optional<std::string> input;
  // Runs in the child after its descriptors are set up, just before exec:
  // e.g. to close or replace a descriptor, or to set a resource limit.
  std::function<void()> setup;
};

struct RESULT {
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
  int status = -1;   // exit status, or -1 when ended by a signal
  int signal = 0;    // the terminating signal, or 0 when it exited
};

// Runs program with args (argv[0] is program) in directory dir and waits
// for it to end.
RESULT run(const std::string& program, const std::vector<std::string>& args,
           const std::string& dir, const RUNOPTS& opts = {});

// Fixture with a fresh scratch directory per test.
class Test : public ::testing::Test {
 protected:
  TempDir dir;
  RESULT run(const std::string& program, const std::vector<std::string>& args,
             const RUNOPTS& opts = {}) {
    return e2e::run(program, args, dir.path(), opts);
  }
};

}  // namespace e2e

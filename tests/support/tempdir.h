// Scratch directories for tests: a fresh directory per object, removed with
// everything in it when the object goes.
//
//   zt::TempDir dir;
//   dir.write("a.rsp", "-i=2\n");
//   run(program, {"@" + dir.file("a.rsp")});
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zt {

// A fresh directory under $TMPDIR (or /tmp); the constructor throws when it
// cannot make one. A test may take permissions away inside it; the removal
// gives them back first, and a directory that cannot be removed fails the test.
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

}  // namespace zt

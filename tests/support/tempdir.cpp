/*
 * Makes a uniquely named directory, gives tests simple file access inside it, and deletes the tree
 * at the end of the object's life. The constructor fixes path_, and the other methods build their
 * paths from it. Failures in writing and removal are reported as GoogleTest failures, while
 * reading, testing and listing report through their results.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zt {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zolv-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // Without a directory a test must not go on: its files would land
  // elsewhere. GoogleTest reports the exception as the test's failure.
  if (!mkdtemp(buf.data()))
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have taken permissions away; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the link test keeps the permission change from reaching a
    // directory outside the tree. The change comes before increment, which is what opens the
    // directory.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // A successful remove_all clears ec, so an earlier failure to change permissions does not count
  // by itself.
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
  // Closing flushes the buffer, so the check below catches a failed open, write or flush alike.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << file(name);
}

std::optional<std::string> TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const {
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(file(name), ec));
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zt

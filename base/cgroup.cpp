// The walk over the process's control groups (base/cgroup.h).
#include "base/cgroup.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// True when the comma-separated list holds name.
bool listed(const std::string& list, const char* name) {
  const size_t n = std::strlen(name);
  // With at equal to the size one more pass runs, so an empty last entry is compared too; after it
  // at is size + 1 and the loop ends.
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    // Lengths must agree, so "cpu" does not match the start of "cpuset": 6 characters against 3.
    if (comma - at == n && list.compare(at, n, name) == 0) return true;
    at = comma + 1;
  }
  return false;
}

// Tests search permission, so a directory that cannot be entered counts as absent.
bool isdir(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The group at mount + group and every group above it, up to the mount.
void upward(const std::string& mount, std::string group, bool v2, std::vector<BASECGROUPDIR>* out) {
  // "/a/b" gives mount/a/b, mount/a and then mount itself; "/" is stripped to nothing and gives
  // the mount alone.
  for (;;) {
    while (!group.empty() && group.back() == '/') group.pop_back();
    out->push_back(BASECGROUPDIR{mount + group, v2});
    if (group.empty()) break;
    const size_t slash = group.find_last_of('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

std::vector<BASECGROUPDIR> basecgroupwalk(const char* membership, const char* root,
                                          const char* controller) {
  std::vector<BASECGROUPDIR> dirs;
  FILE* f = std::fopen(membership, "r");
  if (!f) return dirs;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    // "id:controllers:path"; v2 has id 0 and no controllers.
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t c1 = s.find(':');
    // A missing first colon carries npos into c2, so the one test below drops lines short of
    // either colon.
    const size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string id = s.substr(0, c1), controllers = s.substr(c1 + 1, c2 - c1 - 1);
    // Takes everything after the second colon, so a path containing colons stays whole.
    const std::string group = s.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      upward(root, group, true, &dirs);
    } else if (listed(controllers, controller)) {
      std::string mount = std::string(root) + "/" + controllers;
      if (!isdir(mount)) mount = std::string(root) + "/" + controller;
      upward(mount, group, false, &dirs);
    }
  }
  std::fclose(f);
  return dirs;
}

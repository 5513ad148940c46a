// The walk over the process's control groups, on fixture trees: v2's group
// and those above it, a v1 hierarchy under its joint mount ("cpu,cpuacct")
// or under the controller's own name where that is all there is, a
// hierarchy of other controllers passed over, both kinds at once.
#include "base/cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace {

struct WALKCASE {
  const char* name;
  const char* membership;            // /proc/self/cgroup
  std::vector<const char*> dirs;     // directories below the mount
  const char* controller;
  std::vector<std::pair<std::string, bool>> want;  // paths below the mount, v2
};

void PrintTo(const WALKCASE& c, std::ostream* os) { *os << c.name; }

const WALKCASE walkcases[] = {
    {"V2GroupAndAbove", "0::/a/b\n", {"a/b"}, "memory", {{"/a/b", true}, {"/a", true}, {"", true}}},
    {"V2RootGroup", "0::/\n", {}, "cpu", {{"", true}}},
    {"V2TrailingSlashes", "0::/job//\n", {"job"}, "pids", {{"/job", true}, {"", true}}},
    {"V1JointMount", "4:cpu,cpuacct:/a\n", {"cpu,cpuacct/a"}, "cpu",
     {{"/cpu,cpuacct/a", false}, {"/cpu,cpuacct", false}}},
    // The joint mount is not there: the controller's own name ("cpu", "memory").
    {"V1ControllerMount", "3:cpu:/a\n", {"cpu/a"}, "cpu", {{"/cpu/a", false}, {"/cpu", false}}},
    {"V1LinkBesideAJointList", "4:cpu,memory:/job/7\n0::/\n", {"memory/job/7"}, "memory",
     {{"/memory/job/7", false}, {"/memory/job", false}, {"/memory", false}, {"", true}}},
    {"V1OtherControllers", "4:memory:/a\n2:cpuacct:/a\n", {"memory/a", "cpuacct/a"}, "cpu", {}},
    {"HybridInFileOrder", "4:cpu,cpuacct:/a\n0::/b\n", {"cpu,cpuacct/a", "b"}, "cpu",
     {{"/cpu,cpuacct/a", false}, {"/cpu,cpuacct", false}, {"/b", true}, {"", true}}},
    {"MalformedLinesPassedOver", "garbage\n7:pids\n0::/p\n", {"p"}, "pids",
     {{"/p", true}, {"", true}}},
    {"NoMembership", "", {}, "memory", {}},
};

class CgroupWalk : public ::testing::TestWithParam<WALKCASE> {};

TEST_P(CgroupWalk, TheGroupsThatBindTheProcess) {
  const WALKCASE& c = GetParam();
  zt::TempDir scratch;
  const std::filesystem::path root = scratch.path();
  std::ofstream(root / "self-cgroup") << c.membership;
  for (const char* d : c.dirs) std::filesystem::create_directories(root / "fs" / d);
  const std::string membership = (root / "self-cgroup").string(), mount = (root / "fs").string();
  std::vector<std::pair<std::string, bool>> got;
  for (const BASECGROUPDIR& d : basecgroupwalk(membership.c_str(), mount.c_str(), c.controller)) {
    ASSERT_EQ(d.path.compare(0, mount.size(), mount), 0) << d.path << " is not below the mount";
    got.emplace_back(d.path.substr(mount.size()), d.v2);
  }
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Trees, CgroupWalk, ::testing::ValuesIn(walkcases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CgroupWalk, NoMembershipFile) {
  EXPECT_TRUE(basecgroupwalk("/nonexistent/cgroup", "/nonexistent", "memory").empty());
}

}  // namespace

// The headroom of the memory check: each control group's limit less its
// usage, inactive file pages not counted (v2 memory.current and memory.stat
// inactive_file; v1 memory.usage_in_bytes and total_inactive_file), the
// smallest over the group and its ancestors; the limit alone where the
// usage cannot be read. A 600 MiB group that already uses most of it leaves
// little room, which the limit alone did not show (a shape that passed the
// check was then killed by the OOM killer).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/memlimit.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace {

struct ROOMCASE {
  const char* name;
  const char* membership;                                  // /proc/self/cgroup
  std::vector<std::pair<const char*, const char*>> files;  // below the mount
  uint64_t limit;                                          // basecgrouplimit
  uint64_t room;                                           // basecgroupheadroom
};

void PrintTo(const ROOMCASE& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t MIB = 1 << 20;

const ROOMCASE roomcases[] = {
    {"V2UsageLessInactiveFiles", "0::/job\n",
     {{"job/memory.max", "629145600\n"},
      {"job/memory.current", "524288000\n"},
      {"job/memory.stat", "anon 400000000\nfile 124288000\ninactive_file 104857600\n"}},
     600 * MIB, 600 * MIB - (500 * MIB - 100 * MIB)},
    {"V2ParentLeavesLess", "0::/a/b\n",
     {{"a/b/memory.max", "max\n"},
      {"a/b/memory.current", "10485760\n"},
      {"a/memory.max", "104857600\n"},
      {"a/memory.current", "94371840\n"},
      {"a/memory.stat", "inactive_file 0\n"}},
     100 * MIB, 10 * MIB},
    {"V2OverTheLimitLeavesNothing", "0::/full\n",
     {{"full/memory.max", "1048576\n"}, {"full/memory.current", "2097152\n"}}, 1 * MIB, 0},
    {"V2UsageUnreadableLimitAlone", "0::/job\n", {{"job/memory.max", "3145728\n"}}, 3 * MIB,
     3 * MIB},
    {"V1MemoryController", "4:cpu,memory:/job/7\n0::/\n",
     {{"memory/job/7/memory.limit_in_bytes", "629145600\n"},
      {"memory/job/7/memory.usage_in_bytes", "104857600\n"},
      {"memory/job/7/memory.stat", "inactive_file 1\ntotal_inactive_file 52428800\n"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
     600 * MIB, 600 * MIB - 50 * MIB},
    {"NoLimitAnywhere", "0::/a\n", {{"a/memory.max", "max\n"}, {"a/memory.current", "5\n"}},
     UINT64_MAX, UINT64_MAX},
};

class Headroom : public ::testing::TestWithParam<ROOMCASE> {};

TEST_P(Headroom, LimitLessUsageOverTheGroups) {
  const ROOMCASE& c = GetParam();
  zt::TempDir scratch;
  const std::filesystem::path root = scratch.path();
  std::ofstream(root / "self-cgroup") << c.membership;
  for (const auto& [rel, text] : c.files) {
    std::filesystem::path p = root / "fs" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  const std::string membership = (root / "self-cgroup").string(), mount = (root / "fs").string();
  EXPECT_EQ(basecgrouplimit(membership.c_str(), mount.c_str()), c.limit);
  EXPECT_EQ(basecgroupheadroom(membership.c_str(), mount.c_str()), c.room);
}

INSTANTIATE_TEST_SUITE_P(Trees, Headroom, ::testing::ValuesIn(roomcases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under an address-space limit the room is the limit less the process's size,
// and the headroom is no larger.
TEST(AddressRoom, LimitLessTheProcessSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address-space limit";
#else
  zt::CHILD c = zt::runchild([] {
    if (baseaddressroom() != UINT64_MAX) _exit(2);  // the test runs without a limit
    struct rlimit lim = {rlim_t{4} << 30, rlim_t{4} << 30};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    uint64_t room = baseaddressroom();
    if (room == 0 || room >= (uint64_t{4} << 30)) _exit(4);
    _exit(basememheadroom() <= room ? 0 : 5);
  });
  EXPECT_EQ(c.status, 0) << "2: a limit without one set, 3: setrlimit, 4: room, 5: headroom";
#endif
}

}  // namespace

// What the process may use: the control groups' CPU quota read from fixture
// trees, OMP_NUM_THREADS as a cap, the affinity mask.
#include "engine/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/pool.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace {

// --- The CPU quota -----------------------------------------------------------

struct QUOTACASE {
  const char* name;
  const char* membership;                            // /proc/self/cgroup
  std::vector<std::pair<const char*, const char*>> files;  // path under the root, content
  // Expected number of processors: quota divided by period, rounded up, or 0 where no usable quota
  // is found.
  int want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const QUOTACASE& c, std::ostream* os) { *os << c.name; }

class CpuQuota : public ::testing::TestWithParam<QUOTACASE> {};

TEST_P(CpuQuota, ReadFromTheProcessGroups) {
  const QUOTACASE& c = GetParam();
  zt::TempDir dir;
  dir.write("cgroup", c.membership);
  const std::string root = dir.file("fs");
  // Builds the case's tree on disk; with an empty list not even the root directory exists when the
  // quota is read.
  for (const auto& [path, content] : c.files) {
    // Starting at the root's own length makes the root first, then each parent: a/b/cpu.max gives
    // fs, fs/a and fs/a/b. The last part has no slash after it, so it stays free for the file. The
    // result of mkdir is ignored because a second file in the same group finds its directories
    // already there.
    const std::string full = root + "/" + path;
    for (size_t at = root.size(); at != std::string::npos; at = full.find('/', at + 1))
      mkdir(full.substr(0, at).c_str(), 0755);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the quota is read.
    std::ofstream(full) << content;
  }
  EXPECT_EQ(nncpuquota(dir.file("cgroup").c_str(), root.c_str()), c.want);
}

// Fractions round up: 250000/100000 is 2.5 and gives 3, 20000/100000 is 0.2 and gives 1. The
// smallest quota counts, both along a path (3 above 8 gives 3) and across the two hierarchies (6
// and 2 give 2). Names become part of the test names, so they must be unique and free of
// punctuation.
const QUOTACASE quotacases[] = {
    {"V2NoQuota", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, 0},
    {"V2Whole", "0::/a\n", {{"a/cpu.max", "200000 100000\n"}}, 2},
    {"V2RoundedUp", "0::/a\n", {{"a/cpu.max", "150000 100000\n"}}, 2},
    {"V2BelowOne", "0::/a\n", {{"a/cpu.max", "20000 100000\n"}}, 1},
    {"V2ParentSmaller", "0::/a/b\n",
     {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}}, 3},
    {"V2ChildSmaller", "0::/a/b\n",
     {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "100000 100000\n"}}, 1},
    {"V2RootGroup", "0::/\n", {{"cpu.max", "400000 100000\n"}}, 4},
    {"V2NoFile", "0::/a\n", {}, 0},
    {"V2Garbage", "0::/a\n", {{"a/cpu.max", "lots\n"}}, 0},
    {"V2ZeroPeriod", "0::/a\n", {{"a/cpu.max", "100000 0\n"}}, 0},
    {"V1NoQuota", "4:cpu,cpuacct:/a\n",
     {{"cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
     0},
    {"V1Quota", "4:cpu,cpuacct:/a\n",
     {{"cpu,cpuacct/a/cpu.cfs_quota_us", "250000\n"},
      {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
     3},
    {"V1CpuMount", "3:cpu:/a\n",
     {{"cpu/a/cpu.cfs_quota_us", "50000\n"}, {"cpu/a/cpu.cfs_period_us", "10000\n"}}, 5},
    {"V1ParentQuota", "4:cpu,cpuacct:/a/b\n",
     {{"cpu,cpuacct/a/cpu.cfs_quota_us", "100000\n"},
      {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
      {"cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
      {"cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"}},
     1},
    {"V1OtherControllers", "4:memory:/a\n2:cpuacct:/a\n",
     {{"memory/a/cpu.cfs_quota_us", "100000\n"}, {"memory/a/cpu.cfs_period_us", "100000\n"}}, 0},
    {"HybridSmallest", "4:cpu,cpuacct:/a\n0::/b\n",
     {{"cpu,cpuacct/a/cpu.cfs_quota_us", "600000\n"},
      {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
      {"b/cpu.max", "200000 100000\n"}},
     2},
    {"NoMembership", "", {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Trees, CpuQuota, ::testing::ValuesIn(quotacases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuQuota, NoMembershipFile) { EXPECT_EQ(nncpuquota("/nonexistent/cgroup", "/nonexistent"), 0); }

// --- OMP_NUM_THREADS ---------------------------------------------------------

TEST(OmpThreads, TheFirstNumberOfAValidList) {
  // The whole list must be valid before its first number counts: "2,0" and "2," give 0, not 2.
  // Blanks around numbers are accepted, and a number too large for an int is held at 2147483647.
  const std::pair<const char*, int> rows[] = {
      {"4", 4},     {" 3 ", 3},   {"2,1", 2},   {"6, 2 ,1", 6}, {"1", 1},
      {"0", 0},     {"", 0},      {"x", 0},     {"-2", 0},      {"2,", 0},
      {"2,0", 0},   {"3x", 0},    {"99999999999999999999", 2147483647}};
  for (const auto& [text, want] : rows) EXPECT_EQ(nnompthreads(text), want) << "[" << text << "]";
  // getenv returns null for an unset variable, which must read as no cap.
  EXPECT_EQ(nnompthreads(nullptr), 0);
}

// Runs in a child because the changed environment and affinity mask would otherwise carry over
// into later tests.
TEST(ThreadsMax, BoundedByTheAffinityMaskAndOmpNumThreads) {
  zt::CHILD c = zt::runchild([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    setenv("OMP_NUM_THREADS", "64", 1);
    const int all = nncpusallowed();
    setenv("OMP_NUM_THREADS", "1", 1);
    const int capped = nncpusallowed(), teamcapped = nnthreadsmax();
    // With the cap gone, a count of 1 below can come only from the mask.
    unsetenv("OMP_NUM_THREADS");
    // Status 2 keeps a refused mask, as where processor 0 is not available to the process, apart
    // from a wrong count, which exits with 1.
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    const int pinned = nncpusallowed(), teampinned = nnthreadsmax();
    std::printf("%d %d %d, team %d %d (affinity %d)\n", all, capped, pinned, teamcapped, teampinned,
                nnaffinitycpus());
    _exit(all >= 1 && all <= 64 && capped == 1 && pinned == 1 && teamcapped == 1 && teampinned == 1 &&
                  nnaffinitycpus() == 1
              ? 0
              : 1);
  });
  EXPECT_EQ(c.status, 0) << c.out;
}

}  // namespace

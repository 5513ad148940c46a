// The thread check: as many threads as can really be created, at OpenMP's
// stack size, so that OpenMP's own creation never fails (libgomp ends the
// process with "Thread creation failed" when it does); OMP_STACKSIZE read as
// libgomp reads it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "engine/threads.h"
#include "support/child.h"

namespace {

struct STACKCASE {
  const char* omp;   // OMP_STACKSIZE, or nullptr
  const char* gomp;  // GOMP_STACKSIZE, or nullptr
  size_t want;       // 0: the C library's default
};

void PrintTo(const STACKCASE& c, std::ostream* os) {
  *os << (c.omp ? c.omp : "-") << " / " << (c.gomp ? c.gomp : "-");
}

class ThreadStack : public ::testing::TestWithParam<STACKCASE> {};

TEST_P(ThreadStack, ReadAsOpenMPReadsIt) {
  const STACKCASE& c = GetParam();
  zt::CHILD r = zt::runchild([&] {
    unsetenv("OMP_STACKSIZE");
    unsetenv("GOMP_STACKSIZE");
    const size_t fallback = nnthreadstack();
    if (c.omp) setenv("OMP_STACKSIZE", c.omp, 1);
    if (c.gomp) setenv("GOMP_STACKSIZE", c.gomp, 1);
    _exit(nnthreadstack() == (c.want ? c.want : fallback) ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ThreadStack,
    ::testing::Values(STACKCASE{"512", nullptr, 512u << 10}, STACKCASE{"2M", nullptr, 2u << 20},
                      STACKCASE{" 1 g ", nullptr, 1u << 30}, STACKCASE{"100B", nullptr, 100},
                      STACKCASE{"16k", nullptr, 16u << 10}, STACKCASE{nullptr, "3M", 3u << 20},
                      STACKCASE{"1M", "3M", 1u << 20}, STACKCASE{"x", nullptr, 0},
                      STACKCASE{"12Q", nullptr, 0}, STACKCASE{nullptr, nullptr, 0}));

// A field of /proc/self/status (VmSize in kB, Threads).
// (Unused in the sanitized build, which leaves out the tests under limits.)
[[maybe_unused]] long status(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string key; f >> key;) {
    if (key == field + ":") {
      long v = 0;
      f >> v;
      return v;
    }
  }
  return -1;
}

// An address-space limit that holds this process and about three more
// thread stacks: fewer than the eight asked for can be had, and a team of
// that many forms without OpenMP ending the process.
TEST(ThreadsFit, FewerWhereFewerFitAndTheTeamForms) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address-space limit";
#else
  zt::CHILD c = zt::runchild([] {
    setenv("OMP_STACKSIZE", "8M", 1);
    const long size = status("VmSize") * 1024;
    if (size <= 0) _exit(2);
    const rlim_t lim = static_cast<rlim_t>(size) + (rlim_t{3} * (8u << 20)) + (rlim_t{4} << 20);
    struct rlimit r = {lim, lim};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    const int n = nnthreadsfit(8);
    if (n < 1 || n >= 8) _exit(4);
    const int team = nnteamstart(n);
    // The team's threads stay for later regions: the process has n now.
    const long threads = status("Threads");
    std::printf("%d asked, team of %d, %ld threads\n", n, team, threads);
    std::fflush(stdout);
    _exit(team == n && threads == n ? 0 : 5);
  });
  EXPECT_EQ(c.status, 0) << "2: no VmSize, 3: setrlimit, 4: not fewer than asked, 5: team size: "
                         << c.out;
  EXPECT_EQ(c.err, "");
#endif
}

TEST(ThreadsFit, AllWhereAllFit) {
  zt::CHILD c = zt::runchild([] { _exit(nnthreadsfit(4) == 4 ? 0 : 1); });
  EXPECT_EQ(c.status, 0);
}

}  // namespace

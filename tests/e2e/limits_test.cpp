// Both programs under an address-space limit (ulimit -v). Under such a
// limit the team's threads are made at the start, before the memory check,
// and a thread that cannot be made leaves the team smaller: a limit too
// tight for the run is refused with status 10 before anything is allocated,
// and any other ends as a normal run, on as many threads as fit, with
// nothing on standard error and no file left behind. (The control-group
// edges are in dev/limitcheck, which needs root.)
#include <sys/resource.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// 256-256-10 on 2000 patterns: enough work per epoch for a team of every
// thread the machine has.
const std::vector<std::string> SHAPE = {"-i=256", "-o=10", "-hh=1", "-h=256", "-samp=2000"};

// (Unused in the sanitized build, which leaves out the tests under limits.)
[[maybe_unused]] void writesets(const e2e::TempDir& dir) {
  std::string trn, rgn;
  uint64_t x = 12345;
  char num[16];
  for (int p = 0; p < 2000; p++) {
    std::string row;
    for (int j = 0; j < 256; j++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      std::snprintf(num, sizeof num, "%.2f ", static_cast<double>(x >> 40) / 16777216.0);
      row += num;
    }
    rgn += row + "\n";
    for (int j = 0; j < 10; j++) row += j == p % 10 ? "1 " : "0 ";
    trn += row + "\n";
  }
  dir.write("s.trn", trn);
  dir.write("s.rgn", rgn);
}

struct LIMITCASE {
  const char* name;
  bool trainer;
  int mib;      // the address-space limit
  int status;   // 10: refused before anything is allocated; 0: the run completes
};

void PrintTo(const LIMITCASE& c, std::ostream* os) { *os << c.name; }

const LIMITCASE limitcases[] = {
    {"TrainerTooTight", true, 16, 10},     {"TrainerTight", true, 64, 0},
    {"TrainerModest", true, 160, 0},       {"TrainerLoose", true, 512, 0},
    {"RecognizerTooTight", false, 12, 10}, {"RecognizerTight", false, 64, 0},
    {"RecognizerModest", false, 160, 0},   {"RecognizerLoose", false, 512, 0},
};

class AddressLimit : public e2e::Test, public ::testing::WithParamInterface<LIMITCASE> {};

// The files of a completed run are those of the same run without a limit,
// byte for byte (on however many threads fitted).
TEST_P(AddressLimit, RefusedOrCompletedNeverAborted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address-space limit";
#else
  const LIMITCASE& c = GetParam();
  writesets(dir);
  std::vector<std::string> train = SHAPE, recog = SHAPE;
  for (const std::string& a : {"-ftrain=" + dir.file("s.trn"), std::string("-err=1"),
                               std::string("-tdump=-1"), std::string("-fdump=w.dmp")})
    train.push_back(a);
  for (const std::string& a : {"-frecog=" + dir.file("s.rgn"), std::string("-fdump=w.dmp"),
                               std::string("-fout=r.out")})
    recog.push_back(a);
  e2e::TempDir other;  // the same runs without a limit
  ASSERT_EQ(zt::run(TRAINER, train, other.path()).status, 0);
  ASSERT_EQ(zt::run(RECOGNIZER, recog, other.path()).status, 0);
  const std::string weights = other.read("w.dmp").value_or("");
  const std::string rows = other.read("r.out").value_or("");
  ASSERT_NE(weights, "");
  if (!c.trainer) dir.write("w.dmp", weights);

  e2e::RUNOPTS opts;
  const rlim_t lim = static_cast<rlim_t>(c.mib) << 20;
  opts.setup = [lim] {
    struct rlimit r = {lim, lim};
    setrlimit(RLIMIT_AS, &r);
  };
  e2e::RESULT r = run(c.trainer ? TRAINER : RECOGNIZER, c.trainer ? train : recog, opts);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status) << r.out;
  std::vector<std::string> files = {"s.rgn", "s.trn"};
  if (!c.trainer || c.status == 0) files.push_back("w.dmp");
  if (c.status == 10) {
    EXPECT_EQ(r.out, "nnerror 0: malloc error\n");
  } else if (c.trainer) {
    EXPECT_EQ(r.out.substr(r.out.rfind("zolvane: dump")), "zolvane: dump neural net to [w.dmp]\n");
    EXPECT_EQ(dir.read("w.dmp").value_or(""), weights);
  } else {
    EXPECT_EQ(r.out, "opening dump file [w.dmp] ...\nstart recognizing...\n");
    EXPECT_EQ(dir.read("r.out").value_or(""), rows);
    files.insert(files.begin(), "r.out");
  }
  EXPECT_EQ(dir.list(), files);
#endif
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressLimit, ::testing::ValuesIn(limitcases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nn/adapt.h"
#include "nn/dump.h"
#include "nn/net.h"
#include "nn/nnerror.h"
#include "nn/random.h"
#include "nn/train.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace {

// The four exclusive-or patterns with a freshly built 2-4-1 network, with the
// library state as a new process has it.
struct XOR {
  NET* net;
  VECTOR* in[4];
  VECTOR* t[4];
  XOR() {
    nnrandomreset();
    wplus = 1.5;
    wminus = 0.5;
    torerr = 0.001;
    coef = {0.5, 0.9, 0.5};
    nnstop = 0;
    const int16_t hidden[] = {4};
    net = nncreate(2, 2, 1, hidden);
    for (int p = 0; p < 4; p++) {
      in[p] = nnnewvector(2);
      t[p] = nnnewvector(1);
      in[p]->value[0] = (p >> 1) & 1;
      in[p]->value[1] = p & 1;
      t[p]->value[0] = (p == 1 || p == 2) ? 1.0 : 0.0;
    }
  }
  double train(int16_t report, int32_t tdump = 0, const char* dumpname = "unused.dmp",
               double goal = 0.01) {
    return nntrain(net, in, t, 4, goal, 0.5, 0.9, report, tdump, dumpname);
  }
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream is(s);
  std::string l;
  while (std::getline(is, l)) v.push_back(l);
  return v;
}

std::string readfile(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string s = zt::readall(f);
  std::fclose(f);
  return s;
}

std::string dumptext(NET* net) {
  FILE* f = std::tmpfile();
  nndump(f, net);
  std::fflush(f);
  std::string s = zt::readall(f);
  std::fclose(f);
  return s;
}

// The fixed random source makes the exclusive-or run a fixed sequence of
// epochs: 147 of them, ending at this error (pinned from a run of this build
// after the exponential's MPFR check and dev/crosscheck passed: the same
// bits on x86-64 with and without FMA and AVX-512, and on aarch64).
TEST(Train, XorReachesTheGoalInPinnedEpochs) {
  XOR x;
  zt::CAPTURE out(1);
  double err = x.train(1);
  std::vector<std::string> l = lines(out.take());
  EXPECT_EQ(err, 0x1.fe0c39a2b3ea1p-8);  // 0.0077827110969363187
  ASSERT_EQ(l.size(), 147u);
  EXPECT_EQ(l[0], "nntrain: cycle 1, mean square error per unit =0.449842");
  EXPECT_EQ(l[146], "nntrain: cycle 147, mean square error per unit =0.007783");
  // The error of every earlier epoch was above the goal.
  for (size_t i = 0; i + 1 < l.size(); i++) {
    double e = std::strtod(l[i].substr(l[i].find('=') + 1).c_str(), nullptr);
    EXPECT_GT(e, 0.0099) << l[i];
  }
}

// Rejected epochs repeat the carried error on their line; the exclusive-or
// run has some, and a repeated value never comes from an accepted rise.
TEST(Train, RejectedEpochLineRepeatsTheCarriedError) {
  XOR x;
  zt::CAPTURE out(1);
  x.train(1);
  std::vector<std::string> l = lines(out.take());
  int repeats = 0;
  for (size_t i = 1; i < l.size(); i++)
    if (l[i].substr(l[i].find('=')) == l[i - 1].substr(l[i - 1].find('='))) repeats++;
  EXPECT_GT(repeats, 0);
}

// report r prints exactly the lines of report 1 whose cycle is a multiple of
// |r|; report 0 prints nothing.
class Report : public ::testing::TestWithParam<int16_t> {};

TEST_P(Report, PrintsEveryMultiple) {
  std::vector<std::string> all;
  {
    XOR x;
    zt::CAPTURE out(1);
    x.train(1);
    all = lines(out.take());
  }
  int16_t r = GetParam();
  std::string want;
  if (r != 0)
    for (size_t i = 0; i < all.size(); i++)
      if ((i + 1) % std::abs(r) == 0) want += all[i] + "\n";
  XOR x;
  zt::CAPTURE out(1);
  x.train(r);
  EXPECT_EQ(out.take(), want);
}

INSTANTIATE_TEST_SUITE_P(Intervals, Report, ::testing::Values(0, 1, 10, -10, 100));

// The cycle count is 64-bit: numbering and the report test go on past 32767.
TEST(Train, ReportPastSixteenBits) {
  reportint = 10000;
  zt::CAPTURE out(1);
  nnreport(40000, 0.5);
  nnreport(40001, 0.5);
  reportint = -7;
  nnreport(4294967299LL, 0.25);  // 7 * 613566757
  EXPECT_EQ(out.take(),
            "nntrain: cycle 40000, mean square error per unit =0.500000\n"
            "nntrain: cycle 4294967299, mean square error per unit =0.250000\n");
}

TEST(Train, GoalAtTheStartErrorRunsNoEpoch) {
  for (double goal : {3.37e38, 1e39}) {
    XOR x;
    std::string before = dumptext(x.net);
    zt::CAPTURE out(1);
    EXPECT_EQ(x.train(1, 0, "unused.dmp", goal), 3.37e38);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(dumptext(x.net), before);
    EXPECT_EQ(x.net->layer[1]->neuron[0]->dbias, 0.0);
  }
}

// A negative interval dumps after every epoch: the file holds the network of
// the last epoch, and a file that cannot be written gives one line per epoch
// on standard error while training goes on.
TEST(Train, NegativeTdumpDumpsEveryEpoch) {
  zt::TempDir s;
  {
    XOR x;
    std::string name = s.file("xor.dmp");
    zt::CAPTURE err(2);
    x.train(0, -1, name.c_str());
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(readfile(name), dumptext(x.net));
  }
  {
    XOR x;
    std::string name = s.file("missing/xor.dmp");
    zt::CAPTURE err(2);
    EXPECT_EQ(x.train(0, -5, name.c_str()), 0x1.fe0c39a2b3ea1p-8);
    std::string want;
    for (int i = 0; i < 147; i++) want += std::string(baseprogname()) + ": cannot write [" + name + "]\n";
    EXPECT_EQ(err.take(), want);
  }
}

TEST(Train, ZeroOrLongTdumpWritesNoFile) {
  zt::TempDir s;
  for (int32_t tdump : {0, 3600}) {
    XOR x;
    std::string name = s.file("xor.dmp");
    x.train(0, tdump, name.c_str());
    EXPECT_EQ(readfile(name), "<missing>") << tdump;
  }
}

// A stop request is honoured right after the progress line, before the
// timed dump of that epoch.
TEST(Train, StopReturnsAfterTheProgressLine) {
  zt::TempDir s;
  XOR x;
  std::string name = s.file("xor.dmp");
  nnstop = 1;
  zt::CAPTURE out(1);
  double err = x.train(1, -1, name.c_str());
  nnstop = 0;
  EXPECT_EQ(out.take(), "nntrain: cycle 1, mean square error per unit =0.449842\n");
  EXPECT_NEAR(err, 0.449842, 5e-7);
  EXPECT_EQ(readfile(name), "<missing>");
}

// A stop that comes during a timed dump ends the training right after that
// dump, as if it had come during the epoch before: no further epoch. The
// dump goes into a FIFO; its reader sets the stop at the first bytes, and
// the dump (a 100-100-1 network, about 90 KB of text, more than a pipe
// holds) cannot end before the reader has taken the rest.
TEST(Train, StopDuringTimedDumpStartsNoFurtherEpoch) {
  zt::TempDir s;
  nnrandomreset();
  coef = {0.5, 0.9, 0.5};
  nnstop = 0;
  const int16_t hidden[] = {100};
  NET* net = nncreate(2, 100, 1, hidden);
  VECTOR* in[2];
  VECTOR* t[2];
  for (int p = 0; p < 2; p++) {
    in[p] = nnnewvector(100);
    t[p] = nnnewvector(1);
    for (int j = 0; j < 100; j++) in[p]->value[j] = (p + j) % 3 == 0 ? 1.0 : 0.0;
    t[p]->value[0] = p;
  }
  const std::string fifo = s.file("dump.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  size_t got = 0;
  std::thread reader([&] {
    FILE* f = std::fopen(fifo.c_str(), "r");
    if (f == nullptr) return;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
      if (got == 0) nnstop = 1;
      got += n;
    }
    std::fclose(f);
  });
  zt::CAPTURE out(1);
  nntrain(net, in, t, 2, -1.0, 0.5, 0.9, 1, -1, fifo.c_str());
  std::string text = out.take();
  reader.join();
  nnstop = 0;
  EXPECT_EQ(lines(text).size(), 1u) << text;
  EXPECT_EQ(text.rfind("nntrain: cycle 1, ", 0), 0u) << text;
  EXPECT_EQ(got, dumptext(net).size());
}

// Inputs near 1e300 into units that start unsaturated (all weights 0): the
// second epoch's summed squared gradient overflows, the trial change becomes
// NaN, and the run ends as diverged before that epoch's progress line. The
// timed dump of the first epoch stays.
TEST(Train, HugeInputsDiverge) {
  zt::TempDir s;
  std::string name = s.file("huge.dmp");
  zt::CHILD c = zt::runchild([&name] {
    nnrandomreset();
    wplus = 0.0;
    wminus = 0.0;
    coef = {0.5, 0.9, 0.5};
    const int16_t hidden[] = {2};
    NET* net = nncreate(2, 2, 1, hidden);
    VECTOR* in[2];
    VECTOR* t[2];
    for (int p = 0; p < 2; p++) {
      in[p] = nnnewvector(2);
      t[p] = nnnewvector(1);
      in[p]->value[0] = 1e300 * (p + 1);
      in[p]->value[1] = -3e300;
      t[p]->value[0] = p;
    }
    nntrain(net, in, t, 2, 0.01, 0.5, 0.9, 1, -1, name.c_str());
  });
  EXPECT_EQ(c.status, 11);
  EXPECT_EQ(c.out,
            "nntrain: cycle 1, mean square error per unit =0.250000\n"
            "nnerror 11: training diverged\n");
  std::string dump = readfile(name);
  EXPECT_NE(dump, "<missing>");
  EXPECT_EQ(dump.find("inf"), std::string::npos);
  EXPECT_EQ(dump.find("nan"), std::string::npos);
}

}  // namespace

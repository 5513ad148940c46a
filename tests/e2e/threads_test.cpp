// The programs write the same bytes on one thread and on several: the
// trainer's progress lines and weights file, the recognizer's result file,
// for a network large enough that the training engine forms a team of
// threads (100-100-10, 1000 patterns: about 66 million operations per epoch),
// through accepted and rejected epochs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e.h"

namespace {

// A training set of 1000 patterns, 100 inputs and 10 one-hot targets, and a
// recognition set of the first 200 inputs, from a fixed generator.
void writesets(const e2e::TempDir& dir) {
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::string trn, rgn;
  char num[32];
  for (int p = 0; p < 1000; ++p) {
    double x[100], sum = 0.0;
    std::string row;
    for (double& v : x) {
      v = next();
      std::snprintf(num, sizeof num, "%f ", v);
      row += num;
    }
    for (int i = 0; i < 10; ++i) sum += x[i];
    const int cls = static_cast<int>(sum) % 10;
    trn += row;
    if (p < 200) rgn += row + "\n";
    for (int j = 0; j < 10; ++j) trn += j == cls ? "0.900000 " : "0.100000 ";
    trn += "\n";
  }
  dir.write("set.trn", trn);
  dir.write("set.rgn", rgn);
  // Goal 0.0482: the error falls to 0.0535 in two epochs, five trials are
  // rejected, the eighth epoch reaches the goal.
  dir.write("set.rsp",
            "-i=100\n-o=10\n-hh=1\n-h=100\n-ftrain=set.trn\n-samp=1000\n-r=1\n"
            "-w+=0.1\n-w-=-0.1\n-err=0.0482\n");
}

e2e::RUNOPTS threads(const char* n) {
  e2e::RUNOPTS o;
  o.setup = [n] { setenv("OMP_NUM_THREADS", n, 1); };
  return o;
}

struct Outcome {
  e2e::RESULT train, recog;
  std::string weights, rows;
};

Outcome runboth(const char* nthreads) {
  e2e::TempDir dir;
  writesets(dir);
  Outcome o;
  o.train = e2e::run(ZOLVANE_PATH, {"@set.rsp"}, dir.path(), threads(nthreads));
  o.weights = dir.read("zolvane.dmp").value_or("");
  o.recog = e2e::run(ZOLVISH_PATH, {"@set.rsp", "-frecog=set.rgn", "-samp=200", "-fout=set.out"},
                     dir.path(), threads(nthreads));
  o.rows = dir.read("set.out").value_or("");
  return o;
}

TEST(Threads, SameBytesOnOneAndOnSeveralThreads) {
  const Outcome one = runboth("1");
  ASSERT_EQ(one.train.status, 0) << one.train.err;
  ASSERT_EQ(one.recog.status, 0) << one.recog.err;
  // The run is the one described above: rejections included, goal reached.
  EXPECT_NE(one.train.out.find("nntrain: cycle 3, mean square error per unit =0.053521\n"),
            std::string::npos)
      << one.train.out;
  EXPECT_NE(one.train.out.find("nntrain: cycle 8, mean square error per unit =0.048145\n"),
            std::string::npos);
  EXPECT_FALSE(one.weights.empty());
  EXPECT_EQ(std::count(one.rows.begin(), one.rows.end(), '\n'), 200);
  for (const char* n : {"2", "7"}) {
    SCOPED_TRACE(std::string(n) + " threads");
    const Outcome many = runboth(n);
    EXPECT_EQ(many.train.status, 0);
    EXPECT_EQ(many.train.out, one.train.out);
    EXPECT_EQ(many.train.err, one.train.err);
    EXPECT_EQ(many.weights, one.weights);
    EXPECT_EQ(many.recog.status, 0);
    EXPECT_EQ(many.recog.out, one.recog.out);
    EXPECT_EQ(many.rows, one.rows);
  }
}

}  // namespace

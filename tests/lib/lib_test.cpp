// libzolvane against the programs: a library training writes the weights
// file zolvane writes with the same options, epoch for epoch the same
// errors, and the same overflow lines counted; segments give the same bits
// as one run; recognition gives zolvish's rows; errors come back as the
// programs' codes, messages and statuses, and the library never ends the
// process. The test links the shared library alone and runs the programs as
// processes, so it sees the library as its users do.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#include <zolvane.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/tempdir.h"

namespace {

const std::string EXAMPLES = std::string(ZOLV_SOURCE_DIR) + "/examples/";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  for (double x; in >> x;) v.push_back(x);
  return v;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string fmt(double x) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", x);
  return buf;
}

// A network's shape and settings, as options and as the library takes them.
struct NETCASE {
  const char* name;
  int ninput, noutput;
  std::vector<int> hidden;
  double wminus, wplus, torerr, goal;
  const char* trainfile;  // in examples/, or "" for rows given here
  int count;
  std::vector<double> rows;  // when trainfile is ""
};

std::vector<std::string> options(const NETCASE& c) {
  std::vector<std::string> a = {"-i=" + std::to_string(c.ninput), "-o=" + std::to_string(c.noutput)};
  if (!c.hidden.empty()) {
    a.push_back("-hh=" + std::to_string(c.hidden.size()));
    for (int h : c.hidden) a.push_back("-h=" + std::to_string(h));
  }
  a.push_back("-samp=" + std::to_string(c.count));
  a.push_back("-w-=" + fmt(c.wminus));
  a.push_back("-w+=" + fmt(c.wplus));
  // %.17g: the tolerance exactly as the library gets it.
  char tol[64], goal[64];
  std::snprintf(tol, sizeof tol, "%.17g", c.torerr);
  std::snprintf(goal, sizeof goal, "%.17g", c.goal);
  a.push_back(std::string("-torerr=") + tol);
  a.push_back(std::string("-err=") + goal);
  return a;
}

// The rows of a case, split into inputs and targets.
struct ROWS {
  std::vector<double> in, tg;
};

ROWS rowsof(const NETCASE& c) {
  std::vector<double> all = c.trainfile[0] ? numbers(slurp(EXAMPLES + c.trainfile)) : c.rows;
  ROWS r;
  const size_t width = static_cast<size_t>(c.ninput + c.noutput);
  for (int p = 0; p < c.count; ++p) {
    const double* row = all.data() + p * width;
    r.in.insert(r.in.end(), row, row + c.ninput);
    r.tg.insert(r.tg.end(), row + c.ninput, row + width);
  }
  return r;
}

// The training set file for zolvane: the rows as the test gives them to the
// library, exactly (%.17g reads back to the same doubles).
std::string trntext(const NETCASE& c) {
  if (c.trainfile[0]) return slurp(EXAMPLES + c.trainfile);
  std::string t;
  char buf[64];
  for (size_t i = 0; i < c.rows.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.17g%c", c.rows[i], (i + 1) % (c.ninput + c.noutput) ? ' ' : '\n');
    t += buf;
  }
  return t;
}

ZOLVNET* build(const NETCASE& c, ZOLVERROR* err) {
  return zolvnew(c.ninput, c.noutput, static_cast<int>(c.hidden.size()), c.hidden.data(), c.wminus, c.wplus,
                 c.torerr, err);
}

std::vector<double> weights(const ZOLVNET* net, int rounded = 0) {
  std::vector<double> w(static_cast<size_t>(zolvsize(net)));
  EXPECT_EQ(zolvgetweights(net, w.data(), static_cast<int64_t>(w.size()), rounded, nullptr), 0);
  return w;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator's own count (its header is not always there).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the allocator has handed out and not taken back.
size_t inuse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Bits, not values: -0.0 and NaN payloads count.
bool samebits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// xor (the README's example), iris with its own bounds, and digits' shape
// and settings on its first 100 patterns: its trial points of epochs 201 to
// 204 overflow (1465, 692, 237 and 29 lines), then it reaches its goal at
// epoch 228. Iris on every fifth pattern, its inputs times 1000, overflows
// at every epoch and in its trained network.
const NETCASE XOR{"Xor", 2, 1, {4}, 0.5, 1.5, 0.001, 0.01, "xor.trn", 4, {}};
const NETCASE IRIS{"Iris", 4, 3, {8}, -1.0, 1.0, 0.001, 0.03, "iris.trn", 150, {}};
const NETCASE DIGITS{"Digits", 64, 10, {64}, -0.3, 0.3, 0.00001, 0.05, "digits.trn", 100, {}};

NETCASE irisscaled() {
  NETCASE c{"IrisScaled", 4, 3, {8}, -1.0, 1.0, 0.001, 0.1, "", 30, {}};
  std::vector<double> all = numbers(slurp(EXAMPLES + "iris.trn"));
  for (int p = 0; p < 150; p += 5)
    for (int j = 0; j < 7; ++j) c.rows.push_back(all[static_cast<size_t>(p * 7 + j)] * (j < 4 ? 1000.0 : 1.0));
  return c;
}

class Library : public ::testing::Test {
 protected:
  zt::TempDir dir;

  // zolvane with the case's options (and more) in the scratch directory,
  // its training set written there.
  zt::RESULT trainer(const NETCASE& c, std::vector<std::string> more, const zt::RUNOPTS& opts = {}) {
    dir.write("set.trn", trntext(c));
    std::vector<std::string> a = options(c);
    a.push_back("-ftrain=set.trn");
    a.insert(a.end(), more.begin(), more.end());
    return zt::run(ZOLVANE_PATH, a, dir.path(), opts);
  }

  // The library's training of the case, to its goal; the per-epoch errors
  // and overflow lines.
  struct TRAINED {
    int status;
    ZOLVRESULT res;
    std::vector<double> errors;
    std::vector<int64_t> overflows;
  };
  TRAINED libtrain(ZOLVNET* net, const NETCASE& c, int64_t room = 100000) {
    ROWS r = rowsof(c);
    TRAINED t{0, {}, std::vector<double>(static_cast<size_t>(room)), std::vector<int64_t>(static_cast<size_t>(room))};
    ZOLVERROR err{};
    t.status = zolvtrain(net, r.in.data(), r.tg.data(), c.count, c.goal, room, t.errors.data(), t.overflows.data(),
                         &t.res, &err);
    EXPECT_EQ(t.status, 0) << err.message;
    t.errors.resize(static_cast<size_t>(t.res.epochs));
    t.overflows.resize(static_cast<size_t>(t.res.epochs));
    return t;
  }
};

// ---------------------------------------------------------------------------
// The same weights file as zolvane, and the same progress, epoch for epoch.
// ---------------------------------------------------------------------------

// Networks trained one after another in this process, each compared with a
// zolvane process: every build and training starts from a fresh process's
// state (random source, coefficients, changes), whatever ran before. Xor
// comes twice, after the others.
TEST_F(Library, TrainingWritesZolvanesWeightsFile) {
  const NETCASE cases[] = {XOR, IRIS, irisscaled(), DIGITS, XOR};
  for (const NETCASE& c : cases) {
    SCOPED_TRACE(c.name);
    zt::RESULT prog = trainer(c, {"-r=1", "-fdump=prog.dmp"});
    ASSERT_EQ(prog.status, 0) << prog.out << prog.err;
    std::vector<std::string> out = lines(prog.out);
    ASSERT_GE(out.size(), 3u);

    ZOLVERROR err{};
    ZOLVNET* net = build(c, &err);
    ASSERT_NE(net, nullptr) << err.message;
    TRAINED t = libtrain(net, c);
    EXPECT_EQ(t.res.reason, ZOLV_GOAL);
    ASSERT_EQ(zolvdump(net, dir.file("lib.dmp").c_str(), &err), 0) << err.message;
    zolvfree(net);

    EXPECT_EQ(*dir.read("lib.dmp"), *dir.read("prog.dmp"));
    // zolvane: start, one progress line per epoch, the dump line.
    ASSERT_EQ(out.size(), t.errors.size() + 2);
    for (size_t i = 0; i < t.errors.size(); ++i)
      ASSERT_EQ(out[i + 1], "nntrain: cycle " + std::to_string(i + 1) + ", mean square error per unit =" +
                                fmt(t.errors[i]));
    EXPECT_EQ(t.res.cycle, t.res.epochs);
    EXPECT_EQ(t.res.error, t.errors.back());
    EXPECT_LE(t.res.error, c.goal);
  }
}

// A training resumed from a weights file: zolvload before the training is
// -fdumpin=, and the library's training of the loaded network is zolvane's.
TEST_F(Library, LoadedNetworkTrainsAsFdumpin) {
  NETCASE first = IRIS;
  first.goal = 0.1;
  ASSERT_EQ(trainer(first, {"-fdump=start.dmp"}).status, 0);
  zt::RESULT prog = trainer(IRIS, {"-fdumpin=start.dmp", "-fdump=prog.dmp"});
  ASSERT_EQ(prog.status, 0) << prog.out;
  ZOLVERROR err{};
  ZOLVNET* net = build(IRIS, &err);
  ASSERT_EQ(zolvload(net, dir.file("start.dmp").c_str(), &err), 0) << err.message;
  libtrain(net, IRIS);
  ASSERT_EQ(zolvdump(net, dir.file("lib.dmp").c_str(), &err), 0);
  zolvfree(net);
  EXPECT_EQ(*dir.read("lib.dmp"), *dir.read("prog.dmp"));
}

// The overflow lines of each epoch: zolvane with both streams on one pipe
// writes each epoch's lines, as many as the library counts, right before
// that epoch's progress line; and standard error alone holds them all.
TEST_F(Library, OverflowLinesCountedAsZolvaneWritesThem) {
  const NETCASE c = DIGITS;
  zt::RUNOPTS merged;
  merged.setup = [] { dup2(1, 2); };
  zt::RESULT both = trainer(c, {"-r=1", "-fdump=prog.dmp"}, merged);
  ASSERT_EQ(both.status, 0);
  zt::RESULT apart = trainer(c, {"-r=1", "-fdump=prog.dmp"});
  ASSERT_EQ(apart.status, 0);

  ZOLVNET* net = build(c, nullptr);
  ASSERT_NE(net, nullptr);
  TRAINED t = libtrain(net, c);
  zolvfree(net);
  const std::string LINE = "exp: OVERFLOW error\n";
  std::string want = "zolvane: start\n", err;
  int64_t total = 0, epochswith = 0;
  for (size_t i = 0; i < t.errors.size(); ++i) {
    for (int64_t k = 0; k < t.overflows[i]; ++k) want += LINE;
    want += "nntrain: cycle " + std::to_string(i + 1) + ", mean square error per unit =" + fmt(t.errors[i]) + "\n";
    total += t.overflows[i];
    epochswith += t.overflows[i] > 0;
  }
  for (int64_t k = 0; k < total; ++k) err += LINE;
  want += "zolvane: dump neural net to [prog.dmp]\n";
  // Lines in a few epochs, not in all.
  EXPECT_EQ(epochswith, 4);
  EXPECT_GT(static_cast<int64_t>(t.errors.size()), epochswith);
  EXPECT_EQ(t.res.overflows, total);
  EXPECT_EQ(both.out, want);
  EXPECT_EQ(apart.err, err);
}

// ---------------------------------------------------------------------------
// Segments
// ---------------------------------------------------------------------------

// Runs of 1, 7 and then the rest of the epochs give the same errors, the
// same weights and the same file as one run; a recognition and another
// network's training between the segments change nothing.
TEST_F(Library, SegmentsGiveTheBitsOfOneRun) {
  const NETCASE c = IRIS;
  ROWS r = rowsof(c);
  ZOLVNET* whole = build(c, nullptr);
  TRAINED one = libtrain(whole, c);
  ASSERT_GT(one.errors.size(), 20u);

  ZOLVNET* net = build(c, nullptr);
  ZOLVNET* other = build(XOR, nullptr);
  ROWS x = rowsof(XOR);
  ZOLVERROR err{};
  ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), c.count, c.goal, &err);
  ASSERT_NE(tr, nullptr) << err.message;
  ZOLVTRAINING* tx = zolvtrainstart(other, x.in.data(), x.tg.data(), XOR.count, XOR.goal, &err);
  ASSERT_NE(tx, nullptr) << err.message;
  std::vector<double> errors;
  std::vector<double> outs(static_cast<size_t>(c.count * c.noutput));
  ZOLVRESULT res{};
  for (int64_t seg : {int64_t{1}, int64_t{7}, int64_t{100000}}) {
    std::vector<double> e(static_cast<size_t>(seg));
    ASSERT_EQ(zolvtrainrun(tr, seg, e.data(), nullptr, &res, &err), 0) << err.message;
    errors.insert(errors.end(), e.begin(), e.begin() + res.epochs);
    EXPECT_EQ(res.cycle, static_cast<int64_t>(errors.size()));
    ASSERT_EQ(zolvrecognise(net, r.in.data(), c.count, outs.data(), nullptr, &err), 0);
    ASSERT_EQ(zolvtrainrun(tx, 3, nullptr, nullptr, nullptr, &err), 0);
  }
  EXPECT_EQ(res.reason, ZOLV_GOAL);
  EXPECT_TRUE(samebits(errors, one.errors));
  EXPECT_TRUE(samebits(weights(net), weights(whole)));
  zolvtrainend(tr);
  zolvtrainend(tx);
  zolvfree(net);
  zolvfree(whole);
  zolvfree(other);
}

// A training begun by zolvtrainnext goes on from the trial change the last
// training left: its first epoch is always accepted (its carried error starts
// at 3.37e38) and so commits that change, on whatever rows it has. After k
// epochs of iris, a continued epoch on other rows commits the weights that
// an uninterrupted training has after epoch k + 1 (one whose epoch k + 1 was
// accepted); a fresh training's first epoch commits a zero change instead.
TEST_F(Library, NextTrainingGoesOnFromTheTrialChange) {
  const NETCASE c = IRIS;
  ROWS r = rowsof(c);
  ROWS x = rowsof(XOR);
  std::vector<double> other;  // 10 iris rows, every fifteenth, another set
  std::vector<double> othertg;
  for (int p = 0; p < c.count; p += 15) {
    other.insert(other.end(), r.in.begin() + p * c.ninput, r.in.begin() + (p + 1) * c.ninput);
    othertg.insert(othertg.end(), r.tg.begin() + p * c.noutput, r.tg.begin() + (p + 1) * c.noutput);
  }
  ZOLVNET* whole = build(c, nullptr);
  std::vector<double> errors(40);
  ZOLVRESULT res{};
  ASSERT_EQ(zolvtrain(whole, r.in.data(), r.tg.data(), c.count, -1.0, 40, errors.data(), nullptr, &res, nullptr), 0);
  // the first k from 10 whose next epoch was accepted: its carried error moved
  int k = 10;
  while (k < 39 && errors[static_cast<size_t>(k)] == errors[static_cast<size_t>(k - 1)]) ++k;
  ASSERT_LT(k, 39);
  zolvfree(whole);
  whole = build(c, nullptr);
  ASSERT_EQ(zolvtrain(whole, r.in.data(), r.tg.data(), c.count, -1.0, k + 1, nullptr, nullptr, nullptr, nullptr), 0);

  ZOLVNET* net = build(c, nullptr);
  ZOLVNET* fresh = build(c, nullptr);
  ZOLVNET* between = build(XOR, nullptr);
  for (ZOLVNET* n : {net, fresh})
    ASSERT_EQ(zolvtrain(n, r.in.data(), r.tg.data(), c.count, -1.0, k, nullptr, nullptr, nullptr, nullptr), 0);
  const std::vector<double> atk = weights(net);
  // another network's training in between changes nothing of this one's
  ASSERT_EQ(zolvtrain(between, x.in.data(), x.tg.data(), XOR.count, -1.0, 5, nullptr, nullptr, nullptr, nullptr), 0);
  ZOLVERROR err{};
  ASSERT_EQ(zolvtrainon(net, other.data(), othertg.data(), 10, -1.0, 1, nullptr, nullptr, &res, &err), 0)
      << err.message;
  EXPECT_EQ(res.epochs, 1);
  EXPECT_EQ(res.cycle, 1);
  EXPECT_TRUE(samebits(weights(net), weights(whole)));
  EXPECT_FALSE(samebits(weights(net), atk));
  ASSERT_EQ(zolvtrain(fresh, other.data(), othertg.data(), 10, -1.0, 1, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(samebits(weights(fresh), atk));
  // the segmented form: the same as the one-call form
  ZOLVNET* seg = build(c, nullptr);
  ASSERT_EQ(zolvtrain(seg, r.in.data(), r.tg.data(), c.count, -1.0, k, nullptr, nullptr, nullptr, nullptr), 0);
  ZOLVTRAINING* tr = zolvtrainnext(seg, other.data(), othertg.data(), 10, -1.0, &err);
  ASSERT_NE(tr, nullptr) << err.message;
  ASSERT_EQ(zolvtrainrun(tr, 1, nullptr, nullptr, nullptr, &err), 0) << err.message;
  zolvtrainend(tr);
  EXPECT_TRUE(samebits(weights(seg), weights(whole)));
  // a network never trained goes on from zero changes: as a fresh start
  ZOLVNET* a = build(c, nullptr);
  ZOLVNET* b = build(c, nullptr);
  std::vector<double> ea(5), eb(5);
  ASSERT_EQ(zolvtrainon(a, r.in.data(), r.tg.data(), c.count, -1.0, 5, ea.data(), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(zolvtrain(b, r.in.data(), r.tg.data(), c.count, -1.0, 5, eb.data(), nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(samebits(ea, eb));
  EXPECT_TRUE(samebits(weights(a), weights(b)));
  for (ZOLVNET* n : {whole, net, fresh, between, seg, a, b}) zolvfree(n);
}

// A run that reaches its limit first says so, and the next run goes on.
TEST_F(Library, EpochLimitEndsARunAndTheNextGoesOn) {
  ROWS r = rowsof(XOR);
  ZOLVNET* net = build(XOR, nullptr);
  ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), XOR.count, XOR.goal, nullptr);
  ASSERT_NE(tr, nullptr);
  ZOLVRESULT res{};
  ASSERT_EQ(zolvtrainrun(tr, 0, nullptr, nullptr, &res, nullptr), 0);
  EXPECT_EQ(res.reason, ZOLV_LIMIT);
  EXPECT_EQ(res.epochs, 0);
  EXPECT_EQ(res.error, 3.37e38);
  ASSERT_EQ(zolvtrainrun(tr, 10, nullptr, nullptr, &res, nullptr), 0);
  EXPECT_EQ(res.reason, ZOLV_LIMIT);
  EXPECT_EQ(res.epochs, 10);
  EXPECT_EQ(res.cycle, 10);
  ASSERT_EQ(zolvtrainrun(tr, ZOLV_NOLIMIT, nullptr, nullptr, &res, nullptr), 0);
  EXPECT_EQ(res.reason, ZOLV_GOAL);
  EXPECT_EQ(res.cycle, 10 + res.epochs);
  zolvtrainend(tr);
  zolvfree(net);
}

// zolvstop ends the run after the epoch under way; made between runs, it
// ends the next after its first epoch.
TEST_F(Library, StopEndsTheRunAfterAnEpoch) {
  ROWS r = rowsof(XOR);
  ZOLVNET* net = build(XOR, nullptr);
  ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), XOR.count, -1.0, nullptr);
  ASSERT_NE(tr, nullptr);
  zolvstop();
  ZOLVRESULT res{};
  ASSERT_EQ(zolvtrainrun(tr, ZOLV_NOLIMIT, nullptr, nullptr, &res, nullptr), 0);
  EXPECT_EQ(res.reason, ZOLV_STOP);
  EXPECT_EQ(res.epochs, 1);
  // The stop was used up: the next run runs to its limit.
  ASSERT_EQ(zolvtrainrun(tr, 5, nullptr, nullptr, &res, nullptr), 0);
  EXPECT_EQ(res.reason, ZOLV_LIMIT);
  zolvtrainend(tr);
  zolvfree(net);
}

// ---------------------------------------------------------------------------
// Recognition
// ---------------------------------------------------------------------------

// zolvish's result file, row for row, from the weights file the library
// wrote; and the overflow lines it writes, counted.
TEST_F(Library, RecognitionGivesZolvishRows) {
  for (const NETCASE& c : {IRIS, irisscaled()}) {
    SCOPED_TRACE(c.name);
    ZOLVNET* net = build(c, nullptr);
    libtrain(net, c);
    ASSERT_EQ(zolvround(net, nullptr), 0);
    ASSERT_EQ(zolvdump(net, dir.file("w.dmp").c_str(), nullptr), 0);
    ROWS r = rowsof(c);
    std::string rgn;
    for (size_t i = 0; i < r.in.size(); ++i) rgn += fmt(r.in[i]) + ((i + 1) % c.ninput ? " " : "\n");
    dir.write("set.rgn", rgn);
    std::vector<double> rin = numbers(rgn);
    std::vector<double> out(static_cast<size_t>(c.count * c.noutput));
    int64_t lines = -1;
    ASSERT_EQ(zolvrecognise(net, rin.data(), c.count, out.data(), &lines, nullptr), 0);
    zolvfree(net);

    std::vector<std::string> a = options(c);
    a.insert(a.end(), {"-fdump=w.dmp", "-frecog=set.rgn", "-fout=set.out"});
    zt::RESULT prog = zt::run(ZOLVISH_PATH, a, dir.path());
    ASSERT_EQ(prog.status, 0) << prog.out << prog.err;
    std::string want;
    for (size_t i = 0; i < out.size(); ++i) want += fmt(out[i]) + " " + ((i + 1) % c.noutput ? "" : "\n");
    EXPECT_EQ(*dir.read("set.out"), want);
    std::string err;
    for (int64_t k = 0; k < lines; ++k) err += "exp: OVERFLOW error\n";
    EXPECT_EQ(prog.err, err);
  }
}

// A recognition part way through a training runs the committed weights,
// the trial change left aside: a network holding only those weights gives
// the same bits.
TEST_F(Library, RecognitionLeavesTheTrialChangeAside) {
  ROWS r = rowsof(IRIS);
  ZOLVNET* net = build(IRIS, nullptr);
  ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), IRIS.count, IRIS.goal, nullptr);
  ASSERT_EQ(zolvtrainrun(tr, 25, nullptr, nullptr, nullptr, nullptr), 0);
  ZOLVNET* copy = build(IRIS, nullptr);
  std::vector<double> w = weights(net);
  ASSERT_EQ(zolvsetweights(copy, w.data(), static_cast<int64_t>(w.size()), nullptr), 0);
  std::vector<double> a(static_cast<size_t>(IRIS.count * IRIS.noutput)), b(a.size());
  ASSERT_EQ(zolvrecognise(net, r.in.data(), IRIS.count, a.data(), nullptr, nullptr), 0);
  ASSERT_EQ(zolvrecognise(copy, r.in.data(), IRIS.count, b.data(), nullptr, nullptr), 0);
  EXPECT_TRUE(samebits(a, b));
  zolvtrainend(tr);
  zolvfree(net);
  zolvfree(copy);
}

// ---------------------------------------------------------------------------
// Weights as a flat array, and as the file holds them
// ---------------------------------------------------------------------------

TEST_F(Library, FlatWeightsInTheFilesOrderAndRoundedAsItHoldsThem) {
  ZOLVNET* net = build(IRIS, nullptr);
  libtrain(net, IRIS);
  ASSERT_EQ(zolvsize(net), 8 * (4 + 1) + 3 * (8 + 1));
  ASSERT_EQ(zolvdump(net, dir.file("w.dmp").c_str(), nullptr), 0);
  std::vector<double> file = numbers(*dir.read("w.dmp"));
  std::vector<double> exact = weights(net), rounded = weights(net, 1);
  EXPECT_TRUE(samebits(rounded, file));
  EXPECT_FALSE(samebits(exact, file));
  ASSERT_EQ(zolvround(net, nullptr), 0);
  EXPECT_TRUE(samebits(weights(net), file));
  // Set, then get: the same values; a wrong count is refused.
  ZOLVNET* other = build(IRIS, nullptr);
  ASSERT_EQ(zolvsetweights(other, exact.data(), static_cast<int64_t>(exact.size()), nullptr), 0);
  EXPECT_TRUE(samebits(weights(other), exact));
  ZOLVERROR err{};
  EXPECT_EQ(zolvsetweights(other, exact.data(), static_cast<int64_t>(exact.size()) - 1, &err), 2);
  EXPECT_EQ(err.code, ZOLVERR_ARGUMENT);
  zolvfree(net);
  zolvfree(other);
}

// ---------------------------------------------------------------------------
// Errors: returned, never the end of the process
// ---------------------------------------------------------------------------

struct ERRCASE {
  const char* name;
  int code, status;
  const char* message;  // the whole message, or a prefix when it ends in "*"
};

void expecterror(const ERRCASE& c, const ZOLVERROR& err) {
  EXPECT_EQ(err.code, c.code) << err.message;
  EXPECT_EQ(err.status, c.status);
  std::string m = c.message;
  if (!m.empty() && m.back() == '*')
    EXPECT_EQ(std::string(err.message).rfind(m.substr(0, m.size() - 1), 0), 0u) << err.message;
  else
    EXPECT_EQ(std::string(err.message), m);
}

// Shapes the library refuses, as the programs refuse them.
struct SHAPECASE {
  ERRCASE want;
  int ninput, noutput, nhidden;
  std::vector<int> hidden;
  bool nullhidden;
};

class BadShape : public ::testing::TestWithParam<SHAPECASE> {};

TEST_P(BadShape, IsRefusedWithTheProgramsCode) {
  const SHAPECASE& c = GetParam();
  ZOLVERROR err{};
  ZOLVNET* net = zolvnew(c.ninput, c.noutput, c.nhidden, c.nullhidden ? nullptr : c.hidden.data(), 0.5, 1.5,
                         0.001, &err);
  EXPECT_EQ(net, nullptr);
  expecterror(c.want, err);
  zolvfree(net);
}

std::vector<int> many(int n, int size) { return std::vector<int>(static_cast<size_t>(n), size); }

INSTANTIATE_TEST_SUITE_P(
    Library, BadShape,
    ::testing::Values(SHAPECASE{{"NoInputs", 0, 10, "malloc error"}, 0, 1, 0, {}, false},
                      SHAPECASE{{"HiddenLayerOfNone", 0, 10, "malloc error"}, 2, 1, 2, {3, 0}, false},
                      SHAPECASE{{"NegativeHiddenCount", 0, 10, "malloc error"}, 2, 1, -1, {}, false},
                      SHAPECASE{{"HiddenLayersBeyond128", 4, 4, "hidden layer more than specified"},
                                2, 1, 129, many(129, 2), false},
                      SHAPECASE{{"SizeBeyond32767", ZOLVERR_ARGUMENT, 2, "zolvnew: a size of 40000*"},
                                40000, 1, 0, {}, false},
                      SHAPECASE{{"HiddenSizesNull", ZOLVERR_ARGUMENT, 2, "zolvnew: hidden is NULL*"},
                                2, 1, 1, {}, true},
                      // 128 layers of 32767 x 32767 weights: far beyond any
                      // machine, refused before anything is allocated.
                      SHAPECASE{{"MemoryRefused", 0, 10, "malloc error"}, 32767, 32767, 128, many(128, 32767),
                                false}),
    [](const auto& info) { return std::string(info.param.want.name); });

// A weights file that is missing or of another shape: code 9, and the
// network keeps its weights.
TEST_F(Library, BadWeightsFileLeavesTheNetworkAsItWas) {
  ZOLVNET* net = build(XOR, nullptr);
  std::vector<double> before = weights(net);
  dir.write("short.dmp", "1.0 2.0\n0.5\n");
  ZOLVNET* iris = build(IRIS, nullptr);
  ASSERT_EQ(zolvdump(iris, dir.file("iris.dmp").c_str(), nullptr), 0);
  for (const char* f : {"missing.dmp", "short.dmp", "iris.dmp"}) {
    SCOPED_TRACE(f);
    ZOLVERROR err{};
    EXPECT_EQ(zolvload(net, dir.file(f).c_str(), &err), 9);
    expecterror({"", 9, 9, "dump file reading error"}, err);
    EXPECT_TRUE(samebits(weights(net), before));
  }
  zolvfree(net);
  zolvfree(iris);
}

TEST_F(Library, DumpThatCannotBeWrittenSaysSo) {
  ZOLVNET* net = build(XOR, nullptr);
  ZOLVERROR err{};
  EXPECT_EQ(zolvdump(net, dir.path().c_str(), &err), 7);  // a directory
  expecterror({"", 7, 7, "output file cannot be opened"}, err);
  zolvfree(net);
}

// A training whose weights leave the range of a double (the trainer's
// own case): code 11 after the first epoch, as zolvane ends; the training
// stays failed.
TEST_F(Library, DivergedTrainingEndsAsZolvaneDoes) {
  NETCASE c{"Huge", 2, 1, {2}, 0.0, 0.0, 0.001, 0.01, "", 2, {1e300, -3e300, 0.0, 2e300, -3e300, 1.0}};
  zt::RESULT prog = trainer(c, {"-r=1"});
  EXPECT_EQ(prog.status, 11);
  ROWS r = rowsof(c);
  ZOLVNET* net = build(c, nullptr);
  ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), c.count, c.goal, nullptr);
  ASSERT_NE(tr, nullptr);
  double errors[10];
  ZOLVRESULT res{};
  ZOLVERROR err{};
  EXPECT_EQ(zolvtrainrun(tr, 10, errors, nullptr, &res, &err), 11);
  expecterror({"", 11, 11, "training diverged"}, err);
  EXPECT_EQ(res.reason, 0);
  ASSERT_EQ(res.epochs, 1);
  EXPECT_EQ(prog.out, "zolvane: start\nnntrain: cycle 1, mean square error per unit =" + fmt(errors[0]) +
                          "\nnnerror 11: training diverged\n");
  err = ZOLVERROR{};
  EXPECT_EQ(zolvtrainrun(tr, 10, nullptr, nullptr, nullptr, &err), 11);
  EXPECT_EQ(err.code, 11);
  zolvtrainend(tr);
  zolvfree(net);
}

// The calls' own checks: bad arguments come back as code -1 (status 2),
// rows below 1 as the trainer's "no training pattern".
TEST_F(Library, BadArgumentsAreRefused) {
  ROWS r = rowsof(XOR);
  ZOLVNET* net = build(XOR, nullptr);
  ZOLVERROR err{};
  const ERRCASE arg{"", ZOLVERR_ARGUMENT, 2, "*"};
  EXPECT_EQ(zolvtrainstart(nullptr, r.in.data(), r.tg.data(), 4, 0.01, &err), nullptr);
  expecterror(arg, err);
  EXPECT_EQ(zolvtrainstart(net, nullptr, r.tg.data(), 4, 0.01, &err), nullptr);
  expecterror(arg, err);
  EXPECT_EQ(zolvtrainstart(net, r.in.data(), r.tg.data(), 0, 0.01, &err), nullptr);
  expecterror({"", 5, 5, "no training pattern"}, err);
  EXPECT_EQ(zolvtrainstart(net, r.in.data(), r.tg.data(), 40000, 0.01, &err), nullptr);
  expecterror(arg, err);
  std::vector<double> nan = r.in;
  nan[5] = std::nan("");
  EXPECT_EQ(zolvtrainstart(net, nan.data(), r.tg.data(), 4, 0.01, &err), nullptr);
  expecterror({"", ZOLVERR_ARGUMENT, 2, "zolvtrainstart: input 5 is not a finite number"}, err);
  EXPECT_EQ(zolvtrainrun(nullptr, 1, nullptr, nullptr, nullptr, &err), 2);
  expecterror(arg, err);
  EXPECT_EQ(zolvrecognise(net, nullptr, 4, nullptr, nullptr, &err), 2);
  expecterror(arg, err);
  EXPECT_EQ(zolvload(net, nullptr, &err), 2);
  expecterror(arg, err);
  EXPECT_EQ(zolvthreads(-1, &err), -1);
  expecterror(arg, err);
  // One training per network at a time.
  ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), 4, 0.01, nullptr);
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(zolvtrainstart(net, r.in.data(), r.tg.data(), 4, 0.01, &err), nullptr);
  expecterror(arg, err);
  // A training whose network was freed can only be ended.
  zolvfree(net);
  EXPECT_EQ(zolvtrainrun(tr, 1, nullptr, nullptr, nullptr, &err), 2);
  expecterror({"", ZOLVERR_ARGUMENT, 2, "zolvtrainrun: the training's network was freed"}, err);
  zolvtrainend(tr);
}

// A call made while another runs, from another thread, is refused: the
// module state is the process's.
TEST_F(Library, ConcurrentCallIsRefused) {
  ROWS r = rowsof(DIGITS);
  ZOLVNET* net = build(DIGITS, nullptr);
  ZOLVNET* other = build(XOR, nullptr);
  ZOLVRESULT res{};
  std::atomic<bool> done{false};
  // The training's own calls wait out the test's (a goal of -1 and no
  // limit: it runs until the stop).
  std::thread t([&] {
    ZOLVERROR e{};
    ZOLVTRAINING* tr = nullptr;
    do tr = zolvtrainstart(net, r.in.data(), r.tg.data(), DIGITS.count, -1.0, &e);
    while (tr == nullptr && e.code == ZOLVERR_BUSY);
    int st;
    do st = zolvtrainrun(tr, ZOLV_NOLIMIT, nullptr, nullptr, &res, &e);
    while (st != 0 && e.code == ZOLVERR_BUSY);
    EXPECT_EQ(st, 0) << e.message;
    zolvtrainend(tr);
    done = true;
  });
  ZOLVERROR err{};
  bool refused = false;
  while (!refused && !done) {
    err = ZOLVERROR{};
    refused = zolvround(other, &err) != 0;
  }
  zolvstop();
  t.join();
  EXPECT_TRUE(refused);
  expecterror({"", ZOLVERR_BUSY, 2, "zolvround: another call of the library is running"}, err);
  EXPECT_EQ(res.reason, ZOLV_STOP);
  zolvfree(net);
  zolvfree(other);
}

// zolvfree and zolvtrainend give back everything: after a first round (the
// thread team, the engine's one-time tables), rounds of building, training,
// recognising, failing and freeing leave the bytes in use where they were.
// A network of this shape with its engine and sets is about 300 KB: one
// left behind per round would show many times over.
TEST_F(Library, FreeReleasesEverything) {
  ROWS r = rowsof(DIGITS);
  std::vector<double> out(static_cast<size_t>(DIGITS.count * DIGITS.noutput));
  dir.write("short.dmp", "0.5\n");
  auto round = [&] {
    ZOLVNET* net = build(DIGITS, nullptr);
    ZOLVTRAINING* tr = zolvtrainstart(net, r.in.data(), r.tg.data(), DIGITS.count, DIGITS.goal, nullptr);
    EXPECT_EQ(zolvtrainrun(tr, 3, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zolvrecognise(net, r.in.data(), DIGITS.count, out.data(), nullptr, nullptr), 0);
    EXPECT_EQ(zolvload(net, dir.file("short.dmp").c_str(), nullptr), 9);
    EXPECT_EQ(zolvdump(net, dir.file("w.dmp").c_str(), nullptr), 0);
    ZOLVNET* left = build(XOR, nullptr);
    ZOLVTRAINING* orphan = zolvtrainstart(left, r.in.data(), r.tg.data(), 4, 0.01, nullptr);
    zolvfree(left);  // before its training: the rows go with the network
    zolvtrainend(orphan);
    zolvtrainend(tr);
    zolvfree(net);
  };
  round();
  const size_t before = inuse();
  for (int i = 0; i < 10; ++i) round();
  const size_t after = inuse();
  EXPECT_LT(after, before + 64 * 1024) << before << " bytes in use before, " << after << " after";
}

// The thread cap: what a call may use, never above what it asked.
TEST(LibraryThreads, CapLimitsTheThreads) {
  const int most = zolvthreads(0, nullptr);
  EXPECT_GE(most, 1);
  EXPECT_EQ(zolvthreads(1, nullptr), 1);
  EXPECT_EQ(zolvthreads(0, nullptr), most);
}

}  // namespace

// Both programs' runs end to end: the training set, the trainer's lines and
// weights file, the recognizer's lines and result file, the unusable weights
// files, the unwritable output files, and the signals.
//
// Each case runs in a fresh scratch directory; standard output, standard
// error, the exit status and every file left in the directory are checked,
// so a stray temporary file fails a case. Weights files are exact: the random
// source is fixed, so a run's weights are the same bytes on every machine.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// ---- the typical request: 2-4-1 exclusive or ----

const std::string XOR_RSP =
    "-i=2\n-o=1\n-hh=1\n-h=4\n-ftrain=xor.trn\n-samp=4\n-r=100\n";
const std::string XOR_TRN = "0 0 0\n0 1 1\n1 0 1\n1 1 0\n";
const std::string XOR_RGN = "0 0\n0 1\n1 0\n1 1\n";

// The trainer's lines for XOR_RSP: the goal 0.01 is reached at cycle 147.
const std::string XOR_TRAINED =
    "zolvane: start\n"
    "nntrain: cycle 100, mean square error per unit =0.063784\n"
    "zolvane: dump neural net to [zolvane.dmp]\n";

// The weights file XOR_RSP trains: two lines per neuron, 4 hidden, 1 output.
const std::string XOR_DMP =
    "2.461095 2.395551 \n-0.053220 \n"
    "2.154680 2.125663 \n-3.203843 \n"
    "2.711007 2.716075 \n-4.060192 \n"
    "5.579897 5.519718 \n-2.291885 \n"
    "0.944050 -4.268896 -5.420480 7.011850 \n-3.212683 \n";

// What the recognizer makes of XOR_RGN with XOR_DMP.
const std::string XOR_RESULT = "0.085644 \n0.899191 \n0.899259 \n0.059031 \n";

const std::string RECOG_LINES = "opening dump file [zolvane.dmp] ...\nstart recognizing...\n";

// A 2-2 network without hidden layers, weights chosen by hand so that its
// outputs can be computed by hand: neuron 0 has weights 1, -1 and bias 0.5,
// neuron 1 weights 0, 2 and bias -1.
const std::string TWO_DMP = "1.000000 -1.000000 \n0.500000 \n0.000000 2.000000 \n-1.000000 \n";
// sigmoid(0.5), sigmoid(-1); sigmoid(1.5), sigmoid(-1); sigmoid(-0.5), sigmoid(1)
const std::string TWO_RESULT =
    "0.622459 0.268941 \n0.817574 0.268941 \n0.377541 0.731059 \n";

std::string replaceall(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The elapsed seconds are not determined: in each "time elapsed = %ld secs"
// they read as "N".
std::string normalise(std::string out) {
  const std::string head = "time elapsed = ";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t from = at + head.size(), to = from;
    if (to < out.size() && out[to] == '-') to++;
    while (to < out.size() && out[to] >= '0' && out[to] <= '9') to++;
    if (to > from && out.compare(to, 5, " secs") == 0) out.replace(from, to - from, "N");
  }
  return out;
}

const std::string TRAINFILE = "nnerror 1: train file reading error\n";
const std::string INPUT = "nnerror 2: train file input error\n";
const std::string NOPATTERN = "nnerror 5: no training pattern\n";
const std::string OUTFILE = "nnerror 7: output file cannot be opened\n";
const std::string RECOGFILE = "nnerror 8: recognition file reading error\n";
const std::string DUMPFILE = "nnerror 9: dump file reading error\n";

// ---- table of runs ----

struct FILESPEC {
  std::string name;
  std::string content;
};

// A directory made before the run.
constexpr const char* SUBDIR = "sub";

struct RUNCASE {
  const char* name;
  bool trainer;                  // which program runs
  std::vector<FILESPEC> files;   // written before the run
  std::vector<std::string> args;
  std::string out;               // standard output, elapsed seconds as "N"
  std::string err;               // standard error
  int status;
  std::vector<FILESPEC> after;   // every file in the directory afterwards
  bool subdir = false;           // make SUBDIR before the run
};

void PrintTo(const RUNCASE& c, std::ostream* os) { *os << c.name; }

class Run : public e2e::Test, public ::testing::WithParamInterface<RUNCASE> {};

TEST_P(Run, LinesStatusAndFiles) {
  const RUNCASE& c = GetParam();
  for (const FILESPEC& f : c.files) dir.write(f.name, f.content);
  if (c.subdir) {
    ASSERT_EQ(mkdir(dir.file(SUBDIR).c_str(), 0777), 0);
  }
  e2e::RESULT r = run(c.trainer ? TRAINER : RECOGNIZER, c.args);
  EXPECT_EQ(normalise(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  std::set<std::string> names;
  for (const FILESPEC& f : c.after) {
    names.insert(f.name.substr(0, f.name.find('/')));
    EXPECT_EQ(dir.read(f.name), f.content) << f.name;
  }
  if (c.subdir) names.insert(SUBDIR);
  std::vector<std::string> expected(names.begin(), names.end());
  EXPECT_EQ(dir.list(), expected);
}

const FILESPEC rsp{"xor.rsp", XOR_RSP};
const FILESPEC trn{"xor.trn", XOR_TRN};
const FILESPEC rgn{"xor.rgn", XOR_RGN};
const FILESPEC dmp{"zolvane.dmp", XOR_DMP};
const FILESPEC oldresult{"result.out", "old result\n"};

std::vector<RUNCASE> traincases() {
  const std::string oneline = replaceall(XOR_TRN, "\n", " ");
  const std::string perline = replaceall(XOR_TRN, " ", "\n");
  const std::string fdumpin = "zolvane: opening dump file [in.dmp] ...\n";
  return {
      {"TypicalRequest", true, {rsp, trn}, {"@xor.rsp"}, XOR_TRAINED, "", 0, {rsp, trn, dmp}},
      {"AllOnOneLine", true, {rsp, {"xor.trn", oneline}}, {"@xor.rsp"}, XOR_TRAINED, "", 0,
       {rsp, {"xor.trn", oneline}, dmp}},
      {"OneNumberPerLine", true, {rsp, {"xor.trn", perline}}, {"@xor.rsp"}, XOR_TRAINED, "", 0,
       {rsp, {"xor.trn", perline}, dmp}},
      {"TrailingNumbersIgnored", true, {rsp, {"xor.trn", XOR_TRN + "5 5 5, junk"}}, {"@xor.rsp"},
       XOR_TRAINED, "", 0, {rsp, {"xor.trn", XOR_TRN + "5 5 5, junk"}, dmp}},
      {"CrLfLineEnds", true, {rsp, {"xor.trn", replaceall(XOR_TRN, "\n", "\r\n")}},
       {"@xor.rsp"}, XOR_TRAINED, "", 0,
       {rsp, {"xor.trn", replaceall(XOR_TRN, "\n", "\r\n")}, dmp}},
      {"OneNumberShort", true, {rsp, {"xor.trn", "0 0 0\n0 1 1\n1 0 1\n1 1\n"}}, {"@xor.rsp"},
       INPUT, "", 2, {rsp, {"xor.trn", "0 0 0\n0 1 1\n1 0 1\n1 1\n"}}},
      {"Commas", true, {rsp, {"xor.trn", "0,0,0\n0,1,1\n1,0,1\n1,1,0\n"}}, {"@xor.rsp"}, INPUT,
       "", 2, {rsp, {"xor.trn", "0,0,0\n0,1,1\n1,0,1\n1,1,0\n"}}},
      {"NoPatternsWithTheFile", true, {rsp, trn}, {"@xor.rsp", "-samp=0"}, NOPATTERN, "", 5,
       {rsp, trn}},
      {"NoPatternsWithoutTheFile", true, {rsp}, {"@xor.rsp", "-samp=0"}, TRAINFILE, "", 1, {rsp}},
      {"NoTrainingSetOption", true, {}, {"-i=2", "-o=1", "-samp=4"}, TRAINFILE, "", 1, {}},
      {"TrainingSetIsADirectory", true, {rsp}, {"@xor.rsp", "-ftrain=sub"}, TRAINFILE, "", 1,
       {rsp}, true},
      // A training set error comes before the weights file is opened.
      {"TrainingSetErrorBeforeDumpFile", true, {rsp, {"xor.trn", "0 0"}},
       {"@xor.rsp", "-fdumpin=in.dmp"}, INPUT, "", 2, {rsp, {"xor.trn", "0 0"}}},
      {"TimedRun", true, {rsp, trn}, {"@xor.rsp", "-t"},
       "zolvane: start\n"
       "nntrain: cycle 100, mean square error per unit =0.063784\n"
       "zolvane: time elapsed = N secs\n"
       "zolvane: dump neural net to [zolvane.dmp]\n",
       "", 0, {rsp, trn, dmp}},
      {"NamedWeightsFile", true, {rsp, trn}, {"@xor.rsp", "-fdump=sub/xor.dmp"},
       replaceall(XOR_TRAINED, "zolvane.dmp", "sub/xor.dmp"), "", 0,
       {rsp, trn, {"sub/xor.dmp", XOR_DMP}}, true},
      // -fdumpin=: a missing file means the initial weights.
      {"DumpInMissing", true, {rsp, trn}, {"@xor.rsp", "-fdumpin=in.dmp"}, fdumpin + XOR_TRAINED,
       "", 0, {rsp, trn, dmp}},
      {"DumpInDamaged", true, {rsp, trn, {"in.dmp", "1 2 x 4"}}, {"@xor.rsp", "-fdumpin=in.dmp"},
       fdumpin + DUMPFILE, "", 9, {rsp, trn, {"in.dmp", "1 2 x 4"}}},
      {"DumpInEmpty", true, {rsp, trn, {"in.dmp", ""}}, {"@xor.rsp", "-fdumpin=in.dmp"},
       fdumpin + DUMPFILE, "", 9, {rsp, trn, {"in.dmp", ""}}},
      {"DumpInShort", true, {rsp, trn, {"in.dmp", XOR_DMP.substr(0, XOR_DMP.size() - 11)}},
       {"@xor.rsp", "-fdumpin=in.dmp"}, fdumpin + DUMPFILE, "", 9,
       {rsp, trn, {"in.dmp", XOR_DMP.substr(0, XOR_DMP.size() - 11)}}},
      {"DumpInOverLong", true, {rsp, trn, {"in.dmp", XOR_DMP + "0.5\n"}},
       {"@xor.rsp", "-fdumpin=in.dmp"}, fdumpin + DUMPFILE, "", 9,
       {rsp, trn, {"in.dmp", XOR_DMP + "0.5\n"}}},
      {"DumpInOfAnotherShape", true, {rsp, trn, {"in.dmp", XOR_DMP}},
       {"@xor.rsp", "-hh=2", "-h=3", "-fdumpin=in.dmp"}, fdumpin + DUMPFILE, "", 9,
       {rsp, trn, {"in.dmp", XOR_DMP}}},
      {"DumpInIsADirectory", true, {rsp, trn}, {"@xor.rsp", "-fdumpin=sub"},
       "zolvane: opening dump file [sub] ...\n" + DUMPFILE, "", 9, {rsp, trn}, true},
      // Resuming from its own weights file: the loaded weights are already at
      // the goal, so one epoch ends the training, and the file (here all on
      // one line) is replaced by a fresh dump.
      {"DumpInIsDumpOut", true, {rsp, trn, {"zolvane.dmp", replaceall(XOR_DMP, "\n", " ")}},
       {"@xor.rsp", "-fdumpin=zolvane.dmp", "-r=1"},
       "zolvane: opening dump file [zolvane.dmp] ...\n"
       "zolvane: start\n"
       "nntrain: cycle 1, mean square error per unit =0.007783\n"
       "zolvane: dump neural net to [zolvane.dmp]\n",
       "", 0, {rsp, trn, dmp}},
      // The final weights file must be writable before anything is trained.
      {"DumpOutDirectoryMissing", true, {rsp, trn}, {"@xor.rsp", "-fdump=nodir/x.dmp"}, OUTFILE,
       "", 7, {rsp, trn}},
      {"DumpOutIsADirectory", true, {rsp, trn}, {"@xor.rsp", "-fdump=sub"}, OUTFILE, "", 7,
       {rsp, trn}, true},
      {"DumpOutToDevNull", true, {rsp, trn}, {"@xor.rsp", "-fdump=/dev/null"},
       replaceall(XOR_TRAINED, "zolvane.dmp", "/dev/null"), "", 0, {rsp, trn}},
      // A final dump that fails all the same: one line on standard error.
      {"DumpOutFails", true, {rsp, trn}, {"@xor.rsp", "-fdump=/dev/full"},
       replaceall(XOR_TRAINED, "zolvane.dmp", "/dev/full"), "zolvane: cannot write [/dev/full]\n",
       255, {rsp, trn}},
  };
}

std::vector<RUNCASE> recogcases() {
  const std::vector<std::string> args = {"@xor.rsp", "-frecog=xor.rgn", "-fout=result.out"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = args;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const FILESPEC result{"result.out", XOR_RESULT};
  const FILESPEC tworsp{"two.rsp", "-i=2\n-o=2\n-samp=3\n-frecog=two.rgn\n-fdump=two.dmp\n"};
  const FILESPEC tworgn{"two.rgn", "0 0\n1 0\n0 1\n"};
  const FILESPEC twodmp{"two.dmp", TWO_DMP};
  return {
      {"TypicalRequest", false, {rsp, rgn, dmp}, args, RECOG_LINES, "", 0, {rsp, rgn, dmp, result}},
      {"AllOnOneLine", false, {rsp, {"xor.rgn", "0 0 0 1 1 0 1 1"}, dmp}, args, RECOG_LINES, "", 0,
       {rsp, {"xor.rgn", "0 0 0 1 1 0 1 1"}, dmp, result}},
      {"TrailingNumbersIgnored", false, {rsp, {"xor.rgn", XOR_RGN + "7 7\n, x"}, dmp}, args,
       RECOG_LINES, "", 0, {rsp, {"xor.rgn", XOR_RGN + "7 7\n, x"}, dmp, result}},
      {"FirstPatternOnly", false, {rsp, rgn, dmp}, with({"-samp=1"}), RECOG_LINES, "", 0,
       {rsp, rgn, dmp, {"result.out", "0.085644 \n"}}},
      {"ReplacesAnEarlierResult", false, {rsp, rgn, dmp, oldresult}, args, RECOG_LINES, "", 0,
       {rsp, rgn, dmp, result}},
      {"TwoOutputs", false, {tworsp, tworgn, twodmp}, {"@two.rsp"},
       "opening dump file [two.dmp] ...\nstart recognizing...\n", "", 0,
       {tworsp, tworgn, twodmp, {"zolvish.out", TWO_RESULT}}},
      // Without "-samp=" the set file is still opened (it must exist), nothing
      // is read, and the result file is empty.
      {"NoSampOption", false, {dmp, {"empty.rgn", ""}},
       {"-i=2", "-o=1", "-hh=1", "-h=4", "-frecog=empty.rgn", "-fout=result.out"}, RECOG_LINES,
       "", 0, {dmp, {"empty.rgn", ""}, {"result.out", ""}}},
      {"NoFrecogOption", false, {rsp, dmp}, {"@xor.rsp", "-fout=result.out"},
       RECOG_LINES + RECOGFILE, "", 8, {rsp, dmp}},
      {"RecogFileMissingSampZero", false, {rsp, dmp}, with({"-samp=0"}), RECOG_LINES + RECOGFILE,
       "", 8, {rsp, dmp}},
      {"ShortSetKeepsTheResult", false, {rsp, {"xor.rgn", "0 0 0 1 1 0 1"}, dmp, oldresult}, args,
       RECOG_LINES + INPUT, "", 2, {rsp, {"xor.rgn", "0 0 0 1 1 0 1"}, dmp, oldresult}},
      {"CommaKeepsTheResult", false, {rsp, {"xor.rgn", "0 0\n0, 1\n1 0\n1 1\n"}, dmp, oldresult},
       args, RECOG_LINES + INPUT, "", 2,
       {rsp, {"xor.rgn", "0 0\n0, 1\n1 0\n1 1\n"}, dmp, oldresult}},
      // The recognizer never runs on random weights.
      {"WeightsFileMissing", false, {rsp, rgn}, args, "opening dump file [zolvane.dmp] ...\n" + DUMPFILE,
       "", 9, {rsp, rgn}},
      // 2-4-3-1 needs 31 numbers, 2-3-1 13: the 2-4-1 file holds 17.
      {"WeightsFileTooShortForTheShape", false, {rsp, rgn, dmp}, with({"-hh=2", "-h=3"}),
       "opening dump file [zolvane.dmp] ...\n" + DUMPFILE, "", 9, {rsp, rgn, dmp}},
      {"WeightsFileTooLongForTheShape", false, {rgn, dmp},
       {"-i=2", "-o=1", "-hh=1", "-h=3", "-samp=4", "-frecog=xor.rgn", "-fout=result.out"},
       "opening dump file [zolvane.dmp] ...\n" + DUMPFILE, "", 9, {rgn, dmp}},
      {"WeightsFileDamaged", false, {rsp, rgn, {"zolvane.dmp", replaceall(XOR_DMP, "5.5", "5,5")}},
       args, "opening dump file [zolvane.dmp] ...\n" + DUMPFILE, "", 9,
       {rsp, rgn, {"zolvane.dmp", replaceall(XOR_DMP, "5.5", "5,5")}}},
      {"WeightsFileIsADirectory", false, {rsp, rgn}, with({"-fdump=sub"}),
       "opening dump file [sub] ...\n" + DUMPFILE, "", 9, {rsp, rgn}, true},
      {"ResultDirectoryMissing", false, {rsp, rgn, dmp}, with({"-fout=nodir/r.out"}),
       RECOG_LINES + OUTFILE, "", 7, {rsp, rgn, dmp}},
      {"ResultIsADirectory", false, {rsp, rgn, dmp}, with({"-fout=sub"}), RECOG_LINES + OUTFILE, "",
       7, {rsp, rgn, dmp}, true},
      {"ResultWriteFails", false, {rsp, rgn, dmp}, with({"-fout=/dev/full"}), RECOG_LINES,
       "zolvish: cannot write [/dev/full]\n", 255, {rsp, rgn, dmp}},
      {"ResultToDevNull", false, {rsp, rgn, dmp}, with({"-fout=/dev/null"}), RECOG_LINES, "", 0,
       {rsp, rgn, dmp}},
  };
}

std::string casename(const ::testing::TestParamInfo<RUNCASE>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Trainer, Run, ::testing::ValuesIn(traincases()), casename);
INSTANTIATE_TEST_SUITE_P(Recognizer, Run, ::testing::ValuesIn(recogcases()), casename);

// ---- the two programs together ----

class Programs : public e2e::Test {};

// The overview's typical request: train with a seven-line response file,
// then recognise with the same response file.
TEST_F(Programs, TrainThenRecognise) {
  dir.write("xor.rsp", XOR_RSP);
  dir.write("xor.trn", XOR_TRN);
  dir.write("xor.rgn", XOR_RGN);
  e2e::RESULT t = run(TRAINER, {"@xor.rsp"});
  EXPECT_EQ(t.out, XOR_TRAINED);
  EXPECT_EQ(t.status, 0);
  e2e::RESULT r = run(RECOGNIZER, {"@xor.rsp", "-frecog=xor.rgn", "-fout=xor.out"});
  EXPECT_EQ(r.out, RECOG_LINES);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("xor.out"), XOR_RESULT);
}

// /dev/null is written in place, never replaced by a regular file.
TEST_F(Programs, DevNullStaysADevice) {
  dir.write("xor.rsp", XOR_RSP);
  dir.write("xor.trn", XOR_TRN);
  ASSERT_EQ(run(TRAINER, {"@xor.rsp", "-fdump=/dev/null"}).status, 0);
  dir.write("zolvane.dmp", XOR_DMP);
  dir.write("xor.rgn", XOR_RGN);
  ASSERT_EQ(run(RECOGNIZER, {"@xor.rsp", "-frecog=xor.rgn", "-fout=/dev/null"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A failing final dump keeps the earlier weights file: here the file size
// limit makes every write beyond 64 bytes fail.
TEST_F(Programs, FailedFinalDumpKeepsTheEarlierFile) {
  dir.write("xor.rsp", XOR_RSP);
  dir.write("xor.trn", XOR_TRN);
  dir.write("zolvane.dmp", "earlier weights\n");
  e2e::RUNOPTS opts;
  opts.setup = [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
  e2e::RESULT r = run(TRAINER, {"@xor.rsp"}, opts);
  EXPECT_EQ(r.out, XOR_TRAINED);
  EXPECT_EQ(r.err, "zolvane: cannot write [zolvane.dmp]\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(dir.read("zolvane.dmp"), "earlier weights\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"xor.rsp", "xor.trn", "zolvane.dmp"}));
}

// The Iris example as the README runs it: at least 95 % of the training
// patterns are classified correctly (the largest output is the class).
TEST_F(Programs, IrisExampleClassifies) {
  for (const char* name : {"iris.rsp", "iris.trn", "iris.rgn", "iris.cls"}) {
    std::ifstream f(std::string(ZOLV_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    ASSERT_TRUE(f) << name;
    dir.write(name, s.str());
  }
  e2e::RESULT t = run(TRAINER, {"@iris.rsp"});
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("zolvane: dump neural net to [iris.dmp]\n"), std::string::npos);
  e2e::RESULT r = run(RECOGNIZER, {"@iris.rsp"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream out(dir.read("iris.out").value_or(""));
  std::istringstream cls(dir.read("iris.cls").value_or(""));
  int patterns = 0, right = 0, c;
  while (cls >> c) {
    double o[3];
    ASSERT_TRUE(out >> o[0] >> o[1] >> o[2]) << "row " << patterns;
    int best = 0;
    for (int k = 1; k < 3; k++)
      if (o[k] > o[best]) best = k;
    patterns++;
    if (best == c) right++;
  }
  EXPECT_EQ(patterns, 150);
  EXPECT_GE(right * 100, patterns * 95) << right << " of " << patterns;
}

// ---- signals ----

std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> splitlines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Waits up to 60 s until the file holds at least n copies of what.
bool waitfor(const std::string& path, const std::string& what, size_t n) {
  for (int i = 0; i < 6000; i++) {
    if (count(readfile(path), what) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Signal : public e2e::Test, public ::testing::WithParamInterface<int> {
 protected:
  e2e::TempDir logs;  // the child's output, outside the directory under test
};

// A training that never reaches its goal (each input comes with the targets
// 0 and 1, so the error stays near 0.25 and no weight grows without bound),
// stopped by a signal: the epoch under way ends with its progress line, then
// the time line, the dump line and the final dump, and the process dies by
// the signal that stopped it, as a shell script that runs it should see.
TEST_P(Signal, StopsTrainingAndSavesTheWeights) {
  const int sig = GetParam();
  dir.write("xor.rsp", XOR_RSP);
  dir.write("xor.trn", "0 0 0\n0 0 1\n1 1 0\n1 1 1\n");
  dir.write("xor.rgn", XOR_RGN);
  const std::string out = logs.file("out"), err = logs.file("err");
  zt::Background child(TRAINER, {"@xor.rsp", "-r=1", "-t"}, dir.path(), out, err);
  ASSERT_TRUE(waitfor(out, "nntrain: cycle", 3)) << readfile(out);
  child.signal(sig);
  int ws = child.wait();
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), sig);
  EXPECT_EQ(readfile(err), "");

  // The lines end as at the end of a training, right after the progress
  // line of the last epoch.
  const std::vector<std::string> lines = splitlines(readfile(out));
  ASSERT_GE(lines.size(), 6u);
  const size_t n = lines.size();
  EXPECT_EQ(lines[0], "zolvane: start");
  EXPECT_EQ(lines[n - 4], "nntrain: cycle " + std::to_string(n - 4) + ", mean square error per unit =" +
                              lines[n - 4].substr(lines[n - 4].find('=') + 1));
  EXPECT_EQ(lines[n - 3], "nntrain: cycle " + std::to_string(n - 3) + ", mean square error per unit =" +
                              lines[n - 3].substr(lines[n - 3].find('=') + 1));
  EXPECT_EQ(normalise(lines[n - 2]), "zolvane: time elapsed = N secs");
  EXPECT_EQ(lines[n - 1], "zolvane: dump neural net to [zolvane.dmp]");

  // The weights file is complete: the recognizer loads it.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"xor.rgn", "xor.rsp", "xor.trn", "zolvane.dmp"}));
  e2e::RESULT r = run(RECOGNIZER, {"@xor.rsp", "-frecog=xor.rgn", "-fout=xor.out"});
  EXPECT_EQ(r.out, RECOG_LINES);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(dir.read("xor.out").value_or(""), "\n"), 4u);
}

// A network for a case whose epochs must outlast its signals, sized from an
// epoch measured in the run itself: one input, one output, `layers` hidden
// layers of 512 units, `patterns` patterns of longtrn(). The first hidden
// layer reads one input, so an epoch takes about patterns x (layers - 1)
// products of 512 x 512 on one thread.
struct LONGNET {
  int patterns = 8192;
  int layers = 3;

  std::vector<std::string> args() const {
    std::vector<std::string> a = {"-i=1", "-o=1", "-hh=" + std::to_string(layers)};
    for (int k = 0; k < layers; k++) a.push_back("-h=512");
    for (const char* more : {"-ftrain=long.trn", "-err=-1", "-r=1"}) a.push_back(more);
    a.push_back("-samp=" + std::to_string(patterns));
    return a;
  }

  // An epoch about factor times as long: more patterns up to 32767, then
  // more layers, up to 128.
  void grow(double factor) {
    const double p = patterns * factor;
    if (p <= 32767) {
      patterns = static_cast<int>(std::ceil(p));
      return;
    }
    layers = std::min(128, 1 + static_cast<int>(std::ceil((layers - 1) * p / 32767)));
    patterns = 32767;
  }
};

// 32767 patterns of one input and one target.
std::string longtrn() {
  std::string set;
  for (int p = 0; p < 32767; p++) set += std::string(p % 3 ? "1 " : "0 ") + (p % 2 ? "1\n" : "0\n");
  return set;
}

// A second signal within a second of the first is part of the same stop (a
// signal sent to the process and then to its process group arrives twice):
// the epoch under way finishes and the weights are saved. Both signals, 30
// ms apart, come early in the second epoch; the first epoch is timed, and a
// run whose first epoch took less than 0.3 s is given up for a larger
// network. A run shows the rule only where the trainer had not ended the
// epoch when the second signal was sent (no dump line yet); otherwise it too
// is given up for a larger one. A later signal ends the training unsaved:
// tests/stops/stops.sh.
TEST_P(Signal, SecondSignalWithinASecondIsTheSameStop) {
  const int sig = GetParam();
  dir.write("long.trn", longtrn());
  const std::string out = logs.file("out"), err = logs.file("err");
  LONGNET net;
  for (int attempt = 0; attempt < 8; attempt++) {
    std::ofstream{out};  // emptied here, so no line of the run before shows
    setenv("OMP_NUM_THREADS", "1", 1);
    zt::Background child(TRAINER, net.args(), dir.path(), out, err);
    unsetenv("OMP_NUM_THREADS");
    ASSERT_TRUE(waitfor(out, "zolvane: start\n", 1)) << readfile(out) << readfile(err);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitfor(out, "nntrain: cycle", 1)) << readfile(out) << readfile(err);
    const double epoch = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (epoch < 0.3) {  // killed as the child goes
      net.grow(0.6 / std::max(epoch, 0.01));
      continue;
    }
    child.signal(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    child.signal(sig);
    const bool within = count(readfile(out), "zolvane: dump") == 0;
    int ws = child.wait();
    if (!within) {
      std::remove(dir.file("zolvane.dmp").c_str());
      net.grow(4);
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws << "\n" << readfile(out);
    EXPECT_EQ(WTERMSIG(ws), sig);
    EXPECT_EQ(readfile(err), "");
    const std::string text = readfile(out);
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
              "zolvane: dump neural net to [zolvane.dmp]\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"long.trn", "zolvane.dmp"}));
    return;
  }
  FAIL() << "in 8 runs, up to " << net.patterns << " patterns and " << net.layers
         << " layers, no epoch outlasted the two signals";
}

// The syscall the main thread of process pid is in (/proc/PID/syscall:
// its number, then its arguments in hexadecimal), or "" where none shows.
std::string insyscall(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  std::getline(f, line);
  return line;
}

// Once "zolvane: start" is out, a stop saves: the trainer is ready for a
// stop before it writes that line. Its standard output is a pipe filled up
// here, so that the line's write waits; the stop comes while it waits, and
// the pipe is read only afterwards: the line, the epochs under way, the dump
// line and the weights file follow, and the trainer dies by the signal.
TEST_P(Signal, StopWhileTheStartLineIsWrittenSaves) {
  const int sig = GetParam();
  if (!std::ifstream("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall: the write cannot be seen";
  dir.write("xor.rsp", XOR_RSP);
  dir.write("xor.trn", "0 0 0\n0 0 1\n1 1 0\n1 1 1\n");  // no goal is ever reached
  const std::string pipe = logs.file("out");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  int both = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(both, 0);
  std::string filled;
  const std::string block(4096, '.');
  for (ssize_t n; (n = write(both, block.data(), block.size())) > 0;) filled.append(block, 0, n);
  zt::Background child(TRAINER, {"@xor.rsp"}, dir.path(), pipe, logs.file("err"));
  const std::string waiting = std::to_string(SYS_write) + " 0x1 ";  // write(1, ...)
  bool blocked = false;
  for (int i = 0; i < 6000 && !blocked; i++) {
    blocked = insyscall(child.pid()).rfind(waiting, 0) == 0;
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked) << "the trainer's main thread is in [" << insyscall(child.pid()) << "]";
  child.signal(sig);

  // Read to the end: the end comes when the trainer, the only writer left, ends.
  int in = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0);
  close(both);
  std::string got;
  char buf[4096];
  for (int i = 0; i < 600; i++) {
    struct pollfd p = {in, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(in);
  int ws = child.wait();
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), sig);
  ASSERT_EQ(got.substr(0, filled.size()), filled);
  // The stop is taken as soon as its thread runs: on a busy machine some
  // epochs may end before it does.
  const std::vector<std::string> lines = splitlines(got.substr(filled.size()));
  ASSERT_GE(lines.size(), 2u) << got.substr(filled.size());
  EXPECT_EQ(lines.front(), "zolvane: start");
  for (size_t k = 1; k + 1 < lines.size(); k++) EXPECT_EQ(lines[k].rfind("nntrain: cycle ", 0), 0u) << lines[k];
  EXPECT_EQ(lines.back(), "zolvane: dump neural net to [zolvane.dmp]");
  EXPECT_EQ(readfile(logs.file("err")), "");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"xor.rsp", "xor.trn", "zolvane.dmp"}));
}

// Before training (here: waiting to read its training set from a FIFO) the
// trainer dies of the signal as if it had no handler, and leaves nothing.
TEST_P(Signal, BeforeTrainingTheDefaultAction) {
  const int sig = GetParam();
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
  const std::string out = logs.file("out"), err = logs.file("err");
  zt::Background child(TRAINER, {"-i=2", "-o=1", "-samp=4", "-ftrain=fifo"}, dir.path(), out, err);
  const int writer = zt::fifoopened(dir.file("fifo"));
  ASSERT_GE(writer, 0) << "the trainer never opened its training set";
  child.signal(sig);
  int ws = child.wait();
  close(writer);
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), sig);
  EXPECT_EQ(readfile(out), "");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"fifo"});
}

// The recognizer, waiting for its recognition set from a FIFO, likewise.
TEST_P(Signal, RecognizerTheDefaultAction) {
  const int sig = GetParam();
  dir.write("zolvane.dmp", XOR_DMP);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
  const std::string out = logs.file("out"), err = logs.file("err");
  zt::Background child(RECOGNIZER,
                       {"-i=2", "-o=1", "-hh=1", "-h=4", "-samp=4", "-frecog=fifo"}, dir.path(),
                       out, err);
  ASSERT_TRUE(waitfor(out, "start recognizing...\n", 1));
  child.signal(sig);
  int ws = child.wait();
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), sig);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"fifo", "zolvane.dmp"}));
}

INSTANTIATE_TEST_SUITE_P(Stops, Signal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT    ? "SIGINT"
                                              : info.param == SIGTERM ? "SIGTERM"
                                                                      : "SIGHUP");
                         });

}  // namespace

// Hardening end to end: output files that cannot be written completely,
// standard output that cannot be written, shapes too large for memory, and a
// comma-decimal locale in the environment.
//
// Every case runs in a fresh scratch directory beside a reference run of the
// same command in another one, with nothing made to fail; the files the two
// leave must be what the case says (the same, or the earlier file kept).
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/memlimit.h"
#include "e2e/e2e.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// The 2-4-1 exclusive-or training of the typical request.
const std::string XOR_RSP = "-i=2\n-o=1\n-hh=1\n-h=4\n-ftrain=xor.trn\n-samp=4\n-r=100\n";
const std::string XOR_TRN = "0 0 0\n0 1 1\n1 0 1\n1 1 0\n";

// A 2-1 network without hidden layers (weights 1 and -1, bias 0.5) and eight
// patterns for it: 80 bytes of result rows.
const std::string ONE_DMP = "1.000000 -1.000000 \n0.500000 \n";
const std::string SET_RGN = "0 0\n0 1\n1 0\n1 1\n2 0\n0 2\n3 1\n1 3\n";
const std::vector<std::string> RECOG_ARGS = {"-i=2", "-o=1", "-samp=8", "-frecog=set.rgn",
                                             "-fout=r.out", "-fdump=one.dmp"};

const std::string EARLIER = "earlier content\n";

// The files every case starts from.
void standardfiles(const e2e::TempDir& d) {
  d.write("xor.rsp", XOR_RSP);
  d.write("xor.trn", XOR_TRN);
  d.write("one.dmp", ONE_DMP);
  d.write("set.rgn", SET_RGN);
}

// Every file of a directory with its content.
std::map<std::string, std::string> snapshot(const e2e::TempDir& d) {
  std::map<std::string, std::string> files;
  for (const std::string& name : d.list()) files[name] = d.read(name).value_or("<unreadable>");
  return files;
}

// A child whose files can grow to at most limit bytes, SIGXFSZ at its
// default action (as in a shell after ulimit -f): the programs ignore it, so
// a write beyond fails with EFBIG instead of killing them.
e2e::RUNOPTS filesizelimit(rlim_t limit) {
  e2e::RUNOPTS opts;
  opts.setup = [limit] {
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit lim = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
  return opts;
}

// ---------------------------------------------------------------------------
// Out of space: a final dump or a result file that cannot be written
// completely keeps the earlier file, leaves no temporary file and ends with
// status 255 and one line on standard error.
// ---------------------------------------------------------------------------

struct SPACECASE {
  const char* name;
  bool trainer;
  std::vector<std::string> args;
  const char* target;  // the file the run writes last
  rlim_t limit;        // largest file size, in bytes
  std::string err;     // standard error of the limited run
  int status;          // its exit status
};

void PrintTo(const SPACECASE& c, std::ostream* os) { *os << c.name; }

const std::string NODUMP = "zolvane: cannot write [zolvane.dmp]\n";
const std::string NORESULT = "zolvish: cannot write [r.out]\n";

const SPACECASE spacecases[] = {
    // The weights file of XOR_RSP is 170 bytes: the write stops part-way.
    {"FinalDumpPartWay", true, {"@xor.rsp"}, "zolvane.dmp", 100, NODUMP, 255},
    {"FinalDumpNoByte", true, {"@xor.rsp"}, "zolvane.dmp", 0, NODUMP, 255},
    {"FinalDumpFits", true, {"@xor.rsp"}, "zolvane.dmp", 170, "", 0},
    {"ResultFilePartWay", false, RECOG_ARGS, "r.out", 30, NORESULT, 255},
    {"ResultFileNoByte", false, RECOG_ARGS, "r.out", 0, NORESULT, 255},
    {"ResultFileFits", false, RECOG_ARGS, "r.out", 80, "", 0},
};

class OutOfSpace : public e2e::Test, public ::testing::WithParamInterface<SPACECASE> {};

TEST_P(OutOfSpace, EarlierFileKeptNoTemporaryLeft) {
  const SPACECASE& c = GetParam();
  const std::string& program = c.trainer ? TRAINER : RECOGNIZER;
  e2e::TempDir refdir;
  standardfiles(refdir);
  refdir.write(c.target, EARLIER);
  e2e::RESULT ref = e2e::run(program, c.args, refdir.path());
  ASSERT_EQ(ref.status, 0) << ref.out << ref.err;

  standardfiles(dir);
  dir.write(c.target, EARLIER);
  auto before = snapshot(dir);
  e2e::RESULT r = run(program, c.args, filesizelimit(c.limit));
  // The run itself went as without the limit: every line, the whole training.
  EXPECT_EQ(r.out, ref.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signal, 0);
  auto after = snapshot(dir);
  if (c.status == 0) {
    // Within the limit: the complete file, as the reference wrote it.
    EXPECT_EQ(after, snapshot(refdir));
  } else {
    EXPECT_EQ(after, before) << "earlier file lost or temporary file left";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, OutOfSpace, ::testing::ValuesIn(spacecases),
                         [](const auto& info) { return std::string(info.param.name); });

class Hardening : public e2e::Test {};

// Timed dumps that fail: one line on standard error for each, the earlier file
// stays, no temporary file is left, and training goes on exactly as without
// the failures. With "-tdump=-1" a timed dump follows every epoch, and "-r=1"
// prints a line per epoch, so the lines count the dumps; the final dump then
// fails the same way.
TEST_F(Hardening, FailedTimedDumpsTrainingGoesOn) {
  const std::vector<std::string> args = {"@xor.rsp", "-r=1", "-tdump=-1"};
  e2e::TempDir refdir;
  standardfiles(refdir);
  refdir.write("zolvane.dmp", EARLIER);
  e2e::RESULT ref = e2e::run(TRAINER, args, refdir.path());
  ASSERT_EQ(ref.status, 0);
  ASSERT_EQ(ref.err, "");

  standardfiles(dir);
  dir.write("zolvane.dmp", EARLIER);
  auto before = snapshot(dir);
  e2e::RESULT r = run(TRAINER, args, filesizelimit(100));
  EXPECT_EQ(r.out, ref.out);
  size_t epochs = 0;
  for (size_t at = r.out.find("nntrain: cycle "); at != std::string::npos;
       at = r.out.find("nntrain: cycle ", at + 1))
    epochs++;
  ASSERT_GT(epochs, 10u);
  std::string want;
  for (size_t i = 0; i < epochs + 1; i++) want += NODUMP;
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(snapshot(dir), before);
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written: where the status would be 0, the
// program says so on standard error and ends with 12; any other status stays.
// The files are written all the same (SIGPIPE does not end a training).
// ---------------------------------------------------------------------------

enum class STDOUT { FULL, CLOSEDPIPE, CLOSED };

struct OUTCASE {
  const char* name;
  bool trainer;
  std::vector<std::string> args;
  STDOUT how;
  int status;
  std::string err;
};

void PrintTo(const OUTCASE& c, std::ostream* os) { *os << c.name; }

const std::string TRAINER_NOOUT = "zolvane: cannot write standard output\n";
const std::string RECOG_NOOUT = "zolvish: cannot write standard output\n";

const OUTCASE outcases[] = {
    {"TrainerUsageFull", true, {}, STDOUT::FULL, 12, TRAINER_NOOUT},
    {"TrainerUsageClosedPipe", true, {}, STDOUT::CLOSEDPIPE, 12, TRAINER_NOOUT},
    {"TrainerRunFull", true, {"@xor.rsp"}, STDOUT::FULL, 12, TRAINER_NOOUT},
    // A line per epoch into a pipe nobody reads: without SIGPIPE ignored the
    // first line would end the process before the final dump.
    {"TrainerRunClosedPipe", true, {"@xor.rsp", "-r=1"}, STDOUT::CLOSEDPIPE, 12, TRAINER_NOOUT},
    {"TrainerRunClosed", true, {"@xor.rsp", "-r=1", "-tdump=-1"}, STDOUT::CLOSED, 12,
     TRAINER_NOOUT},
    {"TrainerErrorKeepsItsStatus", true, {"@xor.rsp", "-ftrain=missing.trn"}, STDOUT::FULL, 1, ""},
    {"RecognizerRunFull", false, RECOG_ARGS, STDOUT::FULL, 12, RECOG_NOOUT},
    {"RecognizerRunClosedPipe", false, RECOG_ARGS, STDOUT::CLOSEDPIPE, 12, RECOG_NOOUT},
    {"RecognizerRunClosed", false, RECOG_ARGS, STDOUT::CLOSED, 12, RECOG_NOOUT},
    {"RecognizerUsageKeepsItsStatus", false, {}, STDOUT::FULL, 1, ""},
};

class BrokenStdout : public e2e::Test, public ::testing::WithParamInterface<OUTCASE> {};

TEST_P(BrokenStdout, StatusTwelveFilesWritten) {
  const OUTCASE& c = GetParam();
  const std::string& program = c.trainer ? TRAINER : RECOGNIZER;
  e2e::TempDir refdir;
  standardfiles(refdir);
  e2e::RESULT ref = e2e::run(program, c.args, refdir.path());
  ASSERT_NE(ref.out, "") << "the case must write to standard output";

  standardfiles(dir);
  e2e::RUNOPTS opts;
  STDOUT how = c.how;
  opts.setup = [how] {
    if (how == STDOUT::FULL) {
      zt::stdoutfull();
    } else if (how == STDOUT::CLOSEDPIPE) {
      int p[2];
      if (pipe(p) != 0 || dup2(p[1], 1) < 0) _exit(125);
      close(p[0]);
      close(p[1]);
    } else {
      close(1);
    }
  };
  e2e::RESULT r = run(program, c.args, opts);
  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, ref.err + c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(dir), snapshot(refdir));
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenStdout, ::testing::ValuesIn(outcases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Shapes too large for memory are refused before anything is allocated. A
// safety net keeps a faulty check from exhausting the machine: an address
// space limit (AddressSanitizer reserves terabytes of shadow memory, so a
// sanitized build uses its resident-size limit instead).
// ---------------------------------------------------------------------------

constexpr rlim_t NETBYTES = rlim_t{1} << 30;

e2e::RUNOPTS memorynet() {
  e2e::RUNOPTS opts;
  opts.setup = [] {
#if defined(__SANITIZE_ADDRESS__)
    const char* old = std::getenv("ASAN_OPTIONS");
    std::string o = std::string(old ? old : "") + ":hard_rss_limit_mb=1024";
    setenv("ASAN_OPTIONS", o.c_str(), 1);
#else
    struct rlimit lim = {NETBYTES, NETBYTES};
    setrlimit(RLIMIT_AS, &lim);
#endif
  };
  return opts;
}

// The most resident memory of any child this process has waited for, in bytes.
long childrenmaxrss() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss * 1024L;
}

// 129 layers of s x s weights where s is chosen so that the whole network
// needs more than the machine can give, while each layer's four blocks stay
// small (at most 32 s^2 bytes): without the check the construction would
// allocate and touch layer after layer until the safety net stops it, which
// the resident size would show. Empty when no shape is that large.
std::vector<std::string> manylayers() {
  uint64_t limit = basememlimit();
  double s = std::ceil(std::sqrt(static_cast<double>(limit) / (129.0 * 32.0)) * 1.25);
  if (s > 32767) return {};
  std::string h = std::to_string(static_cast<int>(std::max(s, 64.0)));
  std::vector<std::string> args = {"-i=" + h, "-o=" + h, "-hh=128"};
  for (int i = 0; i < 128; i++) args.push_back("-h=" + h);
  return args;
}

struct SHAPECASE {
  const char* name;
  bool trainer;
  bool many;  // the many-layer shape instead of three 32767-wide layers
};

void PrintTo(const SHAPECASE& c, std::ostream* os) { *os << c.name; }

const SHAPECASE shapecases[] = {
    {"TrainerThreeWideLayers", true, false},
    {"TrainerManyLayers", true, true},
    {"RecognizerThreeWideLayers", false, false},
    {"RecognizerManyLayers", false, true},
};

class HugeShape : public e2e::Test, public ::testing::WithParamInterface<SHAPECASE> {};

TEST_P(HugeShape, MallocErrorBeforeAnythingIsAllocated) {
  const SHAPECASE& c = GetParam();
  std::vector<std::string> args = {"-i=32767", "-o=32767", "-hh=2", "-h=32767", "-h=32767"};
  if (c.many) {
    args = manylayers();
    if (args.empty()) GTEST_SKIP() << "this machine holds even the largest network";
  }
  // No training or recognition set is named: the check comes before the
  // sets are read, so their errors are never reached.
  e2e::RESULT r = run(c.trainer ? TRAINER : RECOGNIZER, args, memorynet());
  EXPECT_EQ(r.out, "nnerror 0: malloc error\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 10);
  EXPECT_LT(childrenmaxrss(), 256L << 20) << "memory was touched before the refusal";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HugeShape, ::testing::ValuesIn(shapecases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A comma-decimal locale in the environment changes nothing: the programs
// read and write numbers the same way (they never take the locale from the
// environment; this keeps it so).
// ---------------------------------------------------------------------------

// A locale whose decimal point is a comma, or empty when none is installed.
std::string commalocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (!loc) continue;
    bool comma = std::strcmp(nl_langinfo_l(RADIXCHAR, loc), ",") == 0;
    freelocale(loc);
    if (comma) return name;
  }
  return "";
}

TEST_F(Hardening, CommaLocaleGivesTheSameFiles) {
  std::string name = commalocale();
  if (name.empty()) GTEST_SKIP() << "no comma-decimal locale is installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  // Options with decimal values, a timed dump, a loaded weights file, the
  // progress lines and the recognizer's rows: every number the programs read
  // or write.
  const std::vector<std::string> train = {"@xor.rsp", "-r=10", "-err=0.02", "-torerr=0.0015",
                                          "-w+=1.25", "-w-=-0.75", "-tdump=-1"};
  const std::vector<std::string> resume = {"@xor.rsp", "-fdumpin=zolvane.dmp", "-err=0.005",
                                           "-fdump=more.dmp"};
  const std::vector<std::string> recog = {"@xor.rsp", "-fdump=more.dmp", "-frecog=xor.rgn",
                                          "-fout=xor.out", "-samp=4"};
  e2e::TempDir refdir;
  std::vector<e2e::RESULT> refs;
  for (const e2e::TempDir* d : {&refdir, &dir}) {
    standardfiles(*d);
    d->write("xor.rgn", "0 0\n0 1\n1 0\n1 1\n");
  }
  e2e::RUNOPTS plain;
  plain.setup = [] { setenv("LC_ALL", "C", 1); };
  e2e::RUNOPTS comma;
  comma.setup = [name] {
    setenv("LC_ALL", name.c_str(), 1);
    setenv("LANG", name.c_str(), 1);
  };
  for (const auto* args : {&train, &resume, &recog}) {
    bool trainer = args != &recog;
    e2e::RESULT a = e2e::run(trainer ? TRAINER : RECOGNIZER, *args, refdir.path(), plain);
    e2e::RESULT b = run(trainer ? TRAINER : RECOGNIZER, *args, comma);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, a.err);
  }
  EXPECT_EQ(snapshot(dir), snapshot(refdir));
  EXPECT_NE(dir.read("xor.out").value_or("").find("0."), std::string::npos);
}

}  // namespace

// zolvane-check end to end: for a table of runs, malformed files among them,
// its exact report and status; its verdict for each program held against the
// program itself run with the same arguments; --help, --version and the
// usage errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buildinfo.h"
#include "e2e/e2e.h"

namespace {

// The three executables' paths come in as macros. CHECKER is the program under test, while TRAINER
// and RECOGNIZER are run only to see whether its verdicts hold.
const std::string CHECKER = ZOLVCHECK_PATH;
const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// The four strings agree with each other: two inputs and one output make 3 numbers a pattern, and
// -samp=4 asks for 12, which is what XOR_TRN holds. Changing a size here changes the counts quoted
// in many expected reports, such as "3 of 4 patterns (9 numbers, 3 a pattern)".
const std::string XOR_RSP = "-i=2\n-o=1\n-hh=1\n-h=4\n-ftrain=xor.trn\n-samp=4\n-r=100\n";
const std::string XOR_TRN = "0 0 0\n0 1 1\n1 0 1\n1 1 0\n";
const std::string XOR_RGN = "0 0\n0 1\n1 0\n1 1\n";
// A complete weights file of the 2-4-1 shape: 17 numbers.
const std::string XOR_DMP =
    "1.0 -1.0 \n0.5 \n1.0 -1.0 \n0.5 \n1.0 -1.0 \n0.5 \n1.0 -1.0 \n0.5 \n1.0 1.0 1.0 1.0 \n0.0 \n";
// The recognizer's arguments for the XOR network.
const std::vector<std::string> RECOG = {"@xor.rsp", "-frecog=xor.rgn", "-fdump=w.dmp",
                                        "-fout=xor.out"};

using FILES = std::vector<std::pair<std::string, std::string>>;

// One row drives both tests of the Checker suite, so a row has to describe a run that the real
// programs can also make and finish, not only a report.
struct CHECKCASE {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // characters GoogleTest accepts there, which rules out spaces and hyphens.
  const char* name;
  FILES files;       // written into the scratch directory first
  // With "" the choice is left to the checker, which goes by the sets the arguments name. It is
  // kept apart from args because the programs themselves are run without it.
  const char* prog;  // the program named to the checker, or ""
  std::vector<std::string> args;  // the programs' arguments
  std::string out;  // the whole report
  // The checker's own status, not the one a verdict names: 0 when each program checked would run,
  // 1 when one would stop. Status 2 is for usage errors, which CheckerUsage covers.
  int status;
};

// GoogleTest finds this by argument type and prints the row's name in a failure; without it the
// parameter would be dumped as raw bytes.
void PrintTo(const CHECKCASE& c, std::ostream* os) { *os << c.name; }

// Verdict lines shared by many rows, each with its newline, since a report is compared byte for
// byte. VerdictsAreWhatTheProgramsDo reads the status back out of this wording, so a change of
// phrase has to be made there as well.
const std::string TRAINER_RUNS = "zolvane would run\n";
const std::string RECOG_RUNS = "zolvish would run\n";
const std::string INPUT_ERR = "zolvane would stop with status 2 (train file input error)\n";
const std::string RECOG_INPUT_ERR = "zolvish would stop with status 2 (train file input error)\n";
const std::string DUMP_ERR = "zolvish would stop with status 9 (dump file reading error)\n";

const FILES XOR = {{"xor.rsp", XOR_RSP}, {"xor.trn", XOR_TRN}};
// Holds no xor.trn although xor.rsp names one. The rows that use it name zolvish, and their
// reports show that a missing training set is no problem when only the recognizer is checked.
const FILES XOR_RECOG = {{"xor.rsp", XOR_RSP}, {"xor.rgn", XOR_RGN}, {"w.dmp", XOR_DMP}};

// Takes files by value, so the shared XOR and XOR_RECOG sets stay as they are and each row gets
// its own changed copy.
FILES with(FILES files, const std::string& name, const std::string& text) {
  for (auto& f : files)
    if (f.first == name) {
      // A name already in the set gets the new text in place, so no file is listed twice.
      f.second = text;
      return files;
    }
  files.push_back({name, text});
  return files;
}

// Twenty-five patterns whose first number each is written with a decimal comma.
std::string commas() {
  std::string t;
  // The count has to match the row's -samp=25. The refused "0,5" still counts as one number of its
  // pattern, so the report lists refusals but does not also call the set short.
  for (int i = 0; i < 25; ++i) t += "0,5 1 0\n";
  return t;
}

std::string commalines() {
  std::string t;
  // Each line of commas() holds one pattern with its bad number first, so refusal i is on line i
  // and is number 1. The file name c.trn is the one the row gives to -ftrain.
  for (int i = 1; i <= 20; ++i) t += "c.trn: line " + std::to_string(i) + ", number 1: \"0,5\" is not a number\n";
  // Only the first 20 refusals are spelled out; the other 25 - 20 = 5 are summed up in this line.
  return t + "c.trn: 5 more numbers refused\n";
}

// Built at program start from the strings above, which must stay above it because objects in one
// source file are initialized in order of definition. Some rows rest on counts: "-ftrain=" plus
// 120 letters is 128 characters, one over the limit. The 2-4-1 shape needs 4*(2+1) + 1*(4+1) = 17
// numbers, and 2-1 needs 3. XOR_DMP.substr(15) drops the first two lines (10 and 5 bytes), so that
// a damaged pair can take their place.
const CHECKCASE checkcases[] = {
    // Which programs: those whose sets are named, or the one named first.
    {"BothRun", with(XOR, "xor.rgn", XOR_RGN), "", {"@xor.rsp", "-frecog=xor.rgn"},
     TRAINER_RUNS + RECOG_RUNS, 0},
    {"TrainerRuns", XOR, "", {"@xor.rsp"}, TRAINER_RUNS, 0},
    {"RecognizerRuns", XOR_RECOG, "zolvish", RECOG, RECOG_RUNS, 0},
    {"TrainerNamed", with(XOR, "xor.rgn", "x"), "zolvane", {"@xor.rsp", "-frecog=xor.rgn"},
     TRAINER_RUNS, 0},
    {"NeitherSetNamed", {}, "", {"-i=2", "-o=1", "-samp=1"},
     "-ftrain=: no training set named\n"
     "-frecog=: no recognition set named\n"
     "zolvane would stop with status 1 (train file reading error)\n"
     "zolvish would stop with status 8 (recognition file reading error)\n", 1},
    // The training set.
    {"NumbersRunTogether", with(XOR, "xor.trn", "0.222222.5 0 0\n0 1 1\n1 0 1\n1 1 0\n"), "",
     {"@xor.rsp"}, "xor.trn: line 1, number 1: \"0.222222.5\" is not a number\n" + INPUT_ERR, 1},
    {"MinusRunTogether", with(XOR, "xor.trn", "0 0 0\n0 1 1\n1 0 1-1\n1 1 0\n"), "", {"@xor.rsp"},
     "xor.trn: line 3, number 3: \"1-1\" is not a number\n" + INPUT_ERR, 1},
    {"PatternsShort", with(XOR, "xor.trn", "0 0 0\n0 1 1\n1 0 1\n"), "", {"@xor.rsp"},
     "xor.trn: 3 of 4 patterns (9 numbers, 3 a pattern)\n" + INPUT_ERR, 1},
    {"LastPatternCut", with(XOR, "xor.trn", "0 0 0\n0 1 1\n1 0 1\n1 1"), "", {"@xor.rsp"},
     "xor.trn: 3 of 4 patterns (11 numbers, 3 a pattern)\n" + INPUT_ERR, 1},
    {"TooLargeAndDangling", with(XOR, "xor.trn", "0 0 0\n0 1e400 1\n1 0 1\n1 1 2e+\n"), "",
     {"@xor.rsp"},
     "xor.trn: line 2, number 2: \"1e400\" is too large for a double\n"
     "xor.trn: line 4, number 3: \"2e+\" is not a number\n" + INPUT_ERR, 1},
    {"ManyRefusedListedUpToTwenty", {{"xor.rsp", XOR_RSP}, {"c.trn", commas()}}, "",
     {"@xor.rsp", "-ftrain=c.trn", "-samp=25"}, commalines() + INPUT_ERR, 1},
    {"OddBytesQuoted", with(XOR, "xor.trn", "0 0 0\n0 1 1\n1 0 1\n1 1 \"0\x01\"\n"), "",
     {"@xor.rsp"}, "xor.trn: line 4, number 3: \"\\x220\\x01\\x22\" is not a number\n" + INPUT_ERR, 1},
    {"MoreThanNeededIsNotRead", with(XOR, "xor.trn", XOR_TRN + "x,y 1.5.5\n"), "", {"@xor.rsp"},
     TRAINER_RUNS, 0},
    {"TrainingSetMissing", {{"xor.rsp", XOR_RSP}}, "", {"@xor.rsp"},
     "xor.trn: cannot open: No such file or directory\n"
     "zolvane would stop with status 1 (train file reading error)\n", 1},
    {"NoPatterns", XOR, "", {"@xor.rsp", "-samp=0"},
     "-samp=0: no training pattern (missing or below 1)\n"
     "zolvane would stop with status 5 (no training pattern)\n", 1},
    // Options.
    {"UnknownOptionAndMissingFile", XOR, "", {"@xor.rsp", "-smap=3", "-ftrain=missing.trn"},
     "option \"-smap=3\": not an option of zolvane or zolvish\n"
     "missing.trn: cannot open: No such file or directory\n"
     "zolvane would stop with status 2 (unknown command)\n", 1},
    {"ArgumentTooLong", XOR, "", {"@xor.rsp", "-ftrain=" + std::string(120, 'a')},
     "option \"-ftrain=" + std::string(32, 'a') + "...\": longer than 127 characters\n"
     "zolvane would stop with status 2 (argument too long)\n", 1},
    {"ResponseFileMissing", XOR, "zolvane", {"-ftrain=xor.trn", "@nope.rsp", "-x"},
     "nope.rsp: cannot open: No such file or directory\n"
     "zolvane would stop with status 1 (rsp file open fails)\n", 1},
    {"HiddenBeforeSizes", XOR, "", {"-hh=1", "-i=2", "-o=1", "-ftrain=xor.trn", "-samp=4"},
     "option \"-hh=1\": comes before -i= and -o= with sizes above 0\n"
     "zolvane would stop with status 3 (input/output layer must be specified first)\n", 1},
    {"TooFewHiddenSizes", XOR, "", {"@xor.rsp", "-hh=2"},
     "shape: 2 hidden layers announced (-hh=), 1 sizes given (-h=)\n"
     "zolvane would stop with status 6 (too many hidden layers specfied)\n", 1},
    {"NoOutputSize", {{"x.trn", "0 0\n"}}, "", {"-i=2", "-ftrain=x.trn", "-samp=1"},
     "shape: the output size is 0 (-o= missing or below 1)\n"
     "zolvane would stop with status 10 (malloc error)\n", 1},
    // Weights files.
    {"WeightsShort", with(XOR_RECOG, "w.dmp", "1.0 -1.0 \n0.5 \n1.0 -1.0 \n"), "zolvish", RECOG,
     "w.dmp: holds 5 numbers, the 2-4-1 shape needs 17\n" + DUMP_ERR, 1},
    {"WeightsOfAnotherShape", XOR_RECOG, "zolvish",
     {"@xor.rsp", "-hh=0", "-frecog=xor.rgn", "-fdump=w.dmp"},
     "w.dmp: holds 17 numbers, the 2-1 shape needs 3\n" + DUMP_ERR, 1},
    {"WeightsRunTogether", with(XOR_RECOG, "w.dmp", "1.0 -1.0 \n0.5.5 \n" + XOR_DMP.substr(15)),
     "zolvish", RECOG, "w.dmp: line 2, number 1: \"0.5.5\" is not a number\n" + DUMP_ERR, 1},
    {"WeightsMissing", {{"xor.rsp", XOR_RSP}, {"xor.rgn", XOR_RGN}}, "zolvish",
     {"@xor.rsp", "-frecog=xor.rgn"},
     "zolvane.dmp: cannot open: No such file or directory\n" + DUMP_ERR, 1},
    {"WeightsTheTrainerWrites", {{"xor.rsp", XOR_RSP}, {"xor.trn", XOR_TRN}, {"xor.rgn", XOR_RGN}},
     "", {"@xor.rsp", "-frecog=xor.rgn"}, TRAINER_RUNS + RECOG_RUNS, 0},
    {"ResumeFileTooLong", with(XOR, "in.dmp", XOR_DMP + "0.0 \n"), "",
     {"@xor.rsp", "-fdumpin=in.dmp"},
     "in.dmp: holds 18 numbers, the 2-4-1 shape needs 17\n"
     "zolvane would stop with status 9 (dump file reading error)\n", 1},
    {"ResumeFileNotThereYet", XOR, "", {"@xor.rsp", "-fdumpin=zolvane.dmp"}, TRAINER_RUNS, 0},
    // The recognition set.
    {"RecognitionSetLetter", with(XOR_RECOG, "xor.rgn", "0 0\n0 1a\n1 0\n1 1\n"), "zolvish", RECOG,
     "xor.rgn: line 2, number 2: \"1a\" is not a number\n" + RECOG_INPUT_ERR, 1},
    {"RecognitionSetNotNamed", XOR_RECOG, "zolvish", {"@xor.rsp", "-fdump=w.dmp"},
     "-frecog=: no recognition set named\n"
     "zolvish would stop with status 8 (recognition file reading error)\n", 1},
    // Outputs.
    {"DumpIsTheTrainingSet", XOR, "", {"@xor.rsp", "-fdump=xor.trn"},
     "xor.trn: is the training set xor.trn, which writing it would destroy\n"
     "zolvane would stop with status 7 (output file cannot be opened)\n", 1},
    {"DumpInMissingDirectory", XOR, "", {"@xor.rsp", "-fdump=nodir/w.dmp"},
     "nodir/w.dmp: cannot be written: No such file or directory\n"
     "zolvane would stop with status 7 (output file cannot be opened)\n", 1},
    {"ResultIsTheWeights", XOR_RECOG, "zolvish",
     {"@xor.rsp", "-frecog=xor.rgn", "-fdump=w.dmp", "-fout=w.dmp"},
     "w.dmp: is the weights file w.dmp, which writing it would destroy\n"
     "zolvish would stop with status 7 (output file cannot be opened)\n", 1},
    // Root may open it for writing; only a write shows that it takes none.
    {"DumpIntoAProcFile", XOR, "", {"@xor.rsp", "-fdump=/proc/version"},
     std::string("/proc/version: cannot be written: ") +
         (geteuid() == 0 ? "Input/output error" : "Permission denied") + "\n" +
         "zolvane would stop with status 7 (output file cannot be opened)\n",
     1},
    {"ResultIsADirectory", with(XOR_RECOG, "d/keep", ""), "zolvish",
     {"@xor.rsp", "-frecog=xor.rgn", "-fdump=w.dmp", "-fout=d"},
     "d: cannot be written: Is a directory\n"
     "zolvish would stop with status 7 (output file cannot be opened)\n", 1},
};

std::vector<std::string> checkerargs(const CHECKCASE& c) {
  std::vector<std::string> args = c.args;
  // The program's name has to come before the options, and an empty one is left out altogether
  // rather than passed as an empty argument.
  if (c.prog[0] != '\0') args.insert(args.begin(), c.prog);
  return args;
}

class Checker : public e2e::Test, public ::testing::WithParamInterface<CHECKCASE> {
 protected:
  void put(const e2e::TempDir& d, const FILES& files) {
    for (const auto& f : files) {
      // Only the part before the first slash is created, so a row can place files one directory
      // deep: "d/keep" makes d, then writes keep into it. That is how ResultIsADirectory gets its
      // directory. The result of mkdir is not looked at because a second file in the same
      // directory finds it there already.
      size_t slash = f.first.find('/');
      if (slash != std::string::npos) mkdir(d.file(f.first.substr(0, slash)).c_str(), 0755);
      d.write(f.first, f.second);
    }
  }
};

// The report, exactly; the checker writes nothing else and changes no file.
TEST_P(Checker, ReportsEveryProblem) {
  const CHECKCASE& c = GetParam();
  put(dir, c.files);
  // Taken after the row's files are in place, so a difference at the end comes from the checker,
  // for instance a probe of an output that left a file behind.
  const auto before = dir.list();
  e2e::RESULT r = run(CHECKER, checkerargs(c));
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(dir.list(), before);
}

// The programs themselves, run with the same arguments in the same files (the
// trainer first, as a user would), end as the verdicts say: a status of 0
// where the checker says "would run", the status it names otherwise. The
// recognizer's weights come from the trainer where both are checked, so it
// is held against its verdict only once the trainer ran.
TEST_P(Checker, VerdictsAreWhatTheProgramsDo) {
  const CHECKCASE& c = GetParam();
  put(dir, c.files);
  e2e::RESULT r = run(CHECKER, checkerargs(c));
  // Starts true so that a row checking only the recognizer still runs it; only a trainer that was
  // run and failed turns it false.
  bool trainerran = true;
  // The order matters: in WeightsTheTrainerWrites no weights file exists until the trainer has
  // run, and the recognizer then reads what it left in the directory.
  for (const auto& [prog, path] : {std::pair<std::string, std::string>{"zolvane", TRAINER},
                                   std::pair<std::string, std::string>{"zolvish", RECOGNIZER}}) {
    size_t at = r.out.find(prog + " would ");
    // A report without a verdict for this program means the checker did not look at it, so there
    // is nothing to hold it against.
    if (at == std::string::npos) continue;
    // In NeitherSetNamed the trainer stops with status 1, so the recognizer's verdict of status 8
    // is compared only as text, in the other test.
    if (prog == "zolvish" && !trainerran) continue;
    // Cuts the verdict out of the report up to its newline, leaving for example "zolvane would
    // stop with status 2 (train file input error)".
    const std::string verdict = r.out.substr(at, r.out.find('\n', at) - at);
    int want = 0;
    // std::stoi reads the digits and stops at the space before the bracket, so "10 (malloc error)"
    // gives 10. A verdict that is neither this nor exactly "would run" does not fit here, which is
    // why the FIFO cases have a suite of their own.
    if (verdict != prog + " would run") want = std::stoi(verdict.substr((prog + " would stop with status ").size()));
    e2e::RESULT p = run(path, c.args);
    EXPECT_EQ(p.status, want) << verdict << "\n" << p.out;
    // Set from what the trainer really did, not from its verdict, since the weights exist only if
    // the run succeeded.
    if (prog == "zolvane") trainerran = p.status == 0;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Checker, ::testing::ValuesIn(checkcases),
                         [](const auto& info) { return std::string(info.param.name); });

// An output that is a FIFO: the run would wait for a reader, and the verdict
// says so. The check does not open the FIFO, so a reader already waiting on
// it is not handed an empty file: its open still waits after the check.
struct FIFOCASE {
  // There is no status field as in CHECKCASE: waiting for a reader is not counted as a problem, so
  // the checker's status is 0 in each case. The program is always named here.
  const char* name;
  FILES files;
  const char* prog;
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const FIFOCASE& c, std::ostream* os) { *os << c.name; }

class CheckerFifo : public e2e::Test, public ::testing::WithParamInterface<FIFOCASE> {};

TEST_P(CheckerFifo, SaysTheRunWaitsForAReader) {
  const FIFOCASE& c = GetParam();
  for (const auto& f : c.files) dir.write(f.first, f.second);
  const std::string fifo = dir.file("o.fifo");
  // Asserted before the thread starts, because a return from the test with the thread still
  // joinable would end the whole process. For the same reason no ASSERT belongs between the start
  // of the reader and its join.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    // Blocks until something opens the FIFO for writing, which makes the reader a detector: if the
    // checker opens it that way, this call returns.
    int fd = open(fifo.c_str(), O_RDONLY);
    // Set even when the open failed, since the release loop below ends only on this flag. It is
    // atomic because the test's thread reads it while this one may be writing it.
    opened.store(true);
    if (fd >= 0) close(fd);
  });
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), c.prog);
  e2e::RESULT r = run(CHECKER, args);
  // Sampled before the loop below, whose own opens also let the reader through and would look like
  // the checker's.
  const bool disturbed = opened.load();
  // Releases the reader, which may not have reached its open yet (a writer
  // that opens before it does finds no reader and fails): until it returns.
  while (!opened.load()) {
    // O_NONBLOCK makes the open fail at once when no reader is there. A blocking open could hang
    // for good if the reader had already come and gone between the loop's test and this call.
    int wake = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (wake >= 0) close(wake);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Checked only after the join, so a failure is reported with the reader already finished.
  EXPECT_FALSE(disturbed) << "the check opened the FIFO";
}

// One case for each program's output: the weights the trainer writes through -fdump, and the
// results the recognizer writes through -fout.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CheckerFifo,
    ::testing::Values(FIFOCASE{"WeightsFile", XOR, "zolvane", {"@xor.rsp", "-fdump=o.fifo"},
                               "zolvane would run, and wait for a reader of the FIFO o.fifo\n"},
                      FIFOCASE{"ResultFile", XOR_RECOG, "zolvish",
                               {"@xor.rsp", "-frecog=xor.rgn", "-fdump=w.dmp", "-fout=o.fifo"},
                               "zolvish would run, and wait for a reader of the FIFO o.fifo\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class CheckerUsage : public e2e::Test {};

TEST_F(CheckerUsage, HelpAndVersion) {
  e2e::RESULT h = run(CHECKER, {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  // A search backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the help text free to change.
  EXPECT_EQ(h.out.rfind("Usage: zolvane-check ", 0), 0u) << h.out;
  // An ordinary option comes first to show that --version is honoured anywhere on the line and
  // that no report is made for -i=2.
  e2e::RESULT v = run(CHECKER, {"-i=2", "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out, std::string("zolvane-check ") + ZOLV_VERSION + "\n");
}

// Usage errors differ from problems found in a run in two ways: the status is 2 instead of 1, and
// the text goes to standard error, leaving standard output empty for anyone who reads the report
// from there.
TEST_F(CheckerUsage, UsageErrorsAreStatusTwo) {
  e2e::RESULT none = run(CHECKER, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "zolvane-check: no options to check\nTry 'zolvane-check --help'.\n");
  // The valid -i=2 before it must not lead to a partial report: one unknown double-dash option
  // stops the check. A single-dash unknown such as -smap=3 is instead reported as a problem of the
  // run, with status 1.
  e2e::RESULT bad = run(CHECKER, {"-i=2", "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "zolvane-check: unknown option --bogus\nTry 'zolvane-check --help'.\n");
}

}  // namespace

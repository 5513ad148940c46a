// Both programs' command lines end to end: usage screens, option refusals and
// their exit statuses, response files.
//
// The runs of the programs come later; a case whose options are all accepted
// ends with an unknown option "-x", whose report shows that every option
// before it was accepted, whatever the run would do.
#include <ostream>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "e2e/e2e.h"

namespace {

// Feeds both programs command lines that stop before any training or recognition, and compares
// standard output, standard error and exit status with expected values. The message constants here
// serve the single tests as well as the table that refusals() builds, so a changed wording shows
// up in several places. Refusal runs that table, each row in a test of its own; the Options tests
// cover the usage screens and response files, which they write into the test's directory before
// the run.
const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// The leading std::string makes every + a string concatenation; the adjacent literals after it are
// joined by the compiler. Version, credit, notice and date come from the build information, while
// the rest must match the program's screen byte for byte.
const std::string TRAIN_USAGE =
    std::string("zolvane ") + ZOLV_VERSION + " - by " + ZOLV_CREDIT + "\n" +
    ZOLV_NOTICE_TRAIN + " " + ZOLV_RELEASE_DATE + "\n\n" +
    "Description: backprop neural net training with adaptive coefficients\n"
    "Usage: zolvane @file -i=# -o=# -hh=# {-h=#} -samp=# -ftrain=<fn>\n"
    "[-fdump=<fn>] [-fdumpin=<fn>] -r=# [-t] [-tdump=#] [-w+=# -w-=#]\n"
    "[-err=] [-torerr=] [// ...]\n"
    "Example: create and train a 2x4x3x1 dimension NN with 10 samples\n"
    "zolvane -i=2 -o=1 -hh=2 -h=4 -h=3 -err=0.01 -ftrain=input.trn -samp=10\n"
    "Where:\n"
    "-i=,-o=     dimension of input/output layer\n"
    "-hh=        number of hidden layers\n"
    "-h=         each hidden layer dimension (may be multiple)\n"
    "-ftrain=    name of train file containing inputs and targets\n"
    "-fdump=     name of output weights dump file\n"
    "-fdumpin=   name of input weights dump file (if any)\n"
    "-samp=      number of train input patterns in train file\n"
    "-r=         report training status interval\n"
    "-t          time the training (good for non-Unix)\n"
    "-tdump=     time for periodic dump (specify seconds)\n"
    "-w+=        initial random weight upper bound\n"
    "-w-=        initial random weight lower bound\n"
    "-err=       mean square per unit train error (def=0.010000)\n"
    "-torerr=    tolerance error (def=0.001000)\n";

const std::string RECOG_USAGE =
    std::string("zolvish ") + ZOLV_VERSION + " - by " + ZOLV_CREDIT + "\n" +
    ZOLV_NOTICE_RECOG + " " + ZOLV_RELEASE_DATE + "\n\n" +
    "Description: backprop neural net recognition\n"
    "Usage:\n"
    "zolvish @file -i=# -o=# -hh=# {-h=#} -samp=# -frecog=<fn> [-fdump=<fn>] -fout=<fn>\n"
    "\n"
    "Examples:\n"
    "Recognize 2 patterns in myinput.rgn with the NN created in zolvane example 1\n"
    "and generate a result file result.out:\n"
    "zolvish -i=2 -o=1 -hh=2 -h=3 -h=4 -samp=2 -frecog=myinput.rgn -fout=result.out\n"
    "\n"
    "Where\n"
    "\n"
    "-i=         dimension of input layer\n"
    "-o=         dimension of output layer\n"
    "-hh=        number of hidden layers\n"
    "-h=         each hidden layer dimension (may be multiple)\n"
    "-samp=      number of train input patterns in train file\n"
    "-frecog=    name of recog file containing inputs\n"
    "-fdump=     name of neural net file dumped by zolvane\n"
    "-fout=      name of recognition result file\n";

// The number after "nnerror" is also the exit status expected with the line: 3, 4 and 6 for these
// three.
const std::string IOFIRST = "nnerror 3: input/output layer must be specified first\n";
const std::string HIDDENMAX = "nnerror 4: hidden layer more than specified\n";
const std::string HIDDENSIZES = "nnerror 6: too many hidden layers specfied\n";

class Options : public e2e::Test {};

TEST_F(Options, TrainerUsageScreen) {
  e2e::RESULT r = run(TRAINER, {});
  EXPECT_EQ(r.out, TRAIN_USAGE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST_F(Options, RecognizerUsageScreen) {
  e2e::RESULT r = run(RECOGNIZER, {});
  EXPECT_EQ(r.out, RECOG_USAGE);
  EXPECT_EQ(r.err, "");
  // The same empty command line ends the trainer with 0 but the recognizer with 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// One refusal, run through one program: the exact standard output, an empty
// standard error, the exit status.
struct REFUSAL {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  bool trainer;
  std::vector<std::string> args;
  std::string out;
  int status;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of a dump
// of the struct.
void PrintTo(const REFUSAL& c, std::ostream* os) { *os << c.name; }

class Refusal : public e2e::Test, public ::testing::WithParamInterface<REFUSAL> {};

TEST_P(Refusal, LineAndStatus) {
  const REFUSAL& c = GetParam();
  e2e::RESULT r = run(c.trainer ? TRAINER : RECOGNIZER, c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// The largest accepted count with all its 128 sizes. The closing "-x" turns acceptance into
// something visible: status 2 instead of 4.
std::vector<std::string> withhh128() {
  std::vector<std::string> a = {"-i=2", "-o=1", "-hh=128"};
  for (int i = 0; i < 128; ++i) a.push_back("-h=3");
  a.push_back("-x");
  return a;
}

// 8 + 300 + 4 = 312 characters, far over the limit; ARG127 is 8 + 119 = 127, the longest text
// still accepted.
const std::string LONGARG = "-ftrain=" + std::string(300, 'n') + ".trn";
const std::string ARG127 = "-ftrain=" + std::string(119, 'n');

std::vector<REFUSAL> refusals() {
  std::vector<REFUSAL> v;
  for (bool t : {true, false}) {
    std::string who = t ? "Trainer" : "Recognizer";
    // The trainer puts its name before these two messages and the recognizer does not. The
    // "nnerror" lines are the same in both, so their constants need no such choice.
    std::string unknown = t ? "zolvane: unknown command " : "unknown command ";
    std::string toolong = t ? "zolvane: argument too long " : "argument too long ";
    auto add = [&](const std::string& name, std::vector<std::string> args, std::string out,
                   int status) {
      v.push_back({who + name, t, std::move(args), std::move(out), status});
    };
    add("UnknownOption", {"-x"}, unknown + "[-x]\n", 2);
    add("UnknownOptionIsWholeText", {"-i=2", "-I=2 and more"}, unknown + "[-I=2 and more]\n", 2);
    // "-hh=1" alone would give error 3, so status 2 shows that nothing after the first bad option
    // is handled.
    add("UnknownOptionStopsAtOnce", {"-x", "-hh=1"}, unknown + "[-x]\n", 2);
    add("IoFirstWithoutInput", {"-hh=2"}, IOFIRST, 3);
    add("IoFirstWithoutOutput", {"-i=2", "-hh=1"}, IOFIRST, 3);
    add("IoFirstWithZeroInput", {"-i=0", "-o=1", "-hh=1"}, IOFIRST, 3);
    add("IoFirstWithNegativeOutput", {"-o=-1", "-i=2", "-hh=1"}, IOFIRST, 3);
    // Options act in the order given: at "-hh=129" neither layer size is known yet, and that check
    // comes before the one on the count, hence 3 and not 4.
    add("IoFirstBeforeHiddenMax", {"-hh=129", "-i=2", "-o=1"}, IOFIRST, 3);
    add("HiddenMax129", {"-i=2", "-o=1", "-hh=129", "-x"}, HIDDENMAX, 4);
    add("HiddenMaxWrapped", {"-i=2", "-o=1", "-hh=65665"}, HIDDENMAX, 4);  // low 16 bits: 129
    // 65536 - 65408 = 128, just within the limit, so parsing goes on to "-x".
    add("Hidden128Wrapped", {"-i=2", "-o=1", "-hh=-65408", "-x"}, unknown + "[-x]\n", 2);  // 128
    add("Hidden128Passes", withhh128(), unknown + "[-x]\n", 2);
    add("HiddenSizesMissing", {"-i=2", "-o=1", "-hh=2", "-h=4"}, HIDDENSIZES, 6);
    // Had either early size been kept, the one layer would have its size and error 6 would not
    // appear.
    add("HiddenSizeBeforeCountDropped", {"-h=4", "-h=4", "-i=2", "-o=1", "-hh=1"}, HIDDENSIZES,
        6);
    add("LaterCountKeepsSizes", {"-i=2", "-o=1", "-hh=1", "-h=4", "-hh=3", "-h=5"},
        HIDDENSIZES, 6);
    // A size beyond the count is no error: "-h=3" is passed over and "-x" is reached.
    add("ExtraSizeDropped", {"-i=2", "-o=1", "-hh=1", "-h=4", "-h=3", "-x"}, unknown + "[-x]\n",
        2);
    add("ArgumentTooLong", {"-i=2", LONGARG, "-x"}, toolong + "[" + LONGARG + "]\n", 2);
    // The length is checked when an argument's turn comes, not for all of them beforehand, so the
    // earlier "-hh=1" decides the error.
    add("ArgumentTooLongAfterRefusal", {"-hh=1", LONGARG}, IOFIRST, 3);
    add("Argument127IsAccepted", {ARG127, "-x"}, unknown + "[-x]\n", 2);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Both, Refusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Options, MissingResponseFile) {
  dir.write("ok.rsp", "-i=2\n");
  for (const std::string& prog : {TRAINER, RECOGNIZER}) {
    // The second list shows that a good response file does not hide a later missing one, and that
    // the failure comes before "-x" is looked at. "@" leaves an empty file name and "@." names a
    // directory; both end like a missing file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"@missing.rsp"}, {"-i=2", "@ok.rsp", "@missing.rsp", "-x"},
          {"@"}, {"@."}}) {
      e2e::RESULT r = run(prog, args);
      EXPECT_EQ(r.out, "") << prog << " " << args.back();
      EXPECT_EQ(r.err, "rsp file open fails\n") << prog << " " << args.back();
      EXPECT_EQ(r.status, 1) << prog << " " << args.back();
    }
  }
}

TEST_F(Options, ResponseFileLinesAreOptions) {
  // Blanks vanish, CRLF line ends vanish, blank lines are skipped; the "-hh="
  // line only passes because the "-i=" and "-o=" lines were applied.
  dir.write("a.rsp", " -i = 2\r\n\r\n   \r\n-o=1\r\n -hh = 129\r\n");
  EXPECT_EQ(run(TRAINER, {"@a.rsp"}).out, HIDDENMAX);
  EXPECT_EQ(run(RECOGNIZER, {"@a.rsp"}).out, HIDDENMAX);
  // A line of 200 characters is two option texts of 127 and 73.
  dir.write("long.rsp", "-ftrain=" + std::string(192, 'a') + "\n");
  e2e::RESULT r = run(TRAINER, {"@long.rsp"});
  // The first 127 characters are "-ftrain=" and 119 letters, a valid option; the other 192 - 119 =
  // 73 letters stand as an option of their own. On the command line, a text this long is refused
  // instead of split.
  EXPECT_EQ(r.out, "zolvane: unknown command [" + std::string(73, 'a') + "]\n");
  EXPECT_EQ(r.status, 2);
  // No nesting: an "@" line is an unknown option.
  dir.write("outer.rsp", "@long.rsp\n");
  r = run(RECOGNIZER, {"@outer.rsp"});
  // long.rsp exists, so opening it here would have reported its 73 letters instead.
  EXPECT_EQ(r.out, "unknown command [@long.rsp]\n");
  EXPECT_EQ(r.status, 2);
}

TEST_F(Options, ResponseFileFromStandardInput) {
  e2e::RUNOPTS in;
  in.input = "-i=2\n-o=1\n-hh=1\n";
  e2e::RESULT r = run(TRAINER, {"@/dev/stdin"}, in);
  // Error 6 rather than 3 proves that the piped "-i=" and "-o=" lines were applied before "-hh=1",
  // which then lacks its size.
  EXPECT_EQ(r.out, HIDDENSIZES);
  EXPECT_EQ(r.status, 6);
}

TEST_F(Options, OneResponseFileServesBoth) {
  dir.write("net.rsp",
            "// a 2-4-3-1 network\n"
            "-i=2\n-o=1\n-hh=2\n-h=4\n-h=3\n"
            "-ftrain=xor.trn\n-samp=4\n-r=100\n-err=0.01\n-torerr=0.001\n-t\n-tdump=60\n"
            "-w+=1.5\n-w-=0.5\n-fdump=net.dmp\n-fdumpin=old.dmp\n"
            "-frecog=xor.rgn\n-fout=xor.out\n");
  for (const std::string& prog : {TRAINER, RECOGNIZER}) {
    // Each program must accept the options meant for the other, such as "-ftrain=" and "-frecog=",
    // and the "//" line; only then is "-x" the first one refused.
    e2e::RESULT r = run(prog, {"@net.rsp", "-x"});
    EXPECT_EQ(r.out, std::string(prog == TRAINER ? "zolvane: " : "") + "unknown command [-x]\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
  }
  // The shape lines act in both: one size short gives the same error in both.
  dir.write("short.rsp", "-i=2\n-o=1\n-hh=2\n-h=4\n-ftrain=xor.trn\n-frecog=xor.rgn\n");
  for (const std::string& prog : {TRAINER, RECOGNIZER}) {
    e2e::RESULT r = run(prog, {"@short.rsp"});
    EXPECT_EQ(r.out, HIDDENSIZES);
    EXPECT_EQ(r.status, 6);
  }
}

}  // namespace

// Option reader: keyword match, command-line walk, response files.
#include "opt/opt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/arglist.h"
#include "support/tempdir.h"

namespace {

using OPTION = std::pair<int16_t, std::string>;
using OPTIONS = std::vector<OPTION>;

// A scratch directory for response files, and the walk over a command line.
class OptWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so it outlives each test; -1 stands for "the exit hook was not called", which OptRsp
    // checks after its walks.
    exitstatus = -1;
    // recordexit returns, unlike a real exit, so after a failure the reader carries on inside the
    // test process and has to end the walk by itself.
    optexit = recordexit;
  }
  void TearDown() override {
    optinit(0, nullptr);  // closes a response file left open
    optexit = savedexit;
  }

  // Writes one file into the scratch directory and returns its path, ready to follow an "@" on a
  // command line.
  std::string file(const std::string& name, const std::string& content) {
    scratch.write(name, content);
    return scratch.file(name);
  }

  // Every option of the walk over args (the program name is prepended), up
  // to OPT_END; then checks that the walk stays at its end.
  OPTIONS walk(const std::vector<std::string>& args) {
    // Kept in the member, not in a local, because the reader goes on using argv after optinit.
    // Assigning it frees the texts of an earlier walk, so optinit must follow before any other
    // optnext.
    cmdline = zt::ARGLIST("prog", args);
    optinit(cmdline.argc(), cmdline.argv());
    OPTIONS got;
    char value[OPT_VALUESIZE];
    // The bound turns a reader that never gives OPT_END into a test failure instead of a hang; the
    // walks here yield a handful of options at most.
    for (int guard = 0; guard < 1000; ++guard) {
      // Refilled on every round: at OPT_END it shows that the buffer was left alone, and an option
      // that forgot to write its value would turn up in the result as "<untouched>".
      std::strcpy(value, "<untouched>");
      int16_t code = optnext(value);
      if (code == OPT_END) {
        EXPECT_STREQ(value, "<untouched>");
        EXPECT_EQ(optnext(value), OPT_END);
        EXPECT_EQ(optnext(value), OPT_END);
        return got;
      }
      got.emplace_back(code, value);
    }
    ADD_FAILURE() << "walk does not end";
    return got;
  }

  static void recordexit(int status) { exitstatus = status; }
  static inline int exitstatus = -1;
  // Taken during static initialisation, before any SetUp puts recordexit in place, so TearDown can
  // restore the hook the program started with.
  static inline void (*savedexit)(int) = optexit;

  zt::TempDir scratch;
  // Refers into scratch, so it must stay declared after it: members are initialised in the order
  // of declaration.
  const std::string& dir = scratch.path();
  zt::ARGLIST cmdline;  // the command line the walk reads
};

// ---- keyword match ----

TEST(OptKeys, TableRowsInOrder) {
  // The codes are written as plain numbers so that renumbering an OPT_ constant fails here. "-t"
  // is a prefix of "-torerr=" and "-tdump=" and stands below both; in a search from the top that
  // takes the first hit, it would otherwise swallow them.
  const OPTKEY expected[OPT_NKEYS] = {
      {1, "-i="},      {2, "-o="},       {3, "-hh="},    {4, "-h="},    {5, "-ftrain="},
      {6, "-samp="},   {8, "-fdumpin="}, {7, "-fdump="}, {9, "-frecog="}, {10, "-fout="},
      {11, "-err="},   {12, "-torerr="}, {13, "-r="},    {15, "-tdump="}, {14, "-t"},
      {16, "-w+="},    {17, "-w-="},     {18, "//"},
  };
  for (int i = 0; i < OPT_NKEYS; ++i) {
    EXPECT_EQ(optkeys[i].code, expected[i].code) << "row " << i + 1;
    EXPECT_STREQ(optkeys[i].keyword, expected[i].keyword) << "row " << i + 1;
  }
}

// One text for optmatch with the code and value it must give. For OPT_UNKNOWN the expected value
// is the whole text, unchanged.
struct MATCHCASE {
  const char* text;
  int16_t code;
  const char* value;
};

// GoogleTest finds this by argument type and uses it in failure messages; without it the record
// would be printed as raw bytes.
void PrintTo(const MATCHCASE& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class OptMatch : public ::testing::TestWithParam<MATCHCASE> {};

TEST_P(OptMatch, CodeAndValue) {
  const MATCHCASE& c = GetParam();
  // Filled beforehand so that a match that writes no value fails even where the expected value is
  // empty, as for "-t".
  char value[OPT_VALUESIZE] = "<untouched>";
  EXPECT_EQ(optmatch(c.text, value), c.code);
  EXPECT_STREQ(value, c.value);
}

// A keyword with "=" matches only with the "=" present: "-tdump=30" is OPT_TDUMP with "30", but
// "-tdump" falls to "-t" and leaves "dump". "-i" has no shorter keyword to fall to and is unknown.
// Case counts, and a leading blank is not skipped.
INSTANTIATE_TEST_SUITE_P(
    Keywords, OptMatch,
    ::testing::Values(
        MATCHCASE{"-fdumpin=a.dmp", OPT_FDUMPIN, "a.dmp"},
        MATCHCASE{"-fdump=a.dmp", OPT_FDUMP, "a.dmp"},
        MATCHCASE{"-fdumpin", OPT_UNKNOWN, "-fdumpin"},
        MATCHCASE{"-torerr=0.5", OPT_TORERR, "0.5"},
        MATCHCASE{"-tdump=30", OPT_TDUMP, "30"},
        MATCHCASE{"-tdump", OPT_TIME, "dump"},
        MATCHCASE{"-torerr", OPT_TIME, "orerr"},
        MATCHCASE{"-t", OPT_TIME, ""},
        MATCHCASE{"-txyz=1", OPT_TIME, "xyz=1"},
        MATCHCASE{"-hh=3", OPT_NHIDDEN, "3"},
        MATCHCASE{"-h=3", OPT_HIDDEN, "3"},
        MATCHCASE{"-i=", OPT_INPUT, ""},
        MATCHCASE{"-i=2", OPT_INPUT, "2"},
        MATCHCASE{"-o=1", OPT_OUTPUT, "1"},
        MATCHCASE{"-ftrain=x.trn", OPT_FTRAIN, "x.trn"},
        MATCHCASE{"-samp=10", OPT_SAMP, "10"},
        MATCHCASE{"-frecog=x.rgn", OPT_FRECOG, "x.rgn"},
        MATCHCASE{"-fout=x.out", OPT_FOUT, "x.out"},
        MATCHCASE{"-err=0.01", OPT_ERR, "0.01"},
        MATCHCASE{"-r=100", OPT_REPORT, "100"},
        MATCHCASE{"-w+=2", OPT_WPLUS, "2"},
        MATCHCASE{"-w-=-2", OPT_WMINUS, "-2"},
        MATCHCASE{"//a comment", OPT_COMMENT, "a comment"},
        MATCHCASE{"-i", OPT_UNKNOWN, "-i"},
        MATCHCASE{"-I=2", OPT_UNKNOWN, "-I=2"},
        MATCHCASE{"-T", OPT_UNKNOWN, "-T"},
        MATCHCASE{"/", OPT_UNKNOWN, "/"},
        MATCHCASE{"@x.rsp", OPT_UNKNOWN, "@x.rsp"},
        MATCHCASE{"", OPT_UNKNOWN, ""},
        MATCHCASE{" -i=2", OPT_UNKNOWN, " -i=2"}));

// ---- command line ----

TEST_F(OptWalk, NoArgumentsEndsAtOnce) {
  EXPECT_EQ(walk({}), OPTIONS{});
  char value[OPT_VALUESIZE] = "x";
  optinit(0, nullptr);  // a program started without even argv[0]
  EXPECT_EQ(optnext(value), OPT_END);
}

// Nothing is stripped from an argument: "-o= 1\t" keeps its blank and tab, while a line of a
// response file loses both. An argument with a blank inside stays one option.
TEST_F(OptWalk, ArgumentsAreTakenAsTheyAre) {
  EXPECT_EQ(walk({"-i=2", "//", "two words", "-o= 1\t"}),
            (OPTIONS{{OPT_INPUT, "2"}, {OPT_COMMENT, ""}, {OPT_UNKNOWN, "two words"},
                     {OPT_OUTPUT, " 1\t"}}));
}

TEST_F(OptWalk, ArgumentOf127CharactersIsAnOption) {
  // The keyword has 8 characters, so 8 + 119 = 127 is the longest argument still read as an
  // option.
  std::string arg = "-ftrain=" + std::string(119, 'a');
  EXPECT_EQ(walk({arg}), (OPTIONS{{OPT_FTRAIN, std::string(119, 'a')}}));
}

TEST_F(OptWalk, ArgumentOf128CharactersIsTooLong) {
  std::string arg = "-ftrain=" + std::string(300, 'a');
  // Stepped by hand instead of through walk(), because optcurrent() has to be asked right after
  // the long argument, before the next optnext moves on.
  cmdline = zt::ARGLIST("prog", {"-i=2", arg, "-o=1"});
  optinit(cmdline.argc(), cmdline.argv());
  char value[OPT_VALUESIZE];
  EXPECT_EQ(optnext(value), OPT_INPUT);
  std::strcpy(value, "<untouched>");
  EXPECT_EQ(optnext(value), OPT_TOOLONG);
  // OPT_TOOLONG writes no value, and the walk then goes on with the argument behind it.
  EXPECT_STREQ(value, "<untouched>");
  EXPECT_EQ(optcurrent(), arg);  // the whole argument, for the report
  EXPECT_EQ(optnext(value), OPT_OUTPUT);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(optnext(value), OPT_END);
}

// optwalk: the options matched go to take, in order, those refused to refuse
// with the refusal's name and the whole text (from a response file too), and
// the walk goes on behind a refuse that returns.
TEST_F(OptWalk, WalkHandsRefusalsToRefuseAndGoesOn) {
  const std::string longarg = "-ftrain=" + std::string(130, 'a');
  const std::string rsp = file("a.rsp", "-samp=4\n-x y\n");
  cmdline = zt::ARGLIST("prog", {"-i=2", "-bad", longarg, "@" + rsp, "//", "-o=1"});
  optinit(cmdline.argc(), cmdline.argv());
  std::vector<std::string> got;
  optwalk([&](int16_t code, const char* value) {
            got.push_back(std::to_string(code) + " " + value);
          },
          [&](int16_t code, const char* what, const char* text) {
            got.push_back(std::to_string(code) + " " + what + " [" + text + "]");
          });
  EXPECT_EQ(got, (std::vector<std::string>{
                     std::to_string(OPT_INPUT) + " 2",
                     std::to_string(OPT_UNKNOWN) + " unknown command [-bad]",
                     std::to_string(OPT_TOOLONG) + " argument too long [" + longarg + "]",
                     std::to_string(OPT_SAMP) + " 4",
                     std::to_string(OPT_UNKNOWN) + " unknown command [-xy]",
                     std::to_string(OPT_COMMENT) + " ",
                     std::to_string(OPT_OUTPUT) + " 1",
                 }));
}

TEST_F(OptWalk, ResponseFileNameIsNotLimited) {
  // "@" plus an absolute path far longer than an option text.
  std::string name = std::string(150, 'r') + ".rsp";
  std::string path = file(name, "-i=2\n");
  // Guards the test itself: if OPT_TEXTMAX grew past the length of this path, the walk below would
  // no longer show that file names are exempt from the limit.
  ASSERT_GT(path.size(), OPT_TEXTMAX + 10);
  EXPECT_EQ(walk({"@" + path}), (OPTIONS{{OPT_INPUT, "2"}}));
}

// ---- response files ----

// One walk over response files: the files written to the scratch directory,
// the command line and the options it gives. "$D" stands for the scratch
// directory in a file's content, an argument and an expected value.
struct RSPCASE {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> args;
  OPTIONS want;
};

void PrintTo(const RSPCASE& c, std::ostream* os) { *os << c.name; }

std::vector<RSPCASE> rspcases() {
  using namespace std::string_literals;
  const std::string a119(119, 'a'), b119(119, 'b');
  std::string line200(200, 'a');
  // Overwrites 8 characters with 8, so the line stays 200 long. Its first piece of 127 is the
  // keyword and 119 times 'a'; the other 200 - 127 = 73 characters make the second piece, which
  // has no keyword and comes out as unknown.
  line200.replace(0, 8, "-ftrain=");
  // Two spellings matter in this table. A literal with a NUL byte inside needs the s suffix, or
  // the string would end at that NUL. A hex escape followed by a letter from a to f or a digit is
  // split into two literals, because the escape would otherwise take in that character as well.
  return {
      {"EmptyAndBlankLinesAreSkipped",
       {{"a.rsp", "-i=2\n\n   \n\t \r\n-o=1\n\n"}},
       {"@$D/a.rsp"},
       {{OPT_INPUT, "2"}, {OPT_OUTPUT, "1"}}},
      {"CrLfLineEnds",
       {{"a.rsp", "-i=2\r\n-ftrain=x.trn\r\n"}},
       {"@$D/a.rsp"},
       {{OPT_INPUT, "2"}, {OPT_FTRAIN, "x.trn"}}},
      {"SpaceClassRemovedWhereverItStands",
       {{"a.rsp",
         "-i=2 -o=1\n"
         " -err = 0.5 \n"
         "-ftrain=a\tb\vc\fd\re f\n"
         "-fdump=a\x01" "b\x1f" "c\x7f" "d\n"}},
       {"@$D/a.rsp"},
       {{OPT_INPUT, "2-o=1"},
        {OPT_ERR, "0.5"},
        {OPT_FTRAIN, "abcdef"},
        {OPT_FDUMP, "a\x01" "b\x1f" "c\x7f" "d"}}},
      {"LastLineWithoutLineEnd",
       {{"a.rsp", "-i=2\n-o=1"}},
       {"@$D/a.rsp", "-t"},
       {{OPT_INPUT, "2"}, {OPT_OUTPUT, "1"}, {OPT_TIME, ""}}},
      {"CommentLine",
       {{"a.rsp", "// a 2-4-1 network\n"}},
       {"@$D/a.rsp"},
       {{OPT_COMMENT, "a2-4-1network"}}},
      // 127 characters, then the rest of the line as a piece of its own.
      {"LongLineIsReadInPiecesOf127",
       {{"a.rsp", line200 + "\n-o=1\n"}},
       {"@$D/a.rsp"},
       {{OPT_FTRAIN, a119}, {OPT_UNKNOWN, std::string(73, 'a')}, {OPT_OUTPUT, "1"}}},
      // 127 blanks make a piece of their own that is empty and skipped.
      {"PiecesAreCountedBeforeSpacesGo",
       {{"a.rsp", std::string(127, ' ') + "   -t\n"}},
       {"@$D/a.rsp"},
       {{OPT_TIME, ""}}},
      // A line of exactly 127 characters and its line end: the line end is a
      // piece of its own, empty and skipped.
      {"LineEndAfter127IsAnEmptyPiece",
       {{"b.rsp", "-ftrain=" + b119 + "\n-o=1\n"}},
       {"@$D/b.rsp"},
       {{OPT_FTRAIN, b119}, {OPT_OUTPUT, "1"}}},
      {"AtLineInsideFileIsNotOpened",
       {{"inner.rsp", "-i=5\n"}, {"a.rsp", "@$D/inner.rsp\n-o=1\n"}},
       {"@$D/a.rsp"},
       {{OPT_UNKNOWN, "@$D/inner.rsp"}, {OPT_OUTPUT, "1"}}},
      {"TwoResponseFilesInARow",
       {{"a.rsp", "-i=2\n-o=1\n"}, {"b.rsp", "-hh=1\n-h=4\n"}},
       {"@$D/a.rsp", "@$D/b.rsp"},
       {{OPT_INPUT, "2"}, {OPT_OUTPUT, "1"}, {OPT_NHIDDEN, "1"}, {OPT_HIDDEN, "4"}}},
      {"ResponseFileBetweenArguments",
       {{"a.rsp", "-o=1\n"}},
       {"-i=2", "@$D/a.rsp", "-hh=0"},
       {{OPT_INPUT, "2"}, {OPT_OUTPUT, "1"}, {OPT_NHIDDEN, "0"}}},
      {"EmptyResponseFileYieldsNothing",
       {{"empty.rsp", ""}},
       {"@$D/empty.rsp", "-t"},
       {{OPT_TIME, ""}}},
      {"EmptyAndBlankResponseFilesYieldNothing",
       {{"empty.rsp", ""}, {"blank.rsp", "\n \r\n\t\n"}},
       {"@$D/empty.rsp", "@$D/blank.rsp", "@$D/empty.rsp"},
       {}},
      {"BytesAbove127AreKept",
       {{"a.rsp", "-ftrain=\x80\xa0\xe9\xff.trn\n"}},
       {"@$D/a.rsp"},
       {{OPT_FTRAIN, "\x80\xa0\xe9\xff.trn"}}},
      {"NulByteEndsTheText",
       {{"a.rsp", "-i=2\0-o=1\n\0\n-t\n"s}},
       {"@$D/a.rsp"},
       {{OPT_INPUT, "2"}, {OPT_TIME, ""}}},
      {"SameFileTwice",
       {{"a.rsp", "-i=2\n"}},
       {"@$D/a.rsp", "@$D/a.rsp"},
       {{OPT_INPUT, "2"}, {OPT_INPUT, "2"}}},
  };
}

// Takes the parameter through WithParamInterface because OptWalk already derives from Test;
// TestWithParam would bring in a second Test base.
class OptRsp : public OptWalk, public ::testing::WithParamInterface<RSPCASE> {
 protected:
  // text with every "$D" replaced by the scratch directory
  std::string here(std::string text) const {
    // The search resumes behind the inserted path, so a directory name that itself contained "$D"
    // could not make the loop run forever.
    for (size_t at = text.find("$D"); at != std::string::npos;
         at = text.find("$D", at + dir.size()))
      text.replace(at, 2, dir);
    return text;
  }
};

TEST_P(OptRsp, Walk) {
  const RSPCASE& c = GetParam();
  // All files exist before the walk starts. Their contents are expanded too, since a line may name
  // another file by its full path.
  for (const auto& [name, content] : c.files) file(name, here(content));
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(here(a));
  OPTIONS want;
  // Expected values may hold the path as well. The "@$D/inner.rsp" line is read back like any
  // other, so the scratch path must be free of white space and at most 116 characters long: 1 +
  // 116 + 10 = 127.
  for (const auto& [code, value] : c.want) want.emplace_back(code, here(value));
  EXPECT_EQ(walk(args), want);
  EXPECT_EQ(exitstatus, -1);  // no response file failed
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Files, OptRsp, ::testing::ValuesIn(rspcases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failures ----

struct RSPFAILCASE {
  const char* name;
  const char* arg;  // relative to the scratch directory; "" for a lone "@"
};

void PrintTo(const RSPFAILCASE& c, std::ostream* os) { *os << c.name; }

class OptRspFail : public OptWalk, public ::testing::WithParamInterface<RSPFAILCASE> {};

TEST_P(OptRspFail, ReportsAndEnds) {
  std::string before = file("ok.rsp", "-o=1\n");
  std::string arg = GetParam().arg;
  // An empty arg gives a lone "@", an "@" with no file name behind it; the others become full
  // paths.
  std::string bad = "@" + (arg.empty() ? "" : dir + "/" + arg);
  ::testing::internal::CaptureStderr();
  OPTIONS got = walk({"-i=2", "@" + before, bad, "-t"});
  // The whole captured text is compared, and walk() has by then called optnext twice more after
  // the end, so a report repeated by those calls would fail here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "rsp file open fails\n");
  EXPECT_EQ(exitstatus, 1);
  // The options before it were handed out; nothing after it.
  EXPECT_EQ(got, (OPTIONS{{OPT_INPUT, "2"}, {OPT_OUTPUT, "1"}}));
}

// On Linux a directory can be opened for reading and fails only at the first read; the Directory
// case demands the same report for it as for a missing file.
INSTANTIATE_TEST_SUITE_P(Files, OptRspFail,
                         ::testing::Values(RSPFAILCASE{"Missing", "missing.rsp"},
                                           RSPFAILCASE{"LoneAt", ""},
                                           RSPFAILCASE{"Directory", "."}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

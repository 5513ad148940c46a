// Both programs started with standard descriptors closed: descriptors 0 and
// 2 are opened on /dev/null, so that no file the program opens takes their
// place (with 2 closed, the exponential's overflow lines went into the result
// file); a closed descriptor 1 is held the same way, and the run then ends as
// one whose standard output could not be written (status 12).
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// A 1-1 network with the weight 1000: the inputs -10 and -20 give sums so
// negative that the exponential overflows (a line on standard error each).
const std::string NEG_DMP = "1000.000000 \n0.000000 \n";

struct FDCASE {
  const char* name;
  bool trainer;
  std::vector<int> closed;  // descriptors closed before the program starts
  int status;
  const char* err;          // standard error, when it is open
};

void PrintTo(const FDCASE& c, std::ostream* os) { *os << c.name; }

const FDCASE fdcases[] = {
    {"RecognizerStderrClosed", false, {2}, 0, ""},
    {"RecognizerStdinClosed", false, {0}, 0, "exp: OVERFLOW error\nexp: OVERFLOW error\n"},
    {"RecognizerStdoutClosed", false, {1}, 12,
     "exp: OVERFLOW error\nexp: OVERFLOW error\nzolvish: cannot write standard output\n"},
    {"RecognizerAllClosed", false, {0, 1, 2}, 12, ""},
    {"TrainerStdoutClosed", true, {1}, 12, "zolvane: cannot write standard output\n"},
    {"TrainerStdinAndStderrClosed", true, {0, 2}, 0, ""},
    {"TrainerAllClosed", true, {0, 1, 2}, 12, ""},
};

class ClosedDescriptor : public e2e::Test, public ::testing::WithParamInterface<FDCASE> {};

// The files are what a run with every descriptor open writes, and nothing
// else appears in the directory.
TEST_P(ClosedDescriptor, FilesUntouchedStatusTells) {
  const FDCASE& c = GetParam();
  std::vector<int> closed = c.closed;
  e2e::RUNOPTS opts;
  opts.setup = [closed] {
    for (int fd : closed) close(fd);
  };
  e2e::RESULT r;
  std::vector<std::string> files;
  if (c.trainer) {
    dir.write("xor.trn", "0 0 0\n0 1 1\n1 0 1\n1 1 0\n");
    const std::vector<std::string> args = {"-i=2", "-o=1", "-hh=1", "-h=4", "-samp=4",
                                           "-ftrain=xor.trn", "-r=100"};
    e2e::RESULT open = run(TRAINER, args);
    ASSERT_EQ(open.status, 0);
    const std::string want = dir.read("zolvane.dmp").value_or("");
    ASSERT_NE(want, "");
    ASSERT_EQ(unlink(dir.file("zolvane.dmp").c_str()), 0);
    r = run(TRAINER, args, opts);
    EXPECT_EQ(dir.read("zolvane.dmp").value_or(""), want);
    files = {"xor.trn", "zolvane.dmp"};
  } else {
    dir.write("neg.dmp", NEG_DMP);
    dir.write("neg.rgn", "-10\n-20\n");
    r = run(RECOGNIZER, {"-i=1", "-o=1", "-samp=2", "-frecog=neg.rgn", "-fdump=neg.dmp",
                         "-fout=neg.out"},
            opts);
    EXPECT_EQ(dir.read("neg.out").value_or(""), "0.000000 \n0.000000 \n");
    files = {"neg.dmp", "neg.out", "neg.rgn"};
  }
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(dir.list(), files);
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedDescriptor, ::testing::ValuesIn(fdcases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

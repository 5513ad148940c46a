// The signals other than the stops: every one whose default action ends a
// program, and whose disposition at start is the default, still ends it
// (by that signal, as a shell should see), after any temporary file has
// been removed; one ignored at start stays ignored. Both programs wait here
// to read from a FIFO that is open but never written, the trainer for its
// training set, the recognizer for its recognition set after its two lines.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;
const std::string XOR_DMP =
    "1.0 1.0 \n0.0 \n1.0 1.0 \n0.0 \n1.0 1.0 \n0.0 \n1.0 1.0 \n0.0 \n1.0 1.0 1.0 1.0 \n0.0 \n";

struct SIGCASE {
  const char* name;
  bool trainer;
  int sig;
};

void PrintTo(const SIGCASE& c, std::ostream* os) { *os << c.name; }

const SIGCASE sigcases[] = {
    {"TrainerQuit", true, SIGQUIT},       {"TrainerUsr1", true, SIGUSR1},
    {"TrainerAlarm", true, SIGALRM},      {"TrainerRealTime", true, 0},
    {"RecognizerHangup", false, SIGHUP},  {"RecognizerQuit", false, SIGQUIT},
    {"RecognizerUsr2", false, SIGUSR2},   {"RecognizerVirtualAlarm", false, SIGVTALRM},
};

class OtherSignal : public e2e::Test, public ::testing::WithParamInterface<SIGCASE> {
 protected:
  e2e::TempDir logs;  // the child's output, outside the directory under test
  int writer = -1;    // the FIFO's writing end, held open so that reads wait

  ~OtherSignal() override {
    if (writer >= 0) close(writer);
  }

  // Starts the program on the FIFO and returns once it has opened it: the
  // program then waits in its read, its signals long set up.
  zt::Background* start(bool trainer) {
    EXPECT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    std::vector<std::string> args;
    if (trainer) {
      args = {"-i=2", "-o=1", "-hh=1", "-h=4", "-samp=4", "-ftrain=fifo"};
    } else {
      dir.write("zolvane.dmp", XOR_DMP);
      args = {"-i=2", "-o=1", "-hh=1", "-h=4", "-samp=4", "-frecog=fifo"};
    }
    // No core file from SIGQUIT: the child inherits a soft limit of 0.
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    struct rlimit none = core;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
    auto* b = new zt::Background(trainer ? TRAINER : RECOGNIZER, args, dir.path(),
                                 logs.file("out"), logs.file("err"));
    setrlimit(RLIMIT_CORE, &core);
    writer = zt::fifoopened(dir.file("fifo"));
    EXPECT_GE(writer, 0) << "the program never opened the FIFO";
    return b;
  }
};

TEST_P(OtherSignal, EndsTheProgramByThatSignalLeavingNothing) {
  const SIGCASE& c = GetParam();
  const int sig = c.sig ? c.sig : SIGRTMIN + 3;
  std::unique_ptr<zt::Background> child(start(c.trainer));
  child->signal(sig);
  int ws = child->wait();
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), sig);
  const std::vector<std::string> files =
      c.trainer ? std::vector<std::string>{"fifo"} : std::vector<std::string>{"fifo", "zolvane.dmp"};
  EXPECT_EQ(dir.list(), files);
}

INSTANTIATE_TEST_SUITE_P(Signals, OtherSignal, ::testing::ValuesIn(sigcases),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGUSR1 ignored by whoever started the program (as nohup ignores SIGHUP):
// it changes nothing; SIGTERM then ends the program.
TEST_F(OtherSignal, IgnoredAtStartStaysIgnored) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old);  // inherited across fork and exec
  std::unique_ptr<zt::Background> child(start(false));
  sigaction(SIGUSR1, &old, nullptr);
  // Still ignored once the program is past its start, so SIGUSR1 is
  // discarded as it is sent, whatever comes after.
  EXPECT_TRUE(zt::ignores(child->pid(), SIGUSR1));
  child->signal(SIGUSR1);
  child->signal(SIGTERM);
  int ws = child->wait();
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), SIGTERM);
}

}  // namespace

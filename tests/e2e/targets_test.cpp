// The weights file and the result file end to end, for the targets that used
// to lose a training or change a file beyond its content: the check before
// "start" asks what the final write needs (an empty name is status 7 before
// any training), a replaced file keeps its mode, owner and group, a file
// that opening would refuse is refused, hard links and other users' files in
// sticky directories are written into, /dev/stdout writes into the pipe, a
// temporary name fits the name limit, and stray temporary files left by a
// killed run are removed by the next one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "support/symlinkguard.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;
constexpr uid_t NOBODY = 65534;

const std::string XOR_TRN = "0 0 0\n0 1 1\n1 0 1\n1 1 0\n";
const std::vector<std::string> XOR_ARGS = {"-i=2", "-o=1", "-hh=1", "-h=4", "-samp=4",
                                           "-ftrain=xor.trn", "-r=100"};
const std::string XOR_LINES =
    "zolvane: start\nnntrain: cycle 100, mean square error per unit =";

class Targets : public e2e::Test {
 protected:
  // The weights a plain run writes to zolvane.dmp, from a directory of its own.
  std::string weights() {
    e2e::TempDir other;
    other.write("xor.trn", XOR_TRN);
    e2e::RESULT r = zt::run(TRAINER, XOR_ARGS, other.path());
    EXPECT_EQ(r.status, 0);
    return other.read("zolvane.dmp").value_or("");
  }
  struct stat info(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
    return st;
  }
  // Everything in the scratch directory readable and traversable by nobody.
  void opentoall() {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("xor.trn").c_str(), 0644), 0);
  }
};

// Options that make a run as nobody when the test runs as root. Status 125:
// nobody may not run the trainer where it is (a build tree below a private
// directory), which the tests take for a reason to skip.
e2e::RUNOPTS asnobody() {
  e2e::RUNOPTS o;
  o.setup = [] {
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(126);
    if (access(TRAINER.c_str(), X_OK) != 0) _exit(125);
  };
  return o;
}
#define SKIP_IF_NOBODY_CANNOT_RUN(r) \
  if ((r).status == 125) GTEST_SKIP() << "nobody may not run " << TRAINER << " from this build tree"

TEST_F(Targets, EmptyNameRefusedBeforeTraining) {
  dir.write("xor.trn", XOR_TRN);
  std::vector<std::string> args = XOR_ARGS;
  args.push_back("-fdump=");
  e2e::RESULT r = run(TRAINER, args);
  EXPECT_EQ(r.out, "nnerror 7: output file cannot be opened\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"xor.trn"});
}

// Targets that the final dump could not write, found by the check before
// "start" because it opens the target as that dump will: a Unix socket
// (open(2) cannot write one), a limit of four descriptors (the dump needs a
// temporary file and its stream's own descriptor beside 0, 1, 2), and a file
// of /proc that takes no writes, which root may open all the same.
struct REFUSEDCASE {
  const char* name;
  const char* target;
  rlim_t nofile;  // descriptor limit, 0 for none
};

void PrintTo(const REFUSEDCASE& c, std::ostream* os) { *os << c.name; }

class RefusedBeforeStart : public Targets, public ::testing::WithParamInterface<REFUSEDCASE> {};

TEST_P(RefusedBeforeStart, NothingTrained) {
  const REFUSEDCASE& c = GetParam();
  dir.write("xor.trn", XOR_TRN);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = dir.file("s.sock");
  ASSERT_LT(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> args = XOR_ARGS;
  args.push_back(std::string("-fdump=") + c.target);
  e2e::RUNOPTS opts;
  rlim_t nofile = c.nofile;
  opts.setup = [nofile] {
    if (nofile == 0) return;
    // Only 0, 1 and 2 go through exec, as from a shell: the test runner's
    // own inherited descriptors would take the free numbers.
    for (int fd = 3; fd < 1024; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) close(fd);
    }
    struct rlimit lim = {nofile, nofile};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
  };
  e2e::RESULT r = run(TRAINER, args, opts);
  close(sock);
  EXPECT_EQ(r.out, "nnerror 7: output file cannot be opened\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"s.sock", "xor.trn"}));
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedBeforeStart,
                         ::testing::Values(REFUSEDCASE{"UnixSocket", "s.sock", 0},
                                           REFUSEDCASE{"FourDescriptors", "w.dmp", 4},
                                           // Root may open it for writing; writing fails.
                                           REFUSEDCASE{"ProcFileTakingNoWrites", "/proc/version", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO is a valid target: the check opens it without waiting, and the
// final dump waits for its reader, which gets the whole weights file. The
// reader here takes each open of the FIFO in turn until one brings bytes.
TEST_F(Targets, FifoGetsTheWeightsWhenAReaderComes) {
  dir.write("xor.trn", XOR_TRN);
  const std::string fifo = dir.file("w.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load() && got.empty()) {
      int fd = open(fifo.c_str(), O_RDONLY);
      if (fd < 0) break;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      close(fd);
    }
  });
  std::vector<std::string> args = XOR_ARGS;
  args.push_back("-fdump=w.fifo");
  e2e::RESULT r = run(TRAINER, args);
  // Lets the reader go should the program have ended without writing.
  done.store(true);
  int wake = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (wake >= 0) close(wake);
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(XOR_LINES, 0), 0u) << r.out;
  EXPECT_EQ(got, weights());
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"w.fifo", "xor.trn"}));
}

// A reader already waiting on the FIFO when the trainer starts gets the
// whole weights file at its first open, which the final dump makes: the
// check before "start" does not open the FIFO, whose close the reader would
// take for an empty file. The reader opens again until it gets bytes, so
// that a trainer which fails this still ends.
TEST_F(Targets, ReaderWaitingBeforeTheStartGetsTheWeights) {
  dir.write("xor.trn", XOR_TRN);
  const std::string fifo = dir.file("w.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  e2e::TempDir logs;
  const std::string out = logs.file("out");
  std::string first;   // what the reader's first open brought
  std::string atopen;  // the trainer's standard output when that open returned
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (bool firstopen = true; !done.load(); firstopen = false) {
      int fd = open(fifo.c_str(), O_RDONLY);
      if (fd < 0) return;
      if (firstopen) atopen = logs.read("out").value_or("");
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      close(fd);
      if (firstopen) first = got;
      if (!got.empty()) return;
    }
  });
  std::vector<std::string> args = XOR_ARGS;
  args.push_back("-fdump=w.fifo");
  int ws;
  {
    zt::Background child(TRAINER, args, dir.path(), out, logs.file("err"));
    ws = child.wait();
  }
  done.store(true);
  int wake = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (wake >= 0) close(wake);
  reader.join();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "wait status " << ws;
  EXPECT_NE(atopen.find("zolvane: dump neural net to [w.fifo]\n"), std::string::npos)
      << "opened before the final dump, after:\n" << atopen;
  EXPECT_EQ(first, weights());
}

// A stop during training while a dump waits for the reader of a FIFO (its
// open finds none), or a stop that comes before such a wait, ends the run at
// once by that signal, unsaved, as a later stop does: the wait may never
// end. Nothing is left behind.
struct WAITCASE {
  const char* name;
  const char* trainingset;
  std::vector<std::string> extra;  // options beside XOR_ARGS and -fdump=w.fifo
  const char* waitfor;             // the stop is sent once standard output holds this
  const char* lastline;            // the start of standard output's last line
  int sig;
};

void PrintTo(const WAITCASE& c, std::ostream* os) { *os << c.name; }

class StopWhileWaitingForAReader : public Targets, public ::testing::WithParamInterface<WAITCASE> {
 protected:
  e2e::TempDir logs;  // the trainer's output, outside the directory under test
};

// Every input comes with the targets 0 and 1: the goal is never reached.
const char* const ENDLESS_TRN = "0 0 0\n0 0 1\n1 1 0\n1 1 1\n";

TEST_P(StopWhileWaitingForAReader, EndsAtOnceByTheSignal) {
  const WAITCASE& c = GetParam();
  dir.write("xor.trn", c.trainingset);
  ASSERT_EQ(mkfifo(dir.file("w.fifo").c_str(), 0600), 0);
  std::vector<std::string> args = XOR_ARGS;
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  args.push_back("-fdump=w.fifo");
  const std::string out = logs.file("out"), err = logs.file("err");
  zt::Background child(TRAINER, args, dir.path(), out, err);
  // Up to a minute for the trainer to get there, however busy the machine.
  bool there = false;
  for (int i = 0; i < 6000 && !there; ++i) {
    there = logs.read("out").value_or("").find(c.waitfor) != std::string::npos;
    if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(there) << logs.read("out").value_or("");
  child.signal(c.sig);
  int ws = child.wait();
  ASSERT_TRUE(WIFSIGNALED(ws)) << "wait status " << ws;
  EXPECT_EQ(WTERMSIG(ws), c.sig);
  EXPECT_EQ(logs.read("err").value_or(""), "zolvane: stopped before the weights were written\n");
  std::string text = logs.read("out").value_or("");
  ASSERT_FALSE(text.empty());
  text.pop_back();
  EXPECT_EQ(text.substr(text.rfind('\n') + 1).rfind(c.lastline, 0), 0u) << text;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"w.fifo", "xor.trn"}));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, StopWhileWaitingForAReader,
    ::testing::Values(
        // The trained weights wait for a reader that never comes.
        WAITCASE{"FinalDump", XOR_TRN.c_str(), {}, "zolvane: dump neural net to [w.fifo]\n",
                 "zolvane: dump neural net to [w.fifo]", SIGTERM},
        // A timed dump after every epoch: the first one waits.
        WAITCASE{"TimedDump", ENDLESS_TRN, {"-r=1", "-tdump=-1"}, "nntrain: cycle 1,",
                 "nntrain: cycle 1,", SIGINT},
        // Stopped while training: the final dump would wait, and does not.
        WAITCASE{"StopBeforeTheWait", ENDLESS_TRN, {"-r=1"}, "nntrain: cycle 3,",
                 "zolvane: dump neural net to [w.fifo]", SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// An output that is one of the run's inputs, by its own name, through a
// link or as another hard link of it: refused with status 7 before anything
// is written, the input as it was.
struct SAMECASE {
  const char* name;
  bool trainer;
  const char* output;  // the output option
  const char* link;    // made first: a symbolic link "s:" or hard link "h:" to an input, or ""
};

void PrintTo(const SAMECASE& c, std::ostream* os) { *os << c.name; }

class OutputIsInput : public Targets, public ::testing::WithParamInterface<SAMECASE> {};

TEST_P(OutputIsInput, RefusedBeforeAnythingIsWritten) {
  const SAMECASE& c = GetParam();
  const std::string dmp = "1.000000 1.000000 \n0.000000 \n";
  dir.write("xor.trn", XOR_TRN);
  dir.write("w.dmp", dmp);
  dir.write("r.rgn", "0 0\n");
  const std::string link = c.link;
  if (!link.empty()) {
    const std::string to = link.substr(2);
    if (link[0] == 's') ASSERT_EQ(symlink(to.c_str(), dir.file("link").c_str()), 0);
    else ASSERT_EQ(::link(dir.file(to).c_str(), dir.file("link").c_str()), 0);
  }
  const auto before = dir.list();
  e2e::RESULT r;
  const std::string refused = "nnerror 7: output file cannot be opened\n";
  if (c.trainer) {
    std::vector<std::string> args = XOR_ARGS;
    args.push_back(c.output);
    r = run(TRAINER, args);
    EXPECT_EQ(r.out, refused);
  } else {
    r = run(RECOGNIZER, {"-i=2", "-o=1", "-samp=1", "-frecog=r.rgn", "-fdump=w.dmp", c.output});
    EXPECT_EQ(r.out, "opening dump file [w.dmp] ...\nstart recognizing...\n" + refused);
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(dir.read("xor.trn").value_or(""), XOR_TRN);
  EXPECT_EQ(dir.read("w.dmp").value_or(""), dmp);
  EXPECT_EQ(dir.read("r.rgn").value_or(""), "0 0\n");
  EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutputIsInput,
    ::testing::Values(SAMECASE{"TrainerDumpIsTrainingSet", true, "-fdump=xor.trn", ""},
                      SAMECASE{"TrainerDumpLinksToTrainingSet", true, "-fdump=link", "s:xor.trn"},
                      SAMECASE{"TrainerDumpHardLinkOfTrainingSet", true, "-fdump=link", "h:xor.trn"},
                      SAMECASE{"RecognizerResultIsWeights", false, "-fout=w.dmp", ""},
                      SAMECASE{"RecognizerResultIsRecognitionSet", false, "-fout=r.rgn", ""},
                      SAMECASE{"RecognizerResultLinksToWeights", false, "-fout=link", "s:w.dmp"},
                      SAMECASE{"RecognizerResultDotPathToSet", false, "-fout=./r.rgn", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// As root the file is given to nobody first: it comes back nobody's.
TEST_F(Targets, ReplacedFileKeepsModeOwnerAndGroup) {
  dir.write("xor.trn", XOR_TRN);
  dir.write("zolvane.dmp", "old\n");
  ASSERT_EQ(chmod(dir.file("zolvane.dmp").c_str(), 0600), 0);
  uid_t uid = geteuid();
  if (uid == 0) {
    ASSERT_EQ(chown(dir.file("zolvane.dmp").c_str(), NOBODY, NOBODY), 0);
    uid = NOBODY;
  }
  e2e::RESULT r = run(TRAINER, XOR_ARGS);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("zolvane.dmp").value_or(""), weights());
  struct stat st = info("zolvane.dmp");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"xor.trn", "zolvane.dmp"}));
}

// A 0444 file of its own, which nobody may not open for writing: refused
// before anything is trained, the file as it was.
TEST_F(Targets, FileOpeningWouldRefuseIsRefused) {
  dir.write("xor.trn", XOR_TRN);
  dir.write("zolvane.dmp", "old\n");
  opentoall();
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("zolvane.dmp").c_str(), 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.file("zolvane.dmp").c_str(), NOBODY, NOBODY), 0);
  }
  e2e::RESULT r = run(TRAINER, XOR_ARGS, asnobody());
  SKIP_IF_NOBODY_CANNOT_RUN(r);
  ASSERT_NE(r.status, 126) << "cannot drop root";
  EXPECT_EQ(r.out, "nnerror 7: output file cannot be opened\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(dir.read("zolvane.dmp").value_or(""), "old\n");
}

TEST_F(Targets, HardLinkedFileKeepsItsLinks) {
  dir.write("xor.trn", XOR_TRN);
  dir.write("zolvane.dmp", "old\n");
  ASSERT_EQ(link(dir.file("zolvane.dmp").c_str(), dir.file("copy.dmp").c_str()), 0);
  e2e::RESULT r = run(TRAINER, XOR_ARGS);
  EXPECT_EQ(r.status, 0);
  const std::string want = weights();
  EXPECT_EQ(dir.read("zolvane.dmp").value_or(""), want);
  EXPECT_EQ(dir.read("copy.dmp").value_or(""), want);
  EXPECT_EQ(info("zolvane.dmp").st_nlink, 2u);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"copy.dmp", "xor.trn", "zolvane.dmp"}));
}

// Root's 0666 file in a sticky directory, the run as nobody: the rename
// would be refused, the file is written into; owner and mode stay.
TEST_F(Targets, OtherUsersFileInStickyDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make root's file and become nobody";
  dir.write("xor.trn", XOR_TRN);
  opentoall();
  ASSERT_EQ(mkdir(dir.file("st").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("st").c_str(), 01777), 0);
  dir.write("st/w.dmp", "old\n");
  ASSERT_EQ(chmod(dir.file("st/w.dmp").c_str(), 0666), 0);
  std::vector<std::string> args = XOR_ARGS;
  args.push_back("-fdump=st/w.dmp");
  e2e::RESULT r = run(TRAINER, args, asnobody());
  SKIP_IF_NOBODY_CANNOT_RUN(r);
  ASSERT_NE(r.status, 126) << "cannot drop root";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("st/w.dmp").value_or(""), weights());
  struct stat st = info("st/w.dmp");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

struct PLANTCASE {
  const char* name;
  bool trainer;
  int setting;  // fs.protected_symlinks
};

void PrintTo(const PLANTCASE& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public Targets, public ::testing::WithParamInterface<PLANTCASE> {};

// Nobody plants pub/result.dmp -> ../victim/conf in a sticky world-writable
// directory, root runs with that name as its output. Protected, the trainer
// refuses it before "start" and the recognizer when it opens the result
// file, status 7 both; unprotected, the link is followed as any open would.
TEST_P(PlantedLink, FollowedOnlyWhereTheKernelWould) {
  const PLANTCASE& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run and nobody to plant the link";
  zt::SymlinkSetting setting(c.setting);
  if (!setting.ok()) GTEST_SKIP() << setting.why();
  dir.write("xor.trn", XOR_TRN);
  dir.write("w.dmp", "1.000000 1.000000 \n0.000000 \n");
  dir.write("r.rgn", "0 0\n");
  opentoall();
  ASSERT_EQ(mkdir(dir.file("victim").c_str(), 0755), 0);
  dir.write("victim/conf", "secret\n");
  ASSERT_EQ(mkdir(dir.file("pub").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("pub").c_str(), 01777), 0);
  const std::string link = dir.file("pub/result.dmp");
  zt::CHILD plant = zt::runchild([&] {
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
    _exit(symlink("../victim/conf", link.c_str()) == 0 ? 0 : 3);
  });
  ASSERT_EQ(plant.status, 0) << "nobody cannot plant the link";
  e2e::RESULT r;
  std::string followed;
  if (c.trainer) {
    std::vector<std::string> args = XOR_ARGS;
    args.push_back("-fdump=pub/result.dmp");
    r = run(TRAINER, args);
    followed = weights();
  } else {
    r = run(RECOGNIZER, {"-i=2", "-o=1", "-samp=1", "-frecog=r.rgn", "-fdump=w.dmp",
                         "-fout=pub/result.dmp"});
    followed = "0.500000 \n";
  }
  EXPECT_EQ(r.err, "");
  if (c.setting == 0) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("victim/conf").value_or(""), followed);
  } else {
    const std::string refused = "nnerror 7: output file cannot be opened\n";
    EXPECT_EQ(r.out, c.trainer ? refused
                               : "opening dump file [w.dmp] ...\nstart recognizing...\n" + refused);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(dir.read("victim/conf").value_or(""), "secret\n");
  }
  EXPECT_EQ(S_ISLNK(info("pub/result.dmp").st_mode), true);
}

INSTANTIATE_TEST_SUITE_P(Settings, PlantedLink,
                         ::testing::Values(PLANTCASE{"TrainerUnprotected", true, 0},
                                           PLANTCASE{"TrainerProtected", true, 1},
                                           PLANTCASE{"RecognizerUnprotected", false, 0},
                                           PLANTCASE{"RecognizerProtected", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct STDOUTCASE {
  const char* name;
  bool trainer;
  const char* target;
};

void PrintTo(const STDOUTCASE& c, std::ostream* os) { *os << c.name; }

class StdoutTarget : public Targets, public ::testing::WithParamInterface<STDOUTCASE> {};

// Standard output is the harness's pipe: the file's content follows the
// program's own lines there, and no file is made.
TEST_P(StdoutTarget, WritesIntoThePipe) {
  const STDOUTCASE& c = GetParam();
  dir.write("xor.trn", XOR_TRN);
  e2e::RESULT r;
  std::string want;
  if (c.trainer) {
    std::vector<std::string> args = XOR_ARGS;
    args.push_back(std::string("-fdump=") + c.target);
    r = run(TRAINER, args);
    want = "zolvane: dump neural net to [" + std::string(c.target) + "]\n" + weights();
  } else {
    dir.write("w.dmp", "1.000000 1.000000 \n0.000000 \n");
    dir.write("r.rgn", "0 0\n");
    r = run(RECOGNIZER, {"-i=2", "-o=1", "-samp=1", "-frecog=r.rgn", "-fdump=w.dmp",
                         std::string("-fout=") + c.target});
    want = "opening dump file [w.dmp] ...\nstart recognizing...\n0.500000 \n";
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_GE(r.out.size(), want.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want);
  EXPECT_EQ(dir.list().size(), c.trainer ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Names, StdoutTarget,
                         ::testing::Values(STDOUTCASE{"TrainerDevStdout", true, "/dev/stdout"},
                                           STDOUTCASE{"TrainerDevFd1", true, "/dev/fd/1"},
                                           STDOUTCASE{"RecognizerDevStdout", false, "/dev/stdout"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Targets, LinkToALongNameIsWritten) {
  dir.write("xor.trn", XOR_TRN);
  const std::string name(250, 'w');
  ASSERT_EQ(symlink(name.c_str(), dir.file("link.dmp").c_str()), 0);
  std::vector<std::string> args = XOR_ARGS;
  args.push_back("-fdump=link.dmp");
  e2e::RESULT r = run(TRAINER, args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read(name).value_or(""), weights());
}

// What runs killed during their dumps leave: temporary files of the target
// that no process holds locked. The next run removes them; one still locked
// (here by the test, as by a run that is still writing) and files that only
// look alike stay.
TEST_F(Targets, NextRunRemovesStrayTemporaryFiles) {
  dir.write("xor.trn", XOR_TRN);
  const std::vector<std::string> strays = {".w.dmp.zolv.Kill01", ".w.dmp.zolv.Kill02",
                                           ".w.dmp.zolv.Kill03"};
  for (const std::string& s : strays) dir.write(s, "1.0 2.0 \n");
  dir.write(".w.dmp.zolv.Writer", "3.0 \n");
  dir.write(".w.dmp.old", "mine\n");
  int held = open(dir.file(".w.dmp.zolv.Writer").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> args = XOR_ARGS;
  args.push_back("-fdump=w.dmp");
  args.push_back("-tdump=-1");
  e2e::RESULT r = run(TRAINER, args);
  close(held);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{".w.dmp.old", ".w.dmp.zolv.Writer", "w.dmp",
                                                   "xor.trn"}));
}

}  // namespace

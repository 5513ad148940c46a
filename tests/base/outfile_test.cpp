#include "base/outfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/child.h"
#include "support/tempdir.h"

namespace {

// Each test works in its own scratch directory, removed afterwards.
class OutFile : public ::testing::Test {
 protected:
  void SetUp() override { oldmask = umask(027); }
  void TearDown() override {
    umask(oldmask);
    baseoutnamedset = false;
  }

  std::string path(const std::string& name) const { return scratch.file(name); }

  void put(const std::string& name, const std::string& text, mode_t mode = 0600) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, mode);
    close(fd);
  }

  std::string get(const std::string& name) const {
    std::string text;
    FILE* f = std::fopen(path(name).c_str(), "r");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }

  // The names in the scratch directory, dot files included.
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    closedir(d);
    return out;
  }

  mode_t modeof(const std::string& name) const {
    struct stat st;
    if (lstat(path(name).c_str(), &st) != 0) return 0;
    return st.st_mode;
  }

  // Writes text to name through the writer; the result of the close.
  bool writefile(const std::string& name, const std::string& text, bool sync = false) {
    OUTFILE f;
    if (!baseoutopen(&f, name.c_str())) return false;
    std::fputs(text.c_str(), f.stream);
    return baseoutclose(&f, sync);
  }

  zt::TempDir scratch;
  const std::string& dir = scratch.path();
  mode_t oldmask = 0;
};

TEST_F(OutFile, NewFileGetsModeOfFopen) {
  ASSERT_TRUE(writefile(path("new.txt"), "abc\n", true));
  EXPECT_EQ(get("new.txt"), "abc\n");
  EXPECT_EQ(modeof("new.txt") & 07777, 0640u);  // 0666 & ~027
  EXPECT_EQ(names(), (std::set<std::string>{"new.txt"}));
}

TEST_F(OutFile, ReplacesExistingFileThroughTempBeside) {
  put("w.dmp", "old\n", 0600);
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, path("w.dmp").c_str()));
  ASSERT_NE(f.temp, nullptr);
  std::string temp = f.temp;
  EXPECT_EQ(temp.rfind(dir + "/.w.dmp.", 0), 0u) << temp;
  std::fputs("new\n", f.stream);
  std::fflush(f.stream);
  // Until the close the earlier file is what the target holds.
  EXPECT_EQ(get("w.dmp"), "old\n");
  ASSERT_TRUE(baseoutclose(&f, false));
  EXPECT_EQ(get("w.dmp"), "new\n");
  EXPECT_EQ(modeof("w.dmp") & 07777, 0600u);  // the replaced file's mode, not the umask's
  EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
}

TEST_F(OutFile, AbortKeepsEarlierFileAndLeavesNoTemp) {
  put("w.dmp", "old\n");
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, path("w.dmp").c_str()));
  std::fputs("half", f.stream);
  baseoutabort(&f);
  EXPECT_EQ(get("w.dmp"), "old\n");
  EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
}

TEST_F(OutFile, FailedRenameKeepsNoTemp) {
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, path("x").c_str()));
  std::fputs("data", f.stream);
  ASSERT_EQ(mkdir(path("x").c_str(), 0700), 0);  // the target became a directory
  EXPECT_FALSE(baseoutclose(&f, false));
  EXPECT_TRUE(S_ISDIR(modeof("x")));
  EXPECT_EQ(names(), (std::set<std::string>{"x"}));
}

// A write that fails (file size limit, like a full disk) is caught at the
// close; run in a child so the limit cannot touch the test's own output.
TEST_F(OutFile, FailedWriteKeepsEarlierFile) {
  put("w.dmp", "old\n");
  zt::CHILD c = zt::runchild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    OUTFILE f;
    if (!baseoutopen(&f, path("w.dmp").c_str())) _exit(2);
    std::string big(100000, 'x');
    std::fwrite(big.data(), 1, big.size(), f.stream);
    _exit(baseoutclose(&f, true) ? 3 : 0);
  });
  ASSERT_GE(c.status, 0) << "the child did not exit";
  EXPECT_EQ(c.status, 0) << "2: open failed, 3: close did not see the failed write";
  EXPECT_EQ(get("w.dmp"), "old\n");
  EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
}

TEST_F(OutFile, DeviceIsWrittenDirectly) {
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, "/dev/null"));
  EXPECT_EQ(f.temp, nullptr);
  std::fputs("x\n", f.stream);
  EXPECT_TRUE(baseoutclose(&f, true));
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(baseoutprobe("/dev/null"));

  // A device that refuses the bytes: the failure shows at the close.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(baseoutopen(&f, "/dev/full"));
  std::fputs("x\n", f.stream);
  EXPECT_FALSE(baseoutclose(&f, false));
}

TEST_F(OutFile, FifoIsWrittenDirectly) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int rd = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);  // a reader, so the open does not wait
  ASSERT_GE(rd, 0);
  ASSERT_TRUE(writefile(path("fifo"), "1.000000 \n"));
  char buf[32] = {};
  EXPECT_EQ(read(rd, buf, sizeof buf), 10);
  close(rd);
  EXPECT_TRUE(S_ISFIFO(modeof("fifo")));
  EXPECT_EQ(names(), (std::set<std::string>{"fifo"}));
}

TEST_F(OutFile, SymlinkIsFollowedAndStaysALink) {
  put("real.dmp", "old\n");
  ASSERT_EQ(symlink("real.dmp", path("link1").c_str()), 0);
  ASSERT_EQ(symlink("link1", path("link2").c_str()), 0);  // a chain of two
  ASSERT_TRUE(writefile(path("link2"), "new\n"));
  EXPECT_TRUE(S_ISLNK(modeof("link1")));
  EXPECT_TRUE(S_ISLNK(modeof("link2")));
  EXPECT_EQ(get("real.dmp"), "new\n");
  EXPECT_EQ(names(), (std::set<std::string>{"real.dmp", "link1", "link2"}));
}

TEST_F(OutFile, DanglingSymlinkCreatesItsTarget) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  // Relative to the link's own directory, not to the working directory.
  ASSERT_EQ(symlink("sub/made.dmp", path("link").c_str()), 0);
  ASSERT_TRUE(writefile(path("link"), "new\n"));
  EXPECT_TRUE(S_ISLNK(modeof("link")));
  EXPECT_EQ(get("sub/made.dmp"), "new\n");
  EXPECT_TRUE(S_ISREG(modeof("sub/made.dmp")));
}

TEST_F(OutFile, SymlinkLoopIsRefused) {
  ASSERT_EQ(symlink("b", path("a").c_str()), 0);
  ASSERT_EQ(symlink("a", path("b").c_str()), 0);
  OUTFILE f;
  EXPECT_FALSE(baseoutopen(&f, path("a").c_str()));
  EXPECT_FALSE(baseoutprobe(path("a").c_str()));
}

TEST_F(OutFile, DirectoryIsRefused) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  OUTFILE f;
  EXPECT_FALSE(baseoutopen(&f, path("d").c_str()));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(baseoutprobe(path("d").c_str()));
  EXPECT_TRUE(S_ISDIR(modeof("d")));
  EXPECT_EQ(names(), (std::set<std::string>{"d"}));
}

TEST_F(OutFile, MissingDirectoryIsRefused) {
  OUTFILE f;
  EXPECT_FALSE(baseoutopen(&f, path("nodir/w.dmp").c_str()));
  EXPECT_FALSE(baseoutprobe(path("nodir/w.dmp").c_str()));
  EXPECT_TRUE(names().empty());
}

TEST_F(OutFile, ProbeLeavesNothingBehind) {
  EXPECT_TRUE(baseoutprobe(path("w.dmp").c_str()));
  put("old.dmp", "old\n");
  EXPECT_TRUE(baseoutprobe(path("old.dmp").c_str()));
  EXPECT_EQ(get("old.dmp"), "old\n");
  EXPECT_EQ(names(), (std::set<std::string>{"old.dmp"}));
}

// The check opens what the final write opens. A FIFO without a reader
// passes without waiting for one; a Unix socket, which no open can write,
// does not; neither leaves anything behind.
TEST_F(OutFile, ProbeOpensFifoWithoutWaitingRefusesSocket) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(baseoutprobe(path("fifo").c_str()));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path("s.sock");
  ASSERT_LT(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);  // even a listening socket: open(2) cannot write it
  EXPECT_FALSE(baseoutprobe(name.c_str()));
  OUTFILE f;
  EXPECT_FALSE(baseoutopen(&f, name.c_str()));
  close(sock);
  EXPECT_EQ(names(), (std::set<std::string>{"fifo", "s.sock"}));
}

// Under a descriptor limit the check needs what the write needs: with one
// descriptor free both refuse, with two (the temporary file and its
// stream's) both accept. In a child, so the limit stays there.
TEST_F(OutFile, ProbeNeedsTheDescriptorsTheWriteNeeds) {
  put("w.dmp", "old\n");
  for (int spare : {1, 2}) {
    zt::CHILD c = zt::runchild([&] {
      int lowest = open("/dev/null", O_RDONLY);
      if (lowest < 0) _exit(2);
      close(lowest);
      // Descriptors from lowest on are free (nothing else opens any here).
      struct rlimit lim = {static_cast<rlim_t>(lowest + spare), static_cast<rlim_t>(lowest + spare)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
      bool probed = baseoutprobe(path("w.dmp").c_str());
      bool written = writefile(path("w.dmp"), "new\n");
      if (probed != written) _exit(3);
      _exit(written ? 10 : 11);
    });
    EXPECT_EQ(c.status, spare == 1 ? 11 : 10) << spare << " spare; 3: the check and the write disagree";
    EXPECT_EQ(get("w.dmp"), spare == 1 ? "old\n" : "new\n");
    EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
  }
}

// Root writes anywhere: as root, the check runs in a child that has become
// an unprivileged user.
TEST_F(OutFile, ProbeRefusesUnwritableDirectory) {
  ASSERT_EQ(mkdir(path("ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  zt::CHILD c = zt::runchild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    if (baseoutprobe(path("ro/w.dmp").c_str())) _exit(3);
    OUTFILE f;
    if (baseoutopen(&f, path("ro/w.dmp").c_str())) _exit(4);
    _exit(0);
  });
  ASSERT_GE(c.status, 0) << "the child did not exit";
  if (c.status == 2) GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(c.status, 0) << "3: probe accepted, 4: open accepted";
  EXPECT_EQ(names(), (std::set<std::string>{"ro"}));
}

// Where the file system has no O_TMPFILE the temporary file has its name
// from the start, and a signal handler's cleanup removes it.
TEST_F(OutFile, CleanupRemovesOpenTemp) {
  baseoutnamedset = true;
  put("w.dmp", "old\n");
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, path("w.dmp").c_str()));
  std::fputs("half", f.stream);
  std::fflush(f.stream);
  EXPECT_EQ(names().size(), 2u);
  baseoutcleanup();  // what a signal handler does
  EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
  baseoutabort(&f);
  EXPECT_EQ(get("w.dmp"), "old\n");
}

// With O_TMPFILE the temporary file has no name until it is complete: a
// kill during the write leaves nothing behind.
TEST_F(OutFile, UnnamedTempUntilComplete) {
  put("w.dmp", "old\n");
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, path("w.dmp").c_str()));
  if (f.named) {
    baseoutabort(&f);
    GTEST_SKIP() << "no O_TMPFILE on this file system";
  }
  std::fputs("new\n", f.stream);
  std::fflush(f.stream);
  EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
  ASSERT_TRUE(baseoutclose(&f, false));
  EXPECT_EQ(get("w.dmp"), "new\n");
  EXPECT_EQ(names(), (std::set<std::string>{"w.dmp"}));
}

TEST_F(OutFile, CleanupAfterCloseTouchesNothing) {
  ASSERT_TRUE(writefile(path("w.dmp"), "new\n"));
  baseoutcleanup();
  EXPECT_EQ(get("w.dmp"), "new\n");
}

}  // namespace

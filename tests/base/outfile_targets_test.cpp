// The writer's targets behave as opening them for writing would, atomically
// wherever a rename can do it: a replaced file keeps its mode, owner and
// group; a file that opening would refuse is refused; hard-linked files,
// other users' files, files in sticky or unwritable directories are copied
// into; descriptor names write through the descriptor; temporary names fit
// the name limit; stray temporary files of a target are removed, those
// still locked by their writer are not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "base/outfile.h"
#include "support/child.h"
#include "support/symlinkguard.h"
#include "support/tempdir.h"

namespace {

constexpr uid_t NOBODY = 65534;

class Targets : public ::testing::Test {
 protected:
  void SetUp() override { oldmask = umask(022); }
  void TearDown() override { umask(oldmask); }

  std::string path(const std::string& name) const { return scratch.file(name); }

  void put(const std::string& name, const std::string& text, mode_t mode) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  std::string get(const std::string& name) const { return scratch.read(name).value_or("<missing>"); }
  struct stat info(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
    return st;
  }

  zt::TempDir scratch;
  mode_t oldmask = 0;
};

// The names in a directory, dot files included, sorted.
std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes text to name through the writer; the result of the close, or false
// when it cannot be opened.
bool writefile(const std::string& name, const std::string& text) {
  OUTFILE f;
  if (!baseoutopen(&f, name.c_str())) return false;
  std::fputs(text.c_str(), f.stream);
  return baseoutclose(&f, true);
}

// In a forked child: becomes nobody when running as root (exit 2 when that
// fails), then runs fn, whose result is the exit status.
template <class F>
int asnobody(F fn) {
  zt::CHILD c = zt::runchild([&] {
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(2);
    _exit(fn());
  });
  return c.status;
}

// ---- replaced files keep what opening them would keep ----

struct MODECASE {
  const char* name;
  mode_t mode;
  bool rootonly;  // a mode only root may write through (0444)
};

void PrintTo(const MODECASE& c, std::ostream* os) { *os << c.name; }

class KeptMode : public Targets, public ::testing::WithParamInterface<MODECASE> {};

// Root gives the file to nobody first: the owner and group come back too.
TEST_P(KeptMode, ReplacedFileKeepsModeOwnerAndGroup) {
  const MODECASE& c = GetParam();
  if (c.rootonly && geteuid() != 0) GTEST_SKIP() << "only root writes a 0444 file";
  put("w.dmp", "old\n", c.mode);
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("w.dmp").c_str(), NOBODY, NOBODY), 0);
    uid = gid = NOBODY;
  }
  ASSERT_TRUE(writefile(path("w.dmp"), "new\n"));
  EXPECT_EQ(get("w.dmp"), "new\n");
  struct stat st = info("w.dmp");
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(scratch.list(), std::vector<std::string>{"w.dmp"});
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptMode,
                         ::testing::Values(MODECASE{"Private", 0600, false},
                                           MODECASE{"GroupReadable", 0640, false},
                                           MODECASE{"Executable", 0755, false},
                                           MODECASE{"ReadOnlyForRoot", 0444, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file its user may not write (0444, its own) is refused as opening it
// would be: the check and the open both say no, and it keeps its content.
TEST_F(Targets, ReadOnlyFileIsRefused) {
  ASSERT_EQ(chmod(scratch.path().c_str(), 0777), 0);
  put("w.dmp", "old\n", 0444);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("w.dmp").c_str(), NOBODY, NOBODY), 0);
  }
  const std::string target = path("w.dmp");
  int st = asnobody([&] {
    if (baseoutprobe(target.c_str())) return 3;
    OUTFILE f;
    if (baseoutopen(&f, target.c_str())) return 4;
    return errno == EACCES ? 0 : 5;
  });
  if (st == 2) GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(st, 0) << "3: probe accepted, 4: open accepted, 5: another error";
  EXPECT_EQ(get("w.dmp"), "old\n");
  EXPECT_EQ(scratch.list(), std::vector<std::string>{"w.dmp"});
}

// ---- targets a rename must not or cannot replace: copied into ----

TEST_F(Targets, HardLinkedFileIsCopiedInto) {
  put("w.dmp", "old\n", 0640);
  ASSERT_EQ(link(path("w.dmp").c_str(), path("other.dmp").c_str()), 0);
  const ino_t ino = info("w.dmp").st_ino;
  ASSERT_TRUE(writefile(path("w.dmp"), "new\n"));
  EXPECT_EQ(get("w.dmp"), "new\n");
  EXPECT_EQ(get("other.dmp"), "new\n");
  EXPECT_EQ(info("w.dmp").st_ino, ino);
  EXPECT_EQ(info("w.dmp").st_nlink, 2u);
  EXPECT_EQ(scratch.list(), (std::vector<std::string>{"other.dmp", "w.dmp"}));
}

struct COPYCASE {
  const char* name;
  mode_t dirmode;  // of the directory holding root's 0666 target
};

void PrintTo(const COPYCASE& c, std::ostream* os) { *os << c.name; }

class CopiedInto : public Targets, public ::testing::WithParamInterface<COPYCASE> {};

// Root's 0666 file, written by nobody: in a sticky directory the rename is
// refused although a file can be made beside it; in a directory nobody may
// not write to, no file can be made beside it. Opening the target works in
// both, so the content goes in by a copy; owner and mode stay root's.
TEST_P(CopiedInto, WritableTargetThatCannotBeReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make root's file and become nobody";
  const COPYCASE& c = GetParam();
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  ASSERT_EQ(chmod(path("d").c_str(), c.dirmode), 0);
  put("d/w.dmp", "old\n", 0666);
  const std::string target = path("d/w.dmp");
  int st = asnobody([&] {
    if (!baseoutprobe(target.c_str())) return 3;
    return writefile(target, "new\n") ? 0 : 4;
  });
  ASSERT_NE(st, 2) << "cannot drop root";
  EXPECT_EQ(st, 0) << "3: probe refused, 4: write failed";
  EXPECT_EQ(get("d/w.dmp"), "new\n");
  struct stat s = info("d/w.dmp");
  EXPECT_EQ(s.st_uid, 0u);
  EXPECT_EQ(s.st_mode & 07777, 0666u);
  EXPECT_EQ(listdir(path("d")), std::vector<std::string>{"w.dmp"});
}

INSTANTIATE_TEST_SUITE_P(Dirs, CopiedInto,
                         ::testing::Values(COPYCASE{"StickyDirectory", 01777},
                                           COPYCASE{"UnwritableDirectory", 0755}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- links another user planted ----

struct PLANTCASE {
  const char* name;
  int setting;    // fs.protected_symlinks
  bool dangling;  // the link leads to a file that does not exist yet
};

void PrintTo(const PLANTCASE& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public Targets, public ::testing::WithParamInterface<PLANTCASE> {};

// Nobody plants pub/result.dmp -> ../victim/conf (or ../victim/new) in a
// sticky world-writable directory; root writes pub/result.dmp. The writer
// does what an ordinary open would: with the protection off it follows the
// link, with it on it refuses (EACCES) and nothing changes anywhere.
TEST_P(PlantedLink, FollowedOnlyWhereTheKernelWould) {
  const PLANTCASE& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write and nobody to plant the link";
  zt::SymlinkSetting setting(c.setting);
  if (!setting.ok()) GTEST_SKIP() << setting.why();
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("victim").c_str(), 0755), 0);
  put("victim/conf", "secret\n", 0644);
  ASSERT_EQ(mkdir(path("pub").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("pub").c_str(), 01777), 0);
  const std::string link = path("pub/result.dmp");
  const char* to = c.dangling ? "../victim/new" : "../victim/conf";
  ASSERT_EQ(asnobody([&] { return symlink(to, link.c_str()) == 0 ? 0 : 3; }), 0)
      << "nobody cannot plant the link";

  const bool probed = baseoutprobe(link.c_str());
  errno = 0;
  const bool written = writefile(link, "new\n");
  const int err = errno;
  EXPECT_EQ(probed, written);
  EXPECT_EQ(S_ISLNK(info("pub/result.dmp").st_mode), true);
  EXPECT_EQ(listdir(path("pub")), std::vector<std::string>{"result.dmp"});
  if (c.setting == 0) {
    EXPECT_TRUE(written);
    EXPECT_EQ(get(c.dangling ? "victim/new" : "victim/conf"), "new\n");
  } else {
    EXPECT_FALSE(written);
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(get("victim/conf"), "secret\n");
    EXPECT_EQ(listdir(path("victim")), std::vector<std::string>{"conf"});
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, PlantedLink,
                         ::testing::Values(PLANTCASE{"UnprotectedExisting", 0, false},
                                           PLANTCASE{"UnprotectedDangling", 0, true},
                                           PLANTCASE{"ProtectedExisting", 1, false},
                                           PLANTCASE{"ProtectedDangling", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- descriptor names ----

struct FDCASE {
  const char* name;
  const char* target;
};

void PrintTo(const FDCASE& c, std::ostream* os) { *os << c.name; }

class DescriptorName : public Targets, public ::testing::WithParamInterface<FDCASE> {};

// Descriptor 1 on a pipe: the link behind the name is "pipe:[N]", which no
// file can replace; the bytes go into the pipe.
TEST_P(DescriptorName, WritesIntoAPipe) {
  const std::string target = GetParam().target;
  zt::CHILD c = zt::runchild([&] {
    int p[2];
    if (pipe(p) != 0 || dup2(p[1], 1) < 0) _exit(2);
    close(p[1]);
    if (!baseoutprobe(target.c_str())) _exit(3);
    if (!writefile(target, "abc\n")) _exit(4);
    close(1);
    char buf[16] = {};
    _exit(read(p[0], buf, sizeof buf) == 4 && std::string(buf) == "abc\n" ? 0 : 5);
  });
  EXPECT_EQ(c.status, 0) << "3: probe refused, 4: write failed, 5: other bytes in the pipe";
}

// Descriptor 1 on a file, after what was written there already: the file
// behind the redirection is written at its offset, not truncated or replaced.
TEST_P(DescriptorName, WritesAtTheOffsetOfAFile) {
  const std::string target = GetParam().target;
  const std::string file = path("out.txt");
  put("out.txt", "", 0644);
  const ino_t ino = info("out.txt").st_ino;
  zt::CHILD c = zt::runchild([&] {
    int fd = open(file.c_str(), O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(2);
    std::printf("line\n");  // buffered: the writer flushes it first
    _exit(writefile(target, "abc\n") ? 0 : 4);
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(get("out.txt"), "line\nabc\n");
  EXPECT_EQ(info("out.txt").st_ino, ino);
  EXPECT_EQ(scratch.list(), std::vector<std::string>{"out.txt"});
}

INSTANTIATE_TEST_SUITE_P(Names, DescriptorName,
                         ::testing::Values(FDCASE{"DevStdout", "/dev/stdout"},
                                           FDCASE{"DevFd1", "/dev/fd/1"},
                                           FDCASE{"ProcSelfFd1", "/proc/self/fd/1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Targets, DescriptorNotOpenForWritingIsRefused) {
  zt::CHILD c = zt::runchild([&] {
    close(9);
    int rd = open("/dev/null", O_RDONLY);
    if (rd < 0 || dup2(rd, 0) < 0) _exit(2);
    OUTFILE f;
    if (baseoutprobe("/dev/fd/9") || baseoutopen(&f, "/dev/fd/9")) _exit(3);
    if (baseoutprobe("/dev/stdin") || baseoutopen(&f, "/dev/stdin")) _exit(4);
    _exit(0);
  });
  EXPECT_EQ(c.status, 0) << "3: a closed descriptor accepted, 4: a read-only one accepted";
}

// ---- names ----

TEST_F(Targets, EmptyNameIsRefused) {
  OUTFILE f;
  EXPECT_FALSE(baseoutprobe(""));
  EXPECT_FALSE(baseoutopen(&f, ""));
  EXPECT_EQ(errno, ENOENT);
}

// A target name of 250 bytes, reached through a link and directly: the
// temporary name beside it is cut to fit the 255-byte limit.
TEST_F(Targets, LongTargetNameFitsTheNameLimit) {
  const std::string name(250, 'w');
  ASSERT_EQ(symlink(name.c_str(), path("link.dmp").c_str()), 0);
  EXPECT_TRUE(baseoutprobe(path("link.dmp").c_str()));
  ASSERT_TRUE(writefile(path("link.dmp"), "one\n"));
  EXPECT_EQ(get(name), "one\n");
  const std::string longest(255, 'x');
  ASSERT_TRUE(writefile(path(longest), "two\n"));
  EXPECT_EQ(get(longest), "two\n");
  EXPECT_EQ(scratch.list(), (std::vector<std::string>{"link.dmp", name, longest}));
}

// ---- stray temporary files ----

// Left by writers that were killed: the temporary names of w.dmp that no one
// has locked. Kept: one still locked by its writer, names of another target,
// and files that only look alike.
TEST_F(Targets, StrayTempsOfTheTargetAreRemoved) {
  const std::vector<std::string> strays = {".w.dmp.zolv.AbC123", ".w.dmp.zolv.zzzzzz"};
  const std::vector<std::string> kept = {".w.dmp.zolv.Locked", ".x.dmp.zolv.AbC123",
                                         ".w.dmp.backup", ".w.dmp.zolv.toolong1", "w.dmp"};
  for (const std::string& n : strays) put(n, "half", 0600);
  for (const std::string& n : kept) put(n, "keep", 0600);
  int held = open(path(".w.dmp.zolv.Locked").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_TRUE(writefile(path("w.dmp"), "new\n"));
  close(held);
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(scratch.list(), want);
  EXPECT_EQ(get("w.dmp"), "new\n");
  EXPECT_EQ(get(".w.dmp.zolv.Locked"), "keep");
}

// The writer's own temporary file is locked while it is being written: a
// second process's stray check leaves it alone.
TEST_F(Targets, TempBeingWrittenIsLocked) {
  baseoutnamedset = true;
  OUTFILE f;
  ASSERT_TRUE(baseoutopen(&f, path("w.dmp").c_str()));
  ASSERT_TRUE(f.named);
  const std::string temp = f.temp;
  int fd = open(temp.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  std::fputs("new\n", f.stream);
  EXPECT_TRUE(baseoutclose(&f, false));
  baseoutnamedset = false;
  EXPECT_EQ(get("w.dmp"), "new\n");
  EXPECT_EQ(scratch.list(), std::vector<std::string>{"w.dmp"});
}

}  // namespace

// The user-facing documentation and installation: the manual pages render
// cleanly and document every option keyword and every exit status of the
// shared table; `cmake --install` (with a prefix, and with DESTDIR) lays out
// the programs, pages and examples, and the installed programs run; the
// progress plotting script draws a recorded training.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "buildinfo.h"
#include "nn/nnerror.h"
#include "support/child.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// The option keywords of both programs, in the order of the keyword table.
const std::vector<std::string> kKeywords = {
    "-i=",     "-o=",    "-hh=",  "-h=",     "-ftrain=", "-samp=", "-fdumpin=", "-fdump=", "-frecog=",
    "-fout=",  "-err=",  "-torerr=", "-r=",  "-tdump=",  "-t",     "-w+=",      "-w-=",    "//"};

std::string readfile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writefile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Single quotes for the shell.
std::string q(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Runs a shell command in dir with standard input /dev/null, capturing
// standard output, standard error and the exit status (-1 when the command
// did not end normally).
zt::RESULT run(const fs::path& dir, const std::string& cmd) {
  return zt::run("/bin/sh", {"-c", cmd}, dir.string());
}

bool have(const std::string& tool) {
  // "|| exit 1": dash's command -v gives 127 for a missing tool, which the
  // runner would take for a shell that could not be started.
  return run("/", "command -v " + q(tool) + " >/dev/null 2>&1 || exit 1").status == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

const fs::path kSource = ZOLV_SOURCE_DIR;

// ---------------------------------------------------------------------------
// Manual pages

const char* const kPages[] = {"zolvane.1",       "zolvish.1",      "zolvane.3",       "zolvane.5",
                              "zolvane-csv.1",
                              "zolvane-score.1", "plotprogress.1", "zolvane-check.1", "zolvane-fit.1",
                              "zolvane-predict.1"};

// The source of a page: a template, which the build configures (version filled in).
fs::path pagesource(const char* page) { return kSource / "man" / (std::string(page) + ".in"); }

// The page as a reader sees it: plain text, one paragraph per line (a long
// line length, so no paragraph wraps or hyphenates), no overstriking.
std::string render(const fs::path& page) {
  zt::TempDir s;
  zt::RESULT r = run(s.path(), "GROFF_NO_SGR=1 groff -man -Tascii -rLL=3000n -P-c -P-b -P-u " + q(page.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The lines of one section (from its heading to the next heading).
std::vector<std::string> section(const std::string& rendered, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : lines(rendered)) {
    if (!l.empty() && l[0] != ' ') {
      in = (l == name);
      continue;
    }
    if (in) out.push_back(l);
  }
  return out;
}

// The tags of the tagged paragraphs of a section: lines indented by the
// section's 7 columns, first word only.
std::vector<std::string> tags(const std::vector<std::string>& sec) {
  std::vector<std::string> t;
  for (const std::string& l : sec) {
    if (l.size() > 7 && l.compare(0, 7, "       ") == 0 && l[7] != ' ') {
      std::istringstream w(l);
      std::string first;
      w >> first;
      t.push_back(first);
    }
  }
  return t;
}

// True when some tag is the keyword followed by a value placeholder (lower
// case letters only), so "-t" is not satisfied by "-tdump=seconds".
bool tagged(const std::vector<std::string>& t, const std::string& keyword) {
  static const std::regex placeholder("[a-z]*");
  for (const std::string& tag : t)
    if (tag.compare(0, keyword.size(), keyword) == 0 &&
        std::regex_match(tag.substr(keyword.size()), placeholder))
      return true;
  return false;
}

bool groffpresent() {
  if (have("groff")) return true;
  ADD_FAILURE() << "groff is not installed (Debian package groff-base); the manual pages cannot be checked";
  return false;
}

class ManPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ManPage, RendersWithoutWarnings) {
  if (!groffpresent()) return;
  zt::TempDir s;
  zt::RESULT r = run(s.path(), "groff -man -ww -z " + q(pagesource(GetParam()).string()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << GetParam() << " gives groff warnings";
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, ::testing::ValuesIn(kPages),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '.' || c == '-') c = '_';
                           return n;
                         });

class ProgramPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramPage, DocumentsEveryOptionKeyword) {
  if (!groffpresent()) return;
  std::vector<std::string> t = tags(section(render(pagesource(GetParam())), "OPTIONS"));
  ASSERT_FALSE(t.empty()) << "no OPTIONS section";
  for (const std::string& k : kKeywords) EXPECT_TRUE(tagged(t, k)) << GetParam() << ": no entry for " << k;
}

// Every status of the shared table has its entry, and every fatal error code
// is listed with its exact message under the status it ends with.
TEST_P(ProgramPage, ListsTheExitStatusTable) {
  if (!groffpresent()) return;
  std::vector<std::string> sec = section(render(pagesource(GetParam())), "EXIT STATUS");
  ASSERT_FALSE(sec.empty()) << "no EXIT STATUS section";
  auto entry = [&](const std::string& status) -> std::string {
    for (const std::string& l : sec) {
      std::istringstream w(l);
      std::string first;
      if (l.compare(0, 7, "       ") == 0 && l.size() > 7 && l[7] != ' ' && (w >> first) && first == status)
        return l;
    }
    return "";
  };
  for (int16_t code = 0; code <= 20; ++code) {
    const char* msg = nnerrmessage(code);
    if (msg == nullptr) continue;
    std::string e = entry(std::to_string(nnerrstatus(code)));
    EXPECT_NE(e.find("atal error " + std::to_string(code) + ", \"" + msg + "\""), std::string::npos)
        << GetParam() << ": code " << code << " (\"" << msg << "\") not under status " << nnerrstatus(code);
  }
  const struct {
    int status;
    const char* suffix;
    const char* words;
  } others[] = {
      {EXIT_RUN_OK, "", "completed run"},
      {EXIT_RECOG_USAGE, "", "usage screen"},
      {EXIT_RSPFILE, "", "rsp file open fails"},
      {EXIT_BADOPTION, "", "unknown option"},
      {EXIT_BADOPTION, "", "longer than 127 characters"},
      {EXIT_STDOUT, "", "Standard output could not be written"},
      {EXIT_SIGNAL_BASE, "+n", "signal"},
      {EXIT_WRITEFAIL, "", "could not be written"},
  };
  for (const auto& o : others) {
    std::string tag = std::to_string(o.status) + o.suffix;
    EXPECT_NE(entry(tag).find(o.words), std::string::npos) << GetParam() << ": status " << tag;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramPage, ::testing::Values("zolvane.1", "zolvish.1"),
                         [](const auto& info) { return std::string(info.param).substr(0, 7); });

// README documents every keyword and every status too.
TEST(Readme, DocumentsEveryOptionAndStatus) {
  std::string readme = readfile(kSource / "README.md");
  ASSERT_FALSE(readme.empty());
  for (const std::string& k : kKeywords) {
    std::regex word(std::regex_replace(k, std::regex(R"([.+*?^$()\[\]{}|\\])"), R"(\$&)") +
                    (k == "-t" ? "(?![a-z=])" : ""));
    EXPECT_TRUE(std::regex_search(readme, word)) << "README does not mention " << k;
  }
  for (int16_t code = 0; code <= 20; ++code) {
    if (const char* msg = nnerrmessage(code)) {
      EXPECT_NE(readme.find(msg), std::string::npos) << msg;
    }
  }
  for (int st : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 255})
    EXPECT_TRUE(std::regex_search(readme, std::regex("\\| *" + std::to_string(st) + " *\\|")))
        << "README's status table has no row " << st;
  EXPECT_NE(readme.find("128"), std::string::npos);
}

// The trainer's usage example and the recognizer's page: the pair of
// commands zolvish(1) gives, run as printed, trains and recognises, while the
// recognizer's usage screen order (-h=3 -h=4) does not fit that network.
TEST(RecognizerPage, ExamplePairRuns) {
  if (!groffpresent()) GTEST_SKIP() << "groff is not installed";
  std::string train, recog;
  for (const std::string& l : section(render(pagesource("zolvish.1")), "EXAMPLES")) {
    const std::string t = l.substr(std::min(l.find_first_not_of(' '), l.size()));
    if (t.rfind("zolvane -i=2 -o=1 -hh=2", 0) == 0) train = t;
    if (t.rfind("zolvish -i=2 -o=1 -hh=2", 0) == 0) recog = t;
  }
  ASSERT_FALSE(train.empty());
  ASSERT_FALSE(recog.empty());
  zt::TempDir s;
  // Ten patterns whose target is the first input rounded; two to recognise.
  s.write("input.trn",
          "0 0 0\n0 1 0\n1 0 1\n1 1 1\n0.1 0.2 0\n0.9 0.1 1\n0.2 0.8 0\n0.8 0.9 1\n0.3 0.3 0\n0.7 0.6 1\n");
  s.write("myinput.rgn", "0.05 0.5\n0.95 0.5\n");
  const std::string bins = "PATH=" + q(fs::path(ZOLVANE_PATH).parent_path().string()) + ":" +
                           q(fs::path(ZOLVISH_PATH).parent_path().string()) + ":\"$PATH\" ";
  zt::RESULT t = run(s.path(), bins + train);
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  zt::RESULT r = run(s.path(), bins + recog);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> rows = lines(s.read("result.out").value_or(""));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(std::stod(rows[0]), 0.5);
  EXPECT_GT(std::stod(rows[1]), 0.5);
  // The usage screen's order: the weights file does not fit.
  std::string swapped = std::regex_replace(recog, std::regex("-h=4 -h=3"), "-h=3 -h=4");
  zt::RESULT w = run(s.path(), bins + swapped);
  EXPECT_EQ(w.status, 9);
  EXPECT_EQ(w.out, "opening dump file [zolvane.dmp] ...\nnnerror 9: dump file reading error\n");
}

// ---------------------------------------------------------------------------
// Installation

// The build tree the test binary belongs to: the directory above the trainer
// that holds CMakeCache.txt, and the cmake that configured it.
struct BuildTree {
  fs::path dir;
  std::string cmake;
  std::string libdir = "lib";  // CMAKE_INSTALL_LIBDIR
};

BuildTree buildtree() {
  BuildTree b;
  for (fs::path p = fs::path(ZOLVANE_PATH).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) {
      b.dir = p;
      break;
    }
  }
  b.cmake = "cmake";
  if (!b.dir.empty()) {
    for (const std::string& l : lines(readfile(b.dir / "CMakeCache.txt")))
      if (l.rfind("CMAKE_COMMAND:INTERNAL=", 0) == 0) b.cmake = l.substr(l.find('=') + 1);
      else if (l.rfind("CMAKE_INSTALL_LIBDIR:PATH=", 0) == 0) b.libdir = l.substr(l.find('=') + 1);
  }
  return b;
}

// Every regular file and symbolic link below root, as paths relative to it.
std::set<std::string> filelist(const fs::path& root) {
  std::set<std::string> s;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() || e.is_symlink()) s.insert(e.path().lexically_relative(root).string());
  return s;
}

std::set<std::string> expectedfiles() {
  std::set<std::string> s = {"bin/zolvane",          "bin/zolvish",
                             "bin/zolvane-check",    "bin/zolvane-csv",
                             "bin/zolvane-score",    "bin/plotprogress",
                             "bin/zolvane-fit",      "bin/zolvane-predict",
                             "share/man/man1/zolvane.1", "share/man/man1/zolvish.1",
                             "share/man/man1/zolvane-check.1", "share/man/man1/zolvane-csv.1",
                             "share/man/man1/zolvane-score.1", "share/man/man1/plotprogress.1",
                             "share/man/man1/zolvane-fit.1", "share/man/man1/zolvane-predict.1",
                             "share/man/man3/zolvane.3", "share/man/man5/zolvane.5",
                             "include/zolvane.h"};
  // The library with its soname links, its pkg-config file and its CMake
  // package configuration.
  const std::string lib = buildtree().libdir + "/";
  for (const char* f : {"libzolvane.so", "libzolvane.so.1", "libzolvane.so." ZOLV_VERSION, "pkgconfig/zolvane.pc",
                        "cmake/zolvane/zolvaneConfig.cmake", "cmake/zolvane/zolvaneConfigVersion.cmake"})
    s.insert(lib + f);
  for (const auto& e : fs::directory_iterator(kSource / "tools/zolvane"))
    if (e.path().extension() == ".py")
      s.insert("share/zolvane/zolvane/" + e.path().filename().string());
  for (const auto& e : fs::recursive_directory_iterator(kSource / "examples"))
    if (e.is_regular_file())
      s.insert("share/doc/zolvane/examples/" + fs::relative(e.path(), kSource / "examples").string());
  return s;
}

// The checks on one installed tree rooted at prefix.
void checkinstalled(const fs::path& prefix) {
  EXPECT_EQ(filelist(prefix), expectedfiles());
  // The library's names: the file has the full version, the soname and the
  // link-time name lead to it.
  const fs::path lib = prefix / buildtree().libdir;
  EXPECT_EQ(fs::read_symlink(lib / "libzolvane.so"), "libzolvane.so.1");
  EXPECT_EQ(fs::read_symlink(lib / "libzolvane.so.1"), "libzolvane.so." ZOLV_VERSION);
  for (const char* prog : {"bin/zolvane", "bin/zolvish", "bin/zolvane-check", "bin/zolvane-csv",
                           "bin/zolvane-score", "bin/plotprogress", "bin/zolvane-fit", "bin/zolvane-predict"})
    EXPECT_EQ(access((prefix / prog).c_str(), X_OK), 0) << prog << " is not executable";

  // The pages carry the project version, and the installed programs show it
  // on their usage screens.
  for (const char* page : {"man1/zolvane.1", "man1/zolvish.1", "man3/zolvane.3", "man5/zolvane.5",
                           "man1/zolvane-csv.1",
                           "man1/zolvane-score.1", "man1/plotprogress.1", "man1/zolvane-check.1",
                           "man1/zolvane-fit.1", "man1/zolvane-predict.1"}) {
    std::string text = readfile(prefix / "share/man" / page);
    EXPECT_NE(text.find("\"zolvane " ZOLV_VERSION "\""), std::string::npos) << page;
    EXPECT_EQ(text.find('@' + std::string("PROJECT_VERSION@")), std::string::npos) << page;
  }
  zt::TempDir s;
  zt::RESULT t = run(s.path(), q((prefix / "bin/zolvane").string()));
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "zolvane " ZOLV_VERSION " - by " ZOLV_CREDIT);
  zt::RESULT r = run(s.path(), q((prefix / "bin/zolvish").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "zolvish " ZOLV_VERSION " - by " ZOLV_CREDIT);
  zt::RESULT c = run(s.path(), q((prefix / "bin/zolvane-check").string()) + " --version");
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "zolvane-check " ZOLV_VERSION "\n");
  if (have("groff")) {
    for (const char* page : {"man1/zolvane.1", "man1/zolvish.1", "man3/zolvane.3", "man5/zolvane.5",
                           "man1/zolvane-csv.1",
                           "man1/zolvane-score.1", "man1/plotprogress.1", "man1/zolvane-check.1",
                           "man1/zolvane-fit.1", "man1/zolvane-predict.1"}) {
      zt::RESULT g = run(s.path(), "groff -man -ww -z " + q((prefix / "share/man" / page).string()));
      EXPECT_EQ(g.status, 0);
      EXPECT_EQ(g.err, "") << page;
    }
  }
}

TEST(Install, IntoAPrefix) {
  BuildTree b = buildtree();
  ASSERT_FALSE(b.dir.empty()) << "no CMakeCache.txt above " << ZOLVANE_PATH;
  zt::TempDir s;
  zt::RESULT r = run(s.path(), q(b.cmake) + " --install " + q(b.dir.string()) + " --prefix " + q(s.file("pfx")));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  checkinstalled(s.file("pfx"));
}

TEST(Install, WithDestdir) {
  BuildTree b = buildtree();
  ASSERT_FALSE(b.dir.empty()) << "no CMakeCache.txt above " << ZOLVANE_PATH;
  zt::TempDir s;
  zt::RESULT r = run(s.path(), "DESTDIR=" + q(s.file("stage")) + " " + q(b.cmake) + " --install " +
                                  q(b.dir.string()) + " --prefix /usr");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Everything lands below DESTDIR, under the prefix.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(s.file("stage"))) top.insert(e.path().filename().string());
  EXPECT_EQ(top, std::set<std::string>{"usr"});
  checkinstalled(s.file("stage/usr"));
}

// The installed C example, outside the source tree, built against the
// installed library with pkg-config and with CMake (find_package): each
// program writes the weights file that the installed zolvane writes for
// xor.rsp, and prints the outputs the installed zolvish gives.
TEST(Install, CExampleBuildsWithPkgConfigAndCMake) {
  BuildTree b = buildtree();
  ASSERT_FALSE(b.dir.empty());
  if (!have("cc") || !have("pkg-config")) GTEST_SKIP() << "no C compiler or no pkg-config";
  zt::TempDir s;
  fs::path pfx = s.file("pfx");
  ASSERT_EQ(run(s.path(), q(b.cmake) + " --install " + q(b.dir.string()) + " --prefix " + q(pfx.string())).status, 0);
  fs::path work = s.file("work");
  fs::copy(pfx / "share/doc/zolvane/examples", work, fs::copy_options::recursive);
  zt::RESULT t = run(work, q((pfx / "bin/zolvane").string()) + " @xor.rsp -r=1 -fdump=prog.dmp");
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  zt::RESULT r = run(work, q((pfx / "bin/zolvish").string()) + " @xor.rsp -fdump=prog.dmp -frecog=xor.rgn -fout=xor.out");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The epochs and the last error, from the progress lines (one an epoch).
  std::vector<std::string> progress = lines(t.out);
  ASSERT_GE(progress.size(), 3u);
  const std::string last = progress[progress.size() - 2];
  std::string want = std::to_string(progress.size() - 2) + " epochs, mean square error per unit =" +
                     last.substr(last.find('=') + 1) + "\n";
  std::vector<std::string> rgn = lines(readfile(work / "xor.rgn")), out = lines(readfile(work / "xor.out"));
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::istringstream in(rgn[i]);
    double a, c;
    in >> a >> c;
    std::ostringstream row;
    row << a << " " << c << "\t" << out[i].substr(0, out[i].find(' ')) << "\n";
    want += row.str();
  }
  // A sanitized library needs a sanitized program.
#if defined(__SANITIZE_ADDRESS__)
  const std::string cflags = "-fsanitize=address,undefined";
#else
  const std::string cflags = "";
#endif
  const std::string pc = "PKG_CONFIG_PATH=" + q((pfx / b.libdir / "pkgconfig").string()) + " ";
  const std::string bypkg = pc + "cc -std=c99 -Wall -Wextra -Werror " + cflags + " libxor.c $(" + pc +
                            "pkg-config --cflags --libs zolvane) -Wl,-rpath,$(" + pc +
                            "pkg-config --variable=libdir zolvane) -o libxor && cd .. && c/libxor";
  const std::string bycmake = q(b.cmake) + " -S c -B build -DCMAKE_PREFIX_PATH=" + q(pfx.string()) +
                              " -DCMAKE_C_FLAGS=" + q(cflags) + " >/dev/null && " + q(b.cmake) + " --build build >/dev/null && build/libxor";
  for (const auto& [how, cmd, dir] : {std::tuple{"pkg-config", bypkg, work / "c"}, {"cmake", bycmake, work}}) {
    SCOPED_TRACE(how);
    fs::remove(work / "zolvane.dmp");
    zt::RESULT e = run(dir, cmd);
    ASSERT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_EQ(e.out, want);
    EXPECT_EQ(readfile(work / "zolvane.dmp"), readfile(work / "prog.dmp"));
  }
}

// The installed XOR example, trained and recognised by the installed
// programs in a copy of the examples directory.
TEST(Install, InstalledExampleRuns) {
  BuildTree b = buildtree();
  ASSERT_FALSE(b.dir.empty());
  zt::TempDir s;
  fs::path pfx = s.file("pfx");
  ASSERT_EQ(run(s.path(), q(b.cmake) + " --install " + q(b.dir.string()) + " --prefix " + q(pfx.string())).status, 0);
  fs::path work = s.file("work");
  fs::copy(pfx / "share/doc/zolvane/examples", work);
  zt::RESULT t = run(work, q((pfx / "bin/zolvane").string()) + " @xor.rsp");
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_EQ(lines(readfile(work / "zolvane.dmp")).size(), 10u);
  zt::RESULT r = run(work, q((pfx / "bin/zolvish").string()) + " @xor.rsp -frecog=xor.rgn -fout=xor.out");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> rows = lines(readfile(work / "xor.out"));
  ASSERT_EQ(rows.size(), 4u);
  const bool expected[] = {false, true, true, false};  // exclusive or of 00, 01, 10, 11
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::stod(rows[i]) > 0.5, expected[i]) << "row " << i << ": " << rows[i];
}

// ---------------------------------------------------------------------------
// Progress plotting script

const fs::path kPlot = kSource / "tools/plotprogress";
const fs::path kRecorded = kSource / "tests/data/xor_progress.txt";

int progresslines(const std::string& text) {
  int n = 0;
  for (const std::string& l : lines(text)) n += l.rfind("nntrain: cycle ", 0) == 0;
  return n;
}

// The points of the curve of a plain SVG, in drawing order.
std::vector<std::pair<double, double>> polyline(const std::string& svg) {
  std::vector<std::pair<double, double>> pts;
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex("<polyline[^>]* points=\"([^\"]*)\""))) return pts;
  std::istringstream in(m[1].str());
  for (std::string p; in >> p;) {
    size_t c = p.find(',');
    pts.emplace_back(std::stod(p.substr(0, c)), std::stod(p.substr(c + 1)));
  }
  return pts;
}

struct PlotCase {
  const char* name;
  const char* command;  // run in the scratch directory; $PLOT and $REC are set
  int status;
  const char* picture;  // the file to check, or "" when none may be written
  const char* kind;     // "svg", "png" or "" (no picture)
  const char* message;  // expected on standard error ("" for none)
  bool gnuplot;         // needs gnuplot
};

const PlotCase kPlotCases[] = {
    {"PlainSvgFromFile", "PLOTPROGRESS_PLAIN=1 $PLOT -o xor.svg $REC", 0, "xor.svg", "svg", "", false},
    {"PlainSvgFromStdin", "$PLOT --plain -o xor.svg < $REC", 0, "xor.svg", "svg", "", false},
    {"GnuplotSvg", "$PLOT -o xor.svg $REC", 0, "xor.svg", "svg", "", true},
    {"GnuplotPng", "$PLOT -o xor.png $REC", 0, "xor.png", "png", "", true},
    {"NoProgressLines", "printf 'zolvane: start\\n' | $PLOT --plain -o none.svg", 1, "none.svg", "",
     "no progress lines", false},
    {"PlainCannotWritePng", "$PLOT --plain -o xor.png $REC", 2, "xor.png", "", "needs gnuplot", false},
    {"UnreadableInput", "$PLOT --plain -o x.svg missing.txt", 2, "x.svg", "", "cannot read missing.txt", false},
    {"BadPictureName", "$PLOT -o picture.gif $REC", 2, "picture.gif", "", "must end in .png or .svg", false},
};

void PrintTo(const PlotCase& c, std::ostream* os) { *os << c.name; }

class Plot : public ::testing::TestWithParam<PlotCase> {};

TEST_P(Plot, Draws) {
  const PlotCase& c = GetParam();
  if (c.gnuplot && !have("gnuplot")) GTEST_SKIP() << "gnuplot is not installed";
  ASSERT_GT(progresslines(readfile(kRecorded)), 10) << "the recorded training output is missing";
  zt::TempDir s;
  zt::RESULT r = run(s.path(), "PLOT=" + q(kPlot.string()) + " REC=" + q(kRecorded.string()) + "; " + c.command);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (*c.message == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  fs::path pic = s.file(c.picture);
  std::string kind = c.kind;
  if (kind.empty()) {
    EXPECT_FALSE(fs::exists(pic)) << "a picture was written on failure";
  } else if (kind == "png") {
    EXPECT_EQ(readfile(pic).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  } else {
    std::string svg = readfile(pic);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);
  }
  // Nothing but the picture is left behind.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(s.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kind.empty() ? std::set<std::string>{} : std::set<std::string>{c.picture});
}

INSTANTIATE_TEST_SUITE_P(Cases, Plot, ::testing::ValuesIn(kPlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where gnuplot is not installed: an SVG is drawn by the script itself, and a
// PNG is refused with a hint. The script runs with a PATH that holds only the
// tools it needs.
TEST(PlotWithoutGnuplot, FallsBackToThePlainSvg) {
  zt::TempDir s;
  fs::path bin = s.file("bin");
  fs::create_directory(bin);
  for (const char* tool : {"awk", "cat", "cp", "mktemp", "mv", "rm", "sed", "tr", "wc"}) {
    zt::RESULT w = run(s.path(), std::string("command -v ") + tool);
    ASSERT_EQ(w.status, 0) << tool;
    fs::create_symlink(w.out.substr(0, w.out.find('\n')), bin / tool);
  }
  std::string env = "PATH=" + q(bin.string()) + " ";
  zt::RESULT svg = run(s.path(), env + q(kPlot.string()) + " -o p.svg " + q(kRecorded.string()));
  ASSERT_EQ(svg.status, 0) << svg.err;
  EXPECT_GT(polyline(readfile(s.file("p.svg"))).size(), 2u);
  EXPECT_EQ(readfile(s.file("p.svg")).find("GNUPLOT"), std::string::npos);
  zt::RESULT png = run(s.path(), env + q(kPlot.string()) + " -o p.png " + q(kRecorded.string()));
  EXPECT_EQ(png.status, 2);
  EXPECT_NE(png.err.find("gnuplot not found"), std::string::npos) << png.err;
  EXPECT_FALSE(fs::exists(s.file("p.png")));
}

// The plain SVG's curve: one point per progress line (unless two fall on the
// same spot), epochs left to right, and the error falling from the first to
// the last line drawn downwards (SVG y grows down).
TEST(PlotCurve, PlainSvgFollowsTheRecordedErrors) {
  zt::TempDir s;
  zt::RESULT r = run(s.path(), "PLOTPROGRESS_PLAIN=1 " + q(kPlot.string()) + " -o c.svg " + q(kRecorded.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto pts = polyline(readfile(s.file("c.svg")));
  int n = progresslines(readfile(kRecorded));
  ASSERT_GE(pts.size(), 2u);
  EXPECT_LE(static_cast<int>(pts.size()), n);
  EXPECT_GT(static_cast<int>(pts.size()), n / 2);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GE(pts[i].first, pts[i - 1].first) << "point " << i;
  EXPECT_LT(pts.front().second, pts.back().second);
  EXPECT_EQ(r.out, "plotprogress: " + std::to_string(n) + " progress lines drawn to c.svg\n");
}

// Errors printed as 0.000000 are drawn at 1e-6 on the log scale; a resumed
// run whose epochs start again at 1 continues to the right.
TEST(PlotCurve, ZeroErrorsAndResumedRuns) {
  zt::TempDir s;
  writefile(s.file("log"),
            "zolvane: start\n"
            "nntrain: cycle 10, mean square error per unit =0.100000\n"
            "nntrain: cycle 20, mean square error per unit =0.000000\n"
            "zolvane: dump neural net to [zolvane.dmp]\n"
            "zolvane: opening dump file [zolvane.dmp] ...\n"
            "nntrain: cycle 10, mean square error per unit =0.000000\r\n");
  zt::RESULT r = run(s.path(), "PLOTPROGRESS_PLAIN=1 " + q(kPlot.string()) + " -o z.svg log");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string svg = readfile(s.file("z.svg"));
  auto pts = polyline(svg);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_LT(pts[0].first, pts[1].first);
  EXPECT_LT(pts[1].first, pts[2].first);  // epoch 10 of the second run is drawn at 30
  EXPECT_EQ(pts[1].second, pts[2].second);
  EXPECT_LT(pts[0].second, pts[1].second);
  EXPECT_NE(svg.find(">1e-6<"), std::string::npos) << "the lowest decade is 1e-6";
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

}  // namespace

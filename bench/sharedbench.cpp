// The trainer on a shared machine, run as users run it: the program itself,
// on a set of processors, alone and beside other work, each case with the
// engine's own team and with one thread (OMP_NUM_THREADS=1), in
// alternating runs. Each training reports epochs per second, taken from
// the cycle numbers and arrival times of its progress lines over a common
// window once every training of the case has started.
//
//   sharedbench [--cpus=0-3] [--seconds=5] [--runs=3] [--zolvane=PATH] [--team=N]
//               [--cases=alone,four,busy]
//       the cases on the processors given (default: the first min(4, n) of
//       the affinity mask), training the digits shape 64-128-10 (1438
//       patterns, -w+=0.3 -w-=-0.3 -torerr=0.00001 -err=-1 -r=1):
//         alone  one training;
//         four   four trainings at once (the sum of their rates);
//         busy   one training beside two busy loops;
//       each printed as team / one thread, per run (--team=N: the team's
//       side with OMP_NUM_THREADS=N).
//   sharedbench --old=PATH [--shapes=S1,S2,S3,S4,digits] [--cpus=...] ...
//       one training alone on every processor of the mask (or --cpus),
//       this trainer and the one at PATH in alternating runs: the epoch
//       benchmark's shapes on generated sets (S1 2-4-1 on the XOR set, S2
//       64-32-10 on 1797 patterns, S3 256-512-256-10 on 8192, S4
//       1024-1024-1024-10 on 4096) and the digits shape; beside the rates
//       over the window, the fastest stretch between two progress lines
//       of at least 0.1 s (less sensitive to other work that comes and goes).
//
// Before it times, it checks that a short training gives the same weights
// file with the team and with one thread. The machine's load (the one-minute
// average) is printed before each case: on a shared machine the figures
// mean little without it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// --- Processors ----------------------------------------------------------------

std::vector<int> maskcpus() {
  cpu_set_t set;
  std::vector<int> v;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) v.push_back(c);
  return v;
}

// "0-3,6" as a list; empty when it is not one.
std::vector<int> parsecpus(const std::string& text) {
  std::vector<int> v;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    int a = 0, b = 0;
    char dash = 0;
    std::stringstream p(part);
    if (!(p >> a)) return {};
    b = a;
    if (p >> dash && (dash != '-' || !(p >> b))) return {};
    for (int c = a; c <= b; ++c) v.push_back(c);
  }
  return v;
}

std::string cpustext(const std::vector<int>& cpus) {
  std::string s;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    s += (s.empty() ? "" : ",") + std::to_string(cpus[i]) +
         (j > i ? "-" + std::to_string(cpus[j]) : "");
    i = j + 1;
  }
  return s;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::string processor() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "?";
}

double load() {
  double l = -1;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// --- Trainings -----------------------------------------------------------------

// A training under way: its process and the progress lines read so far
// (arrival time, cycle number).
struct TRAINING {
  pid_t pid = -1;
  int fd = -1;
  std::string partial;
  std::vector<std::pair<double, long>> lines;
};

// Starts the trainer with args in dir on cpus; threads: OMP_NUM_THREADS, or
// nullptr for the trainer's own choice.
TRAINING start(const std::string& prog, const std::vector<std::string>& args, const std::string& dir,
               const std::vector<int>& cpus, const char* threads) {
  TRAINING t;
  int p[2];
  if (pipe(p) != 0) return t;
  t.pid = fork();
  if (t.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no training outlives the benchmark
    signal(SIGINT, SIG_DFL);  // the stop, even where a shell ran the benchmark in the background
    pin(cpus);
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (threads) setenv("OMP_NUM_THREADS", threads, 1);
    else unsetenv("OMP_NUM_THREADS");
    dup2(p[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(p[0]);
    close(p[1]);
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(p[1]);
  t.fd = p[0];
  fcntl(t.fd, F_SETFL, O_NONBLOCK);
  return t;
}

// Reads what is there; false at the end of the output.
bool drain(TRAINING& t) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(t.fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    const double at = now();
    t.partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = t.partial.find('\n')) != std::string::npos;) {
      const std::string line = t.partial.substr(0, nl);
      t.partial.erase(0, nl + 1);
      long cycle = 0;
      if (std::sscanf(line.c_str(), "nntrain: cycle %ld", &cycle) == 1) t.lines.push_back({at, cycle});
    }
  }
}

// Epochs per second between the first line at or after from and the last
// at or before to; 0 when fewer than two lines fall there.
double rate(const TRAINING& t, double from, double to) {
  const std::pair<double, long>* a = nullptr;
  const std::pair<double, long>* z = nullptr;
  for (const auto& l : t.lines) {
    if (l.first < from || l.first > to) continue;
    if (!a) a = &l;
    z = &l;
  }
  if (!a || z == a) return 0;
  return static_cast<double>(z->second - a->second) / (z->first - a->first);
}

// Epochs per second over the fastest stretch of at least a tenth of a
// second (lines are read in bursts, so shorter ones mean little) in the
// window: what the trainer does while the machine leaves it alone that long.
double bestrate(const TRAINING& t, double from, double to) {
  double best = 0;
  size_t j = 0;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    const auto& a = t.lines[i];
    if (a.first < from) continue;
    j = std::max(j, i + 1);
    while (j < t.lines.size() && t.lines[j].first - a.first < 0.1) ++j;
    if (j >= t.lines.size() || t.lines[j].first > to) break;
    const auto& z = t.lines[j];
    best = std::max(best, static_cast<double>(z.second - a.second) / (z.first - a.first));
  }
  return best;
}

// Processes that only spin, pinned to cpus, until killed.
std::vector<pid_t> busyloops(int n, const std::vector<int>& cpus) {
  std::vector<pid_t> v;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      pin(cpus);
      volatile unsigned long x = 0;
      for (;;) {
        x = x + 1;
      }
    }
    v.push_back(pid);
  }
  return v;
}

// Stops every training (each finishes its epoch and saves its weights),
// reading all their output meanwhile so that none blocks on a full pipe.
void stopall(std::vector<TRAINING>& ts) {
  for (TRAINING& t : ts)
    if (t.pid > 0) kill(t.pid, SIGINT);
  const double until = now() + 60;
  for (size_t left = ts.size(); left > 0;) {
    left = 0;
    for (TRAINING& t : ts) {
      if (t.pid <= 0) continue;
      drain(t);
      int ws;
      if (waitpid(t.pid, &ws, WNOHANG) == 0 && now() <= until) {
        ++left;
        continue;
      }
      if (now() > until) {
        kill(t.pid, SIGKILL);
        waitpid(t.pid, &ws, 0);
      }
      close(t.fd);
      t.pid = -1;
    }
    if (left > 0) usleep(5000);
  }
}

// Runs the trainings together (each in its own directory) and returns their
// rates over a window of seconds that starts once each has printed a line
// (and, with best, each one's fastest stretch there).
std::vector<double> together(const std::string& prog, const std::vector<std::string>& args,
                             const std::string& dir, int count, const std::vector<int>& cpus,
                             const char* threads, double seconds, std::vector<double>* best = nullptr) {
  std::vector<TRAINING> ts;
  for (int i = 0; i < count; ++i) {
    const std::string d = dir + "/run" + std::to_string(i);
    mkdir(d.c_str(), 0755);
    ts.push_back(start(prog, args, d, cpus, threads));
  }
  double from = 0;
  const double deadline = now() + 300;
  for (;;) {
    std::vector<pollfd> fds;
    for (TRAINING& t : ts) fds.push_back({t.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 20);
    bool open = false;
    for (TRAINING& t : ts) open = drain(t) || open;
    const double t = now();
    if (from == 0 && std::all_of(ts.begin(), ts.end(), [](const TRAINING& x) { return !x.lines.empty(); }))
      from = t + 0.2;  // past the first lines
    if (!open || t > deadline || (from > 0 && t > from + seconds)) break;
  }
  std::vector<double> r;
  for (const TRAINING& t : ts) {
    r.push_back(from > 0 ? rate(t, from, from + seconds) : 0);
    if (best) best->push_back(from > 0 ? bestrate(t, from, from + seconds) : 0);
  }
  stopall(ts);
  return r;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// --- Data ------------------------------------------------------------------------

struct SHAPE {
  const char* name;
  std::vector<int> sizes;  // input, hidden..., output
  int count;
  const char* every;       // -r=
};

const SHAPE benchshapes[] = {
    {"S1", {2, 4, 1}, 4, "100000"},
    {"S2", {64, 32, 10}, 1797, "20"},
    {"S3", {256, 512, 256, 10}, 8192, "1"},
    {"S4", {1024, 1024, 1024, 10}, 4096, "1"},
    {"digits", {64, 128, 10}, 1438, "1"},
};

// A training set of the shape: the examples' files for XOR and digits,
// otherwise generated (inputs in [0, 1], targets 0.1 or 0.9, a fixed
// generator).
std::string trainset(const SHAPE& s, const std::string& examples, const std::string& dir) {
  if (std::strcmp(s.name, "S1") == 0) return examples + "/xor.trn";
  if (std::strcmp(s.name, "digits") == 0) return examples + "/digits.trn";
  const std::string path = dir + "/" + s.name + ".trn";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return path;
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  for (int p = 0; p < s.count; ++p) {
    for (int i = 0; i < s.sizes.front(); ++i) std::fprintf(f, "%.4f ", next());
    for (int j = 0; j < s.sizes.back(); ++j) std::fprintf(f, "%s ", next() < 0.5 ? "0.1" : "0.9");
    std::fputc('\n', f);
  }
  std::fclose(f);
  return path;
}

// The trainer's options for a shape that never reaches its goal.
std::vector<std::string> trainargs(const SHAPE& s, const std::string& file) {
  const int nl = static_cast<int>(s.sizes.size()) - 1;
  std::vector<std::string> a = {"-i=" + std::to_string(s.sizes.front()),
                                "-o=" + std::to_string(s.sizes.back()),
                                "-hh=" + std::to_string(nl - 1)};
  for (int l = 1; l < nl; ++l) a.push_back("-h=" + std::to_string(s.sizes[l]));
  const bool digits = std::strcmp(s.name, "digits") == 0, xr = std::strcmp(s.name, "S1") == 0;
  int widest = 1;
  for (int l = 0; l < nl; ++l) widest = std::max(widest, s.sizes[l]);
  char bound[32];
  std::snprintf(bound, sizeof bound, "%.3f", digits ? 0.3 : xr ? 1.0 : 1.0 / std::sqrt(widest));
  for (const std::string& x :
       {"-ftrain=" + file, "-samp=" + std::to_string(s.count), std::string("-w+=") + bound,
        std::string("-w-=-") + bound, std::string("-torerr=0.00001"), std::string("-err=-1"),
        std::string("-r=") + s.every, std::string("-fdump=w.dmp")})
    a.push_back(x);
  return a;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The same weights file from a short training with the team and with one
// thread (300 digits patterns: about 200 epochs to the goal, a team of a
// few threads).
bool check(const std::string& prog, const std::string& examples, const std::string& dir) {
  std::string weights[2];
  for (int i = 0; i < 2; ++i) {
    const std::string d = dir + "/check" + std::to_string(i);
    mkdir(d.c_str(), 0755);
    const std::vector<std::string> args = {"-i=64", "-o=10", "-hh=1", "-h=128",
                                           "-ftrain=" + examples + "/digits.trn", "-samp=300",
                                           "-w+=0.3", "-w-=-0.3", "-torerr=0.00001", "-err=0.09",
                                           "-fdump=w.dmp"};
    std::vector<TRAINING> one{start(prog, args, d, maskcpus(), i == 0 ? nullptr : "1")};
    while (drain(one[0])) usleep(1000);
    int ws = 0;
    waitpid(one[0].pid, &ws, 0);
    close(one[0].fd);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
      std::printf("check: the training %s ended with wait status %d\n",
                  i == 0 ? "with the team" : "on one thread", ws);
      return false;
    }
    weights[i] = slurp(d + "/w.dmp");
  }
  return !weights[0].empty() && weights[0] == weights[1];
}

std::string scratchdir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/sharedbench-XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  return mkdtemp(b.data()) ? std::string(b.data()) : "";
}

void removetree(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sharedbench: could not remove %s\n", dir.c_str());
}

// --- The two modes ------------------------------------------------------------------

struct OPTS {
  std::string zolvane = ZOLVANE_PATH, old, examples = ZOLV_SOURCE_DIR "/examples";
  std::vector<int> cpus;
  double seconds = 5;
  int runs = 3;
  std::string shapes = "S1,S2,S3,S4,digits";
  std::string team;  // OMP_NUM_THREADS of the team's side, or "" for none
  std::string cases = "alone,four,busy";
};

void shared(const OPTS& o, const std::string& dir) {
  const SHAPE& s = benchshapes[4];
  const std::vector<std::string> args = trainargs(s, trainset(s, o.examples, dir));
  std::printf("%-6s %4s  %12s  %12s  %6s  %s\n", "case", "run", "team /s", "one /s", "ratio", "load");
  struct CASE {
    const char* name;
    int trainings, loops;
  };
  const CASE cases[] = {{"alone", 1, 0}, {"four", 4, 0}, {"busy", 1, 2}};
  for (const CASE& c : cases) {
    if (o.cases.find(c.name) == std::string::npos) continue;
    for (int run = 0; run < o.runs; ++run) {
      const double l = load();
      double r[2];  // team, one thread; the order alternates between runs
      for (int k = 0; k < 2; ++k) {
        const int which = (run + k) % 2;
        const std::vector<pid_t> loops = busyloops(c.loops, o.cpus);
        const char* threads = which == 1 ? "1" : o.team.empty() ? nullptr : o.team.c_str();
        r[which] = sum(together(o.zolvane, args, dir, c.trainings, o.cpus, threads, o.seconds));
        for (pid_t p : loops) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
        }
      }
      std::printf("%-6s %4d  %12.1f  %12.1f  %6.2f  %.1f\n", c.name, run + 1, r[0], r[1],
                  r[1] > 0 ? r[0] / r[1] : 0.0, l);
      std::fflush(stdout);
    }
  }
}

void compare(const OPTS& o, const std::string& dir) {
  std::printf("%-7s %4s  %12s  %12s  %6s  %12s  %12s  %6s  %s\n", "shape", "run", "this /s", "old /s",
              "ratio", "this best", "old best", "ratio", "load");
  for (const SHAPE& s : benchshapes) {
    if (o.shapes.find(s.name) == std::string::npos) continue;
    const std::vector<std::string> args = trainargs(s, trainset(s, o.examples, dir));
    for (int run = 0; run < o.runs; ++run) {
      const double l = load();
      double r[2], b[2];
      for (int k = 0; k < 2; ++k) {
        const int which = (run + k) % 2;
        std::vector<double> best;
        r[which] = sum(together(which == 0 ? o.zolvane : o.old, args, dir, 1, o.cpus, nullptr,
                                o.seconds, &best));
        b[which] = sum(best);
      }
      std::printf("%-7s %4d  %12.1f  %12.1f  %6.3f  %12.1f  %12.1f  %6.3f  %.1f\n", s.name, run + 1,
                  r[0], r[1], r[1] > 0 ? r[0] / r[1] : 0.0, b[0], b[1], b[1] > 0 ? b[0] / b[1] : 0.0, l);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OPTS o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* key) -> const char* {
      const size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--cpus=")) o.cpus = parsecpus(v);
    else if (const char* v = value("--seconds=")) o.seconds = std::atof(v);
    else if (const char* v = value("--runs=")) o.runs = std::atoi(v);
    else if (const char* v = value("--zolvane=")) o.zolvane = v;
    else if (const char* v = value("--old=")) o.old = v;
    else if (const char* v = value("--shapes=")) o.shapes = v;
    else if (const char* v = value("--team=")) o.team = v;
    else if (const char* v = value("--cases=")) o.cases = v;
    else {
      std::fprintf(stderr,
                   "usage: sharedbench [--cpus=LIST] [--seconds=S] [--runs=N] [--zolvane=PATH] [--team=N]\n"
                   "                   [--cases=alone,four,busy]\n"
                   "       sharedbench --old=PATH [--shapes=S1,S2,S3,S4,digits] [same options]\n");
      return 2;
    }
  }
  // The trainings run in scratch directories: the programs by absolute path.
  for (std::string* path : {&o.zolvane, &o.old}) {
    if (path->empty()) continue;
    char* full = realpath(path->c_str(), nullptr);
    if (full == nullptr) {
      std::fprintf(stderr, "sharedbench: %s: no such program\n", path->c_str());
      return 2;
    }
    *path = full;
    std::free(full);
  }
  const std::vector<int> mask = maskcpus();
  if (o.cpus.empty())
    o.cpus = o.old.empty() ? std::vector<int>(mask.begin(), mask.begin() + std::min<size_t>(4, mask.size()))
                           : mask;
  if (o.cpus.empty() || o.seconds <= 0 || o.runs < 1) {
    std::fprintf(stderr, "sharedbench: no processors, seconds or runs to use\n");
    return 2;
  }
  const std::string dir = scratchdir();
  if (dir.empty()) {
    std::fprintf(stderr, "sharedbench: no scratch directory\n");
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("sharedbench: %s, processors %s of %zu, %g s per training, %d runs\n", processor().c_str(),
              cpustext(o.cpus).c_str(), mask.size(), o.seconds, o.runs);
  if (!check(o.zolvane, o.examples, dir)) {
    std::printf("FAILED: the team and one thread do not write the same weights; nothing timed.\n");
    removetree(dir);
    return 1;
  }
  std::printf("check: the team and one thread write the same weights\n");
  if (o.old.empty()) shared(o, dir);
  else compare(o, dir);
  removetree(dir);
  return 0;
}

/*
 * Runs a program as a child process in a given directory and collects its output, error text and
 * exit status or signal, with scratch directories for the files it works on. The runner sets up
 * pipes, forks, redirects the child's standard streams, then feeds input and drains both outputs
 * in one poll loop before it reaps the child. Harness failures are reported as non-fatal test
 * failures, so the caller still gets a result object back.
 */
#include "e2e/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, hence the
// writable, null-terminated copy. On failure path_ stays empty, which the destructor takes as
// nothing to remove.
TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zolv-e2e-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have taken permissions away; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, and so does permissions: without the symlink test a link could
    // change the mode of a directory outside the scratch tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
  // Closing first flushes the buffer, so a late write error still shows in the stream state tested
  // next.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << file(name);
}

std::optional<std::string> TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& name) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(file(name), ec));
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void closeboth(int p[2]) {
  if (p[0] >= 0) close(p[0]);
  if (p[1] >= 0) close(p[1]);
}

}  // namespace

RESULT run(const std::string& program, const std::vector<std::string>& args,
           const std::string& dir, const RUNOPTS& opts) {
  RESULT r;
  // A child that ends before it has read all its input must not kill the
  // test with SIGPIPE; the child itself gets the default disposition back.
  signal(SIGPIPE, SIG_IGN);
  // The test process holds 0, 1 and 2 open, so every pipe end is above 2 and
  // the dup2 calls in the child cannot clobber one another.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      (opts.input && pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    closeboth(in);
    closeboth(out);
    closeboth(err);
    return r;
  }

  // Built before the fork because allocating is not async-signal-safe. argv points into these
  // strings, so argstore must not change once the pointers are taken.
  std::vector<std::string> argstore;
  argstore.push_back(program);
  argstore.insert(argstore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argstore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    closeboth(in);
    closeboth(out);
    closeboth(err);
    return r;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec (apart from the hook).
    signal(SIGPIPE, SIG_DFL);
    int stdinfd = opts.input ? in[0] : open("/dev/null", O_RDONLY);
    if (stdinfd < 0 || dup2(stdinfd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
      _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Runs after the redirections and chdir, so the hook can replace descriptor 1 or set limits
    // that reach only the child.
    if (opts.setup) opts.setup();
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  // Parent: feed standard input and drain both outputs until all are closed.
  close(out[1]);
  // While the parent held a write end, reading that pipe would never reach end of file and the
  // loop below would not finish.
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  size_t inpos = 0;
  int infd = in[1];
  if (infd >= 0 && opts.input->empty()) {
    close(infd);
    infd = -1;
  }
  // A blocking write could stall on a full pipe while the child stalls on its own undrained
  // output, and neither would move again.
  if (infd >= 0) fcntl(infd, F_SETFL, O_NONBLOCK);
  int outfd = out[0], errfd = err[0];
  char buf[65536];
  while (outfd >= 0 || errfd >= 0 || infd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outfd >= 0) fds[n++] = {outfd, POLLIN, 0};
    if (errfd >= 0) fds[n++] = {errfd, POLLIN, 0};
    if (infd >= 0) fds[n++] = {infd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed: " << std::strerror(errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == infd) {
        const std::string& text = *opts.input;
        ssize_t w = write(infd, text.data() + inpos, text.size() - inpos);
        if (w > 0) inpos += static_cast<size_t>(w);
        // A short write keeps the input open: if 65536 of 100000 bytes are taken, inpos is 65536
        // and the next round offers the other 34464. A child that stopped reading just ends the
        // feeding, without a test failure.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inpos == text.size() ||
            (fds[i].revents & (POLLERR | POLLHUP))) {
          close(infd);
          infd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        close(fds[i].fd);
        (fds[i].fd == outfd ? outfd : errfd) = -1;
        continue;
      }
      (fds[i].fd == outfd ? r.out : r.err).append(buf, static_cast<size_t>(got));
    }
  }
  if (infd >= 0) close(infd);
  if (outfd >= 0) close(outfd);
  if (errfd >= 0) close(errfd);

  // Reaped only after draining, since a child blocked on a full output pipe would never exit.
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
      return r;
    }
  }
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
  // 127 is also what the child returns when execv fails; requiring empty error text spares a
  // program that exits with 127 after printing a message.
  if (r.status == 127 && r.err.empty()) ADD_FAILURE() << "cannot run " << program;
  return r;
}

}  // namespace e2e

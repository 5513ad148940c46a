/*
 * Starts other programs for tests by fork and exec and brings back what they did. One path is
 * synchronous: it wires the child to pipes, moves input and output in a single poll loop, then
 * reaps the child and turns its wait status into a result. The other leaves the child running with
 * its output in files, and its object holds the pid until the child is reaped. Two small probes
 * let a test find out how far such a child has got before signalling it.
 */
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/arglist.h"

namespace zt {

namespace {

// An end still at -1 was never opened, so the error paths can pass all three pairs however far the
// setup got.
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
  // Close-on-exec drops the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 stay
  // open. Otherwise the child would hold the write end of its own standard input and never read an
  // end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      (opts.input && pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    closeboth(in);
    closeboth(out);
    closeboth(err);
    return r;
  }

  // Built before the fork, so the child needs no allocation to get its argv.
  ARGLIST cmdline(program, args);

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
    // Precedes both the hook and exec, so a relative program path is resolved against dir.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (opts.setup) opts.setup();
    execv(program.c_str(), cmdline.argv());
    _exit(127);
  }

  // Parent: feed standard input and drain both outputs until all are closed.
  close(out[1]);
  // While the parent held a write end, reading that pipe would never report its end and the loop
  // below would not finish.
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  size_t inpos = 0;
  int infd = in[1];
  if (infd >= 0 && opts.input->empty()) {
    close(infd);
    infd = -1;
  }
  // A blocking write of a large input could stall while the child itself is stuck on a full output
  // pipe, each waiting for the other.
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
        // EAGAIN and EINTR keep the descriptor for another round; closing it once all text is
        // written gives the child its end of file.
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
  // Still open only when poll failed; closing them keeps the child from blocking on these pipes
  // while waitpid waits.
  if (infd >= 0) close(infd);
  if (outfd >= 0) close(outfd);
  if (errfd >= 0) close(errfd);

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
  // 127 is also what the child returns when execv fails; a program that exits with 127 itself but
  // wrote to standard error is not reported.
  if (r.status == 127 && r.err.empty()) ADD_FAILURE() << "cannot run " << program;
  return r;
}


Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& outfile,
                       const std::string& errfile) {
  ARGLIST cmdline(program, args);
  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    // Opened before chdir, so relative output names refer to the test's own directory, not to dir.
    int out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(126);
    execv(program.c_str(), cmdline.argv());
    _exit(127);
  }
  EXPECT_GT(pid_, 0) << "fork failed";
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Background::signal(int sig) const { kill(pid_, sig); }

int fifoopened(const std::string& fifo) {
  // A writer that does not wait: refused (ENXIO) while no reader has it.
  for (int i = 0; i < 6000; i++) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Errors other than ENXIO, such as a missing path, return -1 at once instead of using up the
    // 60 s.
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool ignores(pid_t pid, int sig) {
  // SigIgn is a hexadecimal mask with signal n at bit n-1: for SIGINT (2), a mask of 1002 shifted
  // right by 1 ends in a set bit, so it is ignored. An unreadable status file gives false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

int Background::wait() {
  for (int i = 0; i < 6000; i++) {
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      // The pid is reaped and may be reused, so the destructor must no longer kill it.
      pid_ = -1;
      return ws;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace zt

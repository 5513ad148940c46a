// Child processes and captured streams for tests:
//   run         runs a program to its end in a directory, feeding its
//               standard input and collecting its output, status and signal;
//   Background  starts a program that keeps running, its output in files,
//               for tests that signal it meanwhile;
//   runchild    runs a function of the test itself in a forked child, for
//               code that ends the process or must not touch the test's own
//               state (resource limits, user ids);
//   CAPTURE     collects what the test process itself writes to standard
//               output or standard error;
//   stdoutfull  puts a child's standard output on /dev/full.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zt {

// ---- programs ----

struct RUNOPTS {
  // Text fed to standard input (closed after it); without it, standard input
  // is /dev/null.
  std::optional<std::string> input;
  // Runs in the child after its descriptors are set up, just before exec:
  // e.g. to close or replace a descriptor, or to set a resource limit.
  std::function<void()> setup;
};

struct RESULT {
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
  int status = -1;   // exit status, or -1 when ended by a signal
  int signal = 0;    // the terminating signal, or 0 when it exited
};

// Runs program with args (argv[0] is program) in directory dir and waits
// for it to end.
RESULT run(const std::string& program, const std::vector<std::string>& args,
           const std::string& dir, const RUNOPTS& opts = {});

// A program started in the background in directory dir, standard input
// /dev/null, standard output and error written to the files outfile and
// errfile. Killed and reaped when the object goes, if it is still running.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::string& dir, const std::string& outfile, const std::string& errfile);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void signal(int sig) const;
  // Waits up to 60 s for the end; the wait status, or -1 when it does not
  // end (it is killed when the object goes).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Standard output on /dev/full, where every write fails with ENOSPC: for a
// child (runchild, RUNOPTS::setup), which exits with status 125 when it
// cannot.
inline void stdoutfull() {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
  close(fd);
}

// ---- functions of the test process ----

// Waits (up to 60 s) until a process has the FIFO open for reading, or is
// blocked opening it, and returns a descriptor writing to it (close-on-exec),
// or -1. As long as the descriptor stays open, the reader's reads block
// rather than end. A program that waits there is past its start: whatever
// it sets up before it reads its input is set up.
int fifoopened(const std::string& fifo);

// The process ignores sig: its disposition is SIG_IGN (/proc/PID/status), so
// the kernel discards the signal as it is sent.
bool ignores(pid_t pid, int sig);

// Everything written to f so far, read from its start.
inline std::string readall(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

struct CHILD {
  int status;       // exit status, or -1 when the child did not exit normally
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// Runs fn in a forked child with standard output and error sent to files;
// a child that returns from fn exits with status 99.
template <class F>
CHILD runchild(F fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  CHILD r{-1, "", ""};
  if (out == nullptr || err == nullptr) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(99);
  }
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = readall(out);
  r.err = readall(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

// Captures what the process writes to descriptor fd (1 or 2) between
// construction and take().
class CAPTURE {
 public:
  explicit CAPTURE(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(fd_ == 1 ? stdout : stderr);
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  std::string take() {
    if (saved_ >= 0) {
      std::fflush(fd_ == 1 ? stdout : stderr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    std::string s = readall(file_);
    return s;
  }
  ~CAPTURE() {
    take();
    std::fclose(file_);
  }
  CAPTURE(const CAPTURE&) = delete;
  CAPTURE& operator=(const CAPTURE&) = delete;

 private:
  int fd_;
  FILE* file_;
  int saved_ = -1;
};

}  // namespace zt

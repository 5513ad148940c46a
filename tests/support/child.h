// Test helpers for code that ends the process or writes to the standard
// streams: run a function in a forked child, or capture a stream in-process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nntest {

// Everything a file descriptor of the test process wrote meanwhile.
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

}  // namespace nntest

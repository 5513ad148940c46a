#include "base/exitstatus.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/heldlines.h"

namespace {
const char* progname = "zolvane";

// Descriptor 1 was closed at start and now holds /dev/null: whatever is
// written there is lost, so the run ends as one whose output failed.
bool stdoutlost = false;

// Flushes and closes standard output; true when everything written reached it.
bool closestdout() {
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  failed = (std::fclose(stdout) != 0) || failed;
  return !failed && !stdoutlost;
}
}  // namespace

void basesetprogname(const char* name) { progname = name; }

const char* baseprogname() { return progname; }

void baseopenstdfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open, so the next one made is fd itself.
    int got = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);  // holds the place all the same
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
    if (fd == 1) stdoutlost = true;
  }
}

void baseexit(int status) {
  baseheldflush();
  if (!closestdout() && status == EXIT_RUN_OK) {
    std::fprintf(stderr, "%s: cannot write standard output\n", progname);
    status = EXIT_STDOUT;
  }
  std::exit(status);
}

void baseexitsignal(int sig) {
  baseheldflush();
  if (!closestdout()) std::fprintf(stderr, "%s: cannot write standard output\n", progname);
  std::fflush(stderr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Not reached: the default action of a stop signal ends the process.
  _exit(EXIT_SIGNAL_BASE + sig);
}

#include "base/exitstatus.h"

#include <cstdio>
#include <cstdlib>

namespace {
const char* progname = "zolvane";
}  // namespace

void nnsetprogname(const char* name) { progname = name; }

const char* nnprogname() { return progname; }

void nnexit(int status) {
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  failed = (std::fclose(stdout) != 0) || failed;
  if (failed && status == EXIT_RUN_OK) {
    std::fprintf(stderr, "%s: cannot write standard output\n", progname);
    status = EXIT_STDOUT;
  }
  std::exit(status);
}

// nnerror: the error line goes to standard output, and the code's status
// ends the process even when that line cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "nn/nnerror.h"
#include "support/child.h"

namespace {

// A fatal error keeps its own status when its line cannot be written either.
TEST(NnExit, FatalErrorOnFullOutputKeepsItsStatus) {
  zt::CHILD r = zt::runchild([] {
    // Standard output on /dev/full: every write fails with ENOSPC.
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
    close(fd);
    nnerror(NNERR_MALLOC);
  });
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "");
}

}  // namespace

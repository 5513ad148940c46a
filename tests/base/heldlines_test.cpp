// Held lines: counted from any thread, written at a flush in whole lines,
// each write at most 4096 bytes; taken as a count without being written;
// written by a direct output file's stream before its own bytes.
#include "base/heldlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/outfile.h"

namespace {

const std::string LINE = "exp: OVERFLOW error\n";

// The writes to descriptor 2 during fn, one string per write: standard
// error is one end of a packet socket, which keeps each write's bounds.
template <class F>
std::vector<std::string> writesof(F fn) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return {"socketpair failed"};
  // Room for every packet of the tests' flushes.
  int big = 1 << 22;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const int saved = dup(2);
  dup2(sv[1], 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(sv[1]);
  std::vector<std::string> writes;
  char buf[1 << 16];
  for (ssize_t n; (n = recv(sv[0], buf, sizeof buf, 0)) > 0;) writes.emplace_back(buf, static_cast<size_t>(n));
  close(sv[0]);
  return writes;
}

class HeldLines : public ::testing::Test {
 protected:
  void SetUp() override {
    baseheldinit(LINE.c_str());
    baseheldtake();  // nothing left over from another test
  }
};

TEST_F(HeldLines, FlushWritesWholeLinesInWritesOfAtMost4096Bytes) {
  const uint64_t n = 1000;  // 20000 bytes: four full writes and a short one
  auto writes = writesof([&] {
    baseheldcount(n - 1);
    baseheldcount(1);
    baseheldflush();
  });
  std::string all;
  for (const std::string& w : writes) {
    EXPECT_LE(w.size(), BASEHELD_WRITEMAX);
    EXPECT_EQ(w.size() % LINE.size(), 0u) << "a write that splits a line";
    all += w;
  }
  EXPECT_EQ(writes.size(), 5u);  // 204 lines (4080 bytes) a write
  std::string want;
  for (uint64_t i = 0; i < n; ++i) want += LINE;
  EXPECT_EQ(all, want);
}

TEST_F(HeldLines, NothingIsWrittenBeforeAFlushAndNothingTwice) {
  auto writes = writesof([] {
    baseheldcount(3);
    EXPECT_EQ(baseheldtake(), 3u);
    baseheldflush();  // taken: nothing left to write
  });
  EXPECT_TRUE(writes.empty());
  auto second = writesof([] {
    baseheldcount(2);
    baseheldflushsafe();
    baseheldflush();
  });
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], LINE + LINE);
}

TEST_F(HeldLines, CountsOfManyThreadsAllArrive) {
  // More threads than slots: shared slots still count exactly.
  std::vector<std::thread> threads;
  for (int t = 0; t < 100; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i <= t; ++i) baseheldcount(1);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(baseheldtake(), 100u * 101u / 2u);
}

// A result file on standard error: the lines held when its stream writes
// come first, then its own bytes; the stream's buffer keeps the row until
// then.
TEST_F(HeldLines, DirectOutputFileWritesTheHeldLinesFirst) {
  auto writes = writesof([] {
    OUTFILE f;
    ASSERT_TRUE(baseoutopen(&f, "/dev/stderr"));
    std::fputs("0.500000 \n", f.stream);
    baseheldcount(2);  // after the row was buffered, before it is written
    ASSERT_TRUE(baseoutclose(&f, false));
  });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], LINE + LINE);
  EXPECT_EQ(writes[1], "0.500000 \n");
}

}  // namespace

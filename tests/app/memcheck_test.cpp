// The memory check made before the network is built: the byte counts, the
// control-group limit reader and the refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include <malloc.h>

#include "app/memcheck.h"
#include "base/memlimit.h"
#include "engine/engine.h"
#include "nn/net.h"
#include "support/child.h"
#include "support/engineknobs.h"
#include "support/tempdir.h"

namespace {

constexpr uint64_t BIG = 32767;

TEST(MemBytes, NetworkCountsFourBlocksPerLayer) {
  // -i=32767 -o=32767 -hh=2 -h=32767 -h=32767: three layers of 32767 x 32767.
  const int16_t hidden[] = {32767, 32767};
  uint64_t blocks = 3 * 4 * BIG * BIG * 8;
  uint64_t got = nnnetbytes(3, 32767, 32767, hidden);
  EXPECT_GE(got, blocks);
  // The records of 3 x 32767 neurons come on top, a few per cent at most.
  EXPECT_LE(got, blocks + blocks / 20);
}

TEST(MemBytes, OnlyTheHiddenSizesInUseAreRead) {
  // One layer: hidden[] is not read, so a huge entry there changes nothing.
  const int16_t hidden[] = {32767};
  EXPECT_EQ(nnnetbytes(1, 2, 1, hidden), nnnetbytes(1, 2, 1, nullptr));
  EXPECT_LT(nnnetbytes(1, 2, 1, nullptr), 65536u);
}

TEST(MemBytes, ManyHugeLayersDoNotWrap) {
  int16_t hidden[128];
  for (int16_t& h : hidden) h = 32767;
  // 129 layers of 32767 x 32767, four blocks each: about 4.5e12 bytes.
  uint64_t got = nnnetbytes(129, 32767, 32767, hidden);
  EXPECT_GE(got, 129 * 4 * BIG * BIG * 8);
  EXPECT_GT(got, nnnetbytes(3, 32767, 32767, hidden));
}

TEST(MemBytes, SizesOfZeroOrBelowCountNothing) {
  const int16_t hidden[] = {-5};
  EXPECT_EQ(nnnetbytes(0, 2, 1, hidden), 0u);
  EXPECT_EQ(nnnetbytes(-3, 2, 1, hidden), 0u);
  // A negative layer size adds no block (the construction refuses it anyway).
  EXPECT_LT(nnnetbytes(2, 32767, 1, hidden), 65536u);
  EXPECT_EQ(nnsetbytes(0, 100), 0u);
  EXPECT_EQ(nnsetbytes(-1, 100), 0u);
  EXPECT_EQ(nnengineneed(1, 2, 1, nullptr, 0, UINT64_MAX), 0u);
  EXPECT_EQ(nnengineneed(1, 2, 1, nullptr, -7, UINT64_MAX), 0u);
}

TEST(MemBytes, PatternSetHoldsEveryValue) {
  EXPECT_GE(nnsetbytes(32767, 32767), BIG * BIG * 8);
  EXPECT_LE(nnsetbytes(32767, 32767), BIG * BIG * 8 + BIG * 64);
  EXPECT_GE(nnsetbytes(4, 3), 4u * 3 * 8);
}

TEST(MemBytes, EngineHoldsAtLeastOnePanelPerLayer) {
  const int16_t hidden[] = {32767, 32767};
  uint64_t weights = 3 * BIG * BIG;
  uint64_t got = nnengineneed(3, 32767, 32767, hidden, 1, UINT64_MAX);
  EXPECT_GE(got, weights * 8);
  // More patterns only add block-sized rows.
  EXPECT_GT(nnengineneed(3, 32767, 32767, hidden, 300, UINT64_MAX), got);
}

#if !defined(__SANITIZE_ADDRESS__)
// Bytes the allocator has handed out, mapped blocks included.
size_t inuse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
#endif

// The counts are upper bounds of what the construction and the engine really
// take from the allocator.
TEST(MemBytes, CoverWhatTheNetworkAndTheEngineAllocate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no mallinfo counts";
#else
  struct NETSHAPE {
    int16_t nlayers, ninput, noutput;
    int16_t hidden[2];
    int16_t samp;
  };
  const NETSHAPE shapes[] = {
      {2, 2, 1, {4, 0}, 4}, {3, 30, 10, {50, 20}, 300}, {2, 100, 3, {200, 0}, 1000},
      {1, 700, 90, {0, 0}, 7}, {2, 600, 600, {600, 0}, 300}};
  for (const NETSHAPE& s : shapes) {
    size_t before = inuse();
    NET* net = nncreate(s.nlayers, s.ninput, s.noutput, s.hidden);
    size_t built = inuse();
    EXPECT_GE(nnnetbytes(s.nlayers, s.ninput, s.noutput, s.hidden), built - before)
        << s.ninput << " inputs";
    // Both ways the engine can run: packed kernels, direct loops.
    for (int mode : {1, 2}) {
      zt::ENGINEKNOBS knobs;
      knobs.mode(mode);
      nnenginedropkept();  // the buffers kept from the engine before: all it takes is new
      size_t start = inuse();
      NNENGINE* e = nnenginenew(net, s.samp, UINT64_MAX);
      ASSERT_NE(e, nullptr);
      size_t made = inuse();
      EXPECT_GE(nnengineneed(s.nlayers, s.ninput, s.noutput, s.hidden, s.samp, UINT64_MAX), made - start)
          << s.ninput << " inputs, mode " << mode;
      nnenginefree(e);
    }
  }
#endif
}

// A scratch tree standing for /proc/self/cgroup and /sys/fs/cgroup.
class CgroupTree : public ::testing::Test {
 protected:
  zt::TempDir scratch;
  std::filesystem::path root = scratch.path();
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::path p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  uint64_t limit() {
    return basecgrouplimit((root / "self-cgroup").c_str(), (root / "fs").c_str());
  }
};

TEST_F(CgroupTree, V2GroupAndItsParents) {
  put("self-cgroup", "0::/a/b\n");
  put("fs/a/b/memory.max", "max\n");
  put("fs/a/memory.max", "1048576\n");
  put("fs/memory.max", "4194304\n");
  EXPECT_EQ(limit(), 1048576u);
}

TEST_F(CgroupTree, V2MaxEverywhereIsNoLimit) {
  put("self-cgroup", "0::/a\n");
  put("fs/a/memory.max", "max\n");
  EXPECT_EQ(limit(), UINT64_MAX);
}

TEST_F(CgroupTree, V2GroupNotMountedFallsBackToTheRoot) {
  // In a container the group's path may not exist below the mount.
  put("self-cgroup", "0::/outside/the/namespace\n");
  put("fs/memory.max", "2097152\n");
  EXPECT_EQ(limit(), 2097152u);
}

TEST_F(CgroupTree, V1MemoryController) {
  put("self-cgroup", "9:name=systemd:/\n8:pids:/\n4:cpu,memory:/job/7\n0::/\n");
  put("fs/memory/job/7/memory.limit_in_bytes", "3000000\n");
  put("fs/memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("fs/pids/memory.limit_in_bytes", "5\n");  // not the memory controller
  EXPECT_EQ(limit(), 3000000u);
}

TEST_F(CgroupTree, NoMembershipFile) { EXPECT_EQ(limit(), UINT64_MAX); }

TEST(MemLimit, AtMostThePhysicalMemory) {
  uint64_t phys = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                  static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_GT(basememlimit(), 0u);
  EXPECT_LE(basememlimit(), phys);
}

SHAPE shape(int16_t ninput, int16_t noutput, std::initializer_list<int16_t> hidden, int16_t samp) {
  SHAPE s;
  s.ninput = ninput;
  s.noutput = noutput;
  for (int16_t h : hidden) s.hidden[s.nhidden++] = h;
  s.hgiven = s.nhidden;
  s.samp = samp;
  return s;
}

TEST(MemCheck, RefusesWhatCannotFitAndPassesWhatCan) {
  zt::CHILD small = zt::runchild([&] {
    zt::ENGINEKNOBS knobs;
    knobs.memlimit(1 << 20);
    appmemcheck(shape(2, 1, {4}, 4), true);
    std::exit(0);
  });
  EXPECT_EQ(small.status, 0);
  EXPECT_EQ(small.out, "");

  // 2-400-400 is 2.5 MB of blocks alone: more than a 1 MiB limit.
  zt::CHILD big = zt::runchild([&] {
    zt::ENGINEKNOBS knobs;
    knobs.memlimit(1 << 20);
    appmemcheck(shape(2, 400, {400}, 4), true);
  });
  EXPECT_EQ(big.status, 10);
  EXPECT_EQ(big.out, "nnerror 0: malloc error\n");

  // The pattern sets count: a small network with a set too big for the limit.
  zt::CHILD set = zt::runchild([&] {
    zt::ENGINEKNOBS knobs;
    knobs.memlimit(1 << 20);
    appmemcheck(shape(100, 100, {}, 1000), false);
  });
  EXPECT_EQ(set.status, 10);
  EXPECT_EQ(set.out, "nnerror 0: malloc error\n");

  // The targets and the engine count only for training: at a limit between
  // the two needs, the recognizer's passes and the trainer's does not. The
  // engine's blocks shrink with the limit, so its need is taken at one too
  // small for anything but the smallest blocks, which is what it takes here.
  uint64_t without = nnnetbytes(1, 100, 100, nullptr) + nnsetbytes(1000, 100);
  uint64_t with = without + nnsetbytes(1000, 100);
  {
    zt::ENGINEKNOBS knobs;
    knobs.memlimit(1 << 20);
    with += appenginebytes(shape(100, 100, {}, 1000));
  }
  uint64_t between = (without + with) / 2;
  zt::CHILD recog = zt::runchild([&] {
    zt::ENGINEKNOBS knobs;
    knobs.memlimit(between);
    appmemcheck(shape(100, 100, {}, 1000), false);
    std::exit(0);
  });
  EXPECT_EQ(recog.status, 0);
  zt::CHILD train = zt::runchild([&] {
    zt::ENGINEKNOBS knobs;
    knobs.memlimit(between);
    appmemcheck(shape(100, 100, {}, 1000), true);
  });
  EXPECT_EQ(train.status, 10);
}

}  // namespace

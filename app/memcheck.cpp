#include "app/memcheck.h"

#include "base/memlimit.h"
#include "base/satarith.h"
#include "engine/engine.h"
#include "engine/pool.h"
#include "nn/net.h"
#include "nn/nnerror.h"

uint64_t appmemlimitset = 0;

namespace {

// What a run takes beyond the bytes counted: page tables, 8 bytes per 4 KiB
// page touched (bytes / 512), and a few MiB of its own (code and libraries,
// thread stacks, the reader's and writer's buffers, the C library's
// bookkeeping), part of which is in the usage before the check.
// Measured as a control group's peak less the bytes counted, on 15 threads
// and on one: 2.6 MB for 2048-2835-2835-10 on 16 patterns (628 MB counted),
// 4.1 MB for 1024-1024-1024-10 on 4096 (398 MB), 2.2 MB for 256-256-10 on
// 2000 (41 MB), 3.5 MB for the 2-4-1 example. bytes / 512 + 8 MiB holds each
// with more than 5 MB to spare (tools/limits checks it at the edge).
constexpr uint64_t MARGIN_FIXED = uint64_t{8} << 20;

// A thread costs its stack, its guard page and its thread-local blocks.
constexpr uint64_t THREAD_EXTRA = uint64_t{64} << 10;

uint64_t need(const SHAPE& s, bool training, bool engine, uint64_t limit) {
  uint64_t n = nnnetbytes(appnlayers(s), s.ninput, s.noutput, s.hidden);
  n = basesatadd(n, nnsetbytes(s.samp, s.ninput));
  if (training) n = basesatadd(n, nnsetbytes(s.samp, s.noutput));
  if (engine && s.samp >= 1)
    n = basesatadd(n, nnengineneed(appnlayers(s), s.ninput, s.noutput, s.hidden, s.samp, limit));
  return n;
}

}  // namespace

namespace {
uint64_t room = 0;
bool roomread = false;
}  // namespace

uint64_t appmemlimit() {
  if (appmemlimitset != 0) return appmemlimitset;
  if (!roomread) appmemrefresh();
  return room;
}

void appmemrefresh() {
  room = basememheadroom();
  roomread = true;
}

uint64_t appmemneed(const SHAPE& s, bool training, bool engine) {
  return need(s, training, engine, appmemlimit());
}

uint64_t appmemmargin(uint64_t bytes) {
  if (appmemlimitset != 0) return 0;
  return basesatadd(bytes / 512, MARGIN_FIXED);
}

uint64_t appenginebytes(const SHAPE& s) {
  if (s.samp < 1) return 0;
  return nnengineneed(appnlayers(s), s.ninput, s.noutput, s.hidden, s.samp, appmemlimit());
}

bool appmemfits(const SHAPE& s, bool training, bool engine) {
  uint64_t n = need(s, training, engine, appmemlimit());
  return basesatadd(n, appmemmargin(n)) <= appmemlimit();
}

void appmemcheck(const SHAPE& s, bool training) {
  if (!appmemfits(s, training, training)) nnerror(NNERR_MALLOC);
}

int appthreads(const SHAPE& s, bool training) {
  int want = nnthreadsmax();
  // Where no limit can keep them from being made, the engine makes the
  // threads its team needs when it is made: a small run needs none, and
  // their memory (a few pages of stack each) is within the margin.
  if (want == 1 || !basethreadslimited()) return want;
  if (appmemlimitset == 0) {
    // Under an address-space limit the stacks must leave room for the run.
    const uint64_t room = baseaddressroom();
    if (room != BASE_SAT) {
      uint64_t n = need(s, training, training, room);
      n = basesatadd(n, appmemmargin(n));
      const uint64_t each = NNTEAMSTACK + THREAD_EXTRA;
      const uint64_t more = room > n ? (room - n) / each : 0;
      if (more + 1 < static_cast<uint64_t>(want)) want = static_cast<int>(more + 1);
    }
  }
  return nnteamstart(want);
}

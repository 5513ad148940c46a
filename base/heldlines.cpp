#include "base/heldlines.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Per-thread counts, each on a cache line of its own.
constexpr int SLOTS = 64;
struct alignas(64) SLOT {
  std::atomic<uint64_t> n{0};
};
SLOT slots[SLOTS];
static_assert(std::atomic<uint64_t>::is_always_lock_free);
std::atomic<unsigned> nextslot{0};
thread_local int myslot = -1;

// The buffer of whole lines a flush writes from; perwrite lines of linelen
// bytes. Filled once by baseheldinit, read-only afterwards.
constexpr size_t LINEMAX = 256;
char text[BASEHELD_WRITEMAX];
size_t linelen = 0;
uint64_t perwrite = 0;
std::atomic<bool> ready{false};

// Taken by the one flush under way.
std::atomic<bool> flushing{false};

// Writes n bytes to standard error; a failed write drops the rest (as a
// failed fprintf would).
void writeerr(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void flushheld() {
  const int saved = errno;
  for (uint64_t n = baseheldtake(); n > 0;) {
    const uint64_t lines = n < perwrite ? n : perwrite;
    writeerr(text, static_cast<size_t>(lines) * linelen);
    n -= lines;
  }
  errno = saved;
}

}  // namespace

void baseheldinit(const char* line) {
  if (ready.load(std::memory_order_acquire)) return;
  const size_t n = std::strlen(line);
  if (n == 0 || n > LINEMAX) return;
  linelen = n;
  perwrite = BASEHELD_WRITEMAX / n;
  for (uint64_t i = 0; i < perwrite; ++i) std::memcpy(text + i * n, line, n);
  ready.store(true, std::memory_order_release);
}

void baseheldcount(uint64_t n) {
  if (myslot < 0) myslot = static_cast<int>(nextslot.fetch_add(1, std::memory_order_relaxed) % SLOTS);
  slots[myslot].n.fetch_add(n, std::memory_order_relaxed);
}

uint64_t baseheldtake() {
  uint64_t n = 0;
  for (SLOT& s : slots)
    if (s.n.load(std::memory_order_relaxed) != 0) n += s.n.exchange(0, std::memory_order_acq_rel);
  return n;
}

void baseheldflush() {
  if (!ready.load(std::memory_order_acquire)) return;
  while (flushing.exchange(true, std::memory_order_acquire)) sched_yield();
  flushheld();
  flushing.store(false, std::memory_order_release);
}

void baseheldflushsafe() {
  if (!ready.load(std::memory_order_acquire)) return;
  if (flushing.exchange(true, std::memory_order_acquire)) return;
  flushheld();
  flushing.store(false, std::memory_order_release);
}

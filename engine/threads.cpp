#include "engine/threads.h"

#include <omp.h>
#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

// libgomp's reading of a stack size: digits, then an optional unit letter,
// white space around either; 0 when the text is not one.
size_t parsestack(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  p = end;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  unsigned shift = 10;
  switch (std::tolower(static_cast<unsigned char>(*p))) {
    case 'b': shift = 0; ++p; break;
    case 'k': shift = 10; ++p; break;
    case 'm': shift = 20; ++p; break;
    case 'g': shift = 30; ++p; break;
    default: break;
  }
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != '\0' || v > (~0ull >> shift)) return 0;
  return static_cast<size_t>(v << shift);
}

// The threads of nnthreadsfit wait here until all have been made.
struct GATE {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t open = PTHREAD_COND_INITIALIZER;
  bool released = false;
};

void* waitatgate(void* arg) {
  GATE* g = static_cast<GATE*>(arg);
  pthread_mutex_lock(&g->lock);
  while (!g->released) pthread_cond_wait(&g->open, &g->lock);
  pthread_mutex_unlock(&g->lock);
  return nullptr;
}

}  // namespace

int nnthreadsmax() { return omp_get_max_threads(); }

size_t nnthreadstack() {
  size_t s = parsestack(std::getenv("OMP_STACKSIZE"));
  if (s == 0) s = parsestack(std::getenv("GOMP_STACKSIZE"));
  if (s != 0) return s;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return 8u << 20;
  if (pthread_attr_getstacksize(&attr, &s) != 0) s = 8u << 20;
  pthread_attr_destroy(&attr);
  return s;
}

int nnthreadsfit(int want) {
  if (want <= 1) return 1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 1;
  const size_t stack = parsestack(std::getenv("OMP_STACKSIZE")) != 0 ||
                               parsestack(std::getenv("GOMP_STACKSIZE")) != 0
                           ? nnthreadstack()
                           : 0;
  if (stack != 0) pthread_attr_setstacksize(&attr, stack);
  GATE gate;
  std::vector<pthread_t> made;
  made.reserve(static_cast<size_t>(want - 1));
  for (int i = 1; i < want; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, waitatgate, &gate) != 0) break;
    made.push_back(t);
  }
  pthread_attr_destroy(&attr);
  pthread_mutex_lock(&gate.lock);
  gate.released = true;
  pthread_cond_broadcast(&gate.open);
  pthread_mutex_unlock(&gate.lock);
  for (pthread_t t : made) pthread_join(t, nullptr);
  return 1 + static_cast<int>(made.size());
}

int nnteamstart(int n) {
  if (n < 1) n = 1;
  omp_set_num_threads(n);
  if (n == 1) return 1;
  // Each thread counts itself: a region with nothing in it would be dropped
  // by the compiler, and the team not made.
  int seen = 0;
#pragma omp parallel num_threads(n)
  {
#pragma omp atomic
    seen++;
  }
  return seen;
}

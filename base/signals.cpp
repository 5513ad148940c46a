#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/exitstatus.h"
#include "base/heldlines.h"
#include "base/outfile.h"

namespace {

// Where a run stands, as the stops see it.
enum : int {
  IDLE = 0,      // not training: a stop ends the process
  TRAINING = 1,  // a first stop asks training to stop and save
  SAVED = 2,     // the final dump is done: a stop ends the process
};

std::atomic<int> state{IDLE};
std::atomic<int>* stopflag = nullptr;
std::atomic<int> firstsig{0};
std::atomic<long long> firstns{0};  // monotonic time of the first stop
static_assert(std::atomic<long long>::is_always_lock_free);
std::atomic<int> waiting{0};  // the output writer waits for a reader (onwait)
std::atomic<int> ending{0};   // a thread has begun to end the process unsaved

constexpr long long SAMEREQUEST_NS = 1000000000;  // a stop within 1 s of the first joins it

// The line of a stop that ends a training unsaved, made when training is
// armed so that a handler only writes it.
char unsavedline[128];
size_t unsavedlen = 0;

// The stops handled here: those whose disposition at start was the default.
sigset_t stops;

long long nowns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Dies by sig: the held lines written, its default action restored, the
// signal raised and let through in this thread. Only async-signal-safe calls.
[[noreturn]] void die(int sig, bool inhandler) {
  if (inhandler) {
    baseheldflushsafe();
  } else {
    baseheldflush();
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(EXIT_SIGNAL_BASE + sig);  // not reached: a stop's default action ends the process
}

// Ends a training at once, unsaved, by sig: what the program has written to
// standard output goes out first, unless a write of its own holds the
// stream (a handler may not touch it at all), then the line saying so, the
// temporary file removed. Only the first thread to get here ends the
// process; another returns (the watcher) or waits for the end (the writer).
void endunsaved(int sig, bool inhandler, bool returns) {
  int none = 0;
  if (!ending.compare_exchange_strong(none, 1)) {
    if (returns) return;
    for (;;) pause();
  }
  if (!inhandler && ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  // The overflow lines of the epoch under way come before the stop line.
  if (inhandler) {
    baseheldflushsafe();
  } else {
    baseheldflush();
  }
  if (write(2, unsavedline, unsavedlen) < 0) {
    // Nothing more can be done about a standard error that fails.
  }
  baseoutcleanup();
  die(sig, inhandler);
}

// One stop, from the watcher thread (inhandler false) or from a handler.
void onstop(int sig, bool inhandler) {
  const long long now = nowns();
  if (state.load() == TRAINING) {
    int none = 0;
    if (firstsig.compare_exchange_strong(none, sig)) {
      firstns.store(now);
      if (stopflag != nullptr) stopflag->store(1);
      // A write waiting for a reader may never end: it cannot finish the
      // epoch or the dump the stop asks for.
      if (waiting.load() == 0) return;
    } else if (now - firstns.load() < SAMEREQUEST_NS && waiting.load() == 0) {
      return;
    }
    endunsaved(sig, inhandler, true);
    return;
  }
  baseoutcleanup();
  die(sig, inhandler);
}

// The output writer's wait for a reader begins (true) or ends. A stop
// asked for before the wait ends the run here; one that comes during it
// sees waiting set (onstop), whichever of the two checks comes last.
void onwait(bool on) {
  waiting.store(on ? 1 : 0);
  if (on && state.load() == TRAINING) {
    if (int sig = firstsig.load()) endunsaved(sig, false, false);
  }
}

void* watch(void*) {
  for (;;) {
    int sig = sigwaitinfo(&stops, nullptr);
    if (sig > 0) onstop(sig, false);
  }
  return nullptr;
}

void stophandler(int sig) { onstop(sig, true); }

// True when sig has its default disposition (it was not ignored at start).
bool isdefault(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
         old.sa_handler == SIG_DFL;
}

void catchwith(int sig, void (*handler)(int), const sigset_t& mask) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_mask = mask;
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void basediehandler(int sig) {
  baseoutcleanup();
  baseheldflushsafe();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

void basesignalsinit() {
  baseoutwaithook = onwait;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (isdefault(sig)) sigaddset(&stops, sig);
  // Every other signal whose default action ends the process. A handler set
  // before main (a sanitizer's) or an ignored one is left as it is.
  sigset_t none;
  sigemptyset(&none);
  for (int sig : {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                  SIGALRM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS})
    if (isdefault(sig)) catchwith(sig, basediehandler, none);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    if (isdefault(sig)) catchwith(sig, basediehandler, none);

  // The stops go to the watcher: blocked here before any other thread
  // exists, so that every thread made later blocks them too. None to
  // watch when all three were ignored at start.
  if (sigisemptyset(&stops)) return;
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  pthread_attr_t attr;
  pthread_t id;
  bool made = pthread_attr_init(&attr) == 0;
  if (made) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);  // it only waits and writes a line
    made = pthread_create(&id, &attr, watch, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  if (made) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&stops, sig)) catchwith(sig, stophandler, stops);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void basestoparm(std::atomic<int>* flag) {
  int n = std::snprintf(unsavedline, sizeof unsavedline, "%s: stopped before the weights were written\n",
                        baseprogname());
  unsavedlen = n > 0 && static_cast<size_t>(n) < sizeof unsavedline ? static_cast<size_t>(n) : 0;
  stopflag = flag;
  state.store(TRAINING);
}

void basestopsaved() { state.store(SAVED); }



int basestopsignal() { return firstsig.load(); }

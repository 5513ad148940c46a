// The engine's thread team: how many threads the process may use, and one
// team of worker threads for the whole run that sleep between calls.
//
// Size: never more threads than the processors of the affinity mask, the
// control groups' CPU quota (rounded up), OMP_NUM_THREADS when it is set
// (kept as the documented cap, although no OpenMP runs the team), and, once
// nnteamstart has made a team, what it could make.
//
// The team: the calling thread is thread 0; threads 1 .. n - 1 are workers
// made when first needed (or at once by nnteamstart), kept for every later
// call, and asleep on a futex between calls, so that an idle team costs no
// processor. A worker that cannot be created only makes the team smaller.
// One call runs at a time: the engine is used by one thread at a time.
// After fork() the child has no workers; it makes new ones when it needs
// them.
#pragma once

#include <cstddef>

// Stack of each worker: the engine's phases need a few KiB of it.
constexpr size_t NNTEAMSTACK = size_t{1} << 20;

// The CPU quota of the process's control groups: over its groups and each
// group above them (cgroup v2 cpu.max; v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), the smallest quota / period, rounded up; 0 when there
// is none. membership is normally /proc/self/cgroup, root /sys/fs/cgroup;
// tests point them at a tree of their own.
int nncpuquota(const char* membership, const char* root);

// OMP_NUM_THREADS as a cap: the first number of its list (as "4" or "4,2"),
// 0 when the text is not a list of positive numbers (or is null).
int nnompthreads(const char* text);

// Processors of the affinity mask (at least 1).
int nnaffinitycpus();

// The most threads a team may have now: the smallest of the affinity mask,
// the CPU quota, OMP_NUM_THREADS and the team nnteamstart made. At least 1.
int nnthreadsmax();

// Makes the team now: up to n - 1 workers (fewer when no more can be made),
// and caps every later team at what it has. Returns the team's size, the
// calling thread included.
int nnteamstart(int n);

// Makes sure of workers for a team of n threads, making those missing
// (unless nnteamstart capped the team or a creation failed before). Returns
// the team's size, at most n and at least 1.
int nnteamgrow(int n);

// Runs work(ctx, t, n) on threads t = 0 .. n - 1 of the team, t = 0 on the
// calling thread, and returns when every thread has returned. n is at most
// what nnteamgrow returned.
void nnteamrun(int n, void (*work)(void* ctx, int t, int n), void* ctx);

// How many processors the process may use: its affinity mask, its control
// groups' CPU quota and OMP_NUM_THREADS. The team (engine/pool.h) never has
// more threads than these allow.
#pragma once

// The CPU quota of the process's control groups: over its groups and each
// group above them (base/cgroup.h; cgroup v2 cpu.max, v1 cpu.cfs_quota_us
// over cpu.cfs_period_us), the smallest quota / period, rounded up; 0 when
// there is none. membership is normally BASECGROUP_MEMBERSHIP, root
// BASECGROUP_ROOT; tests point them at a tree of their own.
int nncpuquota(const char* membership, const char* root);

// OMP_NUM_THREADS as a cap: the first number of its list (as "4" or "4,2"),
// 0 when the text is not a list of positive numbers (or is null). Kept as
// the documented cap, although no OpenMP runs the team.
int nnompthreads(const char* text);

// Processors of the affinity mask (at least 1).
int nnaffinitycpus();

// The processors the process may use now: the smallest of the affinity
// mask, the CPU quota (rounded up) and OMP_NUM_THREADS when it is set. At
// least 1.
int nncpusallowed();

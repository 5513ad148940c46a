// How much memory this process may have, and how much more it may take now.
//
// The limit: the machine's physical memory and the limits of its control
// groups (cgroup v2 memory.max, v1 memory.limit_in_bytes, of its own group
// and every group above it).
//
// The headroom, what a run may still allocate without being refused or
// killed: the smallest of
//   - MemAvailable of /proc/meminfo (the memory the kernel can give without
//     swapping, free and reclaimable);
//   - over its control groups and their ancestors (v1 and v2), the limit
//     less the usage, inactive file pages not counted (reclaimed first);
//   - the address-space and data-size limits (ulimit -v, -d) less the
//     process's VmSize and VmData of /proc/self/status.
// The process's own memory is in the usage already: read the headroom once
// its threads exist, and it counts their stacks and the runtimes' arenas.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <cstdint>

// The smaller of the physical memory and the control-group limit;
// UINT64_MAX when neither can be read.
uint64_t basememlimit();

// The smallest memory limit of the process's control groups, read from the
// membership file and below the cgroup mount (base/cgroup.h: normally
// BASECGROUP_MEMBERSHIP and BASECGROUP_ROOT); UINT64_MAX when there is none
// ("max", unlimited, or no file can be read). Tests point it at a tree of
// their own.
uint64_t basecgrouplimit(const char* membership, const char* root);

// The smallest room left in those groups: limit - (usage - inactive file
// pages), of each group with a limit (the limit alone where the usage cannot
// be read); UINT64_MAX when no group has a limit.
uint64_t basecgroupheadroom(const char* membership, const char* root);

// What the address-space and data-size limits leave; UINT64_MAX when neither
// is set.
uint64_t baseaddressroom();

// The headroom of the process now, as above.
uint64_t basememheadroom();

// True where a limit could keep threads from being created: an
// address-space or data-size limit, a process limit below 65536, or a pids
// control group with a limit.
bool basethreadslimited();

// The most memory this process may have: the machine's physical memory and
// the limits of its control groups (cgroup v2 memory.max, v1
// memory.limit_in_bytes, of its own group and every group above it).
#pragma once

#include <cstdint>

// The smaller of the physical memory and the control-group limit;
// UINT64_MAX when neither can be read.
uint64_t nnmemlimit();

// The smallest memory limit of the process's control groups, read from the
// membership file (normally /proc/self/cgroup) and the cgroup mount (normally
// /sys/fs/cgroup); UINT64_MAX when there is none ("max", unlimited, or no
// file can be read). Tests point it at a tree of their own.
uint64_t nncgrouplimit(const char* membership, const char* root);

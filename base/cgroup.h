// The control groups of the process: where the files of each group it
// belongs to are, for the readers of their limits (base/memlimit.h for
// memory and processes, engine/cpus.h for the CPU quota).
//
// The membership file lists the process's groups, one line per hierarchy:
// "0::PATH" for the unified hierarchy (cgroup v2), "ID:CONTROLLERS:PATH"
// for each v1 hierarchy, CONTROLLERS a comma-separated list. The groups are
// directories below the cgroup mount: v2's PATH right below it, a v1
// hierarchy's below the directory named by its controller list ("cpu,cpuacct")
// or, where there is none, by the controller alone (the link a system makes
// beside a joint mount, "cpu" or "memory").
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <string>
#include <vector>

// The process's membership file and the mount the groups are found below;
// tests point the walk at a tree of their own instead.
inline constexpr const char* BASECGROUP_MEMBERSHIP = "/proc/self/cgroup";
inline constexpr const char* BASECGROUP_ROOT = "/sys/fs/cgroup";

// One group directory of the walk.
struct BASECGROUPDIR {
  std::string path;  // the directory of the group's files
  bool v2;           // in the unified hierarchy (its files' names differ)
};

// The groups whose limits bind the process for one controller ("memory",
// "cpu", "pids"): for v2 and for each v1 hierarchy that holds the
// controller, the process's own group and then every group above it up to
// the mount's root, in the membership file's order. Lines of other
// controllers and lines that are not of the form above are passed over;
// none when the membership file cannot be read.
std::vector<BASECGROUPDIR> basecgroupwalk(const char* membership, const char* root,
                                          const char* controller);

// The start of a run, the same in both programs.
#pragma once

#include "app/shape.h"
#include "nn/net.h"

// The start of a run, both programs: standard output line-buffered (so that
// each line reaches a pipe or a file as it is written), the signals
// (base/signals.h), the held overflow line (nn/forward.h), the team of
// threads as many as can be had and the memory check against the headroom
// measured once the team exists (app/memcheck.h; training also counts the
// targets and the engine), and the network built by nncreate. For
// training, every epoch then runs on the batched engine (app/engineloop.h).
NET* appstart(const SHAPE& s, bool training);

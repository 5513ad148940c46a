// The size of the engine's team for each call, adapted to the load of the
// machine from the times of the calls before. Only the speed depends on it:
// the engine gives the same bits on any team. Private to engine/.
//
// Levels: the team of level v has ceil(most / 2^v) threads, level 0 the
// largest, the last level one thread. Most calls run at the current level.
// Now and then a probe runs on a neighbouring level (about half or twice
// the team; a probe of a larger team runs two calls and times the second,
// since the first wakes threads that have slept, on processors the machine
// may have let go idle). Its time is compared with the median of the last
// PACERECENT calls at the current level (one call on a busy machine can be
// far slower than the next). When the probe is faster, the team moves
// there, and the next call probes on in the same direction, the one after
// that the other way (so a move that noise made is undone within a few
// calls). Otherwise probes grow rarer (every 2, 4, ... up to PACEMOST
// calls; at once PACEMOST when the probe was more than PACECHANGE times
// slower, so that a machine left alone pays one probe in PACEMOST calls)
// and the next one goes the other way. Between probes, a median of the
// recent calls more than PACECHANGE times slower than the team's time when
// it was last chosen (another process has taken processors) probes a
// smaller team at once, one more than PACECHANGE times faster (they came
// back) a larger one, and one slower than the last call on one thread
// probes one thread directly. So a team that the load has made slower than
// one thread is on one thread within about PACERECENT calls and a probe per
// halving (seven calls from 15 threads); a team that the load has left
// grows back once a probe finds a larger team faster, within two probe
// intervals (2 PACEMOST calls) at the most. The probes of a larger team
// that come by the interval alone also keep to a budget: what those at
// least PACELOSS times as slow cost over the current team's time stays
// within PACEBUDGET of the time of all calls, so that on a crowded machine,
// where a larger team can take several times as long as one thread, probing
// costs no more than that. The probes that a move or the load's changes
// call for are not held back.
#pragma once

constexpr int PACEMOST = 64;    // the most calls between two probes
constexpr int PACERECENT = 3;   // recent calls at the current level a probe is held to
constexpr int PACEWARM = 2;     // first calls not timed
constexpr double PACEBUDGET = 0.02;  // failed probes' cost, a share of all calls' time
// A time more than PACECHANGE times another is a change, not noise: a probe
// that much slower waits PACEMOST calls for the next, a median of recent
// calls that much slower or faster than the team's reference time probes at
// once. A larger team's probe PACELOSS times as slow as the current team or
// more counts against the budget.
constexpr double PACECHANGE = 1.5;
constexpr double PACELOSS = 2.0;

struct TEAMPACE {
  int most = 1;      // threads of level 0
  int levels = 1;    // levels down to one thread
  int level = 0;     // the current level
  int probe = -1;    // the level of the call under way when it is a probe
  int probeleft = 0; // calls of that probe still to run: the last one is timed
  int dir = 1;       // the next probe: +1 a smaller team, -1 a larger one
  bool jump = false; // the next probe goes to one thread
  int wait = 2;      // calls between probes now
  int until = 1;     // timed calls left before the next probe (the first: after one)
  int calls = 0;     // calls timed so far
  bool fresh = false;  // the team has just moved: the other side is probed soon
  double ref = 0;    // the current team's time when it was last chosen
  double recent[PACERECENT] = {};  // the last times at the current level, 0: none
  double one = 0;    // the last time on one thread, 0: none
  bool urgent = false;  // the next probe is due to a change of the load: no budget
  double spent = 0;  // time of the timed calls
  double lost = 0;   // what the failed probes took beyond the current team's time
};

// A pace for teams of up to most threads (most >= 1), starting at most.
void nnpacestart(TEAMPACE* p, int most);

// Threads of level v.
int nnpacethreads(const TEAMPACE* p, int v);

// Begins the next call: decides whether it is a probe (and of which level)
// and returns its team size.
int nnpacebegin(TEAMPACE* p);

// Ends that call with its time, per pattern (or any unit of work that calls
// share).
// The first PACEWARM calls' times are not used: they pay for first touches.
void nnpacedone(TEAMPACE* p, double seconds);

// The team's pace against model machines: each gives the time of a call on
// a team of n threads, and may change when another load comes or goes. The
// pace must find the fastest team of its levels and stay on it, and never
// stay slower than one thread for more than a few calls.
#include "engine/teampace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

TEST(TeamPace, LevelsHalveDownToOneThread) {
  const std::pair<int, std::vector<int>> rows[] = {
      {1, {1}}, {2, {2, 1}}, {3, {3, 2, 1}}, {4, {4, 2, 1}}, {15, {15, 8, 4, 2, 1}}, {32, {32, 16, 8, 4, 2, 1}}};
  for (const auto& [most, want] : rows) {
    TEAMPACE p;
    nnpacestart(&p, most);
    std::vector<int> got;
    for (int v = 0; v < p.levels; ++v) got.push_back(nnpacethreads(&p, v));
    EXPECT_EQ(got, want) << most << " threads";
  }
}

TEST(TeamPace, OneThreadNeverProbes) {
  TEAMPACE p;
  nnpacestart(&p, 1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(nnpacebegin(&p), 1);
    nnpacedone(&p, 1.0);
  }
}

// A model machine: the time of call i on n threads.
using MODEL = std::function<double(int n, int i)>;

// Time on n threads of work that divides perfectly, with a fixed part.
double scaling(int n) { return 1.0 / n + 0.02; }

// The same with a load that makes every thread of a team wait for
// processors another process holds: more threads are slower.
double crowded(int n) { return n == 1 ? 1.0 : 1.0 + 0.6 * n; }

// Four trainings on four processors: a thread of a larger team waits for a
// processor the others hold, and the team takes several times as long.
double packed(int n) { return n == 1 ? 1.0 : 1.0 + 2.0 * n; }

// Four processors, two of them busy: two threads are best.
double twofree(int n) { return n == 1 ? 1.0 : n == 2 ? 0.55 : 0.85; }

// A deterministic wobble per call: +-15 %, or from 0.6 to 1.6 times (a
// machine whose other work comes and goes from one call to the next).
double wobble(int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
  x ^= x >> 13;
  return 0.85 + 0.3 * (x % 1000) / 1000.0;
}
double shake(int i) {
  uint32_t x = static_cast<uint32_t>(i + 7) * 2246822519u;
  x ^= x >> 15;
  return 0.6 + 1.0 * (x % 1000) / 1000.0;
}

struct PHASE {
  int from;    // first call of the phase
  int settle;  // calls the pace may take to reach the fastest team
};

struct PACECASE {
  const char* name;
  int most;
  int calls;
  MODEL model;
  std::vector<PHASE> phases;  // the model changes at each phase's start
  double slack;               // settled calls take at most 1 + slack times the fastest team's time
};

void PrintTo(const PACECASE& c, std::ostream* os) { *os << c.name; }

class TeamPaceModel : public ::testing::TestWithParam<PACECASE> {};

TEST_P(TeamPaceModel, FindsTheFastestTeamAndNeverStaysSlowerThanOneThread) {
  const PACECASE& c = GetParam();
  TEAMPACE p;
  nnpacestart(&p, c.most);
  std::vector<int> sizes;
  for (int v = 0; v < p.levels; ++v) sizes.push_back(nnpacethreads(&p, v));
  int slowrun = 0, longest = 0;  // calls in a row slower than one thread at that call
  for (size_t ph = 0; ph < c.phases.size(); ++ph) {
    const int from = c.phases[ph].from;
    const int to = ph + 1 < c.phases.size() ? c.phases[ph + 1].from : c.calls;
    // The fastest team of the levels in this phase.
    int best = sizes[0];
    for (int n : sizes)
      if (c.model(n, from) < c.model(best, from)) best = n;
    int reached = -1;
    double took = 0, fastest = 0;  // settled calls: as the pace ran them, on the fastest team
    for (int i = from; i < to; ++i) {
      const int n = nnpacebegin(&p);
      ASSERT_NE(std::find(sizes.begin(), sizes.end(), n), sizes.end()) << "call " << i << ": " << n;
      const double t = c.model(n, i);
      nnpacedone(&p, t);
      if (reached < 0 && n == best) reached = i - from;
      slowrun = t > c.model(1, i) * 1.0001 ? slowrun + 1 : 0;
      longest = std::max(longest, slowrun);
      if (i - from >= c.phases[ph].settle) {
        took += t;
        fastest += c.model(best, i);
      }
    }
    SCOPED_TRACE("phase from call " + std::to_string(from) + ", fastest " + std::to_string(best));
    EXPECT_GE(reached, 0) << "never ran on the fastest team";
    EXPECT_LE(reached, c.phases[ph].settle);
    EXPECT_LE(took, (1 + c.slack) * fastest) << took / fastest << " times the fastest team's time";
  }
  // The untimed first calls, PACERECENT calls to see the load, then a
  // probe per halving.
  EXPECT_LE(longest, PACEWARM + PACERECENT + 4) << "calls in a row slower than one thread";
}

const PACECASE pacecases[] = {
    {"Alone", 15, 2000, [](int n, int) { return scaling(n); }, {{0, 1}}, 0.02},
    {"AloneWobbling", 15, 2000, [](int n, int i) { return scaling(n) * wobble(i); }, {{0, 1}}, 0.03},
    {"AloneShaking", 15, 2000, [](int n, int i) { return scaling(n) * shake(i); }, {{0, 1}}, 0.12},
    {"CrowdedFromTheStart", 15, 2000, [](int n, int) { return crowded(n); }, {{0, 8}}, 0.05},
    {"CrowdedWobbling", 4, 2000, [](int n, int i) { return crowded(n) * wobble(i); }, {{0, 8}}, 0.06},
    {"CrowdedShaking", 4, 2000, [](int n, int i) { return crowded(n) * shake(i); }, {{0, 8}}, 0.12},
    // Probes that cost several calls each keep to their budget.
    {"PackedFromTheStart", 4, 4000, [](int n, int) { return packed(n); }, {{0, 8}}, 0.03},
    {"PackedShaking", 4, 4000, [](int n, int i) { return packed(n) * shake(i); }, {{0, 8}}, 0.06},
    {"TwoOfFourFree", 4, 2000, [](int n, int) { return twofree(n); }, {{0, 4}}, 0.02},
    {"TwoFreeShaking", 4, 2000, [](int n, int i) { return twofree(n) * shake(i); }, {{0, 8}}, 0.15},
    {"LoadComesAndGoes", 15, 3000,
     [](int n, int i) { return i >= 800 && i < 1600 ? crowded(n) : scaling(n); },
     {{0, 1}, {800, 8}, {1600, 2 * PACEMOST + 6}}, 0.06},
    {"TwoFreeThenAll", 4, 2000,
     [](int n, int i) { return i < 1000 ? twofree(n) : scaling(n); },
     {{0, 4}, {1000, 2 * PACEMOST + 4}}, 0.03},
};

INSTANTIATE_TEST_SUITE_P(Machines, TeamPaceModel, ::testing::ValuesIn(pacecases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

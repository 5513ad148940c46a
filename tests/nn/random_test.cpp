#include <gtest/gtest.h>

#include "nn/random.h"

namespace {

// The documented start of the Wichmann-Hill sequence from its fixed states.
TEST(Random, FirstSixValues) {
  nnrandomreset();
  const double expected[] = {0.577131092280, 0.623065859697, 0.769736401269,
                             0.838073820221, 0.336399274746, 0.856969321222};
  for (double e : expected) EXPECT_NEAR(nnrandom(), e, 5e-13);
}

TEST(Random, StatesAfterFirstCall) {
  nnrandomreset();
  nnrandom();
  int16_t s1, s2, s3;
  nnrandomstate(&s1, &s2, &s3);
  EXPECT_EQ(s1, 171);
  EXPECT_EQ(s2, 22808);
  EXPECT_EQ(s3, 24832);
}

// Schrage's steps must give exactly (a * s) mod m; checked against 32-bit
// arithmetic over a long stretch, together with the range of every value.
TEST(Random, MatchesDirectModularStepsAndStaysInRange) {
  nnrandomreset();
  long a = 1, b = 10000, c = 3000;
  for (int i = 0; i < 100000; i++) {
    double x = nnrandom();
    a = 171 * a % 30269;
    b = 172 * b % 30307;
    c = 170 * c % 30323;
    int16_t s1, s2, s3;
    nnrandomstate(&s1, &s2, &s3);
    ASSERT_EQ(s1, a) << "call " << i;
    ASSERT_EQ(s2, b) << "call " << i;
    ASSERT_EQ(s3, c) << "call " << i;
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(Random, ResetRepeatsTheSequence) {
  nnrandomreset();
  double first[10];
  for (double& v : first) v = nnrandom();
  nnrandomreset();
  for (double v : first) EXPECT_EQ(nnrandom(), v);
}

}  // namespace

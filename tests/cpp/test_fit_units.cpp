// The units the AI-REML fits run in: y / 2^k with var / 4^k in [0.5, 2), so that a phenotype
// in other units takes the same steps and one near unit variance runs as given.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stats/lmm/ai_reml.hpp"

using veskar::lmm::FitUnits;

TEST(FitUnits, BringTheVarianceIntoHalfToTwo) {
  // The edges of the unit band, and k on either side of them.
  EXPECT_EQ(FitUnits(1.0).k, 0);
  EXPECT_EQ(FitUnits(0.5).k, 0);
  EXPECT_EQ(FitUnits(std::nextafter(2.0, 0.0)).k, 0);
  EXPECT_EQ(FitUnits(2.0).k, 1);
  EXPECT_EQ(FitUnits(std::nextafter(0.5, 0.0)).k, -1);
  EXPECT_EQ(FitUnits(1e4).k, 7);     // 1e4 / 4^7 = 0.61
  EXPECT_EQ(FitUnits(1e-6).k, -10);  // 1e-6 * 4^10 = 1.05
  for (double var = 1e-150; var < 1e150; var *= 3.7) {
    const FitUnits u(var);
    const double in_fit = u.variance_to_fit(var);
    EXPECT_GE(in_fit, 0.5) << var;
    EXPECT_LT(in_fit, 2.0) << var;
  }
}

TEST(FitUnits, LeaveUnusableVariancesAndClampFarOnes) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (const double var : {0.0, -1.0, inf, std::numeric_limits<double>::quiet_NaN()}) EXPECT_EQ(FitUnits(var).k, 0);
  EXPECT_EQ(FitUnits(std::numeric_limits<double>::max()).k, 256);
  EXPECT_EQ(FitUnits(std::numeric_limits<double>::denorm_min()).k, -256);
}

TEST(FitUnits, RescaleWithoutRoundingAndShiftTheLikelihoods) {
  const FitUnits u(3e5);
  ASSERT_EQ(u.k, 9);
  for (const double v : {0.1, 1.0 / 3.0, 7e-12, 123456.789}) {
    EXPECT_EQ(u.value_to_fit(v), v / 512.0);
    EXPECT_EQ(u.variance_to_fit(v), v / 262144.0);
    EXPECT_EQ(u.variance_from_fit(u.variance_to_fit(v)), v);
  }
  // A density of y in units 2^-k: ln f(y) = ln f(y / 2^k) - m k ln 2.
  EXPECT_DOUBLE_EQ(u.loglik_from_fit(-10.0, 300.0), -10.0 - 300.0 * 9.0 * std::log(2.0));
  EXPECT_EQ(FitUnits(1.0).loglik_from_fit(-10.25, 300.0), -10.25);
}

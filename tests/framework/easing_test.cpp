// The timing curves of window fades.
#include <gtest/gtest.h>

#include "framework/window.h"

namespace kestro::framework {
namespace {

TEST(Easing, FollowsTheCubicBezierCurveOfItsControlPoints) {
  struct Case {
    Easing easing;
    double t;
    double expected;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, 0.25, 0.25},                    // linear
      {{0.25, 0.1, 0.25, 1}, 0.5, 0.8024033877399112},  // the common "ease" curve
      {{0.4, 0, 1, 1}, 0, 0},
      {{0.4, 0, 1, 1}, 1, 1},
      {{0, 0, 0.2, 1}, -0.5, 0},  // clamped
      {{0, 0, 0.2, 1}, 1.5, 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(ease(c.easing, c.t), c.expected, 1e-6) << c.t;
  // Fading in starts fast, fading out starts slow.
  EXPECT_GT(ease({0, 0, 0.2, 1}, 0.25), 0.5);
  EXPECT_LT(ease({0.4, 0, 1, 1}, 0.25), 0.1);
}

}  // namespace
}  // namespace kestro::framework

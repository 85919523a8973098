/*
 * Checks the conversions between a detector's integer box and a four-corner float region, both
 * ways, with corner order kept.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/region.h"

namespace ozmi {
namespace {

TEST(Region, HoldsTheDetectorsFourCornersAsFloats) {
  const Region region = to_region({{12, 7}, {40, 7}, {40, 19}, {12, 19}});
  EXPECT_EQ(region, Region({12.0f, 7.0f}, {40.0f, 7.0f}, {40.0f, 19.0f}, {12.0f, 19.0f}));
}

TEST(Region, ABoxOfAnotherNumberOfPointsIsRefused) {
  // The five-point box repeats its first corner, so even a closed outline is refused.
  const TextBox boxes[] = {{}, {{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}};
  for (const TextBox& box : boxes) EXPECT_THROW(to_region(box), std::invalid_argument) << box.size();
}

TEST(Region, BackToIntegersByTruncationTowardZero) {
  // Flooring would turn -0.5 into -1 and rounding would turn 12.9 into 13; truncation gives 0 and
  // 12.
  const Region region({12.9f, 7.2f}, {-0.5f, 3.0f}, {99.99f, 0.0f}, {-1.5f, -2.7f});
  EXPECT_EQ(to_int_points(region), (std::vector<cv::Point>{{12, 7}, {0, 3}, {99, 0}, {-1, -2}}));
}

}  // namespace
}  // namespace ozmi

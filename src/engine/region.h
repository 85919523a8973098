// A detected text region as the engine carries it between stages: the
// detector's integer corners held as float points with exactly the same values.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <vector>

#include "detection/box_extraction.h"

namespace ozmi {

// Exactly four corners: top-left, top-right, bottom-right, bottom-left.
struct Region {
  std::array<cv::Point2f, 4> corners;

  Region() = default;
  Region(cv::Point2f top_left, cv::Point2f top_right, cv::Point2f bottom_right, cv::Point2f bottom_left)
      : corners{top_left, top_right, bottom_right, bottom_left} {}

  const cv::Point2f& operator[](size_t i) const { return corners[i]; }
  cv::Point2f& operator[](size_t i) { return corners[i]; }
  bool operator==(const Region& other) const { return corners == other.corners; }
};

// Same points, same order: (12, 7) becomes (12.0f, 7.0f). Throws
// std::invalid_argument for a box that does not hold exactly four points.
Region to_region(const TextBox& box);

// Back to integers by truncation toward zero, as for drawing and for results:
// (12.9f, 7.2f) becomes (12, 7) and (-0.5f, 3.0f) becomes (0, 3). cv::Point's
// own conversion would round instead, so it is not used.
std::vector<cv::Point> to_int_points(const Region& region);

}  // namespace ozmi

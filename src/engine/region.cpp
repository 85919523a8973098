/*
 * Carries corners from the detector's integer box into a float region and back, index by index, so
 * their order survives both ways.
 */
#include "engine/region.h"

#include <stdexcept>
#include <string>

namespace ozmi {

Region to_region(const TextBox& box) {
  // The loop below reads box[0] to box[3] unchecked, so a shorter box must stop here.
  if (box.size() != 4) {
    throw std::invalid_argument("a text box has four corners, got " + std::to_string(box.size()));
  }
  Region region;
  for (size_t i = 0; i < 4; ++i) region[i] = cv::Point2f(static_cast<float>(box[i].x), static_cast<float>(box[i].y));
  return region;
}

std::vector<cv::Point> to_int_points(const Region& region) {
  std::vector<cv::Point> points;
  points.reserve(region.corners.size());
  for (const cv::Point2f& p : region.corners) points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  return points;
}

}  // namespace ozmi

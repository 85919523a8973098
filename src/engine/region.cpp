/*
 * Converts corner lists between integer and float point by point, so an empty list stays empty.
 */
#include "engine/region.h"

namespace ozmi {

Region to_region(const TextBox& box) {
  Region region;
  region.reserve(box.size());
  // Float is exact up to 2^24, so pixel coordinates survive the round trip.
  for (const cv::Point& p : box) region.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return region;
}

std::vector<cv::Point> to_int_points(const Region& region) {
  std::vector<cv::Point> points;
  points.reserve(region.size());
  for (const cv::Point2f& p : region) points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  return points;
}

}  // namespace ozmi

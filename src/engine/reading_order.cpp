#include "engine/reading_order.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ozmi {

namespace {

// Regions whose first corners lie less than this many pixels apart vertically
// count as one line. Fixed: it does not scale with the image or the text size.
constexpr float kSameLineTolerance = 10.0f;

}  // namespace

std::vector<Region> order_boxes(std::vector<Region> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const Region& a, const Region& b) { return a[0].y < b[0].y; });

  const size_t n = boxes.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    for (size_t j = i + 1; j-- > 0;) {
      const cv::Point2f& left = boxes[j][0];
      const cv::Point2f& right = boxes[j + 1][0];
      if (!(std::fabs(right.y - left.y) < kSameLineTolerance && right.x < left.x)) break;
      std::swap(boxes[j], boxes[j + 1]);
    }
  }
  return boxes;
}

}  // namespace ozmi

#include "common/crop_order.h"

#include <algorithm>
#include <numeric>

namespace ozmi {

float aspect_ratio(const cv::Mat& crop) { return static_cast<float>(crop.cols) / static_cast<float>(crop.rows); }

std::vector<size_t> sort_indices_by_aspect(const std::vector<cv::Mat>& crops) {
  // Ratios are computed once up front rather than inside the comparator.
  std::vector<float> ratios;
  ratios.reserve(crops.size());
  for (const cv::Mat& crop : crops) ratios.push_back(aspect_ratio(crop));
  std::vector<size_t> order(crops.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&ratios](size_t a, size_t b) { return ratios[a] < ratios[b]; });
  return order;
}

}  // namespace ozmi

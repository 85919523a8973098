/*
 * Orders crops by shape through a list of indices, leaving the crops themselves unmoved, and cuts
 * that list into consecutive batches whose entries still index the caller's vector.
 */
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
  // Ratios are looked up by crop index, not by position, so they stay valid while the sort
  // permutes order.
  std::sort(order.begin(), order.end(), [&ratios](size_t a, size_t b) { return ratios[a] < ratios[b]; });
  return order;
}

std::vector<std::vector<size_t>> aspect_batches(const std::vector<cv::Mat>& crops, size_t batch_size) {
  const std::vector<size_t> order = sort_indices_by_aspect(crops);
  std::vector<std::vector<size_t>> batches;
  // batch_size must be above 0, or b would never advance; an empty crop list gives no batches.
  for (size_t b = 0; b < order.size(); b += batch_size) {
    // Clamps the last batch: 8 crops in sixes give e = min(12, 8) = 8 at b = 6.
    const size_t e = std::min(b + batch_size, order.size());
    batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(b), order.begin() + static_cast<std::ptrdiff_t>(e));
  }
  return batches;
}

}  // namespace ozmi

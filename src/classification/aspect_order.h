// Crop order shared by the batching models.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace ozmi {

// Indices 0..n-1 ordered by ascending width/height (single precision, strict
// less-than, not stable), so a batch holds crops of similar shape.
std::vector<size_t> sort_indices_by_aspect(const std::vector<cv::Mat>& crops);

}  // namespace ozmi

// Crop order shared by the batching models.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace ozmi {

// Width over height of a crop, both taken as float and divided in float:
// a 5 x 3 crop gives 1.6666666f, a 4 x 3 crop 1.3333334f.
float aspect_ratio(const cv::Mat& crop);

// Indices 0..n-1 ordered by ascending width/height (single precision, strict
// less-than, not stable), so a batch holds crops of similar shape.
std::vector<size_t> sort_indices_by_aspect(const std::vector<cv::Mat>& crops);

}  // namespace ozmi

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

// The crops in batches of at most `batch_size`, taken in that order: 7 crops
// and batches of 6 give the first six of the aspect order, then the seventh.
std::vector<std::vector<size_t>> aspect_batches(const std::vector<cv::Mat>& crops, size_t batch_size);

}  // namespace ozmi

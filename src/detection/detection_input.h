// The detector's input: an RGB image turned into a normalised, planar float
// tensor whose sides are multiples of 32.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace ozmi {

// Tensor height and width for a working image of `height` x `width`, e.g.
// 720 x 1280 -> 544 x 960 (scaled by 0.75, then each side rounded to the
// nearest multiple of 32, halves up, at least 32).
cv::Size detection_tensor_size(int height, int width, int max_input_side);

struct DetectionInput {
  std::vector<float> data;        // channel planes R, G, B, each row by row
  std::array<int64_t, 4> shape;  // [1, 3, height, width]
};

// Enlarges images whose height plus width is below 64 with black pixels below
// and to the right, resizes bilinearly to detection_tensor_size, subtracts
// `channel_mean` and multiplies by `channel_scale` per channel. `image` is a
// CV_8UC3 R, G, B image and is left unchanged; any other type throws
// std::invalid_argument.
DetectionInput prepare_detection_input(const cv::Mat& image, int max_input_side,
                                       const std::array<float, 3>& channel_mean,
                                       const std::array<float, 3>& channel_scale);

}  // namespace ozmi

// From a text probability map to TextBox regions in source-image pixels.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace ozmi {

// Four corners: top-left, top-right, bottom-right, bottom-left, clipped to the image.
using TextBox = std::vector<cv::Point>;

}  // namespace ozmi

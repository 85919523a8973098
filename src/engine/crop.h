// Cuts one text region out of the image as an upright rectangle.
#pragma once

#include <opencv2/core.hpp>

#include "engine/region.h"

namespace ozmi {

// Maps the region's corners p0..p3 (top-left, top-right, bottom-right,
// bottom-left) onto a W x H rectangle and warps the image into it. W is the
// longer of the top and bottom sides, H the longer of the left and right sides,
// both truncated (a side of 99.9 pixels gives 99) and at least 1. A result at
// least 1.5 times taller than wide is turned a quarter turn counter-clockwise
// so its text runs horizontally: 20 x 30 (cols x rows) becomes 30 x 20.
// Parts of the region outside the image take the nearest edge pixel.
//
// image: 8-bit 3-channel, only read. Returns a new image of the same type.
cv::Mat crop_box(const cv::Mat& image, const Region& region);

}  // namespace ozmi

// A detected text region as the engine carries it between stages: the
// detector's integer corners held as float points with exactly the same values.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

#include "detection/box_extraction.h"

namespace ozmi {

using Region = std::vector<cv::Point2f>;

// Same points, same order: (12, 7) becomes (12.0f, 7.0f).
Region to_region(const TextBox& box);

// Back to integers by truncation toward zero, as for drawing and for results:
// (12.9f, 7.2f) becomes (12, 7) and (-0.5f, 3.0f) becomes (0, 3). cv::Point's
// own conversion would round instead, so it is not used.
std::vector<cv::Point> to_int_points(const Region& region);

}  // namespace ozmi

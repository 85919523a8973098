// From a text probability map to TextBox regions in source-image pixels.
//
// The steps run in this order on one map: binarize, extract_boxes,
// finalize_boxes. The pieces in between are exposed so that each rule can be
// exercised on its own.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace ozmi {

// Four corners: top-left, top-right, bottom-right, bottom-left, clipped to the image.
using TextBox = std::vector<cv::Point>;

// A box in source pixels before its corners are ordered and clipped: corners in
// min_area_box order, x within 0..W0 and y within 0..H0 (one past the image).
using CandidateBox = std::array<cv::Point, 4>;

// The minimum-area rectangle of a point set. Corner 0 and 3 are the left pair
// of vertices (0 the upper one), corner 1 and 2 the right pair (1 the upper).
struct MinAreaBox {
  std::array<cv::Point2f, 4> corners;
  float short_side;  // the smaller of the rectangle's width and height
};

// Text cells of a CV_32FC1 map: 255 where the value is strictly greater than
// `threshold` (widened from float), 0 elsewhere, as CV_8UC1.
cv::Mat binarize(const cv::Mat& map, float threshold);

// One candidate per outline of `bitmap` that survives the size and score
// tests, in the order cv::findContours lists the outlines. Each surviving
// rectangle is grown by 1.5 x area / perimeter, fitted again and mapped from
// map cells to source pixels by the ratio of source to map size.
std::vector<CandidateBox> extract_boxes(const cv::Mat& map, const cv::Mat& bitmap, int source_width,
                                        int source_height, int min_box_side, float box_score_threshold);

MinAreaBox min_area_box(const std::vector<cv::Point>& points);

// Mean map value over the cells inside `contour`, its outline included; 0 for
// a contour lying in a single row or a single column.
float contour_score(const cv::Mat& map, const std::vector<cv::Point>& contour);

// The quadrilateral grown outward by `distance` with round joins, as the
// polygons the offset produced (normally one, possibly none).
std::vector<std::vector<cv::Point2d>> expand_box(const std::array<cv::Point2d, 4>& corners, double distance);

// The points as top-left (smallest x + y), top-right, bottom-right (largest
// x + y), bottom-left; first minimum and first maximum win ties.
std::array<cv::Point, 4> order_corners(const std::array<cv::Point, 4>& points);

// Orders and clips every candidate to the image and drops those whose top or
// left side is 3 pixels or shorter.
std::vector<TextBox> finalize_boxes(const std::vector<CandidateBox>& candidates, int source_height,
                                    int source_width);

}  // namespace ozmi

#include "detection/box_extraction.h"

#include <clipper2/clipper.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace ozmi {
namespace {

// Growth of a rectangle relative to its area / perimeter ratio.
constexpr double kExpandRatio = 1.5;
// Rectangles with a perimeter below this are degenerate and cannot be grown.
constexpr double kMinPerimeter = 1e-6;
// A grown rectangle must be this much wider than the smallest accepted one.
constexpr int kExpandedSideMargin = 2;
// Final boxes need both sides longer than this many pixels.
constexpr int kMinFinalSide = 3;

Clipper2Lib::PathD to_path(const std::array<cv::Point2d, 4>& corners) {
  Clipper2Lib::PathD path;
  path.reserve(corners.size());
  for (const cv::Point2d& c : corners) path.emplace_back(c.x, c.y);
  return path;
}

// Round joins, closed polygon, miter limit 2, a 0.01-cell grid and an arc
// precision the library derives from the distance.
Clipper2Lib::PathsD inflate(const Clipper2Lib::PathD& path, double distance) {
  return Clipper2Lib::InflatePaths(Clipper2Lib::PathsD{path}, distance, Clipper2Lib::JoinType::Round,
                                   Clipper2Lib::EndType::Polygon, 2.0, 2, 0.0);
}

double perimeter(const std::array<cv::Point2d, 4>& p) {
  double sum = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    const cv::Point2d d = p[(i + 1) % p.size()] - p[i];
    sum += std::sqrt(d.x * d.x + d.y * d.y);
  }
  return sum;
}

// Map cell -> source pixel, in float. The upper bound is the source size
// itself (one past the last pixel); finalize_boxes narrows it.
int to_source(float cell, int map_size, int source_size) {
  const float limit = static_cast<float>(source_size);
  float v = std::roundf(cell / static_cast<float>(map_size) * limit);
  if (v > limit) v = limit;
  if (v < 0.0f) v = 0.0f;
  return static_cast<int>(v);
}

// Length of a box side truncated to whole pixels; e.g. from (0, 0) to (4, 1)
// is sqrt(17) = 4.12 -> 4.
int side_length(const cv::Point& a, const cv::Point& b) {
  const float dx = static_cast<float>(b.x) - static_cast<float>(a.x);
  const float dy = static_cast<float>(b.y) - static_cast<float>(a.y);
  const double squared = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
  return static_cast<int>(std::sqrt(squared));
}

}  // namespace

cv::Mat binarize(const cv::Mat& map, float threshold) {
  cv::Mat bitmap;
  cv::threshold(map, bitmap, static_cast<double>(threshold), 1.0, cv::THRESH_BINARY);
  bitmap.convertTo(bitmap, CV_8U, 255.0, 0.0);
  return bitmap;
}

MinAreaBox min_area_box(const std::vector<cv::Point>& points) {
  const cv::RotatedRect rect = cv::minAreaRect(points);
  std::array<cv::Point2f, 4> v;
  rect.points(v.data());
  std::stable_sort(v.begin(), v.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  // With equal y the second vertex of a pair wins corner 0 (left) or 1 (right).
  const bool left_ordered = v[1].y > v[0].y;
  const bool right_ordered = v[3].y > v[2].y;
  MinAreaBox box;
  box.corners[0] = left_ordered ? v[0] : v[1];
  box.corners[3] = left_ordered ? v[1] : v[0];
  box.corners[1] = right_ordered ? v[2] : v[3];
  box.corners[2] = right_ordered ? v[3] : v[2];
  box.short_side = std::min(rect.size.width, rect.size.height);
  return box;
}

float contour_score(const cv::Mat& map, const std::vector<cv::Point>& contour) {
  const int w = map.cols;
  const int h = map.rows;
  int xmin = w, ymin = h, xmax = 0, ymax = 0;
  for (const cv::Point& p : contour) {
    const int x = std::clamp(p.x, 0, w - 1);
    const int y = std::clamp(p.y, 0, h - 1);
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
  }
  if (xmax <= xmin || ymax <= ymin) return 0.0f;

  // The mask covers only the contour's bounding rectangle; the contour is
  // drawn into it shifted by the rectangle's origin.
  cv::Mat mask = cv::Mat::zeros(ymax - ymin + 1, xmax - xmin + 1, CV_8UC1);
  const cv::Point* pts = contour.data();
  const int npts = static_cast<int>(contour.size());
  cv::fillPoly(mask, &pts, &npts, 1, cv::Scalar(1), cv::LINE_8, 0, cv::Point(-xmin, -ymin));
  return static_cast<float>(cv::mean(map(cv::Rect(xmin, ymin, mask.cols, mask.rows)), mask)[0]);
}

std::vector<std::vector<cv::Point2d>> expand_box(const std::array<cv::Point2d, 4>& corners, double distance) {
  const Clipper2Lib::PathsD grown = inflate(to_path(corners), distance);
  std::vector<std::vector<cv::Point2d>> polygons;
  polygons.reserve(grown.size());
  for (const Clipper2Lib::PathD& path : grown) {
    std::vector<cv::Point2d>& polygon = polygons.emplace_back();
    polygon.reserve(path.size());
    for (const Clipper2Lib::PointD& p : path) polygon.emplace_back(p.x, p.y);
  }
  return polygons;
}

std::vector<CandidateBox> extract_boxes(const cv::Mat& map, const cv::Mat& bitmap, int source_width,
                                        int source_height, int min_box_side, float box_score_threshold) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

  std::vector<CandidateBox> candidates;
  std::vector<cv::Point> grown_cells;
  for (const std::vector<cv::Point>& contour : contours) {
    const MinAreaBox box1 = min_area_box(contour);
    if (box1.short_side < static_cast<float>(min_box_side)) continue;
    if (box_score_threshold > contour_score(map, contour)) continue;

    std::array<cv::Point2d, 4> corners;
    for (size_t i = 0; i < corners.size(); ++i) corners[i] = cv::Point2d(box1.corners[i].x, box1.corners[i].y);
    const Clipper2Lib::PathD path = to_path(corners);
    const double area = std::abs(Clipper2Lib::Area(path));
    const double length = perimeter(corners);
    if (length < kMinPerimeter) continue;
    // A w x h rectangle grows by 0.75 w h / (w + h): 20 x 5 cells by 3.
    const double distance = area / length * kExpandRatio;

    const Clipper2Lib::PathsD grown = inflate(path, distance);
    if (grown.empty()) continue;
    grown_cells.clear();
    for (const Clipper2Lib::PointD& p : grown.front()) {
      grown_cells.emplace_back(static_cast<int>(std::round(p.x)), static_cast<int>(std::round(p.y)));
    }
    const MinAreaBox box2 = min_area_box(grown_cells);
    if (box2.short_side < static_cast<float>(min_box_side + kExpandedSideMargin)) continue;

    CandidateBox candidate;
    for (size_t i = 0; i < candidate.size(); ++i) {
      candidate[i] = cv::Point(to_source(box2.corners[i].x, map.cols, source_width),
                               to_source(box2.corners[i].y, map.rows, source_height));
    }
    candidates.push_back(candidate);
  }
  return candidates;
}

std::array<cv::Point, 4> order_corners(const std::array<cv::Point, 4>& points) {
  const auto sum = [&](size_t i) { return static_cast<float>(points[i].x) + static_cast<float>(points[i].y); };
  const auto diff = [](const cv::Point& p) { return static_cast<float>(p.x) - static_cast<float>(p.y); };
  size_t smallest = 0, largest = 0;
  for (size_t i = 1; i < points.size(); ++i) {
    if (sum(i) < sum(smallest)) smallest = i;
    if (sum(i) > sum(largest)) largest = i;
  }
  // The other points in index order; when all sums are equal (smallest ==
  // largest) three remain and only the first two are used.
  std::array<size_t, 3> rest{};
  size_t count = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i != smallest && i != largest) rest[count++] = i;
  }
  const cv::Point& a = points[rest[0]];
  const cv::Point& b = points[rest[1]];
  const bool a_is_right = diff(a) > diff(b);
  return {points[smallest], a_is_right ? a : b, points[largest], a_is_right ? b : a};
}

std::vector<TextBox> finalize_boxes(const std::vector<CandidateBox>& candidates, int source_height,
                                    int source_width) {
  std::vector<TextBox> boxes;
  boxes.reserve(candidates.size());
  for (const CandidateBox& candidate : candidates) {
    std::array<cv::Point, 4> corners = order_corners(candidate);
    for (cv::Point& p : corners) {
      p.x = std::min(std::max(p.x, 0), source_width - 1);
      p.y = std::min(std::max(p.y, 0), source_height - 1);
    }
    if (side_length(corners[0], corners[1]) <= kMinFinalSide) continue;
    if (side_length(corners[0], corners[3]) <= kMinFinalSide) continue;
    boxes.emplace_back(corners.begin(), corners.end());
  }
  return boxes;
}

}  // namespace ozmi

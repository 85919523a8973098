#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "detection/box_extraction.h"

namespace ozmi {
namespace {

// The detector's settings.
constexpr int kMinBoxSide = 3;
constexpr float kScoreThreshold = 0.8f;

// A map of `rows` x `cols` cells of 0.1 with `block` set to `value`.
cv::Mat map_with_block(int rows, int cols, const cv::Rect& block, float value) {
  cv::Mat map(rows, cols, CV_32FC1, cv::Scalar(0.1));
  map(block).setTo(value);
  return map;
}

std::vector<CandidateBox> extract(const cv::Mat& map, int source_width, int source_height) {
  return extract_boxes(map, binarize(map, kScoreThreshold), source_width, source_height, kMinBoxSide,
                       kScoreThreshold);
}

// x + 10 y at every cell, so a region's mean follows from its cells' mean x and y.
cv::Mat ramp_map() {
  cv::Mat map(10, 10, CV_32FC1);
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x) map.at<float>(y, x) = static_cast<float>(x + 10 * y);
  return map;
}

TEST(BoxExtraction, BinarizesStrictlyAboveTheThreshold) {
  cv::Mat map(1, 3, CV_32FC1);
  map.at<float>(0, 0) = 0.8f;
  map.at<float>(0, 1) = std::nextafter(0.8f, 1.0f);
  map.at<float>(0, 2) = 1.0f;
  const cv::Mat bitmap = binarize(map, kScoreThreshold);
  ASSERT_EQ(bitmap.type(), CV_8UC1);
  EXPECT_EQ(bitmap.at<uchar>(0, 0), 0);
  EXPECT_EQ(bitmap.at<uchar>(0, 1), 255);
  EXPECT_EQ(bitmap.at<uchar>(0, 2), 255);
}

TEST(BoxExtraction, AMapAtOrBelowTheThresholdHasNoBoxes) {
  const cv::Mat map(40, 100, CV_32FC1, cv::Scalar(0.8f));
  EXPECT_TRUE(extract(map, 100, 40).empty());
}

// A 21 x 6 cell block: its contour runs through the cell centres, so the
// first rectangle is 20 x 5 and grows by 0.75 * 20 * 5 / 25 = 3 cells on
// every side, to x 27..53 and y 7..18.
TEST(BoxExtraction, GrowsThe20By5RectangleByThreeCellsAndMapsToSourcePixels) {
  const cv::Mat map = map_with_block(40, 100, cv::Rect(30, 10, 21, 6), 0.9f);
  struct Case {
    int source_width, source_height;
    CandidateBox expected;
  };
  const Case cases[] = {
      {100, 40, {{{27, 7}, {53, 7}, {53, 18}, {27, 18}}}},
      {200, 80, {{{54, 14}, {106, 14}, {106, 36}, {54, 36}}}},  // source twice the map's size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_width);
    const std::vector<CandidateBox> boxes = extract(map, c.source_width, c.source_height);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], c.expected);
  }
}

// Corners past the map are held at W0 / H0 (or 0) by the mapping and brought
// to W0 - 1 / H0 - 1 by finalize_boxes.
TEST(BoxExtraction, ClampsCornersToTheSourceThenClipsThemToTheImage) {
  struct Case {
    cv::Rect block;
    CandidateBox candidate;
    TextBox final_box;
  };
  const Case cases[] = {
      // grown to x 76..102, y 31..42
      {cv::Rect(79, 34, 21, 6), {{{76, 31}, {100, 31}, {100, 40}, {76, 40}}}, {{76, 31}, {99, 31}, {99, 39}, {76, 39}}},
      // grown to x -3..23, y -3..8
      {cv::Rect(0, 0, 21, 6), {{{0, 0}, {23, 0}, {23, 8}, {0, 8}}}, {{0, 0}, {23, 0}, {23, 8}, {0, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const std::vector<CandidateBox> boxes = extract(map_with_block(40, 100, c.block, 0.9f), 100, 40);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], c.candidate);
    EXPECT_EQ(finalize_boxes(boxes, 40, 100), std::vector<TextBox>{c.final_box});
  }
}

// A 4-cell-tall block gives a first rectangle of short side exactly 3 and is
// kept: it grows by 1.5 * 60 / 46 = 1.96 to x 28..52, y 8..15. A 3-cell-tall
// block (short side 2) is dropped.
TEST(BoxExtraction, AFirstRectangleWithShortSideThreeIsKept) {
  const std::vector<CandidateBox> kept = extract(map_with_block(40, 100, cv::Rect(30, 10, 21, 4), 0.9f), 100, 40);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], (CandidateBox{{{28, 8}, {52, 8}, {52, 15}, {28, 15}}}));
  EXPECT_TRUE(extract(map_with_block(40, 100, cv::Rect(30, 10, 21, 3), 0.9f), 100, 40).empty());
}

// A 20 x 5 block of 0.875 with a hole of 10 cells in its middle row. The
// outer contour's fill covers the hole, so the score is
// (90 * 0.875 + 10 * hole) / 100: 0.8 exactly for a hole of 0.125 (kept),
// 0.79 for a hole of 0.025 (dropped). The hole's own contour is only 2
// cells tall and fails the size test.
TEST(BoxExtraction, KeepsAScoreOfExactlyTheThresholdAndDropsOneBelow) {
  struct Case {
    float hole;
    float score;
    size_t boxes;
  };
  const Case cases[] = {{0.125f, 0.8f, 1}, {0.025f, 0.79f, 0}};
  const std::vector<cv::Point> outline{{30, 10}, {30, 14}, {49, 14}, {49, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hole);
    cv::Mat map = map_with_block(40, 100, cv::Rect(30, 10, 20, 5), 0.875f);
    map(cv::Rect(35, 12, 10, 1)).setTo(c.hole);
    EXPECT_EQ(contour_score(map, outline), c.score);
    EXPECT_EQ(extract(map, 100, 40).size(), c.boxes);
  }
}

TEST(BoxExtraction, ContourScoreIsTheMeanInsideTheContourOutlineIncluded) {
  const cv::Mat map = ramp_map();
  struct Case {
    const char* name;
    std::vector<cv::Point> contour;
    float score;
  };
  const Case cases[] = {
      // cells x 2..5, y 2..4: mean x 3.5, mean y 3
      {"rectangle", {{2, 2}, {5, 2}, {5, 4}, {2, 4}}, 33.5f},
      // the 15 cells with x + y <= 4: mean x = mean y = 20 / 15
      {"triangle", {{0, 0}, {4, 0}, {0, 4}}, 44.0f / 3.0f},
      // clamped to the whole map: mean x 4.5, mean y 4.5
      {"beyond the map", {{-5, -5}, {20, -5}, {20, 20}, {-5, 20}}, 49.5f},
      {"single row", {{2, 3}, {7, 3}}, 0.0f},
      {"single column", {{4, 1}, {4, 6}}, 0.0f},
      {"single point", {{4, 4}}, 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(contour_score(map, c.contour), c.score, 1e-4) << c.name;
}

TEST(BoxExtraction, MinAreaBoxOrdersLeftAndRightPairsByHeight) {
  struct Case {
    const char* name;
    std::vector<cv::Point> points;
    std::array<cv::Point2f, 4> corners;
    float short_side;
  };
  const Case cases[] = {
      {"axis-aligned", {{50, 20}, {10, 5}, {10, 20}, {50, 5}}, {{{10, 5}, {50, 5}, {50, 20}, {10, 20}}}, 15.0f},
      // sides (20, 10) and (-5, 10): lengths sqrt(500) and sqrt(125)
      {"tilted", {{10, 0}, {30, 10}, {25, 20}, {5, 10}}, {{{10, 0}, {30, 10}, {25, 20}, {5, 10}}}, 11.18034f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MinAreaBox box = min_area_box(c.points);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(box.corners[i].x, c.corners[i].x, 1e-3) << i;
      EXPECT_NEAR(box.corners[i].y, c.corners[i].y, 1e-3) << i;
    }
    EXPECT_NEAR(box.short_side, c.short_side, 1e-3);
  }
}

// Distance from p to the axis-aligned rectangle [x0, x1] x [y0, y1].
double distance_to_rect(const cv::Point2d& p, double x0, double y0, double x1, double y1) {
  const double dx = std::max({x0 - p.x, 0.0, p.x - x1});
  const double dy = std::max({y0 - p.y, 0.0, p.y - y1});
  return std::hypot(dx, dy);
}

TEST(BoxExtraction, ExpandBoxGrowsOutwardWithRoundedCorners) {
  const std::array<cv::Point2d, 4> corners{{{10, 10}, {30, 10}, {30, 15}, {10, 15}}};
  const std::vector<std::vector<cv::Point2d>> grown = expand_box(corners, 3.0);
  ASSERT_EQ(grown.size(), 1u);
  const std::vector<cv::Point2d>& polygon = grown[0];
  double xmin = 1e9, ymin = 1e9, xmax = -1e9, ymax = -1e9;
  for (const cv::Point2d& p : polygon) {
    xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
    // Every vertex lies at the offset distance (on the 0.01 grid): a sharp
    // corner such as (7, 7) would be 4.24 away.
    EXPECT_NEAR(distance_to_rect(p, 10, 10, 30, 15), 3.0, 0.015) << p;
  }
  // 26 x 11 around the 20 x 5 rectangle.
  EXPECT_NEAR(xmin, 7.0, 0.01);
  EXPECT_NEAR(xmax, 33.0, 0.01);
  EXPECT_NEAR(ymin, 7.0, 0.01);
  EXPECT_NEAR(ymax, 18.0, 0.01);
  EXPECT_GT(polygon.size(), 8u);  // arcs at the corners, not four mitred points
}

TEST(BoxExtraction, OrderCornersUsesSumsAndDifferencesWithFirstMatchTies) {
  using Quad = std::array<cv::Point, 4>;
  struct Case {
    const char* name;
    Quad points, ordered;
  };
  const Case cases[] = {
      {"axis-aligned", {{{50, 20}, {10, 5}, {10, 20}, {50, 5}}}, {{{10, 5}, {50, 5}, {50, 20}, {10, 20}}}},
      {"tilted", {{{10, 0}, {30, 10}, {25, 20}, {5, 10}}}, {{{10, 0}, {30, 10}, {25, 20}, {5, 10}}}},
      // all sums 4: index 0 is both corner 0 and 2; corners 1 and 3 come from
      // indices 1 and 2 (x - y of -4 and 4), index 3 is unused
      {"equal sums", {{{2, 2}, {0, 4}, {4, 0}, {1, 3}}}, {{{2, 2}, {4, 0}, {2, 2}, {0, 4}}}},
      {"tied smallest sum", {{{5, 0}, {0, 5}, {10, 10}, {6, 6}}}, {{{5, 0}, {6, 6}, {10, 10}, {0, 5}}}},
      {"tied largest sum", {{{0, 0}, {10, 0}, {0, 10}, {7, 3}}}, {{{0, 0}, {7, 3}, {10, 0}, {0, 10}}}},
      // equal x - y: the second rest point becomes corner 1
      {"tied difference", {{{0, 0}, {3, 3}, {10, 10}, {5, 5}}}, {{{0, 0}, {5, 5}, {10, 10}, {3, 3}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_corners(c.points), c.ordered) << c.name;
}

TEST(BoxExtraction, FinalizeKeepsSidesOfFourPixelsAndDropsThree) {
  struct Case {
    const char* name;
    CandidateBox candidate;
    std::vector<TextBox> result;
  };
  const Case cases[] = {
      {"4 x 4", {{{10, 10}, {14, 10}, {14, 14}, {10, 14}}}, {{{10, 10}, {14, 10}, {14, 14}, {10, 14}}}},
      {"3 wide", {{{10, 10}, {13, 10}, {13, 14}, {10, 14}}}, {}},
      {"3 tall", {{{10, 10}, {14, 10}, {14, 13}, {10, 13}}}, {}},
      {"scrambled", {{{14, 14}, {10, 10}, {10, 14}, {14, 10}}}, {{{10, 10}, {14, 10}, {14, 14}, {10, 14}}}},
      // sides sqrt(17) = 4.12 -> 4 kept; sqrt(13) = 3.61 -> 3 dropped
      {"tilted 4.12", {{{10, 10}, {14, 11}, {13, 15}, {9, 14}}}, {{{10, 10}, {14, 11}, {13, 15}, {9, 14}}}},
      {"tilted 3.61", {{{10, 10}, {13, 12}, {11, 15}, {8, 13}}}, {}},
      // held at W0 = 100 and H0 = 40 by the mapping, clipped to 99 and 39
      {"whole image", {{{0, 0}, {100, 0}, {100, 40}, {0, 40}}}, {{{0, 0}, {99, 0}, {99, 39}, {0, 39}}}},
      // 4 wide before clipping, 3 after
      {"thinned by the clip", {{{96, 10}, {100, 10}, {100, 20}, {96, 20}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(finalize_boxes({c.candidate}, 40, 100), c.result) << c.name;
}

TEST(BoxExtraction, FinalizeKeepsTheCandidateOrder) {
  const std::vector<CandidateBox> candidates{
      {{{50, 20}, {70, 20}, {70, 30}, {50, 30}}},
      {{{10, 10}, {12, 10}, {12, 30}, {10, 30}}},  // too thin
      {{{0, 0}, {20, 0}, {20, 10}, {0, 10}}},
  };
  const std::vector<TextBox> expected{{{50, 20}, {70, 20}, {70, 30}, {50, 30}}, {{0, 0}, {20, 0}, {20, 10}, {0, 10}}};
  EXPECT_EQ(finalize_boxes(candidates, 40, 100), expected);
}

}  // namespace
}  // namespace ozmi

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/reading_order.h"

namespace ozmi {
namespace {

// A region whose first corner is `top_left`; the other three corners are
// derived from it, so a mix-up of corners between regions would show.
Region box_at(cv::Point2f top_left) {
  const cv::Point2f p = top_left;
  return {p, {p.x + 40.0f, p.y + 1.0f}, {p.x + 41.0f, p.y + 12.0f}, {p.x - 1.0f, p.y + 11.0f}};
}

std::vector<Region> boxes_at(const std::vector<cv::Point2f>& corners) {
  std::vector<Region> boxes;
  for (const cv::Point2f& c : corners) boxes.push_back(box_at(c));
  return boxes;
}

std::string describe(const std::vector<cv::Point2f>& corners) {
  std::string s;
  for (const cv::Point2f& c : corners) s += "(" + std::to_string(c.x) + "," + std::to_string(c.y) + ") ";
  return s;
}

TEST(ReadingOrder, OrdersFirstCornersAsWorkedOutByHand) {
  struct Case {
    const char* what;
    std::vector<cv::Point2f> in, expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"one box", {{7, 3}}, {{7, 3}}},
      // The third moves before the second (8 apart, further left) and stops at
      // the first (16 apart), so the result is not sorted by y.
      {"tolerance between neighbours", {{30, 0}, {40, 8}, {20, 16}}, {{30, 0}, {20, 16}, {40, 8}}},
      {"same, detector order reversed", {{20, 16}, {40, 8}, {30, 0}}, {{30, 0}, {20, 16}, {40, 8}}},
      // After (40,8) passes (50,0), (30,16) meets (50,0), 16 above, and stays.
      {"inner loop stops at first failing pair", {{50, 0}, {40, 8}, {30, 16}}, {{40, 8}, {50, 0}, {30, 16}}},
      {"9.9 apart: same line, order of x", {{50, 0}, {20, 9.9f}}, {{20, 9.9f}, {50, 0}}},
      {"10 apart: separate lines, order of y", {{50, 0}, {20, 10}}, {{50, 0}, {20, 10}}},
      {"same y: ascending x", {{30, 5}, {10, 5}, {20, 5}}, {{10, 5}, {20, 5}, {30, 5}}},
      {"same y, other input order", {{20, 5}, {30, 5}, {10, 5}}, {{10, 5}, {20, 5}, {30, 5}}},
      {"lower and further left stays after", {{50, 0}, {10, 30}}, {{50, 0}, {10, 30}}},
      {"same x is never exchanged", {{10, 4}, {10, 0}}, {{10, 0}, {10, 4}}},
      {"two lines of two", {{90, 52}, {80, 2}, {10, 50}, {5, 0}}, {{5, 0}, {80, 2}, {10, 50}, {90, 52}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + describe(c.in));
    const std::vector<Region> ordered = order_boxes(boxes_at(c.in));
    EXPECT_EQ(ordered, boxes_at(c.expected));
  }
}

TEST(ReadingOrder, OnlyTheFirstCornerDecides) {
  // A tall region starting 10 above a line of short ones comes first, though
  // its bottom lies far below them.
  const Region tall = {{200, 0}, {260, 0}, {260, 300}, {200, 300}};
  const Region left = box_at({10, 10});
  const Region right = box_at({100, 12});
  const std::vector<Region> ordered = order_boxes({right, tall, left});
  EXPECT_EQ(ordered, (std::vector<Region>{tall, left, right}));
}

}  // namespace
}  // namespace ozmi

/*
 * Builds blank crops of chosen sizes and checks the index order by width over height, then how
 * that order is cut into batches; only the crops' dimensions matter, so their pixels stay zero.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

#include "common/crop_order.h"

namespace ozmi {
namespace {

TEST(SortByAspect, OrdersIndicesByAscendingWidthOverHeight) {
  struct Case {
    std::vector<std::pair<int, int>> sizes;  // width x height
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {{}, {}},
      {{{30, 10}}, {0}},
      // 3.0, 0.5, 1.0, 10.0
      {{{30, 10}, {5, 10}, {48, 48}, {1000, 100}}, {1, 2, 0, 3}},
      // 5/3 and 4/3 would both be 1 in integer division; 7/6 = 1.1666666
      {{{5, 3}, {4, 3}, {7, 6}}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<cv::Mat> crops;
    // The table gives width first, while cv::Mat takes rows first, hence h before w.
    for (const auto& [w, h] : c.sizes) crops.emplace_back(h, w, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(sort_indices_by_aspect(crops), c.order) << "first of " << c.sizes.size() << " crops";
  }
}

TEST(AspectBatches, TakeTheAspectOrderInBatchesOfTheGivenSize) {
  // Ratios 7, 1, 6, 2, 5, 3, 4 (widths over a height of 10).
  std::vector<cv::Mat> crops;
  for (const int w : {70, 10, 60, 20, 50, 30, 40}) crops.emplace_back(10, w, CV_8UC3, cv::Scalar::all(0));
  using Batches = std::vector<std::vector<size_t>>;
  // Ascending ratios 1 to 7 sit at indices 1, 3, 5, 6, 4, 2, 0, so batches of six leave index 0
  // alone.
  EXPECT_EQ(aspect_batches(crops, 6), (Batches{{1, 3, 5, 6, 4, 2}, {0}}));
  EXPECT_EQ(aspect_batches(crops, 3), (Batches{{1, 3, 5}, {6, 4, 2}, {0}}));
  EXPECT_EQ(aspect_batches(crops, 7), (Batches{{1, 3, 5, 6, 4, 2, 0}}));
  // No crops must give no batches, not one empty batch.
  EXPECT_EQ(aspect_batches({}, 6), Batches{});
}

}  // namespace
}  // namespace ozmi

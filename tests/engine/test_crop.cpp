#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "engine/crop.h"

namespace ozmi {
namespace {

// Seeded noise in 1..255, so that no pixel of the source is black.
cv::Mat random_image(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::RNG rng(20240611);
  rng.fill(image, cv::RNG::UNIFORM, cv::Scalar::all(1), cv::Scalar::all(256));
  return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(CropBox, AnAxisAlignedBoxIsAPureTranslation) {
  const cv::Mat image = random_image(150, 200);
  const cv::Mat crop = crop_box(image, {{10, 20}, {110, 20}, {110, 50}, {10, 50}});
  EXPECT_EQ(crop.cols, 100);
  EXPECT_EQ(crop.rows, 30);
  // An exact integer shift samples every pixel at a whole position, where the
  // cubic kernel is (0, 1, 0, 0): the crop is the region, bit for bit.
  EXPECT_TRUE(same_pixels(crop, image(cv::Rect(10, 20, 100, 30))));
}

TEST(CropBox, SizeFollowsTheLongerSideTruncated) {
  struct Case {
    const char* what;
    Region box;
    int cols, rows;
  };
  const Case cases[] = {
      // top 100, bottom 90, left and right sqrt(5^2 + 40^2) = 40.31
      {"longer of top and bottom", {{0, 0}, {100, 0}, {95, 40}, {5, 40}}, 100, 40},
      {"longer of left and right", {{0, 0}, {60, 0}, {60, 25}, {0, 20}}, 60, 25},
      {"99.9 truncates to 99", {{0, 0}, {99.9f, 0}, {99.9f, 20}, {0, 20}}, 99, 20},
      {"all corners equal", {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, 1, 1},
      {"flat box keeps one row", {{0, 10}, {50, 10}, {50, 10}, {0, 10}}, 50, 1},
      // 20 cols x 30 rows has ratio exactly 1.5: turned to 30 x 20.
      {"ratio 1.5 is turned", {{0, 0}, {20, 0}, {20, 30}, {0, 30}}, 30, 20},
      {"ratio below 1.5 is not", {{0, 0}, {20, 0}, {20, 29}, {0, 29}}, 20, 29},
  };
  const cv::Mat image = random_image(60, 120);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat crop = crop_box(image, c.box);
    EXPECT_EQ(crop.cols, c.cols);
    EXPECT_EQ(crop.rows, c.rows);
    EXPECT_EQ(crop.type(), CV_8UC3);
  }
}

TEST(CropBox, TallCropsTurnCounterClockwise) {
  const cv::Mat image = random_image(40, 40);
  const int w = 20, h = 30;  // warped crop: 20 cols x 30 rows, a pure translation of image(0..29, 0..19)
  const cv::Mat crop = crop_box(image, {{0, 0}, {20, 0}, {20, 30}, {0, 30}});
  ASSERT_EQ(crop.cols, h);
  ASSERT_EQ(crop.rows, w);
  // The warped crop's top-right pixel ends at the top-left.
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 0), image.at<cv::Vec3b>(0, w - 1));
  // Counter-clockwise: warped (r, c) lands at (w - 1 - c, r).
  int mismatches = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) mismatches += crop.at<cv::Vec3b>(w - 1 - c, r) != image.at<cv::Vec3b>(r, c);
  EXPECT_EQ(mismatches, 0);
}

TEST(CropBox, OutsideTheImageRepeatsTheEdgePixels) {
  const cv::Mat image = random_image(50, 50);
  // Reaches 10 columns past the left edge: a translation by 10.
  const cv::Mat crop = crop_box(image, {{-10, 10}, {20, 10}, {20, 20}, {-10, 20}});
  ASSERT_EQ(crop.size(), cv::Size(30, 10));
  int mismatches = 0;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) mismatches += crop.at<cv::Vec3b>(r, c) != image.at<cv::Vec3b>(10 + r, 0);
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(same_pixels(crop(cv::Rect(10, 0, 20, 10)), image(cv::Rect(0, 10, 20, 10))));
}

}  // namespace
}  // namespace ozmi

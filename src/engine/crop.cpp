#include "engine/crop.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace ozmi {

namespace {

// A crop this many times taller than wide holds vertical text.
constexpr float kTallRatio = 1.5f;

// Distance between two corners: the differences in float, the rest in double,
// the length back in float.
float side_length(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// Truncates a side length toward zero; a degenerate side still gives 1 pixel.
int pixel_extent(float length) { return std::max(static_cast<int>(length), 1); }

}  // namespace

cv::Mat crop_box(const cv::Mat& image, const Region& region) {
  const cv::Point2f* const src = region.corners.data();
  const float top = side_length(src[0], src[1]);
  const float bottom = side_length(src[2], src[3]);
  const float right = side_length(src[1], src[2]);
  const float left = side_length(src[0], src[3]);
  const int width = pixel_extent(std::max(bottom, top));
  const int height = pixel_extent(std::max(right, left));

  // The destination corners sit at W and H, not W-1 and H-1: for an
  // axis-aligned region of integer corners the map is then a pure translation.
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const cv::Point2f dst[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
  const cv::Mat transform = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);

  cv::Mat crop;
  cv::warpPerspective(image, crop, transform, cv::Size(width, height), cv::INTER_CUBIC, cv::BORDER_REPLICATE,
                      cv::Scalar(0));

  if (crop.rows > 0 && crop.cols > 0 &&
      static_cast<float>(crop.rows) / static_cast<float>(crop.cols) >= kTallRatio) {
    cv::Mat turned;
    cv::rotate(crop, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
  }
  return crop;
}

}  // namespace ozmi

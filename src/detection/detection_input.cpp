#include "detection/detection_input.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace ozmi {
namespace {

// Tensor sides are whole units of this many pixels.
constexpr int kSideUnit = 32;
// Images whose height plus width is below this are padded to at least one unit per side.
constexpr int kSmallImageSum = 64;

int tensor_side(int side, float ratio) {
  // 48 -> roundf(1.5) = 2 units -> 64; 47 -> roundf(1.47) = 1 unit -> 32.
  const int pixels = static_cast<int>(std::roundf(static_cast<float>(side) * ratio * 0.03125f) * 32.0f);
  return std::max(pixels, kSideUnit);
}

}  // namespace

cv::Size detection_tensor_size(int height, int width, int max_input_side) {
  const int longest = std::max(height, width);
  const float ratio =
      longest > max_input_side ? static_cast<float>(max_input_side) / static_cast<float>(longest) : 1.0f;
  return cv::Size(tensor_side(width, ratio), tensor_side(height, ratio));
}

DetectionInput prepare_detection_input(const cv::Mat& image, int max_input_side,
                                       const std::array<float, 3>& channel_mean,
                                       const std::array<float, 3>& channel_scale) {
  // Three float channels are written per pixel and split into three planes:
  // any other layout would overrun the row or the planes.
  if (image.type() != CV_8UC3) {
    throw std::invalid_argument("detection input must be 8-bit with 3 channels, got OpenCV type " +
                                std::to_string(image.type()));
  }
  // Tiny images get black pixels below and to the right, e.g. 40 x 10 -> 40 x 32;
  // an image such as 30 x 40 (sum 70) is left as it is.
  cv::Mat working = image;
  if (image.rows + image.cols < kSmallImageSum) {
    working = cv::Mat::zeros(std::max(kSideUnit, image.rows), std::max(kSideUnit, image.cols), image.type());
    image.copyTo(working(cv::Rect(0, 0, image.cols, image.rows)));
  }

  const cv::Size target = detection_tensor_size(working.rows, working.cols, max_input_side);
  cv::Mat resized = working;
  if (target != working.size()) cv::resize(working, resized, target, 0.0, 0.0, cv::INTER_LINEAR);

  // Normalised straight from the 8-bit pixels into the tensor's planes, R
  // first: the same float operations as a float copy normalised and then
  // split, without the two full-size float images in between.
  const int rows = target.height;
  const int cols = target.width;
  const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  DetectionInput input{std::vector<float>(3 * plane), {1, 3, rows, cols}};
  float* const planes[3] = {input.data.data(), input.data.data() + plane, input.data.data() + 2 * plane};
  for (int y = 0; y < rows; ++y) {
    const uchar* p = resized.ptr<uchar>(y);
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(cols);
    for (int x = 0; x < cols; ++x, p += 3) {
      for (int c = 0; c < 3; ++c) {
        planes[c][row + static_cast<size_t>(x)] = (static_cast<float>(p[c]) - channel_mean[c]) * channel_scale[c];
      }
    }
  }
  return input;
}

}  // namespace ozmi

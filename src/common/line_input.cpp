#include "common/line_input.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/crop_order.h"

namespace ozmi {

int line_columns(const cv::Mat& crop, int max_columns) {
  const float wanted = std::ceil(static_cast<float>(kLineRows) * aspect_ratio(crop));
  // Limited while still a float, so a huge ratio never overflows the int.
  if (wanted > static_cast<float>(max_columns)) return max_columns;
  return std::max(static_cast<int>(wanted), 1);
}

void write_line_block(const cv::Mat& crop, int columns, int block_columns, float* block) {
  // The rows below are read as three floats per pixel: a grey or BGRA crop
  // would be read out of step and past its end.
  if (crop.type() != CV_8UC3) {
    throw std::invalid_argument("line crop must be 8-bit with 3 channels, got OpenCV type " +
                                std::to_string(crop.type()));
  }
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(columns, kLineRows), 0.0, 0.0, cv::INTER_LINEAR);
  cv::Mat scaled;
  resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0);
  scaled -= cv::Scalar(0.5, 0.0, 0.0, 0.0);
  scaled /= 0.5;

  const size_t plane = static_cast<size_t>(kLineRows) * static_cast<size_t>(block_columns);
  for (int y = 0; y < kLineRows; ++y) {
    const cv::Vec3f* pixels = scaled.ptr<cv::Vec3f>(y);
    for (int c = 0; c < 3; ++c) {
      float* out = block + c * plane + static_cast<size_t>(y) * block_columns;
      for (int x = 0; x < columns; ++x) out[x] = pixels[x][c];
    }
  }
}

LineBatch make_line_batch(const std::vector<cv::Mat>& crops, const std::vector<size_t>& indices, int columns) {
  LineBatch batch{indices, columns, {}};
  const size_t block = 3 * static_cast<size_t>(kLineRows) * static_cast<size_t>(columns);
  batch.data.assign(indices.size() * block, 0.0f);
  for (size_t k = 0; k < indices.size(); ++k) {
    const cv::Mat& crop = crops[indices[k]];
    write_line_block(crop, line_columns(crop, columns), columns, batch.data.data() + k * block);
  }
  return batch;
}

}  // namespace ozmi

// The line-image input that the angle classifier and the English recogniser
// share: a crop resized to 48 rows with its shape kept, scaled, and laid out
// left-aligned as three planes of a zero-padded block.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ozmi {

// Rows of every line-image input.
inline constexpr int kLineRows = 48;

// Columns a crop keeps once resized to 48 rows: ceil(48 * ratio) in float,
// limited to [1, max_columns]. A 96 x 48 crop keeps 96, a 10 x 100 crop
// ceil(4.8) = 5, a 1000 x 100 crop with max_columns 320 is squeezed to 320.
int line_columns(const cv::Mat& crop, int max_columns);

// Resizes `crop` (8-bit, 3 channels; other types throw std::invalid_argument)
// bilinearly to `columns` x 48 and writes it into `block`, 3 planes of
// 48 x `block_columns` floats, columns 0..columns-1 of each row; the rest of
// the block is left as it is (the callers hand in zeros). A value v becomes
// (v/255 - 0.5)/0.5 = 2v/255 - 1 in plane 0 and (v/255)/0.5 = 2v/255 in
// planes 1 and 2: only the first channel is centred, as both models expect.
void write_line_block(const cv::Mat& crop, int columns, int block_columns, float* block);

// One batch of line images as the classifier and the English recogniser give
// it to their models: the crops at `crops` (indices into the caller's list,
// in batch order), each a zero-padded block of 3 x 48 x `columns` floats, one
// block after the other in `data`.
struct LineBatch {
  std::vector<size_t> crops;
  int columns = 0;
  std::vector<float> data;

  // [number of crops, 3, 48, columns]
  std::array<int64_t, 4> shape() const {
    return {static_cast<int64_t>(crops.size()), 3, kLineRows, static_cast<int64_t>(columns)};
  }
};

// The batch of the crops at `indices`, each resized to 48 rows and at most
// `columns` columns (line_columns) and written left-aligned into its block.
// The buffer is allocated once for the whole batch.
LineBatch make_line_batch(const std::vector<cv::Mat>& crops, const std::vector<size_t>& indices, int columns);

}  // namespace ozmi

// The line-image input that the angle classifier and the English recogniser
// share: a crop resized to 48 rows with its shape kept, scaled, and laid out
// left-aligned as three planes of a zero-padded block.
#pragma once

#include <opencv2/core.hpp>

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

}  // namespace ozmi

// Reading the input image: the file checked before it is opened, its size
// checked against a pixel limit before it is decoded, and transparent pixels
// composed over white.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ozmi {

// The most pixels (height x width) an input image may hold once decoded:
// 50 million, room for an A4 page scanned at 600 dpi (7016 x 4960, 34.8
// million) or a US Legal page at 600 dpi (8400 x 5100, 42.8 million), and
// about 150 MB as 8-bit BGR. OpenCV's own limit is 2^30 pixels, 3 GB per copy.
inline constexpr int64_t kMaxImagePixels = 50'000'000;

// What the first bytes of an image file tell without decoding it.
struct ImageHeader {
  int64_t width = 0;
  int64_t height = 0;
  // The file may hold an alpha channel (or a transparent colour) that the
  // colour reading drops: PNG colour types 4 and 6 or a tRNS chunk, TIFF with
  // 2 or 4 samples or extra samples, WebP with alpha, 32-bit BMP or Sun
  // raster, PAM of depth 2 or 4.
  bool may_have_alpha = false;
};

// The header of a PNG, JPEG, BMP, TIFF, WebP, PNM (P1 to P6), PAM (P7), PFM,
// Sun raster or Radiance HDR file; nothing for any other content (JPEG 2000,
// OpenEXR), or when the header cannot be read.
std::optional<ImageHeader> read_image_header(const std::string& path);

// Reads the image as 8-bit, 3-channel BGR, exactly as cv::imread with
// IMREAD_COLOR reads it, except that pixels that are not fully opaque are
// composed over white: (v * a + 255 * (255 - a)) / 255, rounded. An opaque
// image is returned unchanged. Throws std::runtime_error "Cannot read image:
// <path>" when nothing that is a regular file (or a link to one) is at the
// path, before opening it (a FIFO would block for ever), or when it does not
// decode; "Cannot read image: <path>: <h> x <w> pixels exceed the limit of
// 50000000 pixels" when it is too large, refused from the header before
// decoding where the format is one of read_image_header's (other formats are
// checked once decoded, within OpenCV's own limit); and "Cannot read
// image: <path>: <OpenCV's message>" when the decoder raises. In every message
// a zero byte of the path is shown as \x00.
//
// A multi-page file (TIFF) is read as its first page.
cv::Mat read_image(const std::string& path);

// Composes `bgr` (CV_8UC3) over white where `alpha` (CV_8UC1, same size) is
// below 255; pixels with alpha 255 keep their values exactly.
void compose_over_white(cv::Mat& bgr, const cv::Mat& alpha);

// Swaps the first and third channel of a CV_8UC3 image in place: the BGR to
// RGB conversion without a second full-size image.
void swap_red_blue(cv::Mat& image);

}  // namespace ozmi

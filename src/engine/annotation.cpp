/*
 * Draws on the caller's canvas in place and then stores it as a file. Outlines and labels both use
 * corners truncated to integers, so each label lines up with its outline. The engine draws all
 * outlines before the first label, which keeps text on top of the lines. Choosing the path touches
 * no file; only the write does.
 */
#include "engine/annotation.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ozmi {

namespace {

namespace fs = std::filesystem;

const cv::Scalar kOutlineColour(0, 255, 0);
constexpr int kOutlineThickness = 2;
const cv::Scalar kLabelColour(200, 200, 0);
constexpr double kLabelScale = 0.4;
constexpr int kLabelThickness = 1;
constexpr int kLabelLift = 2;  // pixels between the region's top edge and the baseline

// True when something now exists at `path` that the writer can have produced:
// a non-empty regular file, or a special file such as a device.
bool written(const std::string& path) {
  // With an error code, a failed lookup makes the answer false instead of throwing a filesystem
  // exception past write_annotated's own message.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return false;
  // A device has no meaningful file size, so the size test below is kept for regular files.
  if (!fs::is_regular_file(status)) return true;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

void draw_outlines(cv::Mat& canvas, const std::vector<Region>& regions) {
  for (const Region& region : regions) {
    const std::vector<std::vector<cv::Point>> polygon{to_int_points(region)};
    cv::polylines(canvas, polygon, /*isClosed=*/true, kOutlineColour, kOutlineThickness, cv::LINE_8, 0);
  }
}

cv::Point label_origin(const std::vector<cv::Point>& points) {
  const cv::Rect bounds = cv::boundingRect(points);
  return {bounds.x, std::max(0, bounds.y - kLabelLift)};
}

void draw_label(cv::Mat& canvas, const std::vector<cv::Point>& points, const std::string& text) {
  cv::putText(canvas, text, label_origin(points), cv::FONT_HERSHEY_SIMPLEX, kLabelScale, kLabelColour,
              kLabelThickness, cv::LINE_AA, /*bottomLeftOrigin=*/false);
}

std::string annotated_output_path(const std::string& filepath, const std::string& annotated_path) {
  if (!annotated_path.empty()) {
    if (annotated_path.find('\0') != std::string::npos) {
      throw std::runtime_error("Invalid annotated_path: contains a zero byte");
    }
    return annotated_path;
  }
  const fs::path input(filepath);
  // A bare name has an empty parent path, so "photo.jpg" gives "photo_annotated.png" without a
  // leading separator.
  return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

void write_annotated(const std::string& output_path, const cv::Mat& canvas) {
  // The disk is checked only after imwrite reports success, since that result alone does not prove
  // a non-empty file exists.
  if (!cv::imwrite(output_path, canvas) || !written(output_path)) {
    throw std::runtime_error("Cannot write annotated image: " + output_path);
  }
}

}  // namespace ozmi

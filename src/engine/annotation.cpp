#include "engine/annotation.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/file_checks.h"

namespace ozmi {

namespace {

namespace fs = std::filesystem;

const cv::Scalar kOutlineColour(0, 255, 0);
constexpr int kOutlineThickness = 2;
const cv::Scalar kLabelColour(200, 200, 0);
constexpr double kLabelScale = 0.4;
constexpr int kLabelThickness = 1;
constexpr int kLabelLift = 2;  // pixels between the region's top edge and the baseline

std::string cannot_write(const std::string& output_path, const std::string& why = "") {
  return "Cannot write annotated image: " + printable(output_path) + why;
}

// Writes all of `bytes` to `fd`; false on any failure.
bool write_all(int fd, const std::vector<uchar>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file of its own beside `output_path`, created exclusively (never through
// a link or over an existing file) with the permissions a new file gets.
// Returns the descriptor and sets `temp_path`; -1 when none can be made.
int create_temporary(const fs::path& output_path, std::string& temp_path) {
  const fs::path folder = output_path.has_parent_path() ? output_path.parent_path() : fs::path(".");
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    temp_path = (folder / ("." + output_path.filename().string() + suffix)).string();
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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

void refuse_overwriting_input(const std::string& filepath, const std::string& output_path) {
  std::error_code ec;
  if (fs::equivalent(filepath, output_path, ec) && !ec) {
    throw std::runtime_error(cannot_write(output_path, " is the input image"));
  }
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
  // The rename below replaces whatever name is there, a link included (its
  // target is left alone). A device, FIFO, socket or folder there, or a link
  // to one of them, is not replaced.
  std::error_code ec;
  const fs::file_status name = fs::symlink_status(output_path, ec);
  if (!ec && fs::exists(name) && !fs::is_regular_file(name)) {
    const fs::file_status target = fs::status(output_path, ec);
    const bool replaceable = fs::is_symlink(name) && (ec || !fs::exists(target) || fs::is_regular_file(target));
    if (!replaceable) throw std::runtime_error(cannot_write(output_path, " is not a regular file"));
  }

  // Encoded whole first: an extension without an encoder fails here, with
  // the image library's own exception, before any file is made.
  std::vector<uchar> bytes;
  if (!cv::imencode(fs::path(output_path).extension().string(), canvas, bytes)) {
    throw std::runtime_error(cannot_write(output_path));
  }

  // A complete file under a name of its own, then renamed over the output:
  // a failed or interrupted write never leaves a half-written file under the
  // output name, and never writes through a link into another file.
  std::string temp_path;
  const int fd = create_temporary(fs::path(output_path), temp_path);
  if (fd < 0) throw std::runtime_error(cannot_write(output_path));
  const bool complete = write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!complete || !closed || ::rename(temp_path.c_str(), output_path.c_str()) != 0) {
    ::unlink(temp_path.c_str());
    throw std::runtime_error(cannot_write(output_path));
  }
}

}  // namespace ozmi

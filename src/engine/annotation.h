// The annotated image: every region outlined in green on a copy of the input,
// its recognised text written just above it, and the picture written to disk.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "engine/region.h"

namespace ozmi {

// Draws every region, in the order given, as a closed green polyline
// (B, G, R = 0, 255, 0), 2 pixels thick, on the BGR canvas. Points are
// truncated toward zero first.
void draw_outlines(cv::Mat& canvas, const std::vector<Region>& regions);

// Where a region's label starts: the left edge and two pixels above the top
// edge of the region's upright bounding rectangle, that is the left end of the
// text's baseline. A region touching the top of the image (top row 0, 1 or 2)
// gets y 0, so its label stays on the image.
cv::Point label_origin(const std::vector<cv::Point>& points);

// Writes `text` (UTF-8 bytes; the simple font covers printable ASCII) at
// label_origin(points), small (scale 0.4) and antialiased, in blue-green
// (B, G, R = 200, 200, 0). An empty text draws nothing.
void draw_label(cv::Mat& canvas, const std::vector<cv::Point>& points, const std::string& text);

// The file the annotated image goes to. A non-empty `annotated_path` is used
// exactly; otherwise the input's directory and stem with "_annotated.png":
//   scans/page1.jpg -> scans/page1_annotated.png
//   page.final.tif  -> page.final_annotated.png   (only the last extension goes)
//   photo           -> photo_annotated.png
//   .hidden         -> .hidden_annotated.png      (a leading dot is no extension)
// Throws std::runtime_error "Invalid annotated_path: contains a zero byte" when
// `annotated_path` holds a zero byte: the C file APIs would stop at it and
// write to another file.
std::string annotated_output_path(const std::string& filepath, const std::string& annotated_path);

// Throws std::runtime_error "Cannot write annotated image: <output_path> is
// the input image" when both paths name the same file, however either is
// spelt ("./in.png", a link to it, a hard link); nothing when the output does
// not exist yet.
void refuse_overwriting_input(const std::string& filepath, const std::string& output_path);

// Writes the canvas to `output_path`; the extension picks the format. The
// image is encoded, written to a new file beside the output and renamed over
// the output name, so a failed write leaves no part-written file and a link at
// the output name is replaced, not written through. Throws std::runtime_error
// "Cannot write annotated image: <output_path>" when the file cannot be made
// (for example because the directory does not exist), and "... <output_path>
// is not a regular file" when a device, FIFO, socket or folder (or a link to
// one) is at the name. The image library's exception for an extension it has
// no encoder for passes through as it is, before any file is made.
void write_annotated(const std::string& output_path, const cv::Mat& canvas);

}  // namespace ozmi

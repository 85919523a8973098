// Dumps the engine's input preparation for one image, for comparison with the
// training code's Python twins:
//
//   ozmi_dump det IMAGE OUT           detector tensor [1, 3, H, W]
//   ozmi_dump cls IMAGE OUT           classifier block [3, 48, 192] of the image as a crop
//   ozmi_dump rec IMAGE COLUMNS OUT   recogniser block [3, 48, COLUMNS]
//   ozmi_dump crop IMAGE X0 Y0 X1 Y1 X2 Y2 X3 Y3 OUT.png   perspective crop of a box
//   ozmi_dump classify MODEL IMAGE... label and score of each image as a crop
//   ozmi_dump vi ENCODER DECODER VOCAB IMAGE OUT   Vietnamese encoder input [1, 3, 32, W]
//   ozmi_dump boxes MAP WIDTH HEIGHT  the engine's boxes for a probability map, one
//                                     "x0 y0 x1 y1 x2 y2 x3 y3" line each, for an
//                                     image of WIDTH x HEIGHT
//
// Images are read as the pipeline reads them: colour, then BGR to RGB. OUT
// files hold the four dimensions as int32 followed by the float32 values.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "classification/angle_classifier.h"
#include "detection/box_extraction.h"
#include "detection/detection_input.h"
#include "engine/crop.h"
#include "engine/region.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"

namespace {

cv::Mat read_rgb(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("Cannot read image: " + path);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// A block written by write_block, or by numpy as four int32 dimensions then
// float32 values; the map is the last two dimensions.
cv::Mat read_map(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<int32_t, 4> shape{};
  in.read(reinterpret_cast<char*>(shape.data()), sizeof(int32_t) * shape.size());
  if (!in || shape[2] <= 0 || shape[3] <= 0) throw std::runtime_error("Cannot read map: " + path);
  cv::Mat map(shape[2], shape[3], CV_32FC1);
  in.read(reinterpret_cast<char*>(map.ptr<float>()), static_cast<std::streamsize>(sizeof(float) * map.total()));
  if (!in) throw std::runtime_error("Map is shorter than its shape: " + path);
  return map;
}

void write_block(const std::string& path, const std::array<int32_t, 4>& shape, const std::vector<float>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(shape.data()), sizeof(int32_t) * shape.size());
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(sizeof(float) * data.size()));
  if (!out) throw std::runtime_error("Cannot write: " + path);
}

int usage() {
  std::cerr << "usage: ozmi_dump det|cls IMAGE OUT | rec IMAGE COLUMNS OUT | crop IMAGE X0 Y0 .. Y3 OUT.png"
                " | classify MODEL IMAGE... | vi ENCODER DECODER VOCAB IMAGE OUT | boxes MAP WIDTH HEIGHT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "det" && argc == 4) {
    // The detector's own constants: ImageNet mean and 1 / standard deviation, times 255.
    const std::array<float, 3> mean{123.675f, 116.28f, 103.53f};
    const std::array<float, 3> scale{1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};
    const ozmi::DetectionInput in = ozmi::prepare_detection_input(read_rgb(argv[2]), 960, mean, scale);
    write_block(argv[3], {static_cast<int32_t>(in.shape[0]), static_cast<int32_t>(in.shape[1]),
                          static_cast<int32_t>(in.shape[2]), static_cast<int32_t>(in.shape[3])}, in.data);
    return 0;
  }
  if (mode == "cls" && argc == 4) {
    write_block(argv[3], {1, 3, 48, ozmi::AngleClassifier::kInputColumns},
                ozmi::AngleClassifier::preprocess(read_rgb(argv[2])));
    return 0;
  }
  if (mode == "rec" && argc == 5) {
    const int columns = std::atoi(argv[3]);
    write_block(argv[4], {1, 3, 48, columns}, ozmi::CtcRecognizer::preprocess(read_rgb(argv[2]), columns));
    return 0;
  }
  if (mode == "crop" && argc == 12) {
    ozmi::Region region;
    for (int i = 0; i < 4; ++i) {
      region[static_cast<size_t>(i)] = {std::strtof(argv[3 + 2 * i], nullptr), std::strtof(argv[4 + 2 * i], nullptr)};
    }
    cv::Mat crop = ozmi::crop_box(read_rgb(argv[2]), region);
    cv::Mat bgr;
    cv::cvtColor(crop, bgr, cv::COLOR_RGB2BGR);
    return cv::imwrite(argv[11], bgr) ? 0 : 1;
  }
  if (mode == "vi" && argc == 7) {
    const ozmi::Seq2SeqRecognizer recognizer(argv[2], argv[3], argv[4]);
    const ozmi::Seq2SeqInput in = recognizer.preprocess(read_rgb(argv[5]));
    write_block(argv[6], {1, 3, in.height, in.width}, in.data);
    return 0;
  }
  if (mode == "classify" && argc >= 4) {
    ozmi::AngleClassifier classifier(argv[2]);
    std::vector<cv::Mat> crops;
    for (int i = 3; i < argc; ++i) crops.push_back(read_rgb(argv[i]));
    const std::vector<ozmi::AngleResult> results = classifier.classify(crops);
    for (size_t i = 0; i < results.size(); ++i) {
      std::printf("%s %.7f\n", results[i].label.c_str(), static_cast<double>(results[i].score));
    }
    return 0;
  }
  if (mode == "boxes" && argc == 5) {
    // The detector's post-processing constants, as in TextDetector.
    const cv::Mat map = read_map(argv[2]);
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    const std::vector<ozmi::CandidateBox> candidates =
        ozmi::extract_boxes(map, ozmi::binarize(map, 0.8f), width, height, 3, 0.8f);
    for (const ozmi::TextBox& box : ozmi::finalize_boxes(candidates, height, width)) {
      for (size_t k = 0; k < box.size(); ++k) std::printf(k ? " %d %d" : "%d %d", box[k].x, box[k].y);
      std::printf("\n");
    }
    return 0;
  }
  return usage();
}

// Runs the engine's Vietnamese recogniser on line images:
//
//   vi_read read DIR IMAGE...      one line per image: text, TAB, confidence, TAB, milliseconds
//   vi_read list DIR LIST          the same for the image paths listed one per line in LIST
//   vi_read prep DIR IMAGE OUT     the encoder input of the image: four int32 dimensions
//                                  [1, 3, 32, W], then the float32 values
//
// DIR holds "model_encoder.onnx", "model_decoder.onnx" and "vocab.json".
// Images are read as the pipeline reads a page and hands over its crops:
// colour, then BGR to RGB. Each image is recognised on its own, so the time
// printed is the time of one line (the encoder run and the greedy decoder loop).
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/seq2seq_recognizer.h"

namespace {

cv::Mat read_rgb(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("Cannot read image: " + path);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

int usage() {
  std::cerr << "usage: vi_read read DIR IMAGE... | list DIR LIST | prep DIR IMAGE OUT\n";
  return 2;
}

void read_lines(const ozmi::Seq2SeqRecognizer& recognizer, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::vector<cv::Mat> crops{read_rgb(path)};
    const auto start = std::chrono::steady_clock::now();
    const ozmi::Seq2SeqOutput out = recognizer.recognize(crops);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s\t%.6f\t%.3f\n", out.texts[0].c_str(), static_cast<double>(out.confidences[0]), ms);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const ozmi::Seq2SeqRecognizer recognizer(dir + "/model_encoder.onnx", dir + "/model_decoder.onnx",
                                           dir + "/vocab.json");
  if (mode == "read") {
    read_lines(recognizer, std::vector<std::string>(argv + 3, argv + argc));
    return 0;
  }
  if (mode == "list" && argc == 4) {
    std::ifstream list(argv[3]);
    if (!list) throw std::runtime_error(std::string("Cannot open list: ") + argv[3]);
    std::vector<std::string> paths;
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) paths.push_back(line);
    }
    read_lines(recognizer, paths);
    return 0;
  }
  if (mode == "prep" && argc == 5) {
    const ozmi::Seq2SeqInput in = recognizer.preprocess(read_rgb(argv[3]));
    const std::array<int32_t, 4> shape{1, 3, in.height, in.width};
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(shape.data()), sizeof(int32_t) * shape.size());
    out.write(reinterpret_cast<const char*>(in.data.data()), static_cast<std::streamsize>(sizeof(float) * in.data.size()));
    return out ? 0 : 1;
  }
  return usage();
}

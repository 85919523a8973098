// Text detector: runs "detection.onnx" on an RGB image and turns its text
// probability map into TextBox regions in source pixels.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

#include "detection/box_extraction.h"
#include "detection/detection_input.h"
#include "runtime/model_session.h"

namespace ozmi {

class TextDetector {
 public:
  explicit TextDetector(const std::string& model_path);

  // image: non-empty CV_8UC3 in R, G, B order; left unchanged. Returns the
  // regions in contour order: decode(run(prepare(image))).
  std::vector<TextBox> detect(const cv::Mat& image) const;

  // The model input of the image, with the detector's size and normalisation.
  DetectionInput prepare(const cv::Mat& image) const;

  // Runs the model on the input's buffer (wrapped, not copied); the outputs.
  std::vector<Ort::Value> run(DetectionInput& input) const;

  // The regions of the probability map in `output`, in pixels of a source
  // image of source_height x source_width.
  std::vector<TextBox> decode(Ort::Value& output, int source_height, int source_width) const;

 private:
  int max_input_side_ = 960;
  int min_box_side_ = 3;
  float box_score_threshold_ = 0.8f;
  float binarize_threshold_ = 0.8f;
  ModelSession model_;
  // ImageNet statistics in R, G, B order: mean 0.485, 0.456, 0.406 and
  // standard deviation 0.229, 0.224, 0.225, times 255.
  std::array<float, 3> channel_mean_{123.675f, 116.28f, 103.53f};
  std::array<float, 3> channel_scale_{1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};
};

}  // namespace ozmi

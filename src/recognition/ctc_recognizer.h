// English recogniser over "recognition.onnx", greedy CTC over 97 classes.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "runtime/model_session.h"

namespace ozmi {

struct CtcOutput {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> char_probs;
};

class CtcRecognizer {
 public:
  explicit CtcRecognizer(const std::string& model_path);
  CtcOutput recognize(const std::vector<cv::Mat>& crops) const;
};

}  // namespace ozmi

// 0/180 degree classifier over "classification.onnx"; turns upside-down crops.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "runtime/model_session.h"

namespace ozmi {

struct AngleResult {
  std::string label;  // "0" or "180"
  float score = 0.0f;
};

class AngleClassifier {
 public:
  explicit AngleClassifier(const std::string& model_path);

  // crops: 8-bit RGB; crops judged "180" with a score above 0.98 are rotated in place.
  std::vector<AngleResult> classify(std::vector<cv::Mat>& crops) const;
};

}  // namespace ozmi

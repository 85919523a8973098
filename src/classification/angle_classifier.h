// 0/180 degree classifier over "classification.onnx"; turns upside-down crops.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "common/line_input.h"
#include "runtime/model_session.h"

namespace ozmi {

struct AngleResult {
  std::string label;  // "0" or "180"
  float score = 0.0f;
};

class AngleClassifier {
 public:
  // The model takes [N, 3, 48, 192] floats, N <= 6, and gives two scores per
  // crop, "0" then "180".
  static constexpr int kInputColumns = 192;
  static constexpr size_t kBlockSize = 3 * 48 * kInputColumns;  // 27,648 floats per crop
  static constexpr size_t kBatchSize = 6;

  explicit AngleClassifier(const std::string& model_path);

  // crops: 8-bit RGB. A crop judged "180" with a score above 0.98 is replaced
  // in its slot by the crop turned 180 degrees. Returns one result per crop,
  // in the order of `crops`. For each batch of aspect_batches(crops, 6):
  // prepare, run, decode.
  std::vector<AngleResult> classify(std::vector<cv::Mat>& crops) const;

  // The model input of the crops at `batch`: 192 columns per crop.
  static LineBatch prepare(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch);

  // Runs the model on the batch's buffer (wrapped, not copied); the outputs.
  std::vector<Ort::Value> run(LineBatch& batch) const;

  // Reads the two scores of each crop of the batch from `output`, stores its
  // result at the crop's index and turns the crop in `crops` where the model
  // says "180" with a score above the threshold.
  void decode(const Ort::Value& output, const LineBatch& batch, std::vector<cv::Mat>& crops,
              std::vector<AngleResult>& results) const;

  // The model input of one crop: kBlockSize floats, the crop resized to 48
  // rows and at most 192 columns, columns past its width left 0.
  static std::vector<float> preprocess(const cv::Mat& crop);

  float rotate_threshold() const { return rotate_threshold_; }

 private:
  float rotate_threshold_;
  ModelSession model_;
};

}  // namespace ozmi

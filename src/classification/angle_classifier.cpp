#include "classification/angle_classifier.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/crop_order.h"

namespace ozmi {

AngleClassifier::AngleClassifier(const std::string& model_path)
    : rotate_threshold_(0.98f), model_("Classification", model_path) {}

std::vector<float> AngleClassifier::preprocess(const cv::Mat& crop) {
  return make_line_batch({crop}, {0}, kInputColumns).data;
}

LineBatch AngleClassifier::prepare(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch) {
  return make_line_batch(crops, batch, kInputColumns);
}

std::vector<Ort::Value> AngleClassifier::run(LineBatch& batch) const {
  // The tensor wraps the batch's buffer; the memory description lives as long as the batch's run.
  const Ort::MemoryInfo memory = cpu_memory_info();
  const std::array<int64_t, 4> shape = batch.shape();
  const Ort::Value tensor =
      Ort::Value::CreateTensor<float>(memory, batch.data.data(), batch.data.size(), shape.data(), shape.size());
  const char* const input_names[] = {model_.input_name.c_str()};
  return ozmi::run(model_.session, input_names, &tensor, 1, "output");
}

void AngleClassifier::decode(const Ort::Value& output, const LineBatch& batch, std::vector<cv::Mat>& crops,
                             std::vector<AngleResult>& results) const {
  const size_t count = batch.crops.size();
  // Only the first 2 * count values are read, whatever the shape; a model
  // that gives fewer would have them read past its output.
  const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
  require_float(info, "classification.onnx: output");
  if (info.GetElementCount() < 2 * count) {
    throw std::runtime_error("classification.onnx gave an output of shape " + shape_string(info.GetShape()) +
                             ", fewer than 2 scores for each of " + std::to_string(count) + " crops");
  }
  const float* scores = output.GetTensorData<float>();

  for (size_t k = 0; k < count; ++k) {
    // Two-way softmax in float; e.g. scores (0, 3.8918207) give p1 = 0.98f, not above the threshold.
    const float s0 = scores[2 * k];
    const float s1 = scores[2 * k + 1];
    const float m = std::max(s0, s1);
    const float e0 = std::exp(s0 - m);
    const float e1 = std::exp(s1 - m);
    const float p0 = e0 / (e0 + e1);
    const float p1 = e1 / (e0 + e1);

    const size_t index = batch.crops[k];
    // A tie stays "0": turning a crop needs the model to prefer "180".
    results[index] = p1 > p0 ? AngleResult{"180", p1} : AngleResult{"0", p0};
    if (p1 > p0 && p1 > rotate_threshold_) {
      // The slot gets a new, turned image; pixels that other images may
      // share with the old one are not touched.
      cv::Mat turned;
      cv::rotate(crops[index], turned, cv::ROTATE_180);
      crops[index] = turned;
    }
  }
}

std::vector<AngleResult> AngleClassifier::classify(std::vector<cv::Mat>& crops) const {
  std::vector<AngleResult> results(crops.size(), AngleResult{"0", 0.0f});
  // Crops of similar shape share a batch; results go back to each crop's own slot.
  for (const std::vector<size_t>& indices : aspect_batches(crops, kBatchSize)) {
    LineBatch batch = prepare(crops, indices);
    const std::vector<Ort::Value> outputs = run(batch);
    decode(outputs[0], batch, crops, results);
  }
  return results;
}

}  // namespace ozmi

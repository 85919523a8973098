#include "classification/angle_classifier.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/crop_order.h"
#include "common/line_input.h"

namespace ozmi {
namespace {

// Appends the zeroed block of one crop to the batch buffer and fills it in
// place; the buffer was reserved for the whole batch, so this never moves it.
void append_block(const cv::Mat& crop, std::vector<float>& buffer) {
  const size_t start = buffer.size();
  buffer.resize(start + AngleClassifier::kBlockSize, 0.0f);
  write_line_block(crop, line_columns(crop, AngleClassifier::kInputColumns), AngleClassifier::kInputColumns,
                   buffer.data() + start);
}

}  // namespace

AngleClassifier::AngleClassifier(const std::string& model_path)
    : rotate_threshold_(0.98f), model_("Classification", model_path) {}

std::vector<float> AngleClassifier::preprocess(const cv::Mat& crop) {
  std::vector<float> block;
  block.reserve(kBlockSize);
  append_block(crop, block);
  return block;
}

std::vector<AngleResult> AngleClassifier::classify(std::vector<cv::Mat>& crops) const {
  const size_t n = crops.size();
  std::vector<AngleResult> results(n, AngleResult{"0", 0.0f});
  if (n == 0) return results;

  // Crops of similar shape share a batch; results go back to each crop's own slot.
  const std::vector<size_t> order = sort_indices_by_aspect(crops);
  const char* const input_names[] = {model_.input_name.c_str()};

  for (size_t b = 0; b < n; b += kBatchSize) {
    const size_t e = std::min(b + kBatchSize, n);
    const size_t count = e - b;

    // Declared so that they are released in reverse: outputs, tensor, buffer, memory description.
    const Ort::MemoryInfo memory = cpu_memory_info();
    std::vector<float> input;
    input.reserve(count * kBlockSize);
    for (size_t i = b; i < e; ++i) append_block(crops[order[i]], input);

    const std::array<int64_t, 4> shape{static_cast<int64_t>(count), 3, kLineRows, kInputColumns};
    const Ort::Value tensor =
        Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const std::vector<Ort::Value> outputs = run(model_.session, input_names, &tensor, 1, "output");

    // Only the first 2 * count values are read, whatever the shape; a model
    // that gives fewer would have them read past its output.
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    require_float(info, "classification.onnx: output");
    if (info.GetElementCount() < 2 * count) {
      throw std::runtime_error("classification.onnx gave an output of shape " + shape_string(info.GetShape()) +
                               ", fewer than 2 scores for each of " + std::to_string(count) + " crops");
    }
    const float* scores = outputs[0].GetTensorData<float>();

    for (size_t k = 0; k < count; ++k) {
      // Two-way softmax in float; e.g. scores (0, 3.8918207) give p1 = 0.98f, not above the threshold.
      const float s0 = scores[2 * k];
      const float s1 = scores[2 * k + 1];
      const float m = std::max(s0, s1);
      const float e0 = std::exp(s0 - m);
      const float e1 = std::exp(s1 - m);
      const float p0 = e0 / (e0 + e1);
      const float p1 = e1 / (e0 + e1);

      const size_t index = order[b + k];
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
  return results;
}

}  // namespace ozmi

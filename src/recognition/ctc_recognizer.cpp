#include "recognition/ctc_recognizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/crop_order.h"
#include "common/line_input.h"

namespace ozmi {
namespace {

// The model's 97 classes: 0 is the CTC blank; 1..79 are ASCII 48..126
// ("0" at 1, "A" at 18, "a" at 50, "~" at 79); 80..94 are ASCII 33..47
// ("!" at 80, "/" at 94); 95 and 96 are both a space.
std::vector<std::string> build_charset() {
  std::vector<std::string> table;
  table.reserve(CtcRecognizer::kClassCount);
  table.emplace_back("blank");
  for (int i = 1; i <= 79; ++i) table.emplace_back(1, static_cast<char>(47 + i));
  for (int i = 80; i <= 94; ++i) table.emplace_back(1, static_cast<char>(i - 47));
  table.emplace_back(" ");
  table.emplace_back(" ");
  return table;
}

// A free width is the only thing that lets a batch grow past 320 columns;
// a model of any other rank or with a fixed width always gets 320.
bool has_free_width(const std::vector<int64_t>& input_shape) {
  return input_shape.size() == 4 && input_shape[3] < 0;
}

}  // namespace

CtcRecognizer::CtcRecognizer(const std::string& model_path)
    : model_("RecognitionEn", model_path),
      dynamic_width_(has_free_width(input_shape(model_.session, 0))),
      charset_(build_charset()) {}

std::vector<float> CtcRecognizer::preprocess(const cv::Mat& crop, int columns) {
  return make_line_batch({crop}, {0}, columns).data;
}

CtcLine CtcRecognizer::decode(const float* scores, int steps) const {
  const size_t classes = charset_.size();
  CtcLine line;
  size_t prev = classes;  // no class yet
  for (int t = 0; t < steps; ++t) {
    const float* row = scores + static_cast<size_t>(t) * classes;
    // Best class, the lowest index on ties: a row where the blank and "a"
    // share the top score is a blank step.
    size_t best = 0;
    for (size_t j = 1; j < classes; ++j) {
      if (row[j] > row[best]) best = j;
    }
    // A run of one class emits it once; a blank between two equal classes
    // splits them, so 50, 50, 0, 50 reads "aa" and 50, 50, 50 reads "a".
    if (best != 0 && best != prev) {
      // Softmax of the best class, 1 / sum exp(x - x_best), summed in index order.
      float sum = 0.0f;
      for (size_t j = 0; j < classes; ++j) sum += std::exp(row[j] - row[best]);
      line.text += charset_[best];
      line.char_probs.push_back(std::exp(0.0f) / sum);
    }
    prev = best;
  }
  return line;
}

int CtcRecognizer::batch_columns(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch) const {
  if (!dynamic_width_ || batch.empty()) return kInputColumns;
  // With a free width the batch is as wide as its widest crop needs,
  // truncated: ratio 10 runs at 480 columns, ratios up to 20/3 at 320. The
  // width is held to kMaxInputColumns, so a sliver of 4 x 10,000 pixels
  // (ratio 2,500) cannot ask for a batch of 120,000 columns; it is squeezed
  // into the cap as a fixed-width model squeezes it into 320.
  // 320 / 48 in float, 6.6666665f: a batch of ratios up to this runs at 320 columns.
  const float base_ratio = static_cast<float>(kInputColumns) / static_cast<float>(kLineRows);
  float widest = aspect_ratio(crops[batch[0]]);
  for (size_t i = 1; i < batch.size(); ++i) widest = std::max(widest, aspect_ratio(crops[batch[i]]));
  const float wanted = std::max(base_ratio, widest) * static_cast<float>(kLineRows);
  // Compared while still a float: an infinite ratio must not reach the int.
  return wanted < static_cast<float>(kMaxInputColumns) ? static_cast<int>(wanted) : kMaxInputColumns;
}

LineBatch CtcRecognizer::prepare(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch) const {
  return make_line_batch(crops, batch, batch_columns(crops, batch));
}

std::vector<Ort::Value> CtcRecognizer::run(LineBatch& batch) const {
  // The tensor wraps the batch's buffer; the memory description lives as long as the batch's run.
  const Ort::MemoryInfo memory = cpu_memory_info();
  const std::array<int64_t, 4> shape = batch.shape();
  const Ort::Value tensor =
      Ort::Value::CreateTensor<float>(memory, batch.data.data(), batch.data.size(), shape.data(), shape.size());
  const char* const input_names[] = {model_.input_name.c_str()};
  return ozmi::run(model_.session, input_names, &tensor, 1, "output");
}

void CtcRecognizer::decode_batch(const Ort::Value& output, const LineBatch& batch, CtcOutput& result) const {
  const size_t count = batch.crops.size();
  // Crop k's rows start k * T * 97 values in and are decoded 97 apart, so an
  // output of another layout would be read out of step or past its end.
  const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
  require_float(info, "recognition.onnx: output");
  const std::vector<int64_t> out_shape = info.GetShape();
  const auto refuse = [&out_shape, count]() {
    return std::runtime_error("recognition.onnx gave an output of shape " + shape_string(out_shape) +
                              ", expected [" + std::to_string(count) + ", T, 97]");
  };
  // T and K are read as 32-bit integers; values outside that range are
  // refused, not narrowed into it.
  if (out_shape.size() != 3 || out_shape[0] != static_cast<int64_t>(count) || out_shape[1] < 0 ||
      out_shape[1] > std::numeric_limits<int32_t>::max() || out_shape[2] != static_cast<int64_t>(kClassCount)) {
    throw refuse();
  }
  const int32_t steps = static_cast<int32_t>(out_shape[1]);
  const int32_t classes = static_cast<int32_t>(out_shape[2]);
  if (element_count({static_cast<int64_t>(count), steps, classes}) > info.GetElementCount()) throw refuse();
  const float* scores = output.GetTensorData<float>();

  for (size_t k = 0; k < count; ++k) {
    CtcLine line = decode(scores + k * static_cast<size_t>(steps) * static_cast<size_t>(classes), steps);
    const size_t index = batch.crops[k];
    result.texts[index] = std::move(line.text);
    result.char_probs[index] = std::move(line.char_probs);
  }
}

CtcOutput CtcRecognizer::recognize(const std::vector<cv::Mat>& crops) const {
  CtcOutput result;
  result.texts.assign(crops.size(), std::string());
  result.char_probs.assign(crops.size(), std::vector<float>());
  // Crops of similar shape share a batch; results go back to each crop's own slot.
  for (const std::vector<size_t>& indices : aspect_batches(crops, kBatchSize)) {
    LineBatch batch = prepare(crops, indices);
    const std::vector<Ort::Value> outputs = run(batch);
    decode_batch(outputs[0], batch, result);
  }
  return result;
}

}  // namespace ozmi

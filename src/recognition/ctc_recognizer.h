// English recogniser over "recognition.onnx", greedy CTC over 97 classes.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "common/line_input.h"
#include "runtime/model_session.h"

namespace ozmi {

struct CtcOutput {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> char_probs;
};

// One decoded crop: its text and the probability of each of its characters.
struct CtcLine {
  std::string text;
  std::vector<float> char_probs;
};

class CtcRecognizer {
 public:
  // The model takes [N, 3, 48, W] floats, N <= 6, W = 320 or, for a model
  // whose input width is free, wider for wide crops (at most
  // kMaxInputColumns); it gives [N, T, 97].
  static constexpr int kInputColumns = 320;
  // The widest batch a free-width model is given: ratio 100, far beyond a
  // line of text, at 48 rows. Wider crops are squeezed into it.
  static constexpr int kMaxInputColumns = 4800;
  static constexpr size_t kBatchSize = 6;
  static constexpr size_t kClassCount = 97;

  explicit CtcRecognizer(const std::string& model_path);

  // crops: 8-bit RGB, only read. Texts and probabilities follow the order of
  // `crops`. For each batch of aspect_batches(crops, 6): prepare, run,
  // decode_batch.
  CtcOutput recognize(const std::vector<cv::Mat>& crops) const;

  // The width of the batch of the crops at `batch`: 320, or for a free-width
  // model 48 x the widest ratio (at least 320, at most kMaxInputColumns).
  int batch_columns(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch) const;

  // The model input of the crops at `batch`, batch_columns wide.
  LineBatch prepare(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch) const;

  // Runs the model on the batch's buffer (wrapped, not copied); the outputs.
  std::vector<Ort::Value> run(LineBatch& batch) const;

  // Decodes each crop of the batch from `output` ([N, T, 97]) into
  // result.texts and result.char_probs at the crop's index.
  void decode_batch(const Ort::Value& output, const LineBatch& batch, CtcOutput& result) const;

  // The model input of one crop in a batch `columns` wide: 3 x 48 x columns
  // floats, the crop resized to 48 rows and at most `columns` columns,
  // columns past its width left 0.
  static std::vector<float> preprocess(const cv::Mat& crop, int columns);

  // Greedy CTC over `steps` rows of kClassCount scores each, starting at `scores`.
  CtcLine decode(const float* scores, int steps) const;

  bool dynamic_width() const { return dynamic_width_; }
  const std::vector<std::string>& charset() const { return charset_; }

 private:
  ModelSession model_;
  bool dynamic_width_;
  std::vector<std::string> charset_;
};

}  // namespace ozmi

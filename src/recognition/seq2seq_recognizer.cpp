#include "recognition/seq2seq_recognizer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "runtime/model_session.h"

namespace ozmi {
namespace {

constexpr int64_t kStartToken = 1;
constexpr int64_t kEndToken = 2;
// Identifiers above this one are symbols; 0..3 are pad, start, end and mask.
constexpr int64_t kLastSpecialToken = 3;

constexpr const char* kEncoderOutput = "memory";
constexpr const char* kDecoderOutput = "output";

// Softmax over one position's scores, then the most likely index (the lowest
// on ties) and its probability. probs is scratch space of at least `count`.
// Example: scores {0, 2, 2} -> e = {e^-2, 1, 1}, sum 2.1353,
// probs {0.0634, 0.4683, 0.4683}; index 1 wins the tie with 0.4683.
std::pair<int64_t, float> most_likely(const float* scores, size_t count, std::vector<float>& probs) {
  const float top = *std::max_element(scores, scores + count);
  float sum = 0.0f;
  for (size_t j = 0; j < count; ++j) {
    probs[j] = std::exp(scores[j] - top);
    sum += probs[j];
  }
  for (size_t j = 0; j < count; ++j) probs[j] /= sum;
  // max_element returns the first of equal maxima.
  const auto best = std::max_element(probs.begin(), probs.begin() + static_cast<std::ptrdiff_t>(count));
  return {best - probs.begin(), *best};
}

// The decoder runs up to 129 times per line on one token sequence of a few
// dozen entries; each run is a few hundred small operators. Shared out over a
// pool, every operator pays the hand-off to the other threads and waits for
// the slowest of them: one thread runs a step faster than two or more (at 60
// tokens about 1.0 ms against 1.4 ms), and leaves the other cores idle for
// other work. The encoder, one larger run per line, keeps the full pool.
constexpr int kDecoderThreads = 1;

}  // namespace

Seq2SeqRecognizer::Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                                     const std::string& vocab_path)
    : env_(make_env("RecognitionVi")),
      encoder_session_(open_session(env_, require_model_file(encoder_path))),
      decoder_session_(open_session(env_, require_model_file(decoder_path), kDecoderThreads)),
      vocabulary_(vocab_path),
      input_name_(ozmi::input_name(encoder_session_, 0)) {
  for (const std::string& name : input_names(decoder_session_)) {
    if (name == "tgt_inp") tgt_inp_name_ = name;
    if (name == "memory") memory_name_ = name;
  }
  // The decoder is always fed under these two names; a model that calls its
  // inputs otherwise fails at its first run with the runtime's message.
  if (tgt_inp_name_.empty()) tgt_inp_name_ = "tgt_inp";
  if (memory_name_.empty()) memory_name_ = "memory";
}

Seq2SeqInput Seq2SeqRecognizer::preprocess(const cv::Mat& crop) const {
  // Crops arrive as R, G, B; the swap hands the encoder B, G, R planes.
  cv::Mat swapped;
  cv::cvtColor(crop, swapped, cv::COLOR_BGR2RGB);

  // Width in single precision, truncated, then rounded up to a multiple of 10:
  // 33 x 100 gives 32 * 100 / 33 = 96.97 -> 96 -> ceil(9.6) = 10 -> 100.
  // Very flat or very tall crops are held to 32..512 (100 x 20 -> 32).
  const float scaled = static_cast<float>(image_height_) * static_cast<float>(swapped.cols) /
                       static_cast<float>(swapped.rows);
  const int truncated = static_cast<int>(scaled);
  int width = static_cast<int>(std::ceil(static_cast<float>(truncated) / 10.0f)) * 10;
  width = std::min(std::max(width, min_width_), max_width_);

  cv::Mat resized;
  cv::resize(swapped, resized, cv::Size(width, image_height_), 0.0, 0.0, cv::INTER_LANCZOS4);
  cv::Mat scaled_image;
  resized.convertTo(scaled_image, CV_32FC3, 1.0 / 255.0);

  Seq2SeqInput input;
  input.height = image_height_;
  input.width = width;
  const size_t plane_size = static_cast<size_t>(image_height_) * static_cast<size_t>(width);
  input.data.resize(3 * plane_size);
  // The planes are views on the encoder buffer, so split writes each channel
  // straight into its place.
  cv::Mat planes[3];
  for (int c = 0; c < 3; ++c) {
    planes[c] = cv::Mat(image_height_, width, CV_32FC1, input.data.data() + static_cast<size_t>(c) * plane_size);
  }
  cv::split(scaled_image, planes);
  return input;
}

EncodedLine Seq2SeqRecognizer::encode(const Ort::MemoryInfo& memory_info, Seq2SeqInput& input) const {
  const char* const encoder_inputs[] = {input_name_.c_str()};
  const std::array<int64_t, 4> image_shape{1, 3, input.height, input.width};
  const Ort::Value image = Ort::Value::CreateTensor<float>(memory_info, input.data.data(), input.data.size(),
                                                           image_shape.data(), image_shape.size());
  EncodedLine line;
  line.output = ozmi::run(encoder_session_, encoder_inputs, &image, 1, kEncoderOutput);
  // "memory" goes back to the decoder as a float tensor of its element count.
  const Ort::TensorTypeAndShapeInfo encoded_info = line.output[0].GetTensorTypeAndShapeInfo();
  require_float(encoded_info, "model_encoder.onnx: \"memory\"");
  line.shape = encoded_info.GetShape();
  // A zero dimension would leave the decoder reading memory that does not
  // exist. Past this test every dimension is at least 1, so the count is
  // the product of the dimensions as they are.
  line.size = element_count(line.shape);
  if (line.size == 0) {
    throw std::runtime_error("model_encoder.onnx gave \"memory\" of shape " + shape_string(line.shape) +
                             ", which holds no elements");
  }
  line.data = line.output[0].GetTensorMutableData<float>();
  return line;
}

std::vector<Ort::Value> Seq2SeqRecognizer::run_decoder(const Ort::MemoryInfo& memory_info, EncodedLine& line,
                                                       int64_t* tokens, size_t length) const {
  const char* const decoder_inputs[] = {tgt_inp_name_.c_str(), memory_name_.c_str()};
  const std::array<int64_t, 2> tokens_shape{static_cast<int64_t>(length), 1};
  // The encoder's output is handed over in place at every step, not copied.
  const std::array<Ort::Value, 2> inputs{
      Ort::Value::CreateTensor<int64_t>(memory_info, tokens, length, tokens_shape.data(), tokens_shape.size()),
      Ort::Value::CreateTensor<float>(memory_info, line.data, line.size, line.shape.data(), line.shape.size())};
  return ozmi::run(decoder_session_, decoder_inputs, inputs.data(), 2, kDecoderOutput);
}

Seq2SeqTokens Seq2SeqRecognizer::decode(const Ort::MemoryInfo& memory_info, EncodedLine& line) const {
  Seq2SeqTokens out{{kStartToken}, {1.0f}};
  std::vector<float> probs;
  // Decoding stops once the sequence holds the end token. The start token
  // is not one, so only the token each step appends needs looking at.
  bool ended = false;
  for (int step = 0; step <= max_length_ && !ended; ++step) {
    const size_t length = out.tokens.size();
    const std::vector<Ort::Value> decoded = run_decoder(memory_info, line, out.tokens.data(), length);

    // [1, T, V] and [T, 1, V] lay position t out alike, at element t * V.
    const Ort::TensorTypeAndShapeInfo info = decoded[0].GetTensorTypeAndShapeInfo();
    require_float(info, "model_decoder.onnx: \"output\"");
    const std::vector<int64_t> shape = info.GetShape();
    // Tokens are indices below V and are narrowed to int for the vocabulary.
    if (shape.size() < 3 || shape[2] < 1 || shape[2] > std::numeric_limits<int>::max() ||
        info.GetElementCount() < element_count({static_cast<int64_t>(length), shape[2]})) {
      throw std::runtime_error("model_decoder.onnx gave \"output\" of shape " + shape_string(shape) + " for " +
                               std::to_string(length) + " tokens; expected [1, T, V] or [T, 1, V] with V >= 1");
    }
    const size_t vocab_width = static_cast<size_t>(shape[2]);
    probs.resize(std::max(probs.size(), vocab_width));
    const float* const last = decoded[0].GetTensorData<float>() + (length - 1) * vocab_width;
    const auto [token, prob] = most_likely(last, vocab_width, probs);
    out.tokens.push_back(token);
    out.probs.push_back(prob);
    ended = token == kEndToken;
  }
  return out;
}

std::pair<std::string, float> Seq2SeqRecognizer::read(const Seq2SeqTokens& decoded) const {
  // Tokens are indices below V, so narrowing them to int loses nothing.
  const std::vector<int> ids(decoded.tokens.begin(), decoded.tokens.end());
  std::string text = vocabulary_.decode(ids);

  // Mean probability of the symbols only: pad, start, end and mask do not
  // count, nor does the start token's 1.0. Tokens {1, 5, 0, 6, 2} with
  // probabilities {1, 0.9, 0.5, 0.7, 0.8} give (0.9 + 0.7) / 2 = 0.8.
  float sum = 0.0f;
  int symbols = 0;
  for (size_t t = 0; t < decoded.tokens.size(); ++t) {
    if (decoded.tokens[t] > kLastSpecialToken) {
      sum += decoded.probs[t];
      ++symbols;
    }
  }
  return {std::move(text), symbols > 0 ? sum / static_cast<float>(symbols) : 0.0f};
}

Seq2SeqOutput Seq2SeqRecognizer::recognize(const std::vector<cv::Mat>& crops) const {
  Seq2SeqOutput result;
  result.texts.assign(crops.size(), std::string());
  result.confidences.assign(crops.size(), 0.0f);
  const Ort::MemoryInfo memory_info = cpu_memory_info();
  for (size_t i = 0; i < crops.size(); ++i) {
    Seq2SeqInput input = preprocess(crops[i]);
    EncodedLine line = encode(memory_info, input);
    std::tie(result.texts[i], result.confidences[i]) = read(decode(memory_info, line));
  }
  return result;
}

}  // namespace ozmi

// Vietnamese encoder/decoder recogniser with greedy decoding.
//
// Each crop is resized to height 32 and fed alone to "model_encoder.onnx";
// "model_decoder.onnx" then re-reads the whole token sequence at every step
// together with the encoder's output, and the most likely next token is
// appended until the end token appears or 129 tokens have been generated.
#pragma once

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recognition/vocabulary.h"

namespace ozmi {

struct Seq2SeqOutput {
  std::vector<std::string> texts;
  std::vector<float> confidences;
};

// One crop laid out for the encoder: 3 planes of height x width floats (NCHW, N = 1).
struct Seq2SeqInput {
  std::vector<float> data;
  int height = 0;
  int width = 0;
};

// The encoder's output for one crop: the values that own it, and its shape,
// data and element count as the decoder is given them at every step.
struct EncodedLine {
  std::vector<Ort::Value> output;
  std::vector<int64_t> shape;
  float* data = nullptr;
  size_t size = 0;
};

// A greedy decoding: the start token, every generated token (the end token
// last, unless the step limit came first), and each token's probability (1
// for the start token).
struct Seq2SeqTokens {
  std::vector<int64_t> tokens;
  std::vector<float> probs;
};

class Seq2SeqRecognizer {
 public:
  // Opens the encoder's session, then the decoder's, then loads the
  // vocabulary, so a weights directory missing several files reports the
  // first of them in that order.
  Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                    const std::string& vocab_path);

  // One text and one confidence per crop, in crop order. Crops are 8-bit,
  // 3-channel images in R, G, B order.
  Seq2SeqOutput recognize(const std::vector<cv::Mat>& crops) const;

  // The encoder input of one crop: height 32 and a width that keeps roughly
  // the crop's aspect ratio, rounded up to a multiple of 10 and held to 32..512.
  Seq2SeqInput preprocess(const cv::Mat& crop) const;

  // recognize, for one crop: read(decode(encode(preprocess(crop)))).
  //
  // Runs the encoder on the input's buffer (wrapped, not copied).
  EncodedLine encode(const Ort::MemoryInfo& memory_info, Seq2SeqInput& input) const;

  // One decoder run on the first `length` tokens and the encoder's output.
  std::vector<Ort::Value> run_decoder(const Ort::MemoryInfo& memory_info, EncodedLine& line, int64_t* tokens,
                                      size_t length) const;

  // Greedy decoding from the start token until the end token or the step limit.
  Seq2SeqTokens decode(const Ort::MemoryInfo& memory_info, EncodedLine& line) const;

  // The text and the confidence of a decoding.
  std::pair<std::string, float> read(const Seq2SeqTokens& decoded) const;

 private:
  int image_height_ = 32;
  int min_width_ = 32;
  int max_width_ = 512;
  // Number of the last decoding step; steps count from 0, so at most 129 run.
  int max_length_ = 128;

  Ort::Env env_;
  // Run is non-const in the runtime's C++ API although it leaves the session
  // unchanged; mutable keeps recognize() const.
  mutable Ort::Session encoder_session_;
  mutable Ort::Session decoder_session_;
  Vocabulary vocabulary_;
  std::string input_name_;
  std::string tgt_inp_name_;
  std::string memory_name_;
};

}  // namespace ozmi

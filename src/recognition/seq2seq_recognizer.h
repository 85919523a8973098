// Vietnamese encoder/decoder recogniser with greedy decoding.
//
// Each crop is resized to height 32 and fed alone to "model_encoder.onnx";
// "model_decoder.onnx" then re-reads the whole token sequence at every step
// together with the encoder's output, and the most likely next token is
// appended until the end token appears or 129 tokens have been generated.
#pragma once

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <string>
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

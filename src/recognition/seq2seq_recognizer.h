// Vietnamese encoder/decoder recogniser with greedy decoding.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "recognition/vocabulary.h"

namespace ozmi {

struct Seq2SeqOutput {
  std::vector<std::string> texts;
  std::vector<float> confidences;
};

class Seq2SeqRecognizer {
 public:
  Seq2SeqRecognizer(const std::string& encoder_path, const std::string& decoder_path,
                    const std::string& vocab_path);
  Seq2SeqOutput recognize(const std::vector<cv::Mat>& crops) const;
};

}  // namespace ozmi

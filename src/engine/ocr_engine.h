// The engine: owns the four model wrappers, each created on first use from a
// fixed file name in the weights directory, and runs the extraction pipeline.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

#include "classification/angle_classifier.h"
#include "detection/text_detector.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"

namespace ozmi {

struct OcrResult {
  std::string text;           // UTF-8, possibly empty
  float confidence = 0.0f;
  std::vector<cv::Point> box;  // the detector's points, in its order
};

class OcrEngine {
 public:
  explicit OcrEngine(const std::string& weights_dir);

  std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                 const std::string& annotated_path);

  TextDetector* get_detector();
  AngleClassifier* get_classifier();
  CtcRecognizer* get_recognizer_en();
  Seq2SeqRecognizer* get_recognizer_vi();

 private:
  std::string weights_dir_;
  std::unique_ptr<TextDetector> detector_;
  std::unique_ptr<AngleClassifier> classifier_;
  std::unique_ptr<CtcRecognizer> recognizer_en_;
  std::unique_ptr<Seq2SeqRecognizer> recognizer_vi_;
};

}  // namespace ozmi

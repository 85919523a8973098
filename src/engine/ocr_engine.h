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

// The confidence of an English line: the mean of its per-character
// probabilities, summed in order in float and divided by their count in float;
// 0 for a line without characters. {0.5, 1.0} gives 0.75.
float mean_char_probability(const std::vector<float>& char_probs);

class OcrEngine {
 public:
  // Stores weights_dir and touches no file; every model is opened by the first
  // call that needs it. Throws std::runtime_error "Invalid weights_dir:
  // contains a zero byte" for a directory name with a zero byte, which the C
  // file APIs would cut short.
  explicit OcrEngine(const std::string& weights_dir);

  // Reads the text lines of the image file in reading order, in lang "vi" or
  // "en", one result per detected region. With save_annotated, and at least
  // one region found, writes the image with the regions outlined and labelled
  // to annotated_path, or beside the input as <stem>_annotated.png when
  // annotated_path is empty (see write_annotated: a new file renamed over the
  // name). The image is read by read_image: regular files only, at most
  // kMaxImagePixels, transparent pixels over white, the first page of a
  // multi-page file.
  // Throws std::runtime_error "Cannot read image: <filepath>..." (before any
  // model is opened), "Unsupported language: <lang>" (only when a region was
  // found), "Cannot write annotated image: <path>..." (also when the output is
  // the input) and "Invalid annotated_path: contains a zero byte"; model and
  // inference failures pass through. A zero byte of a caller's string is shown
  // as \x00 in the messages.
  std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                 const std::string& annotated_path);

  // Each accessor creates its model on first use from a fixed file name in
  // weights_dir and keeps it for the engine's life; a failed load leaves the
  // slot empty, so the next call tries again.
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

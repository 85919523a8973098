#include "engine/ocr_engine.h"


#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/file_checks.h"
#include "engine/annotation.h"
#include "engine/crop.h"
#include "engine/image_input.h"
#include "engine/reading_order.h"
#include "engine/region.h"

namespace ozmi {

namespace {

bool has_zero_byte(const std::string& s) { return s.find('\0') != std::string::npos; }

// weights_dir joined with a fixed file name: "w" and "w/" both give
// "w/detection.onnx"; an empty weights_dir gives the bare name.
std::string model_file(const std::string& weights_dir, const char* name) {
  return (std::filesystem::path(weights_dir) / name).string();
}

}  // namespace

float mean_char_probability(const std::vector<float>& char_probs) {
  if (char_probs.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float p : char_probs) sum += p;
  return sum / static_cast<float>(char_probs.size());
}

OcrEngine::OcrEngine(const std::string& weights_dir) : weights_dir_(weights_dir) {
  if (has_zero_byte(weights_dir_)) throw std::runtime_error("Invalid weights_dir: contains a zero byte");
}

// The accessors fill a slot only once the wrapper's constructor has returned,
// so a model that fails to load leaves its slot empty and is retried next time.

TextDetector* OcrEngine::get_detector() {
  if (!detector_) {
    auto made = std::make_unique<TextDetector>(model_file(weights_dir_, "detection.onnx"));
    detector_ = std::move(made);
  }
  return detector_.get();
}

AngleClassifier* OcrEngine::get_classifier() {
  if (!classifier_) {
    auto made = std::make_unique<AngleClassifier>(model_file(weights_dir_, "classification.onnx"));
    classifier_ = std::move(made);
  }
  return classifier_.get();
}

CtcRecognizer* OcrEngine::get_recognizer_en() {
  if (!recognizer_en_) {
    auto made = std::make_unique<CtcRecognizer>(model_file(weights_dir_, "recognition.onnx"));
    recognizer_en_ = std::move(made);
  }
  return recognizer_en_.get();
}

Seq2SeqRecognizer* OcrEngine::get_recognizer_vi() {
  if (!recognizer_vi_) {
    const std::string encoder = model_file(weights_dir_, "model_encoder.onnx");
    const std::string decoder = model_file(weights_dir_, "model_decoder.onnx");
    const std::string vocab = model_file(weights_dir_, "vocab.json");
    auto made = std::make_unique<Seq2SeqRecognizer>(encoder, decoder, vocab);
    recognizer_vi_ = std::move(made);
  }
  return recognizer_vi_.get();
}

std::vector<OcrResult> OcrEngine::extract(const std::string& filepath, const std::string& lang,
                                          bool save_annotated, const std::string& annotated_path) {
  // Read as BGR, then turned into RGB in place: without an annotated image to
  // draw, the decoded image is the only full-size copy the call holds.
  cv::Mat rgb = read_image(filepath);

  // Drawing goes on its own copy, so no outline or label can reach a crop;
  // the copy is made only when the annotated image is asked for.
  cv::Mat canvas;
  if (save_annotated) canvas = rgb.clone();
  swap_red_blue(rgb);

  const std::vector<TextBox> detected = get_detector()->detect(rgb);
  std::vector<Region> regions;
  regions.reserve(detected.size());
  for (const TextBox& box : detected) regions.push_back(to_region(box));
  regions = order_boxes(regions);

  if (save_annotated) draw_outlines(canvas, regions);

  std::vector<cv::Mat> crops;
  crops.reserve(regions.size());
  for (const Region& region : regions) crops.push_back(crop_box(rgb, region));

  // Nothing found: no further model is opened, the language is not looked at
  // and no annotated image is written.
  if (crops.empty()) return {};

  get_classifier()->classify(crops);  // turns upside-down crops in place

  std::vector<std::string> texts;
  std::vector<float> confidences;
  if (lang == "vi") {
    Seq2SeqOutput out = get_recognizer_vi()->recognize(crops);
    texts = std::move(out.texts);
    confidences = std::move(out.confidences);
  } else if (lang == "en") {
    CtcOutput out = get_recognizer_en()->recognize(crops);
    texts = std::move(out.texts);
    confidences.reserve(out.char_probs.size());
    for (const std::vector<float>& probs : out.char_probs) confidences.push_back(mean_char_probability(probs));
  } else {
    throw std::runtime_error("Unsupported language: " + printable(lang));
  }

  std::vector<OcrResult> results;
  results.reserve(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    OcrResult result;
    result.text = i < texts.size() ? texts[i] : std::string();
    result.confidence = i < confidences.size() ? confidences[i] : 0.0f;
    result.box = to_int_points(regions[i]);
    if (save_annotated) draw_label(canvas, result.box, result.text);
    results.push_back(std::move(result));
  }

  if (save_annotated) {
    const std::string output_path = annotated_output_path(filepath, annotated_path);
    refuse_overwriting_input(filepath, output_path);
    write_annotated(output_path, canvas);
  }
  return results;
}

}  // namespace ozmi

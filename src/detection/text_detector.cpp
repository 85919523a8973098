#include "detection/text_detector.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "detection/detection_input.h"

namespace ozmi {
namespace {

// The probability map as a view on the output's memory: the first H x W
// values of an [N, C, H, W] float tensor. Outputs of another rank, element
// type or too few values would be read past their end, so they are refused.
cv::Mat probability_map(Ort::Value& output) {
  const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
  require_float(info, "detection.onnx: output");
  const std::vector<int64_t> shape = info.GetShape();
  // The map is a cv::Mat, whose sides are int: a side beyond that range is
  // refused rather than narrowed to some other size.
  constexpr int64_t kMaxSide = std::numeric_limits<int>::max();
  if (shape.size() != 4 || shape[2] < 0 || shape[3] < 0 || shape[2] > kMaxSide || shape[3] > kMaxSide ||
      element_count(shape) < element_count({shape[2], shape[3]})) {
    throw std::runtime_error("detection.onnx: output has shape " + shape_string(shape) +
                             ", expected [N, C, H, W]");
  }
  return cv::Mat(static_cast<int>(shape[2]), static_cast<int>(shape[3]), CV_32FC1,
                 output.GetTensorMutableData<float>());
}

}  // namespace

TextDetector::TextDetector(const std::string& model_path) : model_("Detection", model_path) {}

DetectionInput TextDetector::prepare(const cv::Mat& image) const {
  return prepare_detection_input(image, max_input_side_, channel_mean_, channel_scale_);
}

std::vector<Ort::Value> TextDetector::run(DetectionInput& input) const {
  // The tensor wraps the input's buffer, which the caller keeps until the outputs are read.
  const Ort::MemoryInfo memory = cpu_memory_info();
  const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data.data(), input.data.size(),
                                                            input.shape.data(), input.shape.size());
  const char* input_names[] = {model_.input_name.c_str()};
  return ozmi::run(model_.session, input_names, &tensor, 1, "output");
}

std::vector<TextBox> TextDetector::decode(Ort::Value& output, int source_height, int source_width) const {
  // The map reads the output tensor in place, so it is used while `output` lives.
  const cv::Mat map = probability_map(output);
  const cv::Mat bitmap = binarize(map, binarize_threshold_);
  const std::vector<CandidateBox> candidates =
      extract_boxes(map, bitmap, source_width, source_height, min_box_side_, box_score_threshold_);
  return finalize_boxes(candidates, source_height, source_width);
}

std::vector<TextBox> TextDetector::detect(const cv::Mat& image) const {
  DetectionInput input = prepare(image);
  std::vector<Ort::Value> outputs = run(input);
  return decode(outputs.front(), image.rows, image.cols);
}

}  // namespace ozmi

// Where the time of one page goes: every stage of OcrEngine::extract timed on
// its own, the bare ONNX Runtime runs on the very same tensors (the floor the
// engine cannot go below with these models and this batching), and the whole
// extract call. Prints tables; asserts nothing.
//
//   stages_bench WEIGHTS_DIR IMAGE... [--lang en|vi] [--repeat R]
//                [--threads] [--annotated-dir DIR] [--json FILE]
//
// For every page and every repeat, in this order:
//   1. the stages one after the other, each fed the previous one's output,
//      exactly as extract chains them (the detector's three pieces run on the
//      bench's own detection session, and TextDetector::detect is timed as a
//      whole as well);
//   2. the floor: session.Run alone on tensors built beforehand from the same
//      crops and in the same batches as the wrappers build them;
//   3. OcrEngine::extract on the file, end to end.
// A page's figure for each row is its fastest repeat, the one least disturbed
// by other work on the machine; the tables give the median and the 90th
// percentile of those figures over the pages, and ratios of sums over pages.
//
// On each page's first run the bench also checks its copies against the
// engine: its detector pieces must give TextDetector::detect's boxes, the
// floor's outputs must read as the wrappers' answers, and extract must find
// as many regions; any difference is printed as a warning under the tables.
//
// With --threads the floor is timed a second time on sessions limited to one
// intra-op thread, to show what the runtime's default thread pool buys.
// With --annotated-dir the annotated PNG is also written there and timed as a
// row of its own (extract writes it only when asked to, so it is kept out of
// the sums).
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classification/angle_classifier.h"
#include "common/crop_order.h"
#include "common/line_input.h"
#include "detection/box_extraction.h"
#include "detection/detection_input.h"
#include "engine/annotation.h"
#include "engine/crop.h"
#include "engine/ocr_engine.h"
#include "engine/reading_order.h"
#include "engine/region.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"
#include "recognition/vocabulary.h"
#include "runtime/model_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The detector's settings, kept equal to TextDetector's own. The bench runs
// TextDetector::detect on every page as well and warns when its boxes differ
// from the ones these pieces give, so a change there cannot go unnoticed.
constexpr int kMaxInputSide = 960;
constexpr float kBinarizeThreshold = 0.8f;
constexpr float kBoxScoreThreshold = 0.8f;
constexpr int kMinBoxSide = 3;
constexpr std::array<float, 3> kChannelMean{123.675f, 116.28f, 103.53f};
constexpr std::array<float, 3> kChannelScale{1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};

// Seq2seq token numbers and step limit, as the Vietnamese recogniser uses them.
constexpr int64_t kStartToken = 1;
constexpr int64_t kEndToken = 2;
constexpr int kMaxDecodeStep = 128;

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  return spent.count();
}

// ---------------------------------------------------------------------------
// The bench's own sessions, for the floor. Default options unless a thread
// count is given.

Ort::Session open_with_threads(const Ort::Env& env, const fs::path& path, int intra_threads) {
  if (intra_threads <= 0) return ozmi::open_session(env, path.string());
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(intra_threads);
  return Ort::Session(env, path.c_str(), options);
}

struct FloorSessions {
  Ort::Env env;
  std::unique_ptr<Ort::Session> detector;
  std::unique_ptr<Ort::Session> classifier;
  std::unique_ptr<Ort::Session> recognizer_en;
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> decoder;
  // First input names, read once as the wrappers do, so no run pays for them.
  std::map<const Ort::Session*, std::string> names;

  const char* name_of(const Ort::Session& session) const { return names.at(&session).c_str(); }

  FloorSessions(const fs::path& dir, const std::string& lang, int intra_threads)
      : env(ozmi::make_env("StagesBenchFloor")) {
    const auto open = [&](const char* name) {
      return std::make_unique<Ort::Session>(open_with_threads(env, dir / name, intra_threads));
    };
    detector = open("detection.onnx");
    classifier = open("classification.onnx");
    if (lang == "en") {
      recognizer_en = open("recognition.onnx");
    } else {
      encoder = open("model_encoder.onnx");
      decoder = open("model_decoder.onnx");
    }
    for (const auto* s : {&detector, &classifier, &recognizer_en, &encoder}) {
      if (*s) names[s->get()] = ozmi::input_name(**s, 0);
    }
  }
};

// One batch laid out as a wrapper lays it out: the float data and its shape.
struct Batch {
  std::vector<float> data;
  std::array<int64_t, 4> shape;
};

// A Vietnamese crop for the floor: the encoder input and the tokens the
// greedy loop produced for it, so the decoder can be fed the same prefixes.
struct Seq2SeqCase {
  ozmi::Seq2SeqInput input;
  std::vector<int64_t> tokens;
};

// Everything the floor needs for one page, built once and untimed.
struct FloorInputs {
  ozmi::DetectionInput detection;
  std::vector<Batch> classifier;
  std::vector<Batch> recognizer_en;
  std::vector<Seq2SeqCase> recognizer_vi;
};

std::vector<Ort::Value> run_single(const FloorSessions& s, Ort::Session& session, const Batch& batch) {
  const char* names[] = {s.name_of(session)};
  const Ort::MemoryInfo memory = ozmi::cpu_memory_info();
  // The runtime reads the buffer only; CreateTensor wants a mutable pointer.
  const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(batch.data.data()),
                                                            batch.data.size(), batch.shape.data(), 4);
  return ozmi::run(session, names, &tensor, 1, "output");
}

// Batches of the classifier: crops in aspect order, six at a time, each a
// block of 3 x 48 x 192.
std::vector<Batch> classifier_batches(const std::vector<cv::Mat>& crops) {
  const std::vector<size_t> order = ozmi::sort_indices_by_aspect(crops);
  std::vector<Batch> batches;
  for (size_t b = 0; b < order.size(); b += ozmi::AngleClassifier::kBatchSize) {
    const size_t e = std::min(b + ozmi::AngleClassifier::kBatchSize, order.size());
    Batch batch{{}, {static_cast<int64_t>(e - b), 3, ozmi::kLineRows, ozmi::AngleClassifier::kInputColumns}};
    for (size_t i = b; i < e; ++i) {
      const std::vector<float> block = ozmi::AngleClassifier::preprocess(crops[order[i]]);
      batch.data.insert(batch.data.end(), block.begin(), block.end());
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Batches of the English recogniser: aspect order, six at a time, 320
// columns or, for a free-width model, as wide as the batch's widest crop.
std::vector<Batch> recognizer_en_batches(const std::vector<cv::Mat>& crops, bool dynamic_width) {
  const std::vector<size_t> order = ozmi::sort_indices_by_aspect(crops);
  const float base_ratio =
      static_cast<float>(ozmi::CtcRecognizer::kInputColumns) / static_cast<float>(ozmi::kLineRows);
  std::vector<Batch> batches;
  for (size_t b = 0; b < order.size(); b += ozmi::CtcRecognizer::kBatchSize) {
    const size_t e = std::min(b + ozmi::CtcRecognizer::kBatchSize, order.size());
    int columns = ozmi::CtcRecognizer::kInputColumns;
    if (dynamic_width) {
      float widest = 0.0f;
      for (size_t i = b; i < e; ++i) widest = std::max(widest, ozmi::aspect_ratio(crops[order[i]]));
      columns = static_cast<int>(std::max(base_ratio, widest) * static_cast<float>(ozmi::kLineRows));
    }
    Batch batch{{}, {static_cast<int64_t>(e - b), 3, ozmi::kLineRows, columns}};
    for (size_t i = b; i < e; ++i) {
      const std::vector<float> block = ozmi::CtcRecognizer::preprocess(crops[order[i]], columns);
      batch.data.insert(batch.data.end(), block.begin(), block.end());
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Runs the encoder, then the decoder on the growing token list. With
// `tokens` empty the loop is greedy and records the tokens (the most likely
// score is the most likely probability, so this picks what the recogniser
// picks); otherwise it replays the recorded prefixes.
void run_seq2seq(FloorSessions& s, const ozmi::Seq2SeqInput& input, std::vector<int64_t>& tokens, bool record) {
  const Ort::MemoryInfo memory_info = ozmi::cpu_memory_info();
  const char* encoder_inputs[] = {s.name_of(*s.encoder)};
  const char* decoder_inputs[] = {"tgt_inp", "memory"};
  const std::array<int64_t, 4> image_shape{1, 3, input.height, input.width};
  const Ort::Value image = Ort::Value::CreateTensor<float>(memory_info, const_cast<float*>(input.data.data()),
                                                           input.data.size(), image_shape.data(), 4);
  std::vector<Ort::Value> encoded = ozmi::run(*s.encoder, encoder_inputs, &image, 1, "memory");
  const std::vector<int64_t> memory_shape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();
  float* const memory = encoded[0].GetTensorMutableData<float>();
  const size_t memory_size = ozmi::element_count(memory_shape);

  const auto decode = [&](int64_t* data, int64_t length) {
    const std::array<int64_t, 2> tokens_shape{length, 1};
    const std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<int64_t>(memory_info, data, static_cast<size_t>(length), tokens_shape.data(), 2),
        Ort::Value::CreateTensor<float>(memory_info, memory, memory_size, memory_shape.data(),
                                        memory_shape.size())};
    return ozmi::run(*s.decoder, decoder_inputs, inputs.data(), 2, "output");
  };

  if (!record) {
    for (size_t length = 1; length < tokens.size(); ++length) decode(tokens.data(), static_cast<int64_t>(length));
    return;
  }
  tokens.assign(1, kStartToken);
  for (int step = 0; step <= kMaxDecodeStep; ++step) {
    if (std::find(tokens.begin(), tokens.end(), kEndToken) != tokens.end()) break;
    const int64_t length = static_cast<int64_t>(tokens.size());
    const std::vector<Ort::Value> out = decode(tokens.data(), length);
    const std::vector<int64_t> shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
    const size_t width = static_cast<size_t>(shape.back());
    const float* last = out[0].GetTensorData<float>() + static_cast<size_t>(length - 1) * width;
    tokens.push_back(std::max_element(last, last + width) - last);
  }
}

// The floor is only a floor if its tensors are the wrappers' own. These
// read the answers off the floor's outputs the way the wrappers do and say
// where they differ from the wrappers' answers: a difference means the
// batching or the input layout copied here has drifted from the wrappers.
bool classifier_floor_agrees(const FloorSessions& s, const std::vector<Batch>& batches,
                             const std::vector<cv::Mat>& crops, const std::vector<ozmi::AngleResult>& results) {
  const std::vector<size_t> order = ozmi::sort_indices_by_aspect(crops);
  size_t next = 0;
  for (const Batch& b : batches) {
    const std::vector<Ort::Value> out = run_single(s, *s.classifier, b);
    const float* scores = out[0].GetTensorData<float>();
    for (int64_t k = 0; k < b.shape[0]; ++k, ++next) {
      // "180" exactly when its score is the higher one, as the softmax keeps the order.
      const std::string label = scores[2 * k + 1] > scores[2 * k] ? "180" : "0";
      if (label != results[order[next]].label) return false;
    }
  }
  return next == crops.size();
}

bool recognizer_en_floor_agrees(const FloorSessions& s, const std::vector<Batch>& batches,
                                const std::vector<cv::Mat>& crops, const ozmi::CtcRecognizer& recognizer,
                                const std::vector<std::string>& texts) {
  const std::vector<size_t> order = ozmi::sort_indices_by_aspect(crops);
  size_t next = 0;
  for (const Batch& b : batches) {
    const std::vector<Ort::Value> out = run_single(s, *s.recognizer_en, b);
    const std::vector<int64_t> shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
    const float* scores = out[0].GetTensorData<float>();
    const size_t per_crop = static_cast<size_t>(shape[1] * shape[2]);
    for (int64_t k = 0; k < b.shape[0]; ++k, ++next) {
      const ozmi::CtcLine line =
          recognizer.decode(scores + static_cast<size_t>(k) * per_crop, static_cast<int>(shape[1]));
      if (line.text != texts[order[next]]) return false;
    }
  }
  return next == crops.size();
}

// Floor of one page, per model, in milliseconds.
std::map<std::string, double> run_floor(FloorSessions& s, FloorInputs& in) {
  std::map<std::string, double> ms;
  ms["det"] = time_ms([&] {
    const Ort::MemoryInfo memory = ozmi::cpu_memory_info();
    const char* names[] = {s.name_of(*s.detector)};
    const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, in.detection.data.data(),
                                                              in.detection.data.size(), in.detection.shape.data(), 4);
    ozmi::run(*s.detector, names, &tensor, 1, "output");
  });
  ms["cls"] = time_ms([&] {
    for (const Batch& b : in.classifier) run_single(s, *s.classifier, b);
  });
  ms["rec"] = time_ms([&] {
    if (s.recognizer_en) {
      for (const Batch& b : in.recognizer_en) run_single(s, *s.recognizer_en, b);
    } else {
      for (Seq2SeqCase& c : in.recognizer_vi) run_seq2seq(s, c.input, c.tokens, false);
    }
  });
  ms["total"] = ms["det"] + ms["cls"] + ms["rec"];
  return ms;
}

// ---------------------------------------------------------------------------
// Statistics over pages.

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least q of the values at or below it.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

double sum_of(const std::vector<double>& values) {
  double total = 0.0;
  for (const double v : values) total += v;
  return total;
}

struct PageRecord {
  std::string image;
  int width = 0;
  int height = 0;
  size_t regions = 0;
  std::map<std::string, double> ms;        // fastest repeat per stage
  std::map<std::string, double> floor;     // fastest repeat per model
  std::map<std::string, double> floor_1t;  // the same with one intra-op thread
};

void keep_fastest(std::map<std::string, double>& best, const std::map<std::string, double>& now) {
  for (const auto& [key, value] : now) {
    const auto it = best.find(key);
    if (it == best.end() || value < it->second) best[key] = value;
  }
}

std::vector<double> column(const std::vector<PageRecord>& pages, std::map<std::string, double> PageRecord::*field,
                           const std::string& key) {
  std::vector<double> values;
  for (const PageRecord& p : pages) {
    const auto it = (p.*field).find(key);
    values.push_back(it == (p.*field).end() ? 0.0 : it->second);
  }
  return values;
}

bool same_boxes(const std::vector<ozmi::TextBox>& a, const std::vector<ozmi::TextBox>& b) {
  return a == b;
}

// ---------------------------------------------------------------------------

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s WEIGHTS_DIR IMAGE... [--lang en|vi] [--repeat R] [--threads]\n"
               "       [--annotated-dir DIR] [--json FILE]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path weights;
  std::vector<std::string> images;
  std::string lang = "en";
  int repeat = 3;
  bool threads_table = false;
  fs::path annotated_dir;
  fs::path json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--lang" && has_value) {
      lang = argv[++i];
    } else if (arg == "--repeat" && has_value) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--threads") {
      threads_table = true;
    } else if (arg == "--annotated-dir" && has_value) {
      annotated_dir = argv[++i];
    } else if (arg == "--json" && has_value) {
      json_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return usage(argv[0]);
    } else if (weights.empty()) {
      weights = arg;
    } else {
      images.push_back(arg);
    }
  }
  if (weights.empty() || images.empty() || (lang != "en" && lang != "vi")) return usage(argv[0]);
  if (!annotated_dir.empty()) fs::create_directories(annotated_dir);

  ozmi::OcrEngine engine(weights.string());
  ozmi::TextDetector* const detector = engine.get_detector();
  ozmi::AngleClassifier* const classifier = engine.get_classifier();
  ozmi::CtcRecognizer* const recognizer_en = lang == "en" ? engine.get_recognizer_en() : nullptr;
  ozmi::Seq2SeqRecognizer* const recognizer_vi = lang == "vi" ? engine.get_recognizer_vi() : nullptr;
  FloorSessions floor(weights, lang, 0);
  // Only to check that the floor's recorded tokens are the recogniser's.
  std::unique_ptr<ozmi::Vocabulary> vocabulary;
  if (recognizer_vi) vocabulary = std::make_unique<ozmi::Vocabulary>((weights / "vocab.json").string());
  std::unique_ptr<FloorSessions> floor_1t;
  if (threads_table) floor_1t = std::make_unique<FloorSessions>(weights, lang, 1);

  std::vector<PageRecord> pages;
  std::vector<std::string> warnings;
  bool warmed_up = false;

  for (const std::string& path : images) {
    PageRecord rec;
    rec.image = path;
    FloorInputs inputs;
    // Repeat -1 is the warm-up of the first page: the runtime's first calls
    // allocate and plan, which no later page pays again.
    const int first_r = warmed_up ? 0 : -1;
    for (int r = first_r; r < repeat; ++r) {
      // The floor's inputs are built and the checks made once per page.
      const bool first = r == first_r;
      std::map<std::string, double> ms;
      cv::Mat image, canvas, rgb;
      ms["read"] = time_ms([&] { image = cv::imread(path, cv::IMREAD_COLOR); });
      if (image.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      ms["colour"] = time_ms([&] {
        canvas = image.clone();
        cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB, 0);
      });

      ozmi::DetectionInput det_input;
      ms["det_prep"] = time_ms(
          [&] { det_input = ozmi::prepare_detection_input(rgb, kMaxInputSide, kChannelMean, kChannelScale); });
      std::vector<Ort::Value> det_out;
      ms["det_run"] = time_ms([&] {
        const Ort::MemoryInfo memory = ozmi::cpu_memory_info();
        const char* names[] = {floor.name_of(*floor.detector)};
        const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, det_input.data.data(), det_input.data.size(),
                                                                  det_input.shape.data(), 4);
        det_out = ozmi::run(*floor.detector, names, &tensor, 1, "output");
      });
      std::vector<ozmi::TextBox> boxes;
      std::vector<ozmi::Region> regions;
      ms["box_extraction"] = time_ms([&] {
        const std::vector<int64_t> shape = det_out[0].GetTensorTypeAndShapeInfo().GetShape();
        const cv::Mat map(static_cast<int>(shape[2]), static_cast<int>(shape[3]), CV_32FC1,
                          det_out[0].GetTensorMutableData<float>());
        const cv::Mat bitmap = ozmi::binarize(map, kBinarizeThreshold);
        boxes = ozmi::finalize_boxes(
            ozmi::extract_boxes(map, bitmap, rgb.cols, rgb.rows, kMinBoxSide, kBoxScoreThreshold), rgb.rows,
            rgb.cols);
        regions.reserve(boxes.size());
        for (const ozmi::TextBox& box : boxes) regions.push_back(ozmi::to_region(box));
      });
      std::vector<ozmi::TextBox> detected;
      ms["detect_total"] = time_ms([&] { detected = detector->detect(rgb); });
      if (first && !same_boxes(boxes, detected)) {
        warnings.push_back(path + ": the timed detector pieces give other boxes than TextDetector::detect");
      }

      std::vector<cv::Mat> crops;
      ms["order_crops"] = time_ms([&] {
        regions = ozmi::order_boxes(regions);
        crops.reserve(regions.size());
        for (const ozmi::Region& region : regions) crops.push_back(ozmi::crop_box(rgb, region));
      });

      std::vector<std::string> texts;
      if (!crops.empty()) {
        // The floor's classifier batches are built from the crops as they
        // were before the classifier turned any of them.
        if (first) inputs.classifier = classifier_batches(crops);
        // The crops before the classifier turns any, for the agreement check.
        const std::vector<cv::Mat> unturned = crops;
        std::vector<ozmi::AngleResult> angles;
        ms["classifier"] = time_ms([&] { angles = classifier->classify(crops); });
        if (first && !classifier_floor_agrees(floor, inputs.classifier, unturned, angles)) {
          warnings.push_back(path + ": the classifier's floor batches read otherwise than AngleClassifier::classify");
        }
        if (first) {
          inputs.detection = det_input;
          if (recognizer_en) {
            inputs.recognizer_en = recognizer_en_batches(crops, recognizer_en->dynamic_width());
          } else {
            inputs.recognizer_vi.clear();
            for (const cv::Mat& crop : crops) {
              Seq2SeqCase c{recognizer_vi->preprocess(crop), {}};
              run_seq2seq(floor, c.input, c.tokens, true);
              inputs.recognizer_vi.push_back(std::move(c));
            }
          }
        }
        ms["recogniser"] = time_ms([&] {
          std::vector<float> confidences;
          if (recognizer_en) {
            ozmi::CtcOutput out = recognizer_en->recognize(crops);
            texts = std::move(out.texts);
            for (const std::vector<float>& probs : out.char_probs) {
              confidences.push_back(ozmi::mean_char_probability(probs));
            }
          } else {
            ozmi::Seq2SeqOutput out = recognizer_vi->recognize(crops);
            texts = std::move(out.texts);
            confidences = std::move(out.confidences);
          }
        });
        if (first && recognizer_en &&
            !recognizer_en_floor_agrees(floor, inputs.recognizer_en, crops, *recognizer_en, texts)) {
          warnings.push_back(path + ": the recogniser's floor batches read otherwise than CtcRecognizer::recognize");
        }
        if (first && vocabulary) {
          for (size_t i = 0; i < inputs.recognizer_vi.size(); ++i) {
            const std::vector<int64_t>& t = inputs.recognizer_vi[i].tokens;
            if (vocabulary->decode(std::vector<int>(t.begin(), t.end())) != texts[i]) {
              warnings.push_back(path + ": the floor's decoder tokens read otherwise than Seq2SeqRecognizer");
              break;
            }
          }
        }
      } else {
        if (first) inputs.detection = det_input;
        ms["classifier"] = 0.0;
        ms["recogniser"] = 0.0;
      }
      ms["annotation"] = time_ms([&] {
        ozmi::draw_outlines(canvas, regions);
        for (size_t i = 0; i < regions.size(); ++i) {
          ozmi::draw_label(canvas, ozmi::to_int_points(regions[i]), i < texts.size() ? texts[i] : std::string());
        }
      });
      if (!annotated_dir.empty() && !regions.empty()) {
        const fs::path out = annotated_dir / (fs::path(path).stem().string() + "_annotated.png");
        ms["annotated_write"] = time_ms([&] { ozmi::write_annotated(out.string(), canvas); });
      }
      ms["stage_sum"] = ms["read"] + ms["colour"] + ms["det_prep"] + ms["det_run"] + ms["box_extraction"] +
                        ms["order_crops"] + ms["classifier"] + ms["recogniser"] + ms["annotation"];

      const std::map<std::string, double> fl = run_floor(floor, inputs);
      std::map<std::string, double> fl_1t;
      if (floor_1t) fl_1t = run_floor(*floor_1t, inputs);

      size_t found = 0;
      ms["end_to_end"] = time_ms([&] { found = engine.extract(path, lang, false, "").size(); });
      if (first && found != regions.size()) {
        warnings.push_back(path + ": extract found " + std::to_string(found) + " regions, the stages " +
                           std::to_string(regions.size()));
      }

      if (r < 0) continue;
      rec.width = image.cols;
      rec.height = image.rows;
      rec.regions = regions.size();
      keep_fastest(rec.ms, ms);
      keep_fastest(rec.floor, fl);
      if (floor_1t) keep_fastest(rec.floor_1t, fl_1t);
    }
    warmed_up = true;
    pages.push_back(std::move(rec));
  }

  // ---- tables ----
  struct Row {
    const char* key;
    const char* label;
    const char* floor_key;  // nullptr: no model in this stage
  };
  const std::vector<Row> rows{
      {"read", "image read (imread)", nullptr},
      {"colour", "colour conversion + canvas copy", nullptr},
      {"det_prep", "detection: preprocessing", nullptr},
      {"det_run", "detection: session.Run", nullptr},
      {"box_extraction", "detection: box extraction", nullptr},
      {"detect_total", "detection total (TextDetector::detect)", "det"},
      {"order_crops", "ordering + crops", nullptr},
      {"classifier", "classifier (AngleClassifier::classify)", "cls"},
      {"recogniser", lang == "en" ? "recogniser (CtcRecognizer)" : "recogniser (Seq2SeqRecognizer)", "rec"},
      {"annotation", "annotation (outlines + labels)", nullptr},
      {"stage_sum", "sum of the stages", "total"},
      {"end_to_end", "end to end (OcrEngine::extract)", "total"},
  };

  std::vector<double> region_counts;
  for (const PageRecord& p : pages) region_counts.push_back(static_cast<double>(p.regions));
  std::printf("weights: %s\nlang: %s, pages: %zu, repeats: %d (fastest per page), hardware threads: %u\n",
              weights.string().c_str(), lang.c_str(), pages.size(), repeat, std::thread::hardware_concurrency());
  std::printf("regions per page: median %.0f, p90 %.0f, total %.0f\n\n", percentile(region_counts, 0.5),
              percentile(region_counts, 0.9), sum_of(region_counts));
  std::printf("%-40s %10s %10s %10s %10s %8s\n", "stage", "median ms", "p90 ms", "floor med", "floor p90",
              "ratio");

  json summary = json::array();
  for (const Row& row : rows) {
    const std::vector<double> v = column(pages, &PageRecord::ms, row.key);
    json entry{{"key", row.key}, {"label", row.label}, {"median_ms", percentile(v, 0.5)},
               {"p90_ms", percentile(v, 0.9)}, {"mean_ms", sum_of(v) / static_cast<double>(pages.size())}};
    if (row.floor_key) {
      const std::vector<double> f = column(pages, &PageRecord::floor, row.floor_key);
      const double ratio = sum_of(f) > 0.0 ? sum_of(v) / sum_of(f) : 0.0;
      entry["floor_median_ms"] = percentile(f, 0.5);
      entry["floor_p90_ms"] = percentile(f, 0.9);
      entry["floor_mean_ms"] = sum_of(f) / static_cast<double>(pages.size());
      entry["ratio"] = ratio;
      std::printf("%-40s %10.2f %10.2f %10.2f %10.2f %8.3f\n", row.label, percentile(v, 0.5), percentile(v, 0.9),
                  percentile(f, 0.5), percentile(f, 0.9), ratio);
    } else {
      std::printf("%-40s %10.2f %10.2f %10s %10s %8s\n", row.label, percentile(v, 0.5), percentile(v, 0.9), "", "",
                  "");
    }
    summary.push_back(entry);
  }
  if (!annotated_dir.empty()) {
    const std::vector<double> v = column(pages, &PageRecord::ms, "annotated_write");
    std::printf("%-40s %10.2f %10.2f   (only with save_annotated; not in the sums)\n", "annotated PNG write",
                percentile(v, 0.5), percentile(v, 0.9));
    summary.push_back({{"key", "annotated_write"}, {"label", "annotated PNG write"},
                       {"median_ms", percentile(v, 0.5)}, {"p90_ms", percentile(v, 0.9)},
                       {"mean_ms", sum_of(v) / static_cast<double>(pages.size())}});
  }
  std::printf("ratio = sum over pages of the row / sum over pages of its floor; goal <= 1.10\n");

  // Where the time above the floor goes, in ms per page (mean over pages)
  // and as a share of the floor: the row with the largest share is the one to
  // work on when the overall ratio misses its goal.
  const double pages_n = static_cast<double>(pages.size());
  const auto mean = [&](std::map<std::string, double> PageRecord::*field, const char* key) {
    return sum_of(column(pages, field, key)) / pages_n;
  };
  const double floor_total = mean(&PageRecord::floor, "total");
  const std::vector<std::pair<std::string, double>> overhead{
      {"image read", mean(&PageRecord::ms, "read")},
      {"colour conversion + canvas copy", mean(&PageRecord::ms, "colour")},
      {"detection preprocessing", mean(&PageRecord::ms, "det_prep")},
      {"box extraction", mean(&PageRecord::ms, "box_extraction")},
      {"ordering + crops", mean(&PageRecord::ms, "order_crops")},
      {"classifier around its runs", mean(&PageRecord::ms, "classifier") - mean(&PageRecord::floor, "cls")},
      {"recogniser around its runs", mean(&PageRecord::ms, "recogniser") - mean(&PageRecord::floor, "rec")},
      {"annotation", mean(&PageRecord::ms, "annotation")},
      {"extract beyond the stage sum",
       mean(&PageRecord::ms, "end_to_end") - mean(&PageRecord::ms, "stage_sum")},
  };
  std::printf("\n%-40s %12s %12s\n", "time above the floor", "ms per page", "% of floor");
  json overhead_json = json::array();
  for (const auto& [label, value] : overhead) {
    const double share = floor_total > 0.0 ? 100.0 * value / floor_total : 0.0;
    std::printf("%-40s %12.2f %11.1f%%\n", label.c_str(), value, share);
    overhead_json.push_back({{"label", label}, {"ms_per_page", value}, {"percent_of_floor", share}});
  }
  const double above = mean(&PageRecord::ms, "end_to_end") - floor_total;
  std::printf("%-40s %12.2f %11.1f%%\n", "total (end to end - floor)", above,
              floor_total > 0.0 ? 100.0 * above / floor_total : 0.0);

  json threads_json = json::array();
  if (floor_1t) {
    std::printf("\n%-24s %16s %16s %10s\n", "model runs (floor)", "default pool ms", "1 thread ms", "speed-up");
    for (const char* key : {"det", "cls", "rec", "total"}) {
      const double d = mean(&PageRecord::floor, key);
      const double one = mean(&PageRecord::floor_1t, key);
      std::printf("%-24s %16.2f %16.2f %10.2f\n", key, d, one, d > 0.0 ? one / d : 0.0);
      threads_json.push_back({{"model", key}, {"default_ms", d}, {"one_thread_ms", one}});
    }
    std::printf("(mean per page; the engine always uses the default pool)\n");
  }

  for (const std::string& w : warnings) std::printf("warning: %s\n", w.c_str());

  if (!json_path.empty()) {
    json doc{{"weights", weights.string()},
             {"lang", lang},
             {"repeat", repeat},
             {"hardware_threads", std::thread::hardware_concurrency()},
             {"summary", summary},
             {"overhead", overhead_json},
             {"threads", threads_json},
             {"warnings", warnings},
             {"pages", json::array()}};
    for (const PageRecord& p : pages) {
      doc["pages"].push_back({{"image", p.image},
                              {"width", p.width},
                              {"height", p.height},
                              {"regions", p.regions},
                              {"ms", p.ms},
                              {"floor_ms", p.floor},
                              {"floor_1thread_ms", p.floor_1t}});
    }
    std::ofstream(json_path) << doc.dump(1) << "\n";
  }
  return 0;
}

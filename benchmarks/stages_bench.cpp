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
//      exactly as extract chains them: the wrappers' own pieces (the
//      detector's prepare, run and decode, and TextDetector::detect as a
//      whole as well);
//   2. the floor: session.Run alone, on the bench's own sessions, on the
//      batches the wrappers' prepare pieces build and, for Vietnamese, on
//      the token prefixes the recogniser's own decoding gives;
//   3. OcrEngine::extract on the file, end to end.
// A page's figure for each row is its fastest repeat, the one least disturbed
// by other work on the machine; the tables give the median and the 90th
// percentile of those figures over the pages, and ratios of sums over pages.
//
// On each page's first run the bench also checks the floor against the
// engine: the floor's outputs must read as the wrappers' answers, and extract
// must find as many regions; any difference is printed as a warning under
// the tables.
//
// With --threads the floor is timed a second time on sessions limited to one
// intra-op thread, to show what the runtime's default thread pool buys.
// The annotation (the canvas copy and the drawing) and, with --annotated-dir,
// the writing of the annotated PNG there are timed as rows of their own;
// extract does neither unless asked to, so they are kept out of the sums.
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
#include "engine/image_input.h"
#include "engine/annotation.h"
#include "engine/crop.h"
#include "engine/ocr_engine.h"
#include "engine/reading_order.h"
#include "engine/region.h"
#include "recognition/ctc_recognizer.h"
#include "recognition/seq2seq_recognizer.h"
#include "runtime/model_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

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

// A Vietnamese crop for the floor: the encoder input and the tokens the
// recogniser's greedy decoding produced for it, so the decoder can be fed the
// same prefixes.
struct Seq2SeqCase {
  ozmi::Seq2SeqInput input;
  std::vector<int64_t> tokens;
};

// Everything the floor needs for one page, built once and untimed by the
// wrappers' own prepare pieces.
struct FloorInputs {
  ozmi::DetectionInput detection;
  std::vector<ozmi::LineBatch> classifier;
  std::vector<ozmi::LineBatch> recognizer_en;
  std::vector<Seq2SeqCase> recognizer_vi;
};

std::vector<Ort::Value> run_single(const FloorSessions& s, Ort::Session& session, const ozmi::LineBatch& batch) {
  const char* names[] = {s.name_of(session)};
  const Ort::MemoryInfo memory = ozmi::cpu_memory_info();
  const std::array<int64_t, 4> shape = batch.shape();
  // The runtime reads the buffer only; CreateTensor wants a mutable pointer.
  const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(batch.data.data()),
                                                            batch.data.size(), shape.data(), 4);
  return ozmi::run(session, names, &tensor, 1, "output");
}

// The encoder, then the decoder on every prefix of the recorded tokens, on
// the floor's own sessions: the runs of the recogniser without anything
// around them.
void replay_seq2seq(FloorSessions& s, const ozmi::Seq2SeqInput& input, std::vector<int64_t>& tokens) {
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
  for (size_t length = 1; length < tokens.size(); ++length) {
    const std::array<int64_t, 2> tokens_shape{static_cast<int64_t>(length), 1};
    const std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<int64_t>(memory_info, tokens.data(), length, tokens_shape.data(), 2),
        Ort::Value::CreateTensor<float>(memory_info, memory, memory_size, memory_shape.data(), memory_shape.size())};
    ozmi::run(*s.decoder, decoder_inputs, inputs.data(), 2, "output");
  }
}

// The batches a wrapper runs for these crops, from its own prepare piece.
template <class Wrapper>
std::vector<ozmi::LineBatch> batches_of(const Wrapper& wrapper, const std::vector<cv::Mat>& crops, size_t size) {
  std::vector<ozmi::LineBatch> batches;
  for (const std::vector<size_t>& indices : ozmi::aspect_batches(crops, size)) {
    batches.push_back(wrapper.prepare(crops, indices));
  }
  return batches;
}

// The floor is only a floor if its tensors are the wrappers' own. These
// read the answers off the floor's outputs the way the wrappers do and say
// where they differ from the wrappers' answers: a difference means the
// batching or the input layout copied here has drifted from the wrappers.
bool classifier_floor_agrees(const FloorSessions& s, const std::vector<ozmi::LineBatch>& batches,
                             const std::vector<ozmi::AngleResult>& results) {
  for (const ozmi::LineBatch& b : batches) {
    const std::vector<Ort::Value> out = run_single(s, *s.classifier, b);
    const float* scores = out[0].GetTensorData<float>();
    for (size_t k = 0; k < b.crops.size(); ++k) {
      // "180" exactly when its score is the higher one, as the softmax keeps the order.
      const std::string label = scores[2 * k + 1] > scores[2 * k] ? "180" : "0";
      if (label != results[b.crops[k]].label) return false;
    }
  }
  return true;
}

bool recognizer_en_floor_agrees(const FloorSessions& s, const std::vector<ozmi::LineBatch>& batches,
                                const ozmi::CtcRecognizer& recognizer, const std::vector<std::string>& texts) {
  ozmi::CtcOutput out;
  out.texts.assign(texts.size(), std::string());
  out.char_probs.assign(texts.size(), std::vector<float>());
  for (const ozmi::LineBatch& b : batches) recognizer.decode_batch(run_single(s, *s.recognizer_en, b)[0], b, out);
  return out.texts == texts;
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
    for (const ozmi::LineBatch& b : in.classifier) run_single(s, *s.classifier, b);
  });
  ms["rec"] = time_ms([&] {
    if (s.recognizer_en) {
      for (const ozmi::LineBatch& b : in.recognizer_en) run_single(s, *s.recognizer_en, b);
    } else {
      for (Seq2SeqCase& c : in.recognizer_vi) replay_seq2seq(s, c.input, c.tokens);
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
      cv::Mat rgb, canvas;
      try {
        ms["read"] = time_ms([&] { rgb = ozmi::read_image(path); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
      // The copy extract draws on, made only when the annotated image is asked for.
      ms["canvas"] = time_ms([&] { canvas = rgb.clone(); });
      ms["colour"] = time_ms([&] { ozmi::swap_red_blue(rgb); });

      ozmi::DetectionInput det_input;
      ms["det_prep"] = time_ms([&] { det_input = detector->prepare(rgb); });
      std::vector<Ort::Value> det_out;
      ms["det_run"] = time_ms([&] { det_out = detector->run(det_input); });
      std::vector<ozmi::Region> regions;
      ms["box_extraction"] = time_ms([&] {
        const std::vector<ozmi::TextBox> boxes = detector->decode(det_out[0], rgb.rows, rgb.cols);
        regions.reserve(boxes.size());
        for (const ozmi::TextBox& box : boxes) regions.push_back(ozmi::to_region(box));
      });
      ms["detect_total"] = time_ms([&] { detector->detect(rgb); });

      std::vector<cv::Mat> crops;
      ms["order_crops"] = time_ms([&] {
        regions = ozmi::order_boxes(regions);
        crops.reserve(regions.size());
        for (const ozmi::Region& region : regions) crops.push_back(ozmi::crop_box(rgb, region));
      });

      std::vector<std::string> texts;
      if (!crops.empty()) {
        // The floor's classifier batches are the classifier's own, built from
        // the crops as they were before it turned any of them.
        if (first) inputs.classifier = batches_of(*classifier, crops, ozmi::AngleClassifier::kBatchSize);
        std::vector<ozmi::AngleResult> angles;
        ms["classifier"] = time_ms([&] { angles = classifier->classify(crops); });
        if (first && !classifier_floor_agrees(floor, inputs.classifier, angles)) {
          warnings.push_back(path + ": the classifier's floor runs read otherwise than AngleClassifier::classify");
        }
        if (first) {
          inputs.detection = det_input;
          if (recognizer_en) {
            inputs.recognizer_en = batches_of(*recognizer_en, crops, ozmi::CtcRecognizer::kBatchSize);
          } else {
            // The tokens the recogniser's own decoding gives, for the floor to replay.
            inputs.recognizer_vi.clear();
            const Ort::MemoryInfo memory_info = ozmi::cpu_memory_info();
            for (const cv::Mat& crop : crops) {
              Seq2SeqCase c{recognizer_vi->preprocess(crop), {}};
              ozmi::EncodedLine line = recognizer_vi->encode(memory_info, c.input);
              c.tokens = recognizer_vi->decode(memory_info, line).tokens;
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
        if (first && recognizer_en && !recognizer_en_floor_agrees(floor, inputs.recognizer_en, *recognizer_en, texts)) {
          warnings.push_back(path + ": the recogniser's floor runs read otherwise than CtcRecognizer::recognize");
        }
      } else {
        if (first) inputs.detection = det_input;
        ms["classifier"] = 0.0;
        ms["recogniser"] = 0.0;
      }
      ms["annotation"] = ms["canvas"] + time_ms([&] {
        ozmi::draw_outlines(canvas, regions);
        for (size_t i = 0; i < regions.size(); ++i) {
          ozmi::draw_label(canvas, ozmi::to_int_points(regions[i]), i < texts.size() ? texts[i] : std::string());
        }
      });
      if (!annotated_dir.empty() && !regions.empty()) {
        const fs::path out = annotated_dir / (fs::path(path).stem().string() + "_annotated.png");
        ms["annotated_write"] = time_ms([&] { ozmi::write_annotated(out.string(), canvas); });
      }
      // extract draws nothing without an annotated image, so the annotation is not in the sum.
      ms["stage_sum"] = ms["read"] + ms["colour"] + ms["det_prep"] + ms["det_run"] + ms["box_extraction"] +
                        ms["order_crops"] + ms["classifier"] + ms["recogniser"];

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
      rec.width = rgb.cols;
      rec.height = rgb.rows;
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
      {"read", "image read (read_image)", nullptr},
      {"colour", "colour conversion (in place)", nullptr},
      {"det_prep", "detection: preprocessing", nullptr},
      {"det_run", "detection: session.Run", nullptr},
      {"box_extraction", "detection: box extraction", nullptr},
      {"detect_total", "detection total (TextDetector::detect)", "det"},
      {"order_crops", "ordering + crops", nullptr},
      {"classifier", "classifier (AngleClassifier::classify)", "cls"},
      {"recogniser", lang == "en" ? "recogniser (CtcRecognizer)" : "recogniser (Seq2SeqRecognizer)", "rec"},
      {"annotation", "annotation: copy + drawing (not in sums)", nullptr},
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
      {"colour conversion", mean(&PageRecord::ms, "colour")},
      {"detection preprocessing", mean(&PageRecord::ms, "det_prep")},
      {"box extraction", mean(&PageRecord::ms, "box_extraction")},
      {"ordering + crops", mean(&PageRecord::ms, "order_crops")},
      {"classifier around its runs", mean(&PageRecord::ms, "classifier") - mean(&PageRecord::floor, "cls")},
      {"recogniser around its runs", mean(&PageRecord::ms, "recogniser") - mean(&PageRecord::floor, "rec")},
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

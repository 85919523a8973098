// Per-crop time of each batching/line wrapper over one fixed, seeded set of
// crops. Prints a table; asserts nothing.
//
//   wrappers_bench [WEIGHTS_DIR] [--crops N] [--repeat R]
//
// WEIGHTS_DIR holds "classification.onnx", "recognition.onnx" and, for the
// Vietnamese row, "model_encoder.onnx", "model_decoder.onnx" and
// "vocab.json"; a wrapper whose files are missing is listed as skipped.
// Without WEIGHTS_DIR the stand-in models that the build generates with
// wrappers_standins.py are used.
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "classification/angle_classifier.h"
#include "recognition/ctc_recognizer.h"
#if OZMI_BENCH_SEQ2SEQ
#include "recognition/seq2seq_recognizer.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Text-like line crops: a light background with dark strokes, heights 24 to
// 64 and widths of 1 to 12 heights, the same on every run.
std::vector<cv::Mat> make_crops(int count) {
  cv::RNG rng(20240611);
  std::vector<cv::Mat> crops;
  crops.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int h = rng.uniform(24, 65);
    const int w = static_cast<int>(h * rng.uniform(1.0, 12.0));
    cv::Mat crop(h, w, CV_8UC3);
    rng.fill(crop, cv::RNG::UNIFORM, 180, 256);
    for (int x = rng.uniform(0, 6); x < w; x += rng.uniform(3, 9)) {
      const int top = rng.uniform(0, h / 3);
      const int bottom = rng.uniform(2 * h / 3, h);
      crop(cv::Range(top, bottom), cv::Range(x, std::min(x + 2, w))).setTo(cv::Scalar::all(rng.uniform(0, 80)));
    }
    crops.push_back(crop);
  }
  return crops;
}

struct Row {
  std::string wrapper;
  std::string note;
  double ms_per_crop = -1.0;
};

// One untimed warm-up call, then the best of `repeat` timed calls: the best
// is the least disturbed by other work on the machine.
Row time_calls(const std::string& wrapper, size_t crops, int repeat, const std::function<void()>& call) {
  call();
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    call();
    const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
    best = std::min(best, spent.count());
  }
  return {wrapper, "", best / static_cast<double>(crops)};
}

bool all_exist(const std::vector<fs::path>& files, std::string& missing) {
  for (const fs::path& f : files) {
    if (!fs::exists(f)) {
      missing = "skipped: no " + f.filename().string();
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
#ifdef OZMI_BENCH_STANDINS_DIR
  dir = OZMI_BENCH_STANDINS_DIR;
#endif
  int count = 48;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--crops" && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "usage: %s [WEIGHTS_DIR] [--crops N] [--repeat R]\n", argv[0]);
      return 2;
    } else {
      dir = arg;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: %s WEIGHTS_DIR [--crops N] [--repeat R]\n", argv[0]);
    return 2;
  }

  const std::vector<cv::Mat> crops = make_crops(count);
  std::vector<Row> rows;
  std::string missing;

  if (all_exist({dir / "classification.onnx"}, missing)) {
    const ozmi::AngleClassifier classifier((dir / "classification.onnx").string());
    rows.push_back(time_calls("AngleClassifier", crops.size(), repeat, [&] {
      // classify turns crops in place: give it its own list every time (the
      // Mats share pixels, and turning replaces a slot rather than its pixels).
      std::vector<cv::Mat> own = crops;
      classifier.classify(own);
    }));
  } else {
    rows.push_back({"AngleClassifier", missing});
  }

  if (all_exist({dir / "recognition.onnx"}, missing)) {
    const ozmi::CtcRecognizer recognizer((dir / "recognition.onnx").string());
    rows.push_back(time_calls("CtcRecognizer", crops.size(), repeat, [&] { recognizer.recognize(crops); }));
    rows.back().note = recognizer.dynamic_width() ? "free width" : "width 320";
  } else {
    rows.push_back({"CtcRecognizer", missing});
  }

#if OZMI_BENCH_SEQ2SEQ
  if (all_exist({dir / "model_encoder.onnx", dir / "model_decoder.onnx", dir / "vocab.json"}, missing)) {
    const ozmi::Seq2SeqRecognizer recognizer((dir / "model_encoder.onnx").string(),
                                             (dir / "model_decoder.onnx").string(), (dir / "vocab.json").string());
    rows.push_back(time_calls("Seq2SeqRecognizer", crops.size(), repeat, [&] { recognizer.recognize(crops); }));
  } else {
    rows.push_back({"Seq2SeqRecognizer", missing});
  }
#else
  rows.push_back({"Seq2SeqRecognizer", "skipped: not built"});
#endif

  std::printf("models: %s\ncrops: %d (seeded), best of %d calls\n\n", dir.string().c_str(), count, repeat);
  std::printf("%-18s %14s  %s\n", "wrapper", "ms per crop", "note");
  for (const Row& row : rows) {
    if (row.ms_per_crop < 0) {
      std::printf("%-18s %14s  %s\n", row.wrapper.c_str(), "-", row.note.c_str());
    } else {
      std::printf("%-18s %14.3f  %s\n", row.wrapper.c_str(), row.ms_per_crop, row.note.c_str());
    }
  }
  return 0;
}

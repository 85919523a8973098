#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "detection/text_detector.h"
#include "engine/ocr_engine.h"
#include "support/temp_dir.h"
#include "support/test_models.h"

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The folder that fixtures/models_engine.py fills. Its recognisers read every
// line as "AB" with confidence 0.75 ("en") and as "Vệ" with confidence 1 ("vi").
const std::string kWeights = test::model_path("engine_weights");
const char* const kAllModels[] = {"detection.onnx",     "classification.onnx", "recognition.onnx",
                                  "model_encoder.onnx", "model_decoder.onnx",  "vocab.json"};
const char* const kVietnameseFiles[] = {"model_encoder.onnx", "model_decoder.onnx", "vocab.json"};

// Copies the named model files into `dir`.
void put_models(const fs::path& dir, std::initializer_list<const char*> names) {
  fs::create_directories(dir);
  for (const char* name : names) {
    fs::copy_file(fs::path(kWeights) / name, dir / name, fs::copy_options::overwrite_existing);
  }
}

void put_all_models(const fs::path& dir) {
  for (const char* name : kAllModels) put_models(dir, {name});
}

// Three black bars on a white 320 x 192 page (sides multiples of 32, so the
// detector sees the page unscaled). Bars A and B start on about the same line,
// A to the right of B; C lies below. Reading order: B, A, C.
const cv::Rect kBarA(170, 40, 100, 20);
const cv::Rect kBarB(30, 46, 100, 20);
const cv::Rect kBarC(30, 120, 100, 20);

cv::Mat page(const std::vector<cv::Rect>& bars) {
  cv::Mat image(192, 320, CV_8UC3, cv::Scalar::all(255));
  for (const cv::Rect& bar : bars) cv::rectangle(image, bar, cv::Scalar::all(0), cv::FILLED);
  return image;
}

std::string write_image(const TempDir& dir, const std::string& name, const cv::Mat& image) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(cv::imwrite(path, image)) << path;
  return path;
}

std::string write_three_bars(const TempDir& dir, const std::string& name = "page.png") {
  return write_image(dir, name, page({kBarA, kBarB, kBarC}));
}

std::string write_blank(const TempDir& dir, const std::string& name = "blank.png") {
  return write_image(dir, name, page({}));
}

cv::Point centre(const cv::Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

bool contains(const std::vector<cv::Point>& polygon, cv::Point p) {
  return cv::pointPolygonTest(polygon, cv::Point2f(p), false) > 0;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a caller sees of a message: what() is a C string, so it ends at the
// first zero byte of the text it was built from.

// Runs `call` and returns the std::runtime_error message it throws.
template <typename F>
std::string runtime_error_of(F call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error";
  return {};
}

TEST(OcrEngineConfidence, MeanOfTheCharacterProbabilities) {
  struct Case {
    std::vector<float> probs;
    float expected;
  };
  const Case cases[] = {{{}, 0.0f}, {{0.5f, 1.0f}, 0.75f}, {{1.0f}, 1.0f}, {{0.25f, 0.25f, 1.0f}, 0.5f}};
  for (const Case& c : cases) EXPECT_EQ(mean_char_probability(c.probs), c.expected) << c.probs.size();
}

TEST(OcrEngine, ReadsEveryRegionInReadingOrderWithTheDetectorsPoints) {
  const TempDir dir;
  const std::string image_path = write_three_bars(dir);
  OcrEngine engine(kWeights);

  // What the detector alone gives for the page, in its own order.
  cv::Mat rgb;
  cv::cvtColor(cv::imread(image_path, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
  const std::vector<TextBox> detected = TextDetector(kWeights + "/detection.onnx").detect(rgb);
  ASSERT_EQ(detected.size(), 3u);

  const cv::Rect reading_order[] = {kBarB, kBarA, kBarC};
  struct Lang {
    const char* lang;
    std::string text;
    float confidence;
  };
  const Lang langs[] = {{"en", "AB", 0.75f}, {"vi", "V\xe1\xbb\x87", 1.0f}};
  for (const Lang& l : langs) {
    SCOPED_TRACE(l.lang);
    const std::vector<OcrResult> results = engine.extract(image_path, l.lang, false, "");
    ASSERT_EQ(results.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(results[k].text, l.text);
      EXPECT_EQ(results[k].confidence, l.confidence);
      // The k-th result is the region around the k-th bar in reading order,
      // with exactly the detector's points in the detector's corner order.
      const TextBox* match = nullptr;
      for (const TextBox& box : detected) {
        if (contains(box, centre(reading_order[k]))) match = &box;
      }
      ASSERT_NE(match, nullptr);
      EXPECT_EQ(results[k].box, *match);
    }
  }
}

TEST(OcrEngine, AnImageWithoutTextGivesNoResultsAndWritesNothing) {
  const TempDir dir;
  const TempDir weights;
  put_models(weights.path(), {"detection.onnx"});  // nothing beyond the detector is needed
  const std::string blank = write_blank(dir);
  OcrEngine engine(weights.path().string());
  const std::string custom = dir.file("custom.png");
  struct Case {
    const char* lang;
    std::string annotated_path;
  };
  const Case cases[] = {{"vi", ""}, {"en", custom}, {"xx", ""}, {"", custom}, {"vi", std::string("a.png\0b", 7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_TRUE(engine.extract(blank, c.lang, true, c.annotated_path).empty());
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"blank.png"});
}

TEST(OcrEngine, AnUnreadableImageIsReportedBeforeAnyModelIsOpened) {
  const TempDir dir;
  const std::string existing = write_three_bars(dir, "real.png");
  std::ofstream(dir.file("not_an_image.png")) << "plain text, not an image\n";
  fs::create_directories(dir.file("folder.png"));
  struct Case {
    std::string path, shown;  // the path, and how the message shows it
  };
  const Case cases[] = {
      {dir.file("missing.png"), dir.file("missing.png")},
      {dir.file("not_an_image.png"), dir.file("not_an_image.png")},
      {dir.file("folder.png"), dir.file("folder.png")},
      {"", ""},
      // The bytes before the zero name a real image; it must not be read, and
      // the message names the whole path, not the real image.
      {existing + std::string("\0.jpg", 5), existing + "\\x00.jpg"},
  };
  // A weights folder without any model: touching one would raise its load error.
  OcrEngine engine(dir.file("no_weights_here"));
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_error_of([&] { engine.extract(c.path, "xx", true, ""); }), "Cannot read image: " + c.shown);
  }
}

TEST(OcrEngine, AnUnsupportedLanguageIsRefusedOnceTextIsFound) {
  const TempDir dir;
  const std::string image_path = write_three_bars(dir);
  OcrEngine engine(kWeights);
  struct Case {
    std::string lang, shown;
  };
  const Case cases[] = {{"EN", "EN"}, {"Vi", "Vi"}, {"vi ", "vi "}, {"", ""}, {" en", " en"},
                        {std::string("vi\0", 3), "vi\\x00"}, {"fr", "fr"}};
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_error_of([&] { engine.extract(image_path, c.lang, true, ""); }),
              "Unsupported language: " + c.shown);
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"page.png"});  // nothing annotated
}

TEST(OcrEngine, ModelsAreOpenedOnlyWhenAndOnceNeeded) {
  const TempDir dir;
  const std::string image_path = write_three_bars(dir);

  {  // English never opens the Vietnamese files.
    const TempDir weights;
    put_models(weights.path(), {"detection.onnx", "classification.onnx", "recognition.onnx"});
    OcrEngine engine(weights.path().string());
    EXPECT_EQ(engine.extract(image_path, "en", false, "").size(), 3u);
  }
  {  // Vietnamese never opens recognition.onnx.
    const TempDir weights;
    put_models(weights.path(), {"detection.onnx", "classification.onnx"});
    for (const char* name : kVietnameseFiles) put_models(weights.path(), {name});
    OcrEngine engine(weights.path().string());
    EXPECT_EQ(engine.extract(image_path, "vi", false, "").size(), 3u);
  }
  {  // Once loaded, a model is never looked for again: the files can go.
    const TempDir weights;
    put_all_models(weights.path());
    OcrEngine engine(weights.path().string());
    const std::vector<OcrResult> en = engine.extract(image_path, "en", false, "");
    const std::vector<OcrResult> vi = engine.extract(image_path, "vi", false, "");
    TextDetector* const detector = engine.get_detector();
    fs::remove_all(weights.path());
    const std::vector<OcrResult> en_again = engine.extract(image_path, "en", false, "");
    const std::vector<OcrResult> vi_again = engine.extract(image_path, "vi", false, "");
    ASSERT_EQ(en_again.size(), en.size());
    ASSERT_EQ(vi_again.size(), vi.size());
    for (size_t i = 0; i < en.size(); ++i) {
      EXPECT_EQ(en_again[i].text, en[i].text);
      EXPECT_EQ(en_again[i].box, en[i].box);
      EXPECT_EQ(vi_again[i].text, vi[i].text);
    }
    EXPECT_EQ(engine.get_detector(), detector);
  }
}

TEST(OcrEngine, AModelThatFailedToLoadIsTriedAgainOnTheNextCall) {
  const TempDir dir;
  const std::string image_path = write_three_bars(dir);
  const TempDir weights;
  OcrEngine engine(weights.path().string());  // an empty folder: nothing can load yet

  EXPECT_THROW(engine.extract(image_path, "en", false, ""), Ort::Exception);  // the detector
  put_models(weights.path(), {"detection.onnx"});
  EXPECT_THROW(engine.extract(image_path, "en", false, ""), Ort::Exception);  // now the classifier
  put_models(weights.path(), {"classification.onnx"});
  EXPECT_THROW(engine.extract(image_path, "en", false, ""), Ort::Exception);  // now the recogniser
  EXPECT_THROW(engine.extract(image_path, "vi", false, ""), Ort::Exception);  // and the encoder
  put_models(weights.path(), {"recognition.onnx", "model_encoder.onnx", "model_decoder.onnx"});
  EXPECT_EQ(runtime_error_of([&] { engine.extract(image_path, "vi", false, ""); }),
            "Cannot open vocab file: " + weights.file("vocab.json"));
  put_models(weights.path(), {"vocab.json"});
  EXPECT_EQ(engine.extract(image_path, "en", false, "").size(), 3u);
  EXPECT_EQ(engine.extract(image_path, "vi", false, "").size(), 3u);
}

TEST(OcrEngine, FindsTheModelsWithOrWithoutATrailingSeparator) {
  const TempDir dir;
  const std::string image_path = write_three_bars(dir);
  for (const std::string& weights : {kWeights, kWeights + "/", kWeights + "//"}) {
    SCOPED_TRACE(weights);
    OcrEngine engine(weights);
    EXPECT_EQ(engine.extract(image_path, "en", false, "").size(), 3u);
  }
}

TEST(OcrEngine, WritesTheAnnotatedImageBesideTheInputOrWhereAsked) {
  const TempDir dir;
  fs::create_directories(dir.file("out"));
  OcrEngine engine(kWeights);
  // A JPEG input still gives a PNG beside it, named after the stem.
  const std::string input = write_image(dir, "scan.final.jpg", page({kBarA, kBarB, kBarC}));
  const std::string custom = dir.file("out/custom.png");
  struct Case {
    bool save;
    std::string annotated_path, expected_file;
  };
  const Case cases[] = {
      {false, custom, ""},
      {true, "", dir.file("scan.final_annotated.png")},
      {true, custom, custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotated_path + (c.save ? " saved" : " not saved"));
    fs::remove(dir.file("scan.final_annotated.png"));
    fs::remove(custom);
    const std::vector<OcrResult> results = engine.extract(input, "en", c.save, c.annotated_path);
    ASSERT_EQ(results.size(), 3u);
    if (c.expected_file.empty()) {
      EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"out", "scan.final.jpg"}));
      EXPECT_TRUE(files_in(dir.file("out")).empty());
      continue;
    }
    EXPECT_EQ(fs::directory_iterator(dir.file("out")) == fs::directory_iterator(), c.expected_file != custom);
    std::ifstream file(c.expected_file, std::ios::binary);
    char signature[8] = {};
    file.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
    const cv::Mat annotated = cv::imread(c.expected_file, cv::IMREAD_COLOR);
    ASSERT_EQ(annotated.size(), cv::Size(320, 192));
    // Every region is outlined in green; the bottom-right corner is clear of labels.
    for (const OcrResult& r : results) EXPECT_EQ(annotated.at<cv::Vec3b>(r.box[2]), cv::Vec3b(0, 255, 0)) << r.box[2];
  }
}

TEST(OcrEngine, AnAnnotatedImageThatCannotBeWrittenIsAnError) {
  const TempDir dir;
  const std::string image_path = write_three_bars(dir);
  OcrEngine engine(kWeights);
  fs::create_directories(dir.file("taken.png"));  // a directory where the file should go
  const std::string missing = dir.file("missing_dir/annotated.png");
  EXPECT_EQ(runtime_error_of([&] { engine.extract(image_path, "en", true, missing); }),
            "Cannot write annotated image: " + missing);
  const std::string taken = dir.file("taken.png");
  EXPECT_EQ(runtime_error_of([&] { engine.extract(image_path, "en", true, taken); }),
            "Cannot write annotated image: " + taken + " is not a regular file");
  EXPECT_FALSE(fs::exists(dir.file("missing_dir")));
}

TEST(OcrEngine, PathsWithAZeroByteAreRefused) {
  EXPECT_EQ(runtime_error_of([] { OcrEngine(kWeights + std::string("\0/elsewhere", 11)); }),
            "Invalid weights_dir: contains a zero byte");

  const TempDir dir;
  const std::string image_path = write_three_bars(dir);
  OcrEngine engine(kWeights);
  const std::string bad_output = dir.file("out.png") + std::string("\0.jpg", 5);
  EXPECT_EQ(runtime_error_of([&] { engine.extract(image_path, "en", true, bad_output); }),
            "Invalid annotated_path: contains a zero byte");
  EXPECT_EQ(engine.extract(image_path, "en", false, bad_output).size(), 3u);  // not used, not checked
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"page.png"});
}

}  // namespace
}  // namespace ozmi

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "recognition/ctc_recognizer.h"
#include "support/test_models.h"

namespace ozmi {
namespace {

using test::model_path;

// Class 0 is the blank, 1..94 are the printable ASCII characters and 95 and 96 both read as a
// space.
constexpr int kClasses = 97;
constexpr int kRows = 48;

// Class k of the table as ASCII, for k in 1..94: 1..79 are codes 48..126,
// 80..94 codes 33..47.
char ascii_of_class(int k) { return static_cast<char>(k <= 79 ? 47 + k : k - 47); }

// What the "columns" models read: one character per 16-column step, class
// 1 + t over the crop's `covered` steps and 49 + t over the padding.
std::string column_text(int steps, int covered) {
  std::string text;
  // Neighbouring steps never share a class, so merging repeats cannot shorten the text and its
  // length equals the step count. For 20 steps with 6 covered, classes 1..6 give "012345" and
  // classes 55..68 give "fghijklmnopqrs".
  for (int t = 0; t < steps; ++t) text += ascii_of_class(t < covered ? 1 + t : 49 + t);
  return text;
}

// A uniform crop stays white however it is resized, so its columns remain distinct from the zero
// padding.
cv::Mat white(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(255)); }

// Softmax of a top score d shared by `ties` classes, all other scores 0.
double peak_prob(double d, int ties = 1) { return 1.0 / (ties + (kClasses - ties) * std::exp(-d)); }

using Step = std::vector<std::pair<int, float>>;  // class -> score; the others score 0

// Lays the steps out one after another, 97 scores each. Unlisted classes stay at 0, so a listed
// score must be positive to win, and an empty step is a tie of all classes that falls to class 0,
// the blank.
std::vector<float> score_rows(const std::vector<Step>& steps) {
  std::vector<float> rows(steps.size() * kClasses, 0.0f);
  for (size_t t = 0; t < steps.size(); ++t) {
    for (const auto& [k, score] : steps[t]) rows[t * kClasses + k] = score;
  }
  return rows;
}

TEST(CtcRecognizer, DecodeMergesRepeatsDropsBlanksAndGivesSoftmaxProbabilities) {
  const CtcRecognizer recognizer(model_path("ctc_columns_dynamic.onnx"));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    std::vector<double> probs;
  };
  const Case cases[] = {
      {"a blank splits a repeat", {{{50, 5}}, {{50, 5}}, {{0, 5}}, {{50, 5}}}, "aa", {peak_prob(5), peak_prob(5)}},
      {"a run emits once", {{{50, 3}}, {{50, 3}}, {{50, 3}}}, "a", {peak_prob(3)}},
      {"both space classes", {{{95, 4}}, {{96, 4}}}, "  ", {peak_prob(4), peak_prob(4)}},
      {"one space class repeated", {{{95, 4}}, {{95, 4}}}, " ", {peak_prob(4)}},
      {"spaces at both ends stay", {{{95, 2}}, {{50, 3}}, {{96, 1}}}, " a ", {peak_prob(2), peak_prob(3), peak_prob(1)}},
      {"a tie with the blank is a blank step", {{{50, 5}}, {{0, 5}, {50, 5}}, {{50, 5}}}, "aa",
       {peak_prob(5), peak_prob(5)}},
      {"a tie between characters takes the lower", {{{60, 2}, {50, 2}}}, "a", {peak_prob(2, 2)}},
      {"all blank", {{{0, 1}}, {{0, 1}}, {}}, "", {}},
      {"no steps", {}, "", {}},
      {"table entries", {{{1, 1}}, {{17, 1}}, {{18, 1}}, {{43, 1}}, {{44, 1}}, {{45, 1}}, {{46, 1}}, {{49, 1}}, {{75, 1}},
                         {{76, 1}}, {{79, 1}}, {{80, 1}}, {{81, 1}}, {{94, 1}}},
       "0@AZ[\\]`z{~!\"/", std::vector<double>(14, peak_prob(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without steps yields an empty vector whose data() may be null, so decode must not
    // read from it when the count is 0.
    const std::vector<float> rows = score_rows(c.steps);
    const CtcLine line = recognizer.decode(rows.data(), static_cast<int>(c.steps.size()));
    EXPECT_EQ(line.text, c.text);
    ASSERT_EQ(line.char_probs.size(), c.probs.size());
    for (size_t i = 0; i < c.probs.size(); ++i) EXPECT_NEAR(line.char_probs[i], c.probs[i], 1e-6) << i;
  }

  // A row of arbitrary scores: 1 / sum exp(x - max), worked out in double.
  cv::RNG rng(11);
  std::vector<float> row(kClasses);
  for (float& x : row) x = static_cast<float>(rng.uniform(-3.0, 3.0));
  // Above the range of the random scores, so class 42 is the single maximum. It adds exp(0) = 1 to
  // the sum below, which makes 1 / sum its softmax probability.
  row[42] = 3.5f;
  double sum = 0.0;
  for (const float x : row) sum += std::exp(static_cast<double>(x) - 3.5);
  const CtcLine line = recognizer.decode(row.data(), 1);
  EXPECT_EQ(line.text, "Y");  // class 42 is ASCII 89
  ASSERT_EQ(line.char_probs.size(), 1u);
  EXPECT_NEAR(line.char_probs[0], 1.0 / sum, 1e-6);

  EXPECT_EQ(recognizer.charset().size(), 97u);
  EXPECT_EQ(recognizer.charset()[0], "blank");
}

TEST(CtcRecognizer, DynamicWidthOnlyForAFreeFourthDimension) {
  const std::pair<const char*, bool> cases[] = {
      {"ctc_columns_dynamic.onnx", true},   // [N, 3, 48, ?]
      {"ctc_columns_fixed.onnx", false},    // [N, 3, 48, 320]
      {"ctc_three_dim_input.onnx", false},  // [N, 48, ?]
  };
  for (const auto& [file, dynamic] : cases) {
    EXPECT_EQ(CtcRecognizer(model_path(file)).dynamic_width(), dynamic) << file;
  }
}

// The crop fills min(ceil(48 * cols / rows), W) columns: a 100 x 50 crop gives 96, and a 1000 x
// 100 crop would give 480 but is cut to 320.
TEST(CtcRecognizer, PreprocessFillsTheCropsColumnsAndZeroesTheRest) {
  cv::RNG rng(5);
  cv::Mat noise(48, 96, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  struct Case {
    const char* name;
    cv::Mat crop;
    int width;    // W of the batch
    int columns;  // w', the columns the crop fills
  };
  const Case cases[] = {
      {"96 x 48 at 320", noise, 320, 96},
      {"ratio 10 squeezed to 320", cv::Mat(100, 1000, CV_8UC3, cv::Scalar(200, 100, 50)), 320, 320},
      {"black ratio 2 at 480", cv::Mat(50, 100, CV_8UC3, cv::Scalar::all(0)), 480, 96},
      {"100 x 7: ceil(685.71) limited to 685", cv::Mat(7, 100, CV_8UC3, cv::Scalar(1, 2, 3)), 685, 685},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> block = CtcRecognizer::preprocess(c.crop, c.width);
    ASSERT_EQ(block.size(), 3u * kRows * c.width);
    // Only the noise crop already has its final size, so its pixels can be compared one to one.
    // The others are of one colour, which resizing keeps, so pixel (0, 0) stands for all of them.
    const bool same_size = c.crop.cols == c.columns && c.crop.rows == kRows;
    for (int ch = 0; ch < 3; ++ch) {
      for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < c.width; ++x) {
          double want = 0.0;
          if (x < c.columns) {
            const uchar v = c.crop.at<cv::Vec3b>(same_size ? y : 0, same_size ? x : 0)[ch];
            // Channel 0 maps to -1..1 and the other two to 0..2, so 200 in channel 0 becomes 0.569
            // and 100 in channel 1 becomes 0.784. Black is -1 in channel 0, which tells it from
            // the padding's 0.
            want = 2.0 * v / 255.0 - (ch == 0 ? 1.0 : 0.0);
          }
          // The block is planar: all rows of one channel come before the next channel, with W
          // values per row including the padding.
          ASSERT_NEAR(block[(static_cast<size_t>(ch) * kRows + y) * c.width + x], want, 1e-6)
              << "c " << ch << " y " << y << " x " << x;
        }
      }
    }
  }
}

TEST(CtcRecognizer, BatchWidthFollowsTheModelAndTheWidestCrop) {
  struct Case {
    const char* name;
    const char* model;
    std::vector<cv::Mat> crops;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      // 320 columns = 20 steps; the ratio-10 crop is squeezed to all 20.
      {"fixed width", "ctc_columns_fixed.onnx", {white(1000, 100), white(96, 48)},
       {column_text(20, 20), column_text(20, 6)}},
      // Ratio 10 widens the batch to 480 columns = 30 steps; the ratio-2 crop fills 96.
      {"free width, ratio 10", "ctc_columns_dynamic.onnx", {white(1000, 100), white(96, 48)},
       {column_text(30, 30), column_text(30, 6)}},
      // Ratios below 20/3 still get 320 columns, not just the widest crop's 192.
      {"free width, ratios below 20/3", "ctc_columns_dynamic.onnx", {white(96, 48), white(192, 48)},
       {column_text(20, 6), column_text(20, 12)}},
      // Ratio 320 / 48 exactly: 320 columns.
      {"free width, ratio 20/3", "ctc_columns_dynamic.onnx", {white(320, 48)}, {column_text(20, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CtcOutput out = CtcRecognizer(model_path(c.model)).recognize(c.crops);
    EXPECT_EQ(out.texts, c.texts);
    ASSERT_EQ(out.char_probs.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // The expected texts are pure ASCII, so their byte count is also the number of characters
      // and of probabilities.
      EXPECT_EQ(out.char_probs[i].size(), c.texts[i].size());
      for (const float p : out.char_probs[i]) EXPECT_TRUE(p > 0.0f && p <= 1.0f) << p;
    }
  }
}

TEST(CtcRecognizer, AFreeWidthBatchIsHeldTo4800Columns) {
  // One step per 480 columns: the text's length is the batch width / 480.
  const CtcRecognizer recognizer(model_path("ctc_columns_wide_windows.onnx"));
  struct Case {
    const char* name;
    cv::Mat crop;
    int steps;
  };
  const Case cases[] = {
      {"ratio 50: 2400 columns", white(2400, 48), 5},
      {"ratio 100: 4800 columns", white(4800, 48), 10},
      // Ratio 2,500 would ask for 120,000 columns (69 MB of input for one
      // crop); it is squeezed into 4800 like a fixed-width batch into 320.
      {"ratio 2500: held to 4800", white(10000, 4), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognizer.recognize({c.crop}).texts, std::vector<std::string>{column_text(c.steps, c.steps)});
  }
}

TEST(CtcRecognizer, SevenCropsRunAsSixAndOneAndAnswerInInputOrder) {
  // Sorted by ratio the six narrowest share a batch as wide as the 384-column
  // crop (24 steps); the 576-column crop runs alone at 36 steps.
  const int widths[] = {240, 48, 576, 144, 384, 96, 192};
  std::vector<cv::Mat> crops;
  std::vector<std::string> expected;
  for (const int w : widths) {
    crops.push_back(white(w, kRows));
    // Every crop is already 48 rows high, so it covers w / 16 steps. Batching in input order would
    // put the 576-column crop among the first six and stretch their texts to 36 characters, so the
    // 24-step texts show that sorting took place.
    expected.push_back(w == 576 ? column_text(36, 36) : column_text(24, w / 16));
  }
  const CtcOutput out = CtcRecognizer(model_path("ctc_columns_dynamic.onnx")).recognize(crops);
  EXPECT_EQ(out.texts, expected);
  ASSERT_EQ(out.char_probs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out.char_probs[i].size(), expected[i].size()) << i;
}

TEST(CtcRecognizer, NoCropsRunNoInference) {
  // This model rejects every 4-D input, so only a call that runs nothing succeeds.
  const CtcRecognizer recognizer(model_path("ctc_three_dim_input.onnx"));
  const CtcOutput out = recognizer.recognize({});
  EXPECT_TRUE(out.texts.empty());
  EXPECT_TRUE(out.char_probs.empty());
  // Shows that the model does fail once there is a crop to run, so the empty call above cannot
  // have reached it.
  EXPECT_THROW(recognizer.recognize({white(96, 48)}), Ort::Exception);
}

TEST(CtcRecognizer, PreprocessRefusesCropsThatAreNotEightBitWithThreeChannels) {
  for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3}) {
    SCOPED_TRACE(type);
    // The call is static and needs no model. The cases vary the channel count and the depth
    // separately, so checking just one of them would not pass.
    EXPECT_THROW(CtcRecognizer::preprocess(cv::Mat(10, 40, type, cv::Scalar::all(1)), 320), std::invalid_argument);
  }
}

TEST(CtcRecognizer, RefusesOutputsNotShapedCropsByStepsBy97) {
  struct Case {
    const char* model;
    size_t crops;
    const char* shape;
  };
  const Case cases[] = {
      {"ctc_96_classes.onnx", 1, "[1, 20, 96]"},
      {"ctc_two_dims.onnx", 1, "[1, 20]"},
      {"ctc_time_major.onnx", 2, "[20, 2, 97]"},
      {"ctc_half_output.onnx", 1, "element type 10 and shape [1, 20, 97]"},  // float16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const CtcRecognizer recognizer(model_path(c.model));
    try {
      // Two crops for the time-major model make its first dimension, 20, differ from the crop
      // count, while the last one is still the expected 97.
      recognizer.recognize(std::vector<cv::Mat>(c.crops, white(96, 48)));
      FAIL() << "accepted an output it cannot read";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("recognition.onnx"), std::string::npos) << message;
      EXPECT_NE(message.find(c.shape), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace ozmi

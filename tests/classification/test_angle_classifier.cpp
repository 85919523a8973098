#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "classification/angle_classifier.h"
#include "support/test_models.h"

namespace ozmi {
namespace {

using test::model_path;

constexpr int kRows = 48;
constexpr int kColumns = 192;
constexpr uchar kMarker = 7;

// Red everywhere (the only plane the scoring models read), with a green
// marker in the top-left pixel that shows whether the crop was turned.
cv::Mat marked_crop(int width, int height) {
  cv::Mat crop(height, width, CV_8UC3, cv::Scalar(255, 0, 0));
  crop.at<cv::Vec3b>(0, 0)[1] = kMarker;
  return crop;
}

bool turned(const cv::Mat& crop) {
  return crop.at<cv::Vec3b>(0, 0)[1] != kMarker && crop.at<cv::Vec3b>(crop.rows - 1, crop.cols - 1)[1] == kMarker;
}

float block_at(const std::vector<float>& block, int c, int y, int x) {
  return block[static_cast<size_t>(c) * kRows * kColumns + static_cast<size_t>(y) * kColumns + x];
}

// Plane 0 is centred, planes 1 and 2 are not: v -> 2v/255 - 1 and 2v/255.
double expected_value(int channel, uchar v) { return 2.0 * v / 255.0 - (channel == 0 ? 1.0 : 0.0); }

TEST(AngleClassifier, PreprocessResizesTo48RowsAndPadsWithZeros) {
  cv::RNG rng(7);
  cv::Mat noise(48, 96, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  struct Case {
    const char* name;
    cv::Mat crop;
    int columns;  // W, the columns the crop fills
  };
  const Case cases[] = {
      {"96 x 48 kept as it is", noise, 96},
      {"10 x 100: ceil(4.8)", cv::Mat(100, 10, CV_8UC3, cv::Scalar(200, 100, 50)), 5},
      {"black 30 x 20: ceil(72)", cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(0)), 72},
      {"1000 x 100 squeezed", cv::Mat(100, 1000, CV_8UC3, cv::Scalar(10, 20, 30)), 192},
      {"1 x 200: at least one column", cv::Mat(200, 1, CV_8UC3, cv::Scalar(255, 255, 255)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> block = AngleClassifier::preprocess(c.crop);
    ASSERT_EQ(block.size(), 27648u);
    // Same-size crops are not resampled; uniform crops stay uniform.
    const bool same_size = c.crop.cols == c.columns && c.crop.rows == kRows;
    for (int ch = 0; ch < 3; ++ch) {
      for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kColumns; ++x) {
          const double want =
              x < c.columns ? expected_value(ch, same_size ? c.crop.at<cv::Vec3b>(y, x)[ch] : c.crop.at<cv::Vec3b>(0, 0)[ch])
                            : 0.0;
          ASSERT_NEAR(block_at(block, ch, y, x), want, 1e-6) << "c " << ch << " y " << y << " x " << x;
        }
      }
    }
  }
}

TEST(AngleClassifier, DecisionAndTurningFollowTheTwoScores) {
  // Logits (s0, s1) of each model and the float32 softmax of them, from numpy.
  struct Case {
    const char* model;
    const char* label;
    float score;
    bool turns;
  };
  const Case cases[] = {
      {"equal", "0", 0.5f, false},                      // (0, 0): a tie stays upright
      {"upright", "0", 0.880797f, false},               // (2, 0)
      {"point_nine", "180", 0.9f, false},               // (0, ln 9)
      {"below_threshold", "180", 0.9799999f, false},    // (0, 3.891815)
      {"at_threshold", "180", 0.98f, false},            // (0, 3.8918207): not above 0.98
      {"above_threshold", "180", 0.98000014f, true},    // (0, 3.8918273)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const AngleClassifier classifier(model_path(std::string("classification_logits_") + c.model + ".onnx"));
    EXPECT_EQ(classifier.rotate_threshold(), 0.98f);
    std::vector<cv::Mat> crops{marked_crop(60, 30)};
    const std::vector<AngleResult> results = classifier.classify(crops);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].label, c.label);
    if (std::string(c.model).find("threshold") != std::string::npos) {
      EXPECT_EQ(results[0].score, c.score);  // exact: the cases sit one float apart
    } else {
      EXPECT_NEAR(results[0].score, c.score, 1e-6);
    }
    EXPECT_EQ(turned(crops[0]), c.turns);
    EXPECT_EQ(crops[0].size(), cv::Size(60, 30));
  }
}

TEST(AngleClassifier, SevenCropsRunAsSixAndOneAndAnswerInInputOrder) {
  // Scores of classification_width_batch.onnx: s0 = 0, s1 = 5 W / 192 + 0.1 N - 1
  // for a crop filling W columns in a batch of N. Sorted by ratio, the six
  // narrowest crops form the first batch and the 400-wide crop runs alone.
  struct Case {
    int width;  // of a 48-row crop
    int batch;
  };
  const Case cases[] = {{144, 6}, {48, 6}, {400, 1}, {96, 6}, {120, 6}, {72, 6}, {12, 6}};
  std::vector<cv::Mat> crops;
  for (const Case& c : cases) crops.push_back(marked_crop(c.width, kRows));

  const AngleClassifier classifier(model_path("classification_width_batch.onnx"));
  const std::vector<AngleResult> results = classifier.classify(crops);
  ASSERT_EQ(results.size(), crops.size());
  for (size_t i = 0; i < crops.size(); ++i) {
    SCOPED_TRACE("crop " + std::to_string(i));
    const double filled = std::min(cases[i].width, kColumns);
    const double s1 = 5.0 * filled / kColumns + 0.1 * cases[i].batch - 1.0;
    const double p1 = 1.0 / (1.0 + std::exp(-s1));
    EXPECT_EQ(results[i].label, s1 > 0 ? "180" : "0");
    EXPECT_NEAR(results[i].score, s1 > 0 ? p1 : 1.0 - p1, 2e-6);
    // Only the lone crop (s1 = 4.1, p1 = 0.9837) clears 0.98.
    EXPECT_EQ(turned(crops[i]), cases[i].width == 400);
  }
}

TEST(AngleClassifier, PreprocessRefusesCropsThatAreNotEightBitWithThreeChannels) {
  // Grey, BGRA, 16-bit and float crops: each would be read as three bytes per pixel.
  for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3}) {
    SCOPED_TRACE(type);
    const cv::Mat crop(10, 40, type, cv::Scalar::all(1));
    EXPECT_THROW(AngleClassifier::preprocess(crop), std::invalid_argument);
  }
}

TEST(AngleClassifier, NoCropsRunNoInference) {
  // This model fails every run, so only a call that runs nothing succeeds.
  const AngleClassifier classifier(model_path("classification_misnamed_output.onnx"));
  std::vector<cv::Mat> none;
  EXPECT_TRUE(classifier.classify(none).empty());
  std::vector<cv::Mat> one{marked_crop(20, 10)};
  EXPECT_THROW(classifier.classify(one), Ort::Exception);
}

TEST(AngleClassifier, RefusesOutputsItWouldReadPastTheEndOf) {
  struct Case {
    const char* model;
    const char* detail;
  };
  const Case cases[] = {
      {"classification_one_score.onnx", "[2]"},  // one score per crop
      {"classification_logits_half.onnx", "element type 10 and shape [2, 2]"},  // float16 scores
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const AngleClassifier classifier(model_path(c.model));
    std::vector<cv::Mat> crops{marked_crop(20, 10), marked_crop(30, 10)};
    try {
      classifier.classify(crops);
      ADD_FAILURE() << "read past the model's output";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("classification.onnx"), std::string::npos) << message;
      EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace ozmi

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "detection/detection_input.h"
#include "detection/text_detector.h"
#include "support/test_models.h"

namespace ozmi {
namespace {

using test::model_path;

// The detector's normalisation: ImageNet mean and 1 / standard deviation, times 255.
const std::array<float, 3> kMean{123.675f, 116.28f, 103.53f};
const std::array<float, 3> kScale{1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};

// A black RGB image with a white block.
cv::Mat image_with_block(int rows, int cols, const cv::Rect& block) {
  cv::Mat image(rows, cols, CV_8UC3, cv::Scalar::all(0));
  image(block).setTo(cv::Scalar::all(255));
  return image;
}

TEST(TextDetectorInput, WorkedTensorSizes) {
  struct Case {
    int rows, cols, tensor_rows, tensor_cols;
  };
  const Case cases[] = {
      {20, 20, 32, 32},       // enlarged to 32 x 32
      {40, 10, 32, 32},       // enlarged to 40 x 32
      {30, 40, 32, 32},       // sum 70: not enlarged, 0.94 and 1.25 units round to 1
      {10, 100, 32, 96},      // not enlarged; 0.31 units round to 0 and become 32
      {47, 100, 32, 96},      // 1.47 units
      {48, 100, 64, 96},      // 1.5 units round up
      {80, 80, 96, 96},       // 2.5 units round up
      {720, 1280, 544, 960},  // scaled by 0.75
      {1080, 1920, 544, 960},
      {1000, 1500, 640, 960},
      {100, 3000, 32, 960},
      {960, 960, 960, 960},   // not scaled
      {961, 961, 960, 960},
      {976, 100, 960, 96},    // 30.5 units unscaled; scaled by 960 / 976 to 30 and 3.07
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    const cv::Mat image(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
    const DetectionInput input = prepare_detection_input(image, 960, kMean, kScale);
    EXPECT_EQ(input.shape, (std::array<int64_t, 4>{1, 3, c.tensor_rows, c.tensor_cols}));
    EXPECT_EQ(input.data.size(), static_cast<size_t>(3 * c.tensor_rows * c.tensor_cols));
  }
}

// Expected values are (v - mean) / std in float, worked out with numpy.
TEST(TextDetectorInput, NormalisesIntoPlanesRedFirst) {
  cv::Mat image(32, 32, CV_8UC3, cv::Scalar(10, 20, 30));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 0, 128);
  const DetectionInput input = prepare_detection_input(image, 960, kMean, kScale);
  const size_t plane = 32 * 32;
  EXPECT_NEAR(input.data[0], 2.2489083f, 1e-6);           // R 255
  EXPECT_NEAR(input.data[plane], -2.0357144f, 1e-6);      // G 0
  EXPECT_NEAR(input.data[2 * plane], 0.4264924f, 1e-6);   // B 128
  const size_t row1_col2 = 32 + 2;
  EXPECT_NEAR(input.data[row1_col2], -1.9466563f, 1e-6);              // R 10
  EXPECT_NEAR(input.data[plane + row1_col2], -1.6855743f, 1e-6);      // G 20
  EXPECT_NEAR(input.data[2 * plane + row1_col2], -1.2815685f, 1e-6);  // B 30
}

TEST(TextDetectorInput, PadsSmallImagesWithBlackBelowAndRight) {
  const cv::Mat image(20, 20, CV_8UC3, cv::Scalar::all(255));
  const DetectionInput input = prepare_detection_input(image, 960, kMean, kScale);
  ASSERT_EQ(input.shape, (std::array<int64_t, 4>{1, 3, 32, 32}));
  const auto red = [&](int row, int col) { return input.data[static_cast<size_t>(row * 32 + col)]; };
  EXPECT_NEAR(red(19, 19), 2.2489083f, 1e-6);  // image
  EXPECT_NEAR(red(5, 20), -2.117904f, 1e-6);   // padding to the right
  EXPECT_NEAR(red(20, 5), -2.117904f, 1e-6);   // padding below
  EXPECT_NEAR(red(31, 31), -2.117904f, 1e-6);
}

// detection_channel_mean.onnx gives the channel mean of the normalised image
// as the map: about 2.44 on white, -1.99 on black.
TEST(TextDetector, FindsWhiteBlocksInSourcePixels) {
  struct Case {
    const char* name;
    const char* model;
    int rows, cols;
    cv::Rect block;
    std::vector<TextBox> expected;
  };
  const Case cases[] = {
      // map = tensor = image; contour 59 x 19 grows by 1.5 * 1121 / 156 = 10.78
      // to x 19.22..99.78, y 9.22..49.78
      {"same size", "detection_channel_mean.onnx", 64, 128, cv::Rect(30, 20, 60, 20),
       {{{19, 9}, {100, 9}, {100, 50}, {19, 50}}}},
      // map of 32 x 64 cells with the block at x 15..44, y 10..19; 29 x 9
      // grows by 1.5 * 261 / 76 = 5.15 to x 10..49, y 5..24, times 2
      {"half-size map", "detection_half_map.onnx", 64, 128, cv::Rect(30, 20, 60, 20),
       {{{20, 10}, {98, 10}, {98, 48}, {20, 48}}}},
      // 20 x 20 enlarged to a 32 x 32 map; 11 x 9 grows by 1.5 * 99 / 40 =
      // 3.71 to x 0..19, y 0..17 cells, scaled by 20 / 32 like any image
      {"enlarged", "detection_channel_mean.onnx", 20, 20, cv::Rect(4, 4, 12, 10),
       {{{0, 0}, {12, 0}, {12, 11}, {0, 11}}}},
      {"no text", "detection_channel_mean.onnx", 64, 64, cv::Rect(0, 0, 0, 0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextDetector detector(model_path(c.model));
    EXPECT_EQ(detector.detect(image_with_block(c.rows, c.cols, c.block)), c.expected);
  }
}

// The channel-mean map of a grey pixel v, from the normalisation of the
// detector's contract (ImageNet mean and deviation times 255, per channel).
float map_of_grey(int v) {
  const double mean[3] = {123.675, 116.28, 103.53};
  const double deviation[3] = {58.395, 57.12, 57.375};
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) sum += (v - mean[c]) / deviation[c];
  return static_cast<float>(sum / 3.0);
}

// Both of the detector's 0.8 thresholds, each with a page that a lower
// threshold (0.3, say) would read otherwise.
TEST(TextDetector, CellsAndBoxesAt0Point8OrBelowAreNotText) {
  const TextDetector detector(model_path("detection_channel_mean.onnx"));

  // Binarisation: the white block of "same size" above inside a grey ring
  // whose map value lies between 0.3 and 0.8. The ring is not text, so the
  // box is the block's own.
  const int ring_grey = 146;
  ASSERT_GT(map_of_grey(ring_grey), 0.3f);
  ASSERT_LT(map_of_grey(ring_grey), 0.8f);
  cv::Mat ringed(64, 128, CV_8UC3, cv::Scalar::all(0));
  ringed(cv::Rect(24, 14, 72, 32)).setTo(cv::Scalar::all(ring_grey));
  ringed(cv::Rect(30, 20, 60, 20)).setTo(cv::Scalar::all(255));
  EXPECT_EQ(detector.detect(ringed), (std::vector<TextBox>{{{19, 9}, {100, 9}, {100, 50}, {19, 50}}}));

  // Box score: a white frame 4 pixels wide around a dark grey inside. Only
  // the frame is text, but its outline encloses the inside as well, and the
  // mean over the 80 x 32 cells is (832 white + 1728 grey) / 2560, between
  // 0.3 and 0.8: the box is dropped.
  const int inside_grey = 94;
  const float box_mean = (832.0f * map_of_grey(255) + 1728.0f * map_of_grey(inside_grey)) / 2560.0f;
  ASSERT_GT(box_mean, 0.3f);
  ASSERT_LT(box_mean, 0.8f);
  ASSERT_LT(map_of_grey(inside_grey), 0.3f);  // the inside itself is no text at either threshold
  cv::Mat framed(64, 128, CV_8UC3, cv::Scalar::all(0));
  framed(cv::Rect(20, 16, 80, 32)).setTo(cv::Scalar::all(255));
  framed(cv::Rect(24, 20, 72, 24)).setTo(cv::Scalar::all(inside_grey));
  EXPECT_EQ(detector.detect(framed), std::vector<TextBox>{});
}

TEST(TextDetector, LeavesTheCallersImageUnchanged) {
  const TextDetector detector(model_path("detection_channel_mean.onnx"));
  struct Case {
    int rows, cols;
  };
  const Case cases[] = {{20, 20}, {700, 1100}};  // enlarged; scaled down
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    cv::Mat image(c.rows, c.cols, CV_8UC3);
    cv::randu(image, 0, 256);
    image(cv::Rect(2, 2, 10, 10)).setTo(cv::Scalar::all(255));
    const cv::Mat before = image.clone();
    const uchar* data = image.data;
    detector.detect(image);
    EXPECT_EQ(image.data, data);
    EXPECT_EQ(image.size(), before.size());
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
  }
}

TEST(TextDetector, RefusesImagesThatAreNotEightBitWithThreeChannels) {
  // Each would be written three floats per pixel into planes of the wrong size.
  const TextDetector detector(model_path("detection_channel_mean.onnx"));
  for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(detector.detect(cv::Mat(40, 60, type, cv::Scalar::all(1))), std::invalid_argument);
  }
}

TEST(TextDetector, RefusesOutputsThatAreNotAFloatMap) {
  struct Case {
    const char* model;
    const char* message;
  };
  const Case cases[] = {
      {"detection_flat_output.onnx", "detection.onnx: output has shape [1, 3072], expected [N, C, H, W]"},
      {"detection_empty_output.onnx", "detection.onnx: output has shape [1, 0, 32, 32], expected [N, C, H, W]"},
      {"detection_huge_width_output.onnx",
       "detection.onnx: output has shape [1, 1, 0, 4294967296], expected [N, C, H, W]"},
      {"detection_double_output.onnx",
       "detection.onnx: output has element type 11 and shape [1, 1, 32, 32], expected float"},
  };
  const cv::Mat image = image_with_block(32, 32, cv::Rect(4, 4, 20, 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const TextDetector detector(model_path(c.model));
    try {
      detector.detect(image);
      ADD_FAILURE() << "the output was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TextDetector, RuntimeFailuresCarryTheRuntimeMessage) {
  try {
    const TextDetector detector(model_path("detection_missing.onnx"));
    ADD_FAILURE() << "opened a missing model";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("detection_missing.onnx"), std::string::npos) << e.what();
  }

  const TextDetector detector(model_path("detection_wrong_output_name.onnx"));
  try {
    detector.detect(image_with_block(32, 32, cv::Rect(4, 4, 20, 10)));
    ADD_FAILURE() << "ran without an output named \"output\"";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid output name: output"), std::string::npos) << e.what();
  }
}

// The model accepts only 32 x 32 tensors. A 15 x 7 contour grows by
// 1.5 * 105 / 44 = 3.58 to x 4..27, y 6..21.
TEST(TextDetector, StaysUsableAfterAFailedRun) {
  const TextDetector detector(model_path("detection_fixed_32.onnx"));
  EXPECT_THROW(detector.detect(image_with_block(64, 64, cv::Rect(8, 10, 16, 8))), Ort::Exception);
  const std::vector<TextBox> expected{{{4, 6}, {27, 6}, {27, 21}, {4, 21}}};
  EXPECT_EQ(detector.detect(image_with_block(32, 32, cv::Rect(8, 10, 16, 8))), expected);
}

}  // namespace
}  // namespace ozmi

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/seq2seq_recognizer.h"
#include "support/test_models.h"

namespace ozmi {
namespace {

using test::model_path;

// The test decoders (tests/fixtures/models_seq2seq.py) score, at the last
// position, L at one index k and 0 at the other V - 1. The chosen token's
// probability is then 1 / (1 + (V - 1) e^-L), worked out in float32 with numpy
// (max subtracted, exp, sum in index order, divide):
//   V = 8:   L = 1 -> 0.2797081, L = 1.5 -> 0.3903336, L = 2 -> 0.5135191,
//            L = 3 -> 0.74155957, L = 5 -> 0.95495874, all-zero scores -> 0.125
//   V = 520: L = 8 -> 0.8517154
constexpr float kTolerance = 1e-6f;

Seq2SeqRecognizer make(const std::string& encoder, const std::string& decoder, const std::string& vocab) {
  return Seq2SeqRecognizer(model_path(encoder), model_path(decoder), model_path(vocab));
}

cv::Mat random_crop(int rows, int cols, uint64_t seed) {
  cv::Mat crop(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(crop, cv::RNG::UNIFORM, 0, 256);
  return crop;
}

TEST(Seq2SeqRecognizer, WidthFollowsTheAspectRatioInStepsOfTenWithinLimits) {
  const Seq2SeqRecognizer recognizer =
      make("seq2seq_encoder_shape.onnx", "seq2seq_decoder_end_at_once.onnx", "seq2seq_vocab_abc.json");
  struct Case {
    int rows, cols, width;
  };
  const Case cases[] = {
      {40, 100, 80},    // 32 * 100 / 40 = 80 exactly
      {33, 100, 100},   // 96.97 -> 96 -> ceil(9.6) = 10 -> 100
      {48, 400, 270},   // 266.67 -> 266 -> 27 -> 270
      {100, 20, 32},    // 6.4 -> 6 -> 10, raised to 32
      {10, 1000, 512},  // 3200, lowered to 512
      {32, 99, 100},    // 99 -> 100
      {32, 91, 100},    // 9.1 rounds up, not to the nearest
      {64, 181, 90},    // 90.5 truncates to 90 before rounding up
      {32, 90, 90},     // already a multiple of ten
      {64, 1021, 510},  // 510.5 -> 510, the widest multiple of ten
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    const Seq2SeqInput input = recognizer.preprocess(cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(input.height, 32);
    EXPECT_EQ(input.width, c.width);
    EXPECT_EQ(input.data.size(), 3u * 32u * static_cast<size_t>(c.width));
  }
}

TEST(Seq2SeqRecognizer, PreprocessGivesBlueGreenRedPlanesOfTheLanczosResizeScaledToOne) {
  const Seq2SeqRecognizer recognizer =
      make("seq2seq_encoder_shape.onnx", "seq2seq_decoder_end_at_once.onnx", "seq2seq_vocab_abc.json");
  // Crops are R, G, B; the encoder sees plane 0 = B, 1 = G, 2 = R.
  {
    const Seq2SeqInput input = recognizer.preprocess(cv::Mat(20, 30, CV_8UC3, cv::Scalar(10, 20, 30)));
    ASSERT_EQ(input.width, 50);  // 32 * 30 / 20 = 48 -> 50
    const float expected[3] = {30.0f / 255.0f, 20.0f / 255.0f, 10.0f / 255.0f};
    const size_t plane = 32u * 50u;
    for (size_t c = 0; c < 3; ++c)
      for (size_t i = 0; i < plane; ++i) ASSERT_FLOAT_EQ(input.data[c * plane + i], expected[c]) << c << " " << i;
  }
  // A random crop, re-derived one channel at a time; the Lanczos result must
  // differ from a bilinear one for this check to mean anything.
  const cv::Mat crop = random_crop(40, 100, 7);
  const Seq2SeqInput input = recognizer.preprocess(crop);
  ASSERT_EQ(input.width, 80);
  std::vector<cv::Mat> channels;
  cv::split(crop, channels);
  bool differs_from_linear = false;
  for (int plane = 0; plane < 3; ++plane) {
    cv::Mat lanczos, linear;
    cv::resize(channels[2 - plane], lanczos, cv::Size(80, 32), 0, 0, cv::INTER_LANCZOS4);
    cv::resize(channels[2 - plane], linear, cv::Size(80, 32), 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 80; ++x) {
        const float got = input.data[(static_cast<size_t>(plane) * 32 + y) * 80 + x];
        ASSERT_FLOAT_EQ(got, lanczos.at<uint8_t>(y, x) / 255.0f) << plane << " " << y << " " << x;
        differs_from_linear |= lanczos.at<uint8_t>(y, x) != linear.at<uint8_t>(y, x);
      }
    }
  }
  EXPECT_TRUE(differs_from_linear);
}

TEST(Seq2SeqRecognizer, EncoderSeesEachCropAtItsOwnWidthAndResultsFollowCropOrder) {
  // The encoder's memory is its input shape [1, 3, 32, W]; the decoder spells
  // it out as tokens 4 + 1, 4 + 3, 4 + 32, 4 + W, then ends. Each of those four
  // tokens has probability 0.8517154 (V = 520, L = 8), so that is the mean.
  const Seq2SeqRecognizer recognizer =
      make("seq2seq_encoder_shape.onnx", "seq2seq_decoder_spell_memory.onnx", "seq2seq_vocab_numbers.json");
  const std::vector<cv::Mat> crops{random_crop(40, 100, 1), random_crop(10, 1000, 2), random_crop(100, 20, 3),
                                   random_crop(33, 100, 4), random_crop(48, 400, 5)};
  const Seq2SeqOutput out = recognizer.recognize(crops);
  EXPECT_EQ(out.texts, (std::vector<std::string>{"1,3,32,80,", "1,3,32,512,", "1,3,32,32,", "1,3,32,100,",
                                                 "1,3,32,270,"}));
  ASSERT_EQ(out.confidences.size(), crops.size());
  for (const float confidence : out.confidences) EXPECT_NEAR(confidence, 0.8517154f, kTolerance);
}

TEST(Seq2SeqRecognizer, NoCropsGiveNoResults) {
  const Seq2SeqRecognizer recognizer =
      make("seq2seq_encoder_shape.onnx", "seq2seq_decoder_end_at_once.onnx", "seq2seq_vocab_abc.json");
  const Seq2SeqOutput out = recognizer.recognize({});
  EXPECT_TRUE(out.texts.empty());
  EXPECT_TRUE(out.confidences.empty());
}

TEST(Seq2SeqRecognizer, GreedyDecodingReadsTheLastPositionUntilTheEndToken) {
  // Vocabulary: 4 "a", 5 "b", 6 "c"; the decoders' index 7 has no entry.
  std::string cycle;  // the cycling decoder emits 4 + T mod 3 for T = 1..129
  for (int t = 1; t <= 129; ++t) cycle += "abc"[t % 3];

  struct Case {
    const char* decoder;
    std::string text;
    float confidence;
  };
  const Case cases[] = {
      // End token at once: sequence [1, 2], no symbol, confidence 0.
      {"seq2seq_decoder_end_at_once.onnx", "", 0.0f},
      // Scripted for T = 1..6: "a" (L 2), a tie over all eight scores that pad
      // (0) wins as the lowest index, mask (L 5), 7 (L 1, no entry: not in the
      // text, yet a symbol for the confidence), "b" (L 3), end. Only a, 7 and b
      // count: (0.5135191 + 0.2797081 + 0.74155957) / 3 = 0.51159555. Counting
      // pad and mask too would give 0.5229491.
      {"seq2seq_decoder_script_1tv.onnx", "ab", 0.51159555f},
      {"seq2seq_decoder_script_t1v.onnx", "ab", 0.51159555f},  // same scores laid out [T, 1, V]
      // Never the end token: 129 runs, 129 symbols of probability 0.3903336
      // (their float32 mean 0.39033395).
      {"seq2seq_decoder_cycle.onnx", cycle, 0.39033395f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoder);
    const Seq2SeqRecognizer recognizer = make("seq2seq_encoder_shape.onnx", c.decoder, "seq2seq_vocab_abc.json");
    const Seq2SeqOutput out = recognizer.recognize({random_crop(32, 64, 11)});
    ASSERT_EQ(out.texts.size(), 1u);
    EXPECT_EQ(out.texts[0], c.text);
    EXPECT_NEAR(out.confidences[0], c.confidence, kTolerance);
  }
}

TEST(Seq2SeqRecognizer, UnreadableModelOutputsAreRefusedNamingTheModelAndShape) {
  struct Case {
    const char* encoder;
    const char* decoder;
    const char* model;
    const char* shape;
  };
  const Case cases[] = {
      {"seq2seq_encoder_empty.onnx", "seq2seq_decoder_end_at_once.onnx", "model_encoder.onnx", "[1, 3, 32, 0]"},
      {"seq2seq_encoder_shape.onnx", "seq2seq_decoder_rank2.onnx", "model_decoder.onnx", "[1, 8]"},
      {"seq2seq_encoder_shape.onnx", "seq2seq_decoder_width0.onnx", "model_decoder.onnx", "[1, 1, 0]"},
      // One position whatever T is: fine at T = 1, too few values at T = 2.
      {"seq2seq_encoder_shape.onnx", "seq2seq_decoder_one_position.onnx", "model_decoder.onnx", "[1, 1, 8]"},
      // The right element counts in float16 (element type 10), half the bytes a float read takes.
      {"seq2seq_encoder_half.onnx", "seq2seq_decoder_end_at_once.onnx", "model_encoder.onnx",
       "element type 10 and shape [1, 1, 4]"},
      {"seq2seq_encoder_shape.onnx", "seq2seq_decoder_half.onnx", "model_decoder.onnx",
       "element type 10 and shape [1, 1, 8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoder);
    const Seq2SeqRecognizer recognizer = make(c.encoder, c.decoder, "seq2seq_vocab_abc.json");
    try {
      recognizer.recognize({random_crop(32, 64, 5)});
      ADD_FAILURE() << "read an unreadable output";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.model), std::string::npos) << message;
      EXPECT_NE(message.find(c.shape), std::string::npos) << message;
    }
  }
}

TEST(Seq2SeqRecognizer, ConstructionReportsTheFirstMissingFileInEncoderDecoderVocabularyOrder) {
  const std::string encoder = model_path("seq2seq_encoder_shape.onnx");
  const std::string decoder = model_path("seq2seq_decoder_end_at_once.onnx");
  const std::string missing_encoder = model_path("seq2seq_missing_encoder.onnx");
  const std::string missing_decoder = model_path("seq2seq_missing_decoder.onnx");
  const std::string missing_vocab = model_path("seq2seq_missing_vocab.json");

  EXPECT_THROW(
      {
        try {
          Seq2SeqRecognizer(missing_encoder, missing_decoder, missing_vocab);
        } catch (const Ort::Exception& e) {
          EXPECT_NE(std::string(e.what()).find("seq2seq_missing_encoder.onnx"), std::string::npos) << e.what();
          throw;
        }
      },
      Ort::Exception);
  EXPECT_THROW(
      {
        try {
          Seq2SeqRecognizer(encoder, missing_decoder, missing_vocab);
        } catch (const Ort::Exception& e) {
          EXPECT_NE(std::string(e.what()).find("seq2seq_missing_decoder.onnx"), std::string::npos) << e.what();
          throw;
        }
      },
      Ort::Exception);
  try {
    Seq2SeqRecognizer(encoder, decoder, missing_vocab);
    ADD_FAILURE() << "built without a vocabulary";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open vocab file: " + missing_vocab);
  }
}

}  // namespace
}  // namespace ozmi

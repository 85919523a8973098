/*
 * Exercises model loading and running on ONNX Runtime, the tensor shape arithmetic, and the filter
 * that keeps schema registration noise off stderr. Session tests open small fixture models, wrap a
 * local float buffer as the input tensor and run it for one output chosen by name, with failures
 * expected as exceptions that carry a checked message or code. Filter tests run their code inside
 * stderr_of, which swaps file descriptor 2 for a temporary file and returns what arrived there.
 * The filter's behaviour depends on what the process did earlier, so the order of opens and
 * filters matters in those tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/model_session.h"
#include "runtime/schema_noise_filter.h"
#include "support/temp_dir.h"
#include "support/test_models.h"

namespace ozmi {
namespace {

using test::model_path;

TEST(ModelSession, ReadsTheFirstInputNameFromTheModel) {
  const ModelSession model("Detection", model_path("runtime_add_one.onnx"));
  EXPECT_EQ(model.input_name, "pixels_in");
}

TEST(ModelSession, EnumeratesInputsAndDeclaredShapes) {
  const Ort::Env env = make_env("RecognitionEn");
  Ort::Session session = open_session(env, model_path("runtime_two_inputs.onnx"));
  EXPECT_EQ(input_names(session), (std::vector<std::string>{"first", "second"}));
  // A dimension the model leaves open is reported as a negative number, so callers must not
  // multiply it as a size.
  EXPECT_EQ(input_shape(session, 0)[3] < 0, true);  // dynamic width
  EXPECT_EQ(input_shape(session, 1), (std::vector<int64_t>{1, 3, 48, 320}));
}

TEST(ModelSession, RunsForTheOneNamedOutput) {
  const ModelSession model("Detection", model_path("runtime_add_one.onnx"));
  std::vector<float> buffer{1, 2, 3, 4, 5, 6};
  const std::vector<int64_t> shape{1, 3, 1, 2};
  const Ort::MemoryInfo memory = cpu_memory_info();
  // The tensor borrows the buffer's memory without copying it, so buffer must outlive input and
  // the run. Its 1 * 3 * 1 * 2 = 6 elements match buffer.size().
  const Ort::Value input = Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(), shape.size());
  const char* in_names[] = {model.input_name.c_str()};
  auto outputs = run(model.session, in_names, &input, 1, "output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].GetTensorTypeAndShapeInfo().GetShape(), shape);
  const float* out = outputs[0].GetTensorData<float>();
  for (size_t i = 0; i < buffer.size(); ++i) EXPECT_FLOAT_EQ(out[i], buffer[i] + 1.0f);
}

TEST(ModelSession, OpensWithAGivenPoolSizeAndRefusesAnEmptyPool) {
  const Ort::Env env = make_env("RecognitionVi");
  Ort::Session one = open_session(env, model_path("runtime_add_one.onnx"), 1);
  std::vector<float> buffer{1, 2, 3, 4, 5, 6};
  const std::vector<int64_t> shape{1, 3, 1, 2};
  const Ort::MemoryInfo memory = cpu_memory_info();
  const Ort::Value input = Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(), shape.size());
  // Kept in a local because in_names holds only a pointer to its characters, which must stay valid
  // through the run.
  const std::string name = input_name(one);
  const char* in_names[] = {name.c_str()};
  auto outputs = run(one, in_names, &input, 1, "output");
  // The last of the six inputs is 6, and the model adds one.
  EXPECT_FLOAT_EQ(outputs[0].GetTensorData<float>()[5], 7.0f);
  for (const int threads : {0, -1}) {
    EXPECT_THROW(open_session(env, model_path("runtime_add_one.onnx"), threads), std::invalid_argument) << threads;
  }
}

TEST(ModelSession, RuntimeFailuresCarryTheRuntimeMessage) {
  struct Case {
    const char* file;
    const char* message_part;
  };
  const Case cases[] = {
      {"runtime_missing.onnx", "runtime_missing.onnx"},
      {"runtime_not_a_model.onnx", "runtime_not_a_model.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      const ModelSession model("Detection", model_path(c.file));
      FAIL() << "opened a model that should not open";
    } catch (const Ort::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_NE(e.GetOrtErrorCode(), ORT_OK);
    }
  }
}

// Both runs share one session and one input tensor, so the second shows that the failed lookup of
// "logits" damaged neither.
TEST(ModelSession, AnUnknownOutputNameFailsTheRunAndLeavesTheSessionUsable) {
  const ModelSession model("Detection", model_path("runtime_add_one.onnx"));
  std::vector<float> buffer(3, 0.0f);
  const std::vector<int64_t> shape{1, 3, 1, 1};
  const Ort::MemoryInfo memory = cpu_memory_info();
  const Ort::Value input = Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(), shape.size());
  const char* in_names[] = {model.input_name.c_str()};
  EXPECT_THROW(run(model.session, in_names, &input, 1, "logits"), Ort::Exception);
  EXPECT_NO_THROW(run(model.session, in_names, &input, 1, "output"));
}

TEST(ShapeHelpers, FormatAndCount) {
  EXPECT_EQ(shape_string({}), "[]");
  EXPECT_EQ(shape_string({1, -1, 97}), "[1, -1, 97]");
  EXPECT_EQ(element_count({2, 3, 4}), 24u);
  // An open dimension counts as no elements: the result is 0, not a negative product converted to
  // a huge unsigned value.
  EXPECT_EQ(element_count({2, -1}), 0u);
  // The empty product is 1, which fits a scalar: no dimensions, one value.
  EXPECT_EQ(element_count({}), 1u);
  EXPECT_EQ(element_count({0, int64_t{1} << 62, int64_t{1} << 62}), 0u);  // empty, however large the rest
  // 2^31 * 2^32 = 2^63 is one more than int64_t can hold but still fits a 64-bit size_t, so the
  // product has to be formed unsigned.
  EXPECT_EQ(element_count({int64_t{1} << 31, int64_t{1} << 32}), size_t{1} << 63);
}

TEST(ShapeHelpers, ACountBeyondSizeTIsAnErrorNotAWrappedNumber) {
  // 2^33 x 2^33 would wrap to 0 and 2^32 x 2^32 x 3 to 0 as well.
  const std::vector<int64_t> shapes[] = {{int64_t{1} << 33, int64_t{1} << 33},
                                         {int64_t{1} << 32, int64_t{1} << 32, 3},
                                         {INT64_MAX, 3}};
  // The third shape wraps to 2^63 - 3 rather than 0, so looking for a zero product would not catch
  // it; the check has to notice the overflow itself.
  for (const auto& shape : shapes) {
    try {
      element_count(shape);
      ADD_FAILURE() << "no error for " << shape_string(shape);
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(std::string(e.what()), "a tensor of shape " + shape_string(shape) + " holds more elements than memory can");
    }
  }
}

TEST(ModelSession, WhatIsNotARegularFileIsRefusedBeforeItIsOpened) {
  const test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.onnx").c_str(), 0600), 0);  // opening it would wait for a writer
  std::filesystem::create_directory(dir.file("folder.onnx"));
  for (const std::string& path : {dir.file("fifo.onnx"), dir.file("folder.onnx"), std::string("/dev/zero")}) {
    try {
      const ModelSession model("Detection", path);
      ADD_FAILURE() << "opened " << path;
    } catch (const Ort::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Load model from " + path + " failed:" + path + " is not a regular file");
      EXPECT_EQ(e.GetOrtErrorCode(), ORT_NO_SUCHFILE);
    }
  }
  // A link to a model is a model.
  std::filesystem::create_symlink(model_path("runtime_add_one.onnx"), dir.file("link.onnx"));
  EXPECT_EQ(ModelSession("Detection", dir.file("link.onnx")).input_name, "pixels_in");
}

// A blank line goes only when it directly follows a removed line. In the third case two such pairs
// vanish and the warning stays, while in the fourth the blank after "first" is kept. The prefix
// must start the line, so an indented one is ordinary text.
TEST(SchemaNoiseFilter, StripsOnlyTheSchemaLinesAndTheirBlankLines) {
  struct Case {
    std::string captured, kept;
  };
  const Case cases[] = {
      {"", ""},
      {"Schema error: Trying to register schema with name Abs\n\n", ""},
      {"Schema error: a\n\nSchema error: b\n\nwarning: real\n", "warning: real\n"},
      {"first\n\nSchema error: x\n", "first\n\n"},
      {"no newline at end", "no newline at end"},
      {"  Schema error: indented is kept\n", "  Schema error: indented is kept\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SchemaNoiseFilter::strip_noise(c.captured), c.kept) << c.captured;
}

// Reads what was written to stderr while `body` ran, through a temporary file.
template <typename F>
std::string stderr_of(F body) {
  // Text already buffered belongs to the real stderr and must leave before descriptor 2 is
  // redirected.
  std::fflush(stderr);
  std::FILE* sink = std::tmpfile();
  // This duplicate is the only way back to the original stderr once dup2 replaces descriptor 2.
  const int saved = ::dup(2);
  ::dup2(::fileno(sink), 2);
  body();
  // Flushed while descriptor 2 still points at the sink; otherwise text buffered by the body would
  // appear on the real stderr and be missing from the result.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Writes through descriptor 2 moved the file offset it shares with sink, so reading has to go
  // back to the start.
  std::rewind(sink);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
  std::fclose(sink);
  return text;
}

TEST(SchemaNoiseFilter, PassesOtherOutputThroughAndRestoresStderr) {
  bool redirected = false;
  const std::string seen = stderr_of([&redirected] {
    {
      // The inner scope ends the filter before "after" is written, so that line checks that stderr
      // works again once the filter is gone.
      const SchemaNoiseFilter filter;
      redirected = filter.redirecting();
      std::fputs("Schema error: Trying to register schema with name X\n\n", stderr);
      std::fputs("genuine warning\n", stderr);
    }
    std::fputs("after\n", stderr);
  });
  // Only the first filter of a process redirects (each test runs in a process
  // of its own under ctest).
  if (!redirected) GTEST_SKIP() << "an earlier filter of this process has completed";
  EXPECT_EQ(seen, "genuine warning\nafter\n");
}

TEST(SchemaNoiseFilter, LeavesStderrAloneOnceASessionIsOpen) {
  { const ModelSession model("Detection", model_path("runtime_add_one.onnx")); }
  // The session above is already destroyed here. Having opened one is enough to keep a later
  // filter from redirecting, so even a schema line passes through.
  const std::string seen = stderr_of([] {
    const SchemaNoiseFilter filter;
    EXPECT_FALSE(filter.redirecting());
    std::fputs("Schema error: passes\n", stderr);
  });
  EXPECT_EQ(seen, "Schema error: passes\n");
}

TEST(SchemaNoiseFilter, AFailedOpenLeavesTheWatchToTheNextFilter) {
  // The failed open comes first on purpose: if it used up the one redirection, noise from the
  // opens after it could reach stderr.
  const std::string seen = stderr_of([] {
    EXPECT_THROW(ModelSession("Detection", model_path("runtime_missing.onnx")), Ort::Exception);
    const ModelSession a("Detection", model_path("runtime_add_one.onnx"));
    const ModelSession b("Classification", model_path("runtime_add_one.onnx"));
  });
  EXPECT_EQ(seen, "");
}

TEST(SchemaNoiseFilter, OpeningSessionsWritesNothingToStderr) {
  const std::string seen = stderr_of([] {
    const ModelSession a("Detection", model_path("runtime_add_one.onnx"));
    const ModelSession b("Classification", model_path("runtime_add_one.onnx"));
  });
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace ozmi

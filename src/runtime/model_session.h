// The layer over ONNX Runtime that every model wrapper uses: environments,
// sessions opened with the options of open_session, input names, tensors over caller
// memory and output checks. Runtime failures surface as Ort::Exception with
// the runtime's own message.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ozmi {

// The ONNX Runtime API version the engine is written against.
inline constexpr uint32_t kRequiredOrtApiVersion = 21;

// Returns the runtime's API table, bound once per process. Throws
// std::runtime_error naming the required and the available version when the
// runtime library does not offer API version 21.
const OrtApi& ort_api();

// An environment at warning level under the wrapper's log identifier.
Ort::Env make_env(const char* log_id);

// Opens a session on model_path with the runtime's default options except
// two: the intra-op pool is sized to the cores the process may run on (see
// thread_budget.h) and its threads do not spin between runs. No optimisation,
// provider or memory setting is made.
Ort::Session open_session(const Ort::Env& env, const std::string& model_path);

// The same with an intra-op pool of `threads` threads (at least 1), for a
// model whose runs are too small to share out: handing a run of a few
// microseconds' work to other threads costs more than it saves.
Ort::Session open_session(const Ort::Env& env, const std::string& model_path, int threads);

// Name of the session's input `index`, copied out of the runtime's memory.
std::string input_name(const Ort::Session& session, size_t index = 0);

// Names of all inputs of the session, in index order.
std::vector<std::string> input_names(const Ort::Session& session);

// Declared dimensions of input `index`; a dynamic axis reads as a negative number.
std::vector<int64_t> input_shape(const Ort::Session& session, size_t index = 0);

// CPU memory description (arena allocator, default memory type) for the
// tensors of one call or batch.
Ort::MemoryInfo cpu_memory_info();

// Formats a shape for error messages, e.g. {1, 3, 32} -> "[1, 3, 32]".
std::string shape_string(const std::vector<int64_t>& shape);

// Number of elements a tensor of this shape holds (0 for a negative
// dimension). Throws std::overflow_error when the product does not fit in
// size_t, e.g. for [2^33, 2^33]: such a count would wrap to a small number and
// let a reader run past the data.
size_t element_count(const std::vector<int64_t>& shape);

// Returns `model_path` unchanged unless something other than a regular file
// (or a link to one) is there, such as a FIFO, whose opening would block until
// a writer comes, or a directory: then throws Ort::Exception (ORT_NO_SUCHFILE)
// "Load model from <path> failed:<path> is not a regular file", the form of the
// runtime's own message for a file it cannot load. Every model path goes
// through it before its session is opened.
const std::string& require_model_file(const std::string& model_path);

// Throws unless the tensor described by `info` (which the callers read
// anyway) holds 32-bit floats: every wrapper reads its outputs as float, and
// a float16 or uint8 output of the right element count is only a half or a
// quarter of the bytes read. `what` names the output in the message, e.g.
// "model_encoder.onnx: \"memory\"" gives
// "model_encoder.onnx: \"memory\" has element type 10 and shape [1, 8, 64], expected float".
void require_float(const Ort::TensorTypeAndShapeInfo& info, const char* what);

// Runs the session with empty run options for exactly one output, by name.
std::vector<Ort::Value> run(Ort::Session& session, const char* const* input_names, const Ort::Value* inputs,
                            size_t input_count, const char* output_name);

// What one single-session wrapper holds of the runtime, in construction order:
// the environment first (released last), then the session, then the name of
// the model's first input.
struct ModelSession {
  Ort::Env env;
  // Running a session does not change it, but the runtime's C++ API declares
  // Run non-const; mutable lets wrappers keep their inference methods const.
  mutable Ort::Session session;
  std::string input_name;

  ModelSession(const char* log_id, const std::string& model_path);
};

}  // namespace ozmi

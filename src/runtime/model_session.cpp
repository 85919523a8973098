#include "runtime/model_session.h"

#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/file_checks.h"

#include "runtime/schema_noise_filter.h"
#include "runtime/thread_budget.h"

namespace ozmi {
namespace {

// Bound when the library is loaded. GetApi returns null when the runtime in
// use predates the requested version; ort_api() reports that on first use
// instead of letting the C++ wrappers dereference a null table.
const OrtApi* bind_api() {
  const OrtApi* api = OrtGetApiBase()->GetApi(kRequiredOrtApiVersion);
  if (api != nullptr) Ort::InitApi(api);
  return api;
}

const OrtApi* const g_api = bind_api();

// The two settings every session departs from the runtime's defaults by. The
// intra-op pool gets one thread per core the process may use (its affinity
// mask and cgroup quota, see thread_budget.h): an explicit size, which also
// keeps the runtime from pinning threads to cores outside the mask. And the
// pool's threads do not spin between runs: the Vietnamese decoder makes up to
// 129 small runs per line, and spinning between them burned CPU time that
// other sessions and other worker processes could use, for no gain in latency.
Ort::SessionOptions session_options(int threads) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return options;
}

}  // namespace

const OrtApi& ort_api() {
  if (g_api == nullptr) {
    std::ostringstream msg;
    msg << "ONNX Runtime API version " << kRequiredOrtApiVersion
        << " is required, but the ONNX Runtime library in use (version "
        << OrtGetApiBase()->GetVersionString() << ") does not offer it";
    throw std::runtime_error(msg.str());
  }
  return *g_api;
}

Ort::Env make_env(const char* log_id) {
  ort_api();
  return Ort::Env(ORT_LOGGING_LEVEL_WARNING, log_id);
}

Ort::Session open_session(const Ort::Env& env, const std::string& model_path) {
  return open_session(env, model_path, intra_op_threads());
}

Ort::Session open_session(const Ort::Env& env, const std::string& model_path, int threads) {
  ort_api();
  if (threads < 1) throw std::invalid_argument("open_session: a session needs at least one thread");
  const Ort::SessionOptions options = session_options(threads);
  // Opening the first session makes Debian's runtime register the ONNX
  // operator schemas a second time, which prints hundreds of lines of
  // "Schema error" on stderr. Only those lines are dropped; anything else the
  // runtime writes meanwhile is passed on.
  const SchemaNoiseFilter filter;
  return Ort::Session(env, model_path.c_str(), options);
}

std::string input_name(const Ort::Session& session, size_t index) {
  Ort::AllocatorWithDefaultOptions allocator;
  return session.GetInputNameAllocated(index, allocator).get();
}

std::vector<std::string> input_names(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t count = session.GetInputCount();
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  return names;
}

std::vector<int64_t> input_shape(const Ort::Session& session, size_t index) {
  const Ort::TypeInfo info = session.GetInputTypeInfo(index);
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<Ort::Value> run(Ort::Session& session, const char* const* input_names, const Ort::Value* inputs,
                            size_t input_count, const char* output_name) {
  return session.Run(Ort::RunOptions{nullptr}, input_names, inputs, input_count, &output_name, 1);
}

Ort::MemoryInfo cpu_memory_info() { return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault); }

std::string shape_string(const std::vector<int64_t>& shape) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

void require_float(const Ort::TensorTypeAndShapeInfo& info, const char* what) {
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error(std::string(what) + " has element type " + std::to_string(info.GetElementType()) + " and shape " +
                             shape_string(info.GetShape()) + ", expected float");
  }
}

size_t element_count(const std::vector<int64_t>& shape) {
  for (const int64_t d : shape) {
    if (d < 0) return 0;
  }
  size_t count = 1;
  for (const int64_t d : shape) {
    if (d != 0 && count > std::numeric_limits<size_t>::max() / static_cast<uint64_t>(d)) {
      throw std::overflow_error("a tensor of shape " + shape_string(shape) + " holds more elements than memory can");
    }
    count *= static_cast<size_t>(d);
  }
  return count;
}

const std::string& require_model_file(const std::string& model_path) {
  // A missing file is left to the runtime, whose message names it; only what
  // exists but is no regular file is refused here, before anything opens it.
  if (path_kind(model_path) == PathKind::kOther) {
    throw Ort::Exception("Load model from " + model_path + " failed:" + model_path + " is not a regular file",
                         ORT_NO_SUCHFILE);
  }
  return model_path;
}

ModelSession::ModelSession(const char* log_id, const std::string& model_path)
    : env(make_env(log_id)),
      session(open_session(env, require_model_file(model_path))),
      input_name(ozmi::input_name(session, 0)) {}

}  // namespace ozmi

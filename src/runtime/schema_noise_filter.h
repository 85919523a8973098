// Keeps the ONNX schema re-registration noise of Debian's runtime off stderr.
#pragma once

#include <cstdio>
#include <string>

namespace ozmi {

// While alive, the process's stderr (file descriptor 2) goes to a temporary
// file. The destructor restores stderr on every path, exceptions included,
// and writes back everything that was captured except the noise: lines that
// begin with "Schema error: " and the blank line the runtime prints after each.
// If stderr cannot be redirected, the filter does nothing.
//
// The noise comes once per process, with the first model opened, so only
// the first filter redirects: once one has completed (or has seen the noise
// while its model failed to open), every later filter does nothing, and stderr
// is left alone for the rest of the process. A filter whose model fails before
// the noise leaves the watch to the next one. Only one filter may be alive at
// a time (models are opened under the interpreter lock).
class SchemaNoiseFilter {
 public:
  SchemaNoiseFilter();
  ~SchemaNoiseFilter();
  SchemaNoiseFilter(const SchemaNoiseFilter&) = delete;
  SchemaNoiseFilter& operator=(const SchemaNoiseFilter&) = delete;

  // The captured text without the noise, e.g.
  //   "Schema error: Trying to register ...\n\nwarning: x\n" -> "warning: x\n".
  static std::string strip_noise(const std::string& captured);

  // Whether this filter holds stderr redirected.
  bool redirecting() const { return capture_ != nullptr; }

 private:
  int exceptions_;  // uncaught exceptions at construction: more at destruction means a failed open
  int saved_fd_ = -1;
  std::FILE* capture_ = nullptr;
};

}  // namespace ozmi

#include "runtime/schema_noise_filter.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>

namespace ozmi {
namespace {

constexpr const char kNoisePrefix[] = "Schema error: ";

// The runtime registers its schemas a second time once per process, when the
// first model is opened. Once a filtered operation has completed, or the
// noise has been seen, there is nothing left to filter, and the process's
// stderr is never redirected again.
std::atomic<bool> g_noise_possible{true};

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;  // a signal arrived before anything was written: try again
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

SchemaNoiseFilter::SchemaNoiseFilter() : exceptions_(std::uncaught_exceptions()) {
  if (!g_noise_possible.exchange(false)) return;
  std::fflush(stderr);
  std::cerr.flush();
  capture_ = std::tmpfile();
  if (capture_ == nullptr) return;
  saved_fd_ = ::dup(STDERR_FILENO);
  if (saved_fd_ < 0 || ::dup2(::fileno(capture_), STDERR_FILENO) < 0) {
    if (saved_fd_ >= 0) ::close(saved_fd_);
    saved_fd_ = -1;
    std::fclose(capture_);
    capture_ = nullptr;
    g_noise_possible = true;  // nothing was filtered: the next filter tries again
  }
}

SchemaNoiseFilter::~SchemaNoiseFilter() {
  if (capture_ == nullptr) return;
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);

  std::string captured;
  std::rewind(capture_);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, capture_)) > 0) captured.append(buffer, n);
  std::fclose(capture_);
  const std::string kept = strip_noise(captured);
  // A model that failed to open may have failed before the registration:
  // unless the noise came, the next filter watches again.
  if (std::uncaught_exceptions() > exceptions_ && kept.size() == captured.size()) g_noise_possible = true;
  write_all(STDERR_FILENO, kept);
}

std::string SchemaNoiseFilter::strip_noise(const std::string& captured) {
  std::string kept;
  bool after_noise = false;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    end = (end == std::string::npos) ? captured.size() : end + 1;
    const std::string line = captured.substr(start, end - start);
    const bool noise = line.compare(0, sizeof kNoisePrefix - 1, kNoisePrefix) == 0;
    const bool blank = line == "\n";
    if (!noise && !(blank && after_noise)) kept += line;
    // One blank line at most goes with a noise line: "Schema error: x\n\n\n" leaves "\n".
    after_noise = noise;
    start = end;
  }
  return kept;
}

}  // namespace ozmi

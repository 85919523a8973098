// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace ozmi::test {

// Ties a directory's lifetime to the object, whose paths go stale once it is destroyed.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id separates concurrent test processes, the counter objects within one.
    path_ = std::filesystem::temp_directory_path() /
            ("ozmi_engine_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids get reused, so a killed run may have left this name behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which would terminate from a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ozmi::test

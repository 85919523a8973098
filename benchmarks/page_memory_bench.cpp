// Peak resident memory of one large page: an A4 page scanned at 600 dpi
// (7016 x 4960 pixels, 34.8 million) read, and read by OcrEngine::extract with
// and without the annotated image. Each figure is the peak RSS of a process of
// its own (getrusage of the child), so one scenario's peak does not hide
// another's. Prints a table; asserts nothing.
//
//   page_memory_bench WEIGHTS_DIR SAMPLE_IMAGE [--lang en|vi] [--keep DIR]
//
// The page is made from SAMPLE_IMAGE (for example samples/page.png) scaled to
// the page's width and repeated down to its height, so it carries text the
// size a 600 dpi scan of a printed page has; it is written as a PNG into a
// temporary folder (or DIR), and every child reads it from there.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/image_input.h"
#include "engine/ocr_engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPageRows = 7016;  // A4 at 600 dpi: 297 mm x 210 mm
constexpr int kPageCols = 4960;

// What one child does, by name; returns the number of regions read.
size_t run_scenario(const std::string& scenario, const std::string& weights, const std::string& page,
                    const std::string& lang, const std::string& out_dir) {
  if (scenario == "read") return ozmi::read_image(page).empty() ? 0 : 1;
  ozmi::OcrEngine engine(weights);
  if (scenario == "sample") return engine.extract(page, lang, false, "").size();
  const bool annotate = scenario == "annotated";
  return engine.extract(page, lang, annotate, annotate ? (fs::path(out_dir) / "annotated.png").string() : "").size();
}

// Runs this program again as a child for `scenario`; its peak RSS in MiB.
double child_peak_mib(const char* self, const std::vector<std::string>& args, size_t& regions) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1.0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) return -1.0;
  char buffer[64] = {};
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  regions = n > 0 ? std::strtoul(buffer, nullptr, 10) : 0;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "--child") {
    std::printf("%zu\n", run_scenario(argv[2], argv[3], argv[4], argv[5], argv[6]));
    return 0;
  }
  std::string weights, sample, lang = "en", keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lang" && i + 1 < argc) {
      lang = argv[++i];
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (weights.empty()) {
      weights = arg;
    } else if (sample.empty()) {
      sample = arg;
    }
  }
  if (weights.empty() || sample.empty()) {
    std::fprintf(stderr, "usage: %s WEIGHTS_DIR SAMPLE_IMAGE [--lang en|vi] [--keep DIR]\n", argv[0]);
    return 2;
  }

  const cv::Mat source = cv::imread(sample, cv::IMREAD_COLOR);
  if (source.empty()) {
    std::fprintf(stderr, "cannot read %s\n", sample.c_str());
    return 1;
  }
  cv::Mat scaled;
  const double scale = static_cast<double>(kPageCols) / source.cols;
  cv::resize(source, scaled, cv::Size(kPageCols, static_cast<int>(source.rows * scale)), 0, 0, cv::INTER_CUBIC);
  cv::Mat page(kPageRows, kPageCols, CV_8UC3, cv::Scalar::all(255));
  for (int y = 0; y < kPageRows; y += scaled.rows) {
    const int rows = std::min(scaled.rows, kPageRows - y);
    scaled(cv::Rect(0, 0, kPageCols, rows)).copyTo(page(cv::Rect(0, y, kPageCols, rows)));
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("page_memory_bench_" + std::to_string(::getpid()))
                                    : fs::path(keep);
  fs::create_directories(dir);
  const std::string page_path = (dir / "a4_600dpi.png").string();
  cv::imwrite(page_path, page);

  struct Row {
    const char* scenario;
    const char* label;
    std::string image;
  };
  const Row rows[] = {
      {"sample", "extract on the sample page itself", sample},
      {"read", "A4 600 dpi: image read alone", page_path},
      {"extract", "A4 600 dpi: extract", page_path},
      {"annotated", "A4 600 dpi: extract + annotated image", page_path},
  };
  std::printf("page: %d x %d pixels (%.1f million), %.1f MiB as 8-bit BGR; limit %lld pixels\nlang: %s\n\n",
              kPageRows, kPageCols, kPageRows * static_cast<double>(kPageCols) / 1e6,
              kPageRows * static_cast<double>(kPageCols) * 3 / (1024.0 * 1024.0),
              static_cast<long long>(ozmi::kMaxImagePixels), lang.c_str());
  std::printf("%-42s %14s %10s\n", "scenario (one process each)", "peak RSS MiB", "regions");
  for (const Row& row : rows) {
    size_t regions = 0;
    const double peak =
        child_peak_mib(argv[0], {"--child", row.scenario, weights, row.image, lang, dir.string()}, regions);
    std::printf("%-42s %14.1f %10zu\n", row.label, peak, regions);
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}

// Resident memory of one process that reads pages with one engine: after the
// first call, at checkpoints along the way, after the last call, and the
// peak. A long run on the same engine must end where the first calls left it:
// RSS that keeps climbing with the number of calls is a leak or a cache
// without a bound. Prints a table; asserts nothing.
//
//   memory_bench WEIGHTS_DIR IMAGE... [--lang en|vi] [--calls N] [--json FILE]
//
// The images are read in turn, starting again at the first when there are
// fewer than N: 100 images and --calls 1000 read every image ten times.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/ocr_engine.h"

namespace {

using json = nlohmann::json;

// A "Name:   1234 kB" line of /proc/self/status, in MiB; -1 when missing.
double status_mib(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  return -1.0;
}

// 1, 2, 5, 10, 20, 50, ... up to and always including `calls`, and the end
// of the first round over the images: 3 images and 50 calls give 1, 2, 3, 5,
// 10, 20, 50.
std::vector<int> checkpoints(int calls, int round) {
  std::vector<int> points;
  for (int decade = 1; decade <= calls; decade *= 10) {
    for (const int m : {1, 2, 5}) {
      if (m * decade <= calls) points.push_back(m * decade);
    }
  }
  points.push_back(calls);
  if (round <= calls) points.push_back(round);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace

int main(int argc, char** argv) {
  std::string weights;
  std::vector<std::string> images;
  std::string lang = "en";
  int calls = 100;
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lang" && i + 1 < argc) {
      lang = argv[++i];
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      weights.clear();
      break;
    } else if (weights.empty()) {
      weights = arg;
    } else {
      images.push_back(arg);
    }
  }
  if (weights.empty() || images.empty()) {
    std::fprintf(stderr, "usage: %s WEIGHTS_DIR IMAGE... [--lang en|vi] [--calls N] [--json FILE]\n", argv[0]);
    return 2;
  }

  const double before = status_mib("VmRSS");
  ozmi::OcrEngine engine(weights);
  const int round = static_cast<int>(images.size());
  const std::vector<int> points = checkpoints(calls, round);
  json rows = json::array();
  size_t regions = 0;
  std::printf("weights: %s\nlang: %s, images: %zu, calls: %d\nRSS before the engine: %.1f MiB\n\n",
              weights.c_str(), lang.c_str(), images.size(), calls, before);
  std::printf("%8s %12s %12s %14s\n", "calls", "RSS MiB", "peak MiB", "regions read");
  size_t next = 0;
  for (int call = 1; call <= calls; ++call) {
    regions += engine.extract(images[static_cast<size_t>(call - 1) % images.size()], lang, false, "").size();
    if (next < points.size() && points[next] == call) {
      const double rss = status_mib("VmRSS");
      const double peak = status_mib("VmHWM");
      std::printf("%8d %12.1f %12.1f %14zu\n", call, rss, peak, regions);
      std::fflush(stdout);
      rows.push_back({{"calls", call}, {"rss_mib", rss}, {"peak_mib", peak}, {"regions", regions}});
      ++next;
    }
  }
  // The first round still meets new image sizes, so buffers and the
  // runtime's arenas may grow through it; after it the figure should stay put.
  const double first = rows.front()["rss_mib"].get<double>();
  const double last = rows.back()["rss_mib"].get<double>();
  std::printf("\nRSS after %d calls - after 1 call: %+.1f MiB\n", calls, last - first);
  for (const json& row : rows) {
    if (row["calls"].get<int>() == round && round > 1 && round < calls) {
      std::printf("RSS after %d calls - after the first round (%d calls): %+.1f MiB\n", calls, round,
                  last - row["rss_mib"].get<double>());
    }
  }

  if (!json_path.empty()) {
    std::ofstream(json_path) << json{{"weights", weights}, {"lang", lang}, {"images", images.size()},
                                     {"calls", calls}, {"round", round},
                                     {"rss_before_mib", before}, {"rows", rows}}
                                    .dump(1)
                             << "\n";
  }
  return 0;
}

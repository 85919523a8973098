/*
 * Checks how an annotated copy of a page is named, drawn and saved. The cases follow the path such
 * an image takes: an output name is derived from the input name or taken from the caller, green
 * outlines and labels go onto a canvas, and the canvas is written out. Drawing is judged by
 * reading single pixels of a white canvas, so a changed pixel must come from the call under test.
 * The write tests work in a temporary directory and look at what the file system holds afterwards,
 * including links, pipes and leftovers.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/annotation.h"
#include "support/temp_dir.h"

namespace ozmi {
namespace {

// Pixels are in OpenCV's blue, green, red order, though white and green read the same in either
// order.
const cv::Vec3b kWhite(255, 255, 255);
const cv::Vec3b kGreen(0, 255, 0);

cv::Mat white(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(255)); }

// An empty annotated_path selects the default rule: the last extension goes and "_annotated.png"
// is appended. A dot in a directory name or at the start of a file name does not count as an
// extension. A custom path comes back exactly as given, so "./a//b.png" is not tidied.
TEST(AnnotationPath, DefaultRuleAndCustomPath) {
  struct Case {
    std::string filepath, annotated_path, expected;
  };
  const Case cases[] = {
      {"scans/page1.jpg", "", "scans/page1_annotated.png"},
      {"page.final.tif", "", "page.final_annotated.png"},
      {"photo", "", "photo_annotated.png"},
      {".hidden", "", ".hidden_annotated.png"},
      {"/data/in/scan.jpeg", "", "/data/in/scan_annotated.png"},
      {"/scan.png", "", "/scan_annotated.png"},
      {"a/b.c/photo", "", "a/b.c/photo_annotated.png"},
      {"scans/page1.jpg", "out/custom.jpg", "out/custom.jpg"},
      {"scans/page1.jpg", "x", "x"},
      {"scans/page1.jpg", "./a//b.png", "./a//b.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(annotated_output_path(c.filepath, c.annotated_path), c.expected) << c.filepath << " | " << c.annotated_path;
  }
}

TEST(AnnotationPath, RefusesACustomPathWithAZeroByte) {
  // The explicit length 12 (7 + 1 + 4) keeps the zero byte and what follows it. Built from the
  // literal alone, the string would end at "out.png" and the test would pass a harmless path.
  const std::string bad("out.png\0.jpg", 12);
  try {
    annotated_output_path("in.png", bad);
    FAIL() << "accepted a path with a zero byte";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid annotated_path: contains a zero byte");
  }
}

TEST(AnnotationLabel, OriginIsTwoPixelsAboveTheBoundingBoxClampedToTheTop) {
  struct Case {
    std::vector<cv::Point> points;
    cv::Point expected;
  };
  // The origin is the left edge and max(0, top - 2): a top of 1 or 2 gives 0, 3 gives 1 and 40
  // gives 38. In the tilted case the smallest x is 8 and the smallest y is 3, hence (8, 1).
  const Case cases[] = {
      {{{10, 0}, {50, 0}, {50, 20}, {10, 20}}, {10, 0}},
      {{{10, 1}, {50, 1}, {50, 20}, {10, 20}}, {10, 0}},
      {{{10, 2}, {50, 2}, {50, 20}, {10, 20}}, {10, 0}},
      {{{10, 3}, {50, 3}, {50, 20}, {10, 20}}, {10, 1}},
      {{{10, 40}, {50, 40}, {50, 60}, {10, 60}}, {10, 38}},
      // Tilted: the bounding rectangle, not the first corner, decides.
      {{{10, 5}, {50, 3}, {52, 20}, {8, 22}}, {8, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(label_origin(c.points), c.expected) << c.points[0];
}

TEST(AnnotationDrawing, OutlinesAreClosedGreenPolygons) {
  cv::Mat canvas = white(60, 80);
  // The float points truncate: 10.9 -> 10, 50.7 -> 50.
  draw_outlines(canvas, {{{10.9f, 10}, {50.7f, 10}, {50, 40}, {10, 40}}});
  // These are x, y points. Rounding instead of truncating would move the top corners to x 11 and
  // 51.
  const cv::Point on_outline[] = {{10, 10}, {50, 10}, {50, 40}, {10, 40},  // corners
                                  {30, 10}, {50, 25}, {30, 40}, {10, 25}};  // edge midpoints, left edge closes
  for (const cv::Point& p : on_outline) EXPECT_EQ(canvas.at<cv::Vec3b>(p), kGreen) << p;
  // With two integers, at() takes the row first, so this is the point x 30, y 25.
  EXPECT_EQ(canvas.at<cv::Vec3b>(25, 30), kWhite);  // inside stays untouched
  EXPECT_EQ(canvas.at<cv::Vec3b>(5, 70), kWhite);   // and so does the rest
}

// The label is compared against a copy taken after the outline was drawn, so even one pixel
// touched by the empty text would show up as a non-zero norm.
TEST(AnnotationDrawing, AnEmptyLabelDrawsNothingAndLeavesTheOutline) {
  cv::Mat canvas = white(60, 80);
  const Region region = {{10, 20}, {50, 20}, {50, 40}, {10, 40}};
  draw_outlines(canvas, {region});
  const cv::Mat outlined = canvas.clone();
  draw_label(canvas, {{10, 20}, {50, 20}, {50, 40}, {10, 40}}, "");
  EXPECT_EQ(cv::norm(canvas, outlined, cv::NORM_INF), 0.0);
  EXPECT_EQ(canvas.at<cv::Vec3b>(20, 10), kGreen);
}

TEST(AnnotationDrawing, ALabelSitsAboveTheRegion) {
  cv::Mat canvas = white(60, 80);
  draw_label(canvas, {{10, 30}, {50, 30}, {50, 50}, {10, 50}}, "Hi");
  // Baseline at row 28, region top at row 30: the glyphs ("Hi" has no
  // descender) end on the baseline, their antialiased rim one row lower, and
  // nothing reaches the region.
  cv::Mat changed;
  // The mask is 255 where a pixel is still pure white. Inverting it marks the pixels the label
  // touched, including faint antialiased ones.
  cv::inRange(canvas, cv::Scalar::all(255), cv::Scalar::all(255), changed);
  changed = 255 - changed;
  ASSERT_GT(cv::countNonZero(changed), 0);
  const cv::Rect touched = cv::boundingRect(changed);
  // A rectangle's bottom is exclusive, so the last touched row is y + height - 1. The limit of 29
  // is the baseline row 28 plus one row of rim.
  EXPECT_LE(touched.y + touched.height - 1, 29);
  EXPECT_GE(touched.x, 10);
}

TEST(AnnotationWrite, WritesTheCanvasAndReportsAFailedWrite) {
  const test::TempDir dir;
  const cv::Mat canvas = white(20, 30);

  const std::string good = dir.file("out.png");
  write_annotated(good, canvas);
  const cv::Mat back = cv::imread(good, cv::IMREAD_COLOR);
  ASSERT_FALSE(back.empty());
  // PNG is lossless, so the image read back must match the canvas exactly.
  EXPECT_EQ(cv::norm(back, canvas, cv::NORM_INF), 0.0);

  // A missing directory, and a directory standing where the file should go.
  std::filesystem::create_directories(dir.file("taken.png"));
  // The second member is the reason expected after the path. A missing directory yields the bare
  // message, while a directory in the file's place is named as not being a regular file.
  const std::pair<std::string, std::string> failing[] = {{dir.file("missing/out.png"), ""},
                                                          {dir.file("taken.png"), " is not a regular file"}};
  for (const auto& [path, why] : failing) {
    try {
      write_annotated(path, canvas);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + path + why);
    }
  }
  // The failed write must not have created the parent directory on the way.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(AnnotationWrite, TheWritersOwnExceptionsPassThroughAndLeaveNoFile) {
  const test::TempDir dir;
  // No encoder for this extension: OpenCV throws its own exception, which is
  // not turned into the write-failure message.
  EXPECT_THROW(write_annotated(dir.file("out.notanimageformat"), white(4, 4)), cv::Exception);
  // An empty directory shows that neither the output nor a temporary file was left by the failed
  // encoding.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

std::string contents(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string,
  // which would fail the comparisons made here.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(AnnotationWrite, ALinkAtTheOutputNameIsReplacedAndItsTargetKept) {
  const test::TempDir dir;
  std::ofstream(dir.file("precious.txt")) << "keep me";
  std::filesystem::create_symlink(dir.file("precious.txt"), dir.file("page_annotated.png"));
  // The second link points to a file that does not exist. Writing through it would create
  // nowhere.png, which is checked for below.
  std::filesystem::create_symlink(dir.file("nowhere.png"), dir.file("dangling.png"));
  for (const char* name : {"page_annotated.png", "dangling.png"}) {
    write_annotated(dir.file(name), white(6, 4));
    // symlink_status looks at the name itself without following it. Plain status would also report
    // a regular file if the link had survived and its target had been written.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(name)))) << name;
    EXPECT_EQ(cv::imread(dir.file(name), cv::IMREAD_COLOR).size(), white(6, 4).size()) << name;
  }
  EXPECT_EQ(contents(dir.file("precious.txt")), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere.png")));
  // An existing file is replaced whole; no temporary file stays behind.
  write_annotated(dir.file("page_annotated.png"), white(3, 2));
  // The new canvas has another size than the previous one, so a stale file would be noticed.
  EXPECT_EQ(cv::imread(dir.file("page_annotated.png"), cv::IMREAD_COLOR).size(), white(3, 2).size());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted before comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.png", "page_annotated.png", "precious.txt"}));
}

// A link to a regular file or to nothing is replaced, but a link to a device is refused, so the
// outcome depends on what the link leads to. A write that opened the pipe could also block until a
// reader appeared.
TEST(AnnotationWrite, SpecialFilesAtTheOutputNameAreNotReplaced) {
  const test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", dir.file("null.png"));
  for (const std::string& path : {dir.file("fifo.png"), dir.file("null.png")}) {
    try {
      write_annotated(path, white(4, 4));
      ADD_FAILURE() << "wrote " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + path + " is not a regular file");
    }
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.png")));
  // The link itself must still be there, not a regular file put in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("null.png")));
}

TEST(AnnotationWrite, AnOutputThatIsTheInputIsRefusedHoweverItIsSpelt) {
  const test::TempDir dir;
  const std::string input = dir.file("page.png");
  std::ofstream(input) << "the input";
  std::filesystem::create_symlink(input, dir.file("link.png"));
  std::filesystem::create_hard_link(input, dir.file("hard.png"));
  // The same file is reached by its own name, through "." and "..", through a symbolic link and
  // through a hard link. Tidying the path text would not expose the hard link, which is an equal
  // second name for the same file.
  const std::string spellings[] = {input, dir.path().string() + "/./page.png",
                                   dir.path().string() + "/../" + dir.path().filename().string() + "/page.png",
                                   dir.file("link.png"), dir.file("hard.png")};
  for (const std::string& output : spellings) {
    try {
      refuse_overwriting_input(input, output);
      ADD_FAILURE() << "accepted " << output;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot write annotated image: " + output + " is the input image");
    }
  }
  // An output that does not exist cannot be the input, so its absence must not be reported as an
  // error.
  EXPECT_NO_THROW(refuse_overwriting_input(input, dir.file("page_annotated.png")));  // does not exist yet
  std::ofstream(dir.file("other.png")) << "another file";
  EXPECT_NO_THROW(refuse_overwriting_input(input, dir.file("other.png")));
  EXPECT_EQ(contents(input), "the input");
}

}  // namespace
}  // namespace ozmi

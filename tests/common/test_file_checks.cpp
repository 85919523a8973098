/*
 * Creates real files, links, a FIFO and a folder in a temporary directory to check how paths are
 * classified, then checks that zero bytes in a string become visible text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_checks.h"
#include "support/temp_dir.h"

namespace ozmi {
namespace {

namespace fs = std::filesystem;

TEST(PathKind, TellsRegularFilesFromWhatCouldBlockOrFail) {
  const test::TempDir dir;
  std::ofstream(dir.file("file.png")) << "x";
  fs::create_symlink(dir.file("file.png"), dir.file("link.png"));
  // The target is never created; a symlink can be made without it.
  fs::create_symlink(dir.file("nowhere.png"), dir.file("dangling.png"));
  // Opening a FIFO for reading normally waits for a writer, so a check that opened the path could
  // hang here.
  ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  fs::create_symlink(dir.file("fifo.png"), dir.file("link_to_fifo.png"));
  fs::create_directory(dir.file("folder.png"));
  struct Case {
    std::string path;
    PathKind kind;
  };
  // Links take the kind of their target, so a link to nothing counts as missing.
  const Case cases[] = {
      {dir.file("file.png"), PathKind::kRegular},
      {dir.file("link.png"), PathKind::kRegular},
      {dir.file("fifo.png"), PathKind::kOther},
      {dir.file("link_to_fifo.png"), PathKind::kOther},
      {dir.file("folder.png"), PathKind::kOther},
      {"/dev/null", PathKind::kOther},
      {dir.file("missing.png"), PathKind::kMissing},
      {dir.file("dangling.png"), PathKind::kMissing},
      {"", PathKind::kMissing},
      // The bytes before the zero name a regular file; the path as a whole names nothing.
      {dir.file("file.png") + std::string("\0.jpg", 5), PathKind::kMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(path_kind(c.path), c.kind) << c.path;
}

TEST(Printable, ShowsZeroBytesAndKeepsEverythingElse) {
  // The explicit length, 5 + 1 + 4 = 10, keeps the text after the zero byte, where a plain literal
  // would end.
  EXPECT_EQ(printable(std::string("a.png\0.jpg", 10)), "a.png\\x00.jpg");
  EXPECT_EQ(printable(std::string("\0\0", 2)), "\\x00\\x00");
  EXPECT_EQ(printable("th\xc6\xb0 \xff.png"), "th\xc6\xb0 \xff.png");  // other bytes are the binding's to show
  EXPECT_EQ(printable(""), "");
}

}  // namespace
}  // namespace ozmi

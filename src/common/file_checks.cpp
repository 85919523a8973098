#include "common/file_checks.h"

#include <sys/stat.h>

namespace ozmi {

PathKind path_kind(const std::string& path) {
  // A zero byte would make stat look at the file named by the bytes before it.
  if (path.find('\0') != std::string::npos) return PathKind::kMissing;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PathKind::kMissing;
  return S_ISREG(info.st_mode) ? PathKind::kRegular : PathKind::kOther;
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ozmi

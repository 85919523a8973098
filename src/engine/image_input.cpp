#include "engine/image_input.h"

#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/file_checks.h"

namespace ozmi {
namespace {

// Reads `count` bytes at `offset`; false when the file is shorter.
bool read_at(std::ifstream& file, uint64_t offset, void* out, size_t count) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
  return static_cast<size_t>(file.gcount()) == count;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>((p[1] << 8) | p[0]); }

std::optional<ImageHeader> png_header(std::ifstream& file) {
  unsigned char ihdr[25];  // length, "IHDR", width, height, depth, colour type, ...
  if (!read_at(file, 8, ihdr, sizeof ihdr) || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return std::nullopt;
  ImageHeader header{be32(ihdr + 8), be32(ihdr + 12), ihdr[17] == 4 || ihdr[17] == 6};
  // A transparent colour (tRNS) comes before the image data.
  uint64_t offset = 8 + 12 + be32(ihdr);
  for (int chunk = 0; chunk < 4096 && !header.may_have_alpha; ++chunk) {
    unsigned char head[8];
    if (!read_at(file, offset, head, sizeof head)) break;
    if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) break;
    header.may_have_alpha = std::memcmp(head + 4, "tRNS", 4) == 0;
    offset += 12 + uint64_t{be32(head)};
  }
  return header;
}

std::optional<ImageHeader> jpeg_header(std::ifstream& file) {
  uint64_t offset = 2;
  for (int segment = 0; segment < 4096; ++segment) {
    unsigned char marker[2];
    if (!read_at(file, offset, marker, 2) || marker[0] != 0xFF) return std::nullopt;
    if (marker[1] == 0xFF) {  // fill byte
      ++offset;
      continue;
    }
    const int m = marker[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      offset += 2;
      continue;
    }
    unsigned char segment_head[7];  // length, precision, height, width
    if (!read_at(file, offset + 2, segment_head, sizeof segment_head)) return std::nullopt;
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      const uint16_t height = be16(segment_head + 3);
      // A height of 0 is given later in the stream (DNL): left to the decoder.
      if (height == 0) return std::nullopt;
      return ImageHeader{be16(segment_head + 5), height, false};
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // end of image, or scan data before any frame
    offset += 2 + uint64_t{be16(segment_head)};
  }
  return std::nullopt;
}

std::optional<ImageHeader> bmp_header(std::ifstream& file) {
  unsigned char dib[16];  // header size, then width and height (and planes, bits for the longer forms)
  if (!read_at(file, 14, dib, sizeof dib)) return std::nullopt;
  const uint32_t size = le32(dib);
  if (size == 12) return ImageHeader{le16(dib + 4), le16(dib + 6), false};
  const auto width = static_cast<int32_t>(le32(dib + 4));
  const auto height = static_cast<int32_t>(le32(dib + 8));
  const int64_t rows = height < 0 ? -int64_t{height} : int64_t{height};
  return ImageHeader{width < 0 ? -int64_t{width} : int64_t{width}, rows, le16(dib + 14) == 32};
}

std::optional<ImageHeader> tiff_header(std::ifstream& file, bool little) {
  const auto u16 = [little](const unsigned char* p) { return little ? le16(p) : be16(p); };
  const auto u32 = [little](const unsigned char* p) { return little ? le32(p) : be32(p); };
  unsigned char head[8];
  if (!read_at(file, 0, head, sizeof head) || u16(head + 2) != 42) return std::nullopt;  // 43: BigTIFF
  const uint32_t ifd = u32(head + 4);
  unsigned char count_bytes[2];
  if (!read_at(file, ifd, count_bytes, 2)) return std::nullopt;
  const uint16_t count = u16(count_bytes);
  std::vector<unsigned char> entries(size_t{count} * 12);
  if (!read_at(file, uint64_t{ifd} + 2, entries.data(), entries.size())) return std::nullopt;
  ImageHeader header;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* e = entries.data() + size_t{i} * 12;
    const uint16_t tag = u16(e);
    const uint16_t type = u16(e + 2);
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);  // SHORT or LONG, held in the entry
    if (tag == 256) header.width = value;
    if (tag == 257) header.height = value;
    if (tag == 277 && (value == 2 || value >= 4)) header.may_have_alpha = true;  // samples per pixel
    if (tag == 338) header.may_have_alpha = true;                                 // extra samples
  }
  if (header.width == 0 || header.height == 0) return std::nullopt;
  return header;
}

std::optional<ImageHeader> webp_header(std::ifstream& file) {
  unsigned char head[30];
  if (!read_at(file, 0, head, sizeof head)) return std::nullopt;
  const unsigned char* data = head + 20;
  if (std::memcmp(head + 12, "VP8 ", 4) == 0) {
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
    return ImageHeader{le16(data + 6) & 0x3FFF, le16(data + 8) & 0x3FFF, false};
  }
  if (std::memcmp(head + 12, "VP8L", 4) == 0) {
    if (data[0] != 0x2F) return std::nullopt;
    const uint32_t bits = le32(data + 1);
    return ImageHeader{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ((bits >> 28) & 1) != 0};
  }
  if (std::memcmp(head + 12, "VP8X", 4) == 0) {
    const auto u24 = [](const unsigned char* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); };
    return ImageHeader{int64_t{u24(data + 4)} + 1, int64_t{u24(data + 7)} + 1, (data[0] & 0x10) != 0};
  }
  return std::nullopt;
}

// "P6 # comment\n 640 480 ...": the two numbers after the magic, skipping
// blanks and comments.
std::optional<ImageHeader> pnm_header(std::ifstream& file) {
  file.clear();
  file.seekg(2);
  std::array<int64_t, 2> numbers{};
  for (int64_t& number : numbers) {
    int c = file.get();
    while (c != EOF && (std::isspace(c) || c == '#')) {
      if (c == '#') {
        while (c != EOF && c != '\n') c = file.get();
      }
      c = file.get();
    }
    if (c == EOF || !std::isdigit(c)) return std::nullopt;
    for (int digits = 0; c != EOF && std::isdigit(c); c = file.get()) {
      if (++digits > 12) return std::nullopt;
      number = number * 10 + (c - '0');
    }
  }
  return ImageHeader{numbers[0], numbers[1], false};
}

// Sun raster: magic, then width and height as big-endian 32-bit numbers;
// 32 bits per pixel may carry alpha.
std::optional<ImageHeader> sun_raster_header(std::ifstream& file) {
  unsigned char head[16];
  if (!read_at(file, 0, head, sizeof head)) return std::nullopt;
  return ImageHeader{be32(head + 4), be32(head + 8), be32(head + 12) == 32};
}

// PAM (P7): lines "WIDTH w", "HEIGHT h", "DEPTH d", ... up to "ENDHDR".
std::optional<ImageHeader> pam_header(std::ifstream& file) {
  file.clear();
  file.seekg(3);
  ImageHeader header;
  std::string key;
  for (int field = 0; field < 64 && file >> key && key != "ENDHDR"; ++field) {
    if (key[0] == '#') {
      std::getline(file, key);
      continue;
    }
    int64_t value = 0;
    if (key == "WIDTH" || key == "HEIGHT" || key == "DEPTH") {
      if (!(file >> value)) return std::nullopt;
      if (key == "WIDTH") header.width = value;
      if (key == "HEIGHT") header.height = value;
      if (key == "DEPTH") header.may_have_alpha = value == 2 || value == 4;
    } else {
      std::getline(file, key);  // TUPLTYPE, MAXVAL: the rest of the line
    }
  }
  if (header.width <= 0 || header.height <= 0) return std::nullopt;
  return header;
}

// Radiance HDR: text lines up to a blank one, then the resolution line, for
// example "-Y 480 +X 640" (rows first) or "+X 640 -Y 480".
std::optional<ImageHeader> hdr_header(std::ifstream& file) {
  file.clear();
  file.seekg(0);
  std::string line;
  for (int lines = 0; lines < 256 && std::getline(file, line) && !line.empty(); ++lines) {
  }
  if (!std::getline(file, line)) return std::nullopt;
  char axis1[3] = {}, axis2[3] = {};
  long long n1 = 0, n2 = 0;
  if (std::sscanf(line.c_str(), "%2s %lld %2s %lld", axis1, &n1, axis2, &n2) != 4) return std::nullopt;
  const bool rows_first = axis1[1] == 'Y';
  return ImageHeader{rows_first ? n2 : n1, rows_first ? n1 : n2, false};
}

std::string too_large(const std::string& path, int64_t height, int64_t width) {
  return "Cannot read image: " + printable(path) + ": " + std::to_string(height) + " x " + std::to_string(width) +
         " pixels exceed the limit of " + std::to_string(kMaxImagePixels) + " pixels";
}

bool exceeds_limit(int64_t height, int64_t width) {
  return height > 0 && width > 0 && width > kMaxImagePixels / height;
}

// The alpha channel of an image read unchanged, as 8 bits; empty when it has none.
cv::Mat alpha_of(const cv::Mat& unchanged) {
  const int channels = unchanged.channels();
  if (channels != 2 && channels != 4) return cv::Mat();
  cv::Mat alpha;
  cv::extractChannel(unchanged, alpha, channels - 1);
  if (alpha.depth() == CV_16U) {
    alpha.convertTo(alpha, CV_8U, 1.0 / 257.0);  // 65535 -> 255, 0 -> 0
  } else if (alpha.depth() != CV_8U) {
    return cv::Mat();  // float alpha (EXR, HDR): not composed
  }
  return alpha;
}

}  // namespace

std::optional<ImageHeader> read_image_header(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char magic[12] = {};
  if (!file.is_open() || !read_at(file, 0, magic, sizeof magic)) return std::nullopt;
  if (std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) return png_header(file);
  if (magic[0] == 0xFF && magic[1] == 0xD8) return jpeg_header(file);
  if (magic[0] == 'B' && magic[1] == 'M') return bmp_header(file);
  if (std::memcmp(magic, "II*\0", 4) == 0) return tiff_header(file, true);
  if (std::memcmp(magic, "MM\0*", 4) == 0) return tiff_header(file, false);
  if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0) return webp_header(file);
  // PNM P1 to P6, and PFM ("PF" colour, "Pf" grey): the same two numbers follow.
  if (magic[0] == 'P' && ((magic[1] >= '1' && magic[1] <= '6') || magic[1] == 'F' || magic[1] == 'f')) {
    return pnm_header(file);
  }
  if (magic[0] == 'P' && magic[1] == '7') return pam_header(file);
  if (std::memcmp(magic, "\x59\xa6\x6a\x95", 4) == 0) return sun_raster_header(file);
  if (std::memcmp(magic, "#?RADIANCE", 10) == 0 || std::memcmp(magic, "#?RGBE", 6) == 0) return hdr_header(file);
  return std::nullopt;
}

void compose_over_white(cv::Mat& bgr, const cv::Mat& alpha) {
  CV_Assert(bgr.type() == CV_8UC3 && alpha.type() == CV_8UC1 && bgr.size() == alpha.size());
  for (int y = 0; y < bgr.rows; ++y) {
    uchar* p = bgr.ptr<uchar>(y);
    const uchar* a = alpha.ptr<uchar>(y);
    for (int x = 0; x < bgr.cols; ++x, p += 3) {
      const int opacity = a[x];
      if (opacity == 255) continue;
      const int white = 255 * (255 - opacity);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uchar>((p[c] * opacity + white + 127) / 255);
    }
  }
}

void swap_red_blue(cv::Mat& image) {
  CV_Assert(image.type() == CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    uchar* p = image.ptr<uchar>(y);
    for (int x = 0; x < image.cols; ++x, p += 3) std::swap(p[0], p[2]);
  }
}

cv::Mat read_image(const std::string& path) {
  if (path_kind(path) != PathKind::kRegular) throw std::runtime_error("Cannot read image: " + printable(path));
  const std::optional<ImageHeader> header = read_image_header(path);
  if (header && exceeds_limit(header->height, header->width)) {
    throw std::runtime_error(too_large(path, header->height, header->width));
  }
  try {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("Cannot read image: " + printable(path));
    // Formats without a header reader are checked once decoded.
    if (exceeds_limit(image.rows, image.cols)) throw std::runtime_error(too_large(path, image.rows, image.cols));
    if (header && header->may_have_alpha) {
      // The colour reading drops the alpha channel; a second reading keeps it.
      // (It is taken without the file's orientation tag, so an image whose
      // tag turns it only keeps its colours when the sizes still agree.)
      const cv::Mat alpha = alpha_of(cv::imread(path, cv::IMREAD_UNCHANGED));
      if (!alpha.empty() && alpha.size() == image.size()) compose_over_white(image, alpha);
    }
    return image;
  } catch (const cv::Exception& e) {
    throw std::runtime_error("Cannot read image: " + printable(path) + ": " + e.err);
  }
}

}  // namespace ozmi

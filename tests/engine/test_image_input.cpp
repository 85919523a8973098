/*
 * Checks how images are read: the size and possible alpha are taken from the file header,
 * oversized images are refused before decoding, and transparent pixels are blended over white.
 * Small builders assemble the opening bytes of each format by hand, which allows huge sizes
 * without huge files. Those bytes are written to a temporary directory and handed to the header
 * reader or the full reader. Files written by OpenCV then serve as a cross-check on the hand-made
 * ones and supply real pixels for the decoding tests. The last tests call the blending and channel
 * swap directly on matrices.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/image_input.h"
#include "support/temp_dir.h"

namespace ozmi {
namespace {

using Bytes = std::vector<unsigned char>;

// The highest byte goes first and the cast keeps the low eight bits of each shift: 640 becomes 00
// 00 02 80.
void put_be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
// Just the low 16 bits are written; higher bits of v are dropped.
void put_be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// The lowest byte goes first: 640 becomes 80 02 00 00.
void put_le32(Bytes& b, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void put_le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
// The string carries its own length, so zero bytes inside it are appended too, provided the caller
// built it with an explicit length.
void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// The start of a PNG file: signature and IHDR (CRC left zero), optionally a
// tRNS chunk, then a few bytes of IDAT that decode to nothing.
Bytes png(uint32_t width, uint32_t height, int colour_type, bool trns = false) {
  Bytes b;
  put(b, std::string("\x89PNG\r\n\x1a\n", 8));
  // The IHDR payload is 13 bytes: two 4-byte sizes and the five single bytes below, which are bit
  // depth 8, colour type, compression, filter and interlace.
  put_be32(b, 13);
  put(b, "IHDR");
  put_be32(b, width);
  put_be32(b, height);
  b.insert(b.end(), {8, static_cast<unsigned char>(colour_type), 0, 0, 0});
  put_be32(b, 0);
  if (trns) {
    // The length counts the two data bytes alone; the six zeros after the name are those two plus
    // the 4-byte CRC.
    put_be32(b, 2);
    put(b, "tRNS");
    b.insert(b.end(), {0, 0, 0, 0, 0, 0});
  }
  put_be32(b, 4);
  put(b, "IDAT");
  b.insert(b.end(), {1, 2, 3, 4, 0, 0, 0, 0});
  return b;
}

// Builds a JPEG up to its frame header. A segment length includes its own two bytes, so the APP0
// length of 16 is followed by 14 bytes. The frame's 17 are 2 for the length, 1 for the precision,
// 2 each for height and width, and 10 zeros. Height comes before width in this format.
Bytes jpeg(uint16_t width, uint16_t height) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0};
  put_be16(b, 16);  // an APP0 segment to skip
  b.insert(b.end(), 14, 0);
  b.insert(b.end(), {0xFF, 0xC2});  // progressive frame
  put_be16(b, 17);
  b.push_back(8);
  put_be16(b, height);
  put_be16(b, width);
  b.insert(b.end(), 10, 0);
  return b;
}

Bytes bmp(int32_t width, int32_t height, int bits) {
  Bytes b;
  put(b, "BM");
  // The file header is 14 bytes, of which "BM" is the first two.
  b.insert(b.end(), 12, 0);
  put_le32(b, 40);
  put_le32(b, static_cast<uint32_t>(width));
  // Height is signed, and a negative one marks rows stored from the top down. The cast keeps the
  // two's complement bits, so -20 is stored as EC FF FF FF.
  put_le32(b, static_cast<uint32_t>(height));
  put_le16(b, 1);
  put_le16(b, static_cast<uint32_t>(bits));
  // These zeros complete the 40-byte info header: 16 bytes are written before them, counting its
  // size field.
  b.insert(b.end(), 24, 0);
  return b;
}

// Builds a TIFF header and one directory of three entries in either byte order. Each entry is tag,
// type, count and a 4-byte value field. A SHORT sits in the first two bytes of that field in both
// orders, so it is written as 16 bits plus padding; written as 32 bits it would land in the wrong
// half of a big-endian file.
Bytes tiff(bool little, uint32_t width, uint32_t height, uint32_t samples) {
  Bytes b;
  const auto u16 = [&](uint32_t v) { little ? put_le16(b, v) : put_be16(b, v); };
  const auto u32 = [&](uint32_t v) { little ? put_le32(b, v) : put_be32(b, v); };
  // Both marks contain a zero byte, so their length is given explicitly.
  put(b, little ? std::string("II*\0", 4) : std::string("MM\0*", 4));
  // The directory starts at offset 8, right after this header.
  u32(8);
  u16(3);
  u16(256), u16(3), u32(1), u16(width), u16(0);  // ImageWidth as SHORT
  u16(257), u16(4), u32(1), u32(height);         // ImageLength as LONG
  u16(277), u16(3), u32(1), u16(samples), u16(0);
  // A next-directory offset of zero ends the chain.
  u32(0);
  return b;
}

// Builds the start of a WebP file for one of three chunk kinds; the lossy kind is "VP8 " with a
// trailing space, as chunk names have four characters. The sizes 100 and 20 are fixed and do not
// follow the bytes written. The alpha argument has no effect on the lossy kind.
Bytes webp(const std::string& kind, uint32_t width, uint32_t height, bool alpha) {
  Bytes b;
  put(b, "RIFF");
  put_le32(b, 100);
  put(b, "WEBP");
  put(b, kind);
  put_le32(b, 20);
  if (kind == "VP8X") {
    b.insert(b.end(), {static_cast<unsigned char>(alpha ? 0x10 : 0), 0, 0, 0});
    // The extended header stores each size minus one in 24 bits, low byte first: 16384 is stored
    // as 16383, or FF 3F 00.
    for (const uint32_t v : {width - 1, height - 1}) {
      b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                         static_cast<unsigned char>(v >> 16)});
    }
  } else if (kind == "VP8L") {
    b.push_back(0x2F);
    // After the signature byte, width - 1 takes bits 0 to 13, height - 1 bits 14 to 27, and bit 28
    // is the alpha hint. A height of 16384 fills its 14 bits exactly.
    put_le32(b, (width - 1) | ((height - 1) << 14) | (alpha ? 1u << 28 : 0u));
  } else {
    // Three bytes of frame tag precede the start code 9D 01 2A; the sizes follow it as they are,
    // not reduced by one.
    b.insert(b.end(), {0, 0, 0, 0x9D, 0x01, 0x2A});
    put_le16(b, width);
    put_le16(b, height);
  }
  b.insert(b.end(), 16, 0);
  return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string write(const test::TempDir& dir, const std::string& name, const Bytes& bytes) {
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before its path is returned.
  std::ofstream(dir.file(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
  return dir.file(name);
}

// Returns the message of the refusal, or a text that matches no expected message if reading
// succeeded. A cv::Exception is not a std::runtime_error, so one that escaped read_image would
// fail the calling test instead of being returned.
std::string read_error(const std::string& path) {
  try {
    read_image(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ImageHeader, ReadsTheSizeAndTheChanceOfAlphaOfEachFormat) {
  const test::TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ImageHeader> header;
  };
  // Several cases pin one detail each: a palette PNG may have alpha because of its tRNS chunk, a
  // negative BMP height is reported as positive, and 70000 does not fit in 16 bits. The HDR pair
  // gives the axes in both orders, and 0x7530 in the raster file is 30000. An empty optional
  // stands for a header that yields no size.
  const Case cases[] = {
      {"grey.png", png(640, 480, 0), ImageHeader{640, 480, false}},
      {"rgb.png", png(7, 3, 2), ImageHeader{7, 3, false}},
      {"grey_alpha.png", png(7, 3, 4), ImageHeader{7, 3, true}},
      {"rgba.png", png(40000, 40000, 6), ImageHeader{40000, 40000, true}},
      {"palette_trns.png", png(5, 6, 3, true), ImageHeader{5, 6, true}},
      {"a.jpg", jpeg(4960, 7016), ImageHeader{4960, 7016, false}},
      {"dnl.jpg", jpeg(100, 0), std::nullopt},  // height given after the scan: left to the decoder
      {"bottom_up.bmp", bmp(30, 20, 24), ImageHeader{30, 20, false}},
      {"top_down.bmp", bmp(30, -20, 32), ImageHeader{30, 20, true}},
      {"le.tif", tiff(true, 300, 70000, 3), ImageHeader{300, 70000, false}},
      {"be.tif", tiff(false, 300, 200, 4), ImageHeader{300, 200, true}},
      {"x.webp", webp("VP8X", 16384, 9000, true), ImageHeader{16384, 9000, true}},
      {"l.webp", webp("VP8L", 1000, 16384, false), ImageHeader{1000, 16384, false}},
      {"lossy.webp", webp("VP8 ", 320, 240, false), ImageHeader{320, 240, false}},
      {"a.ppm", text("P6\n# made by hand\n640 480\n255\n"), ImageHeader{640, 480, false}},
      {"a.pgm", text("P2 3 2 255 1 2 3 4 5 6"), ImageHeader{3, 2, false}},
      {"a.pfm", text("Pf\n20 10\n-1.0\n"), ImageHeader{20, 10, false}},
      {"a.pam", text("P7\nWIDTH 227\nHEIGHT 149\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"),
       ImageHeader{227, 149, true}},
      {"rows_first.hdr", text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n"), ImageHeader{640, 480, false}},
      {"columns_first.hdr", text("#?RGBE\n\n+X 640 -Y 70000\n"), ImageHeader{640, 70000, false}},
      {"a.ras", Bytes{0x59, 0xa6, 0x6a, 0x95, 0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 0, 0, 0, 24},
       ImageHeader{30000, 30000, false}},
      {"a.gif", text("GIF89a\x10\x00\x10\x00"), std::nullopt},
      {"short.png", text("\x89PNG\r\n"), std::nullopt},
      {"empty.png", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ImageHeader> header = read_image_header(write(dir, c.name, c.bytes));
    ASSERT_EQ(header.has_value(), c.header.has_value());
    // Both sides are empty here, so there is nothing to compare.
    if (!header) continue;
    EXPECT_EQ(header->width, c.header->width);
    EXPECT_EQ(header->height, c.header->height);
    EXPECT_EQ(header->may_have_alpha, c.header->may_have_alpha);
  }
}

TEST(ImageHeader, AgreesWithWhatTheImageLibraryWrites) {
  const test::TempDir dir;
  // Rows come first in the constructor, so this is 37 wide and 23 high; unequal sides reveal a
  // swapped width and height.
  const cv::Mat bgr(23, 37, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat bgra(23, 37, CV_8UC4, cv::Scalar(10, 20, 30, 128));
  struct Case {
    const char* name;
    const cv::Mat& image;
    bool alpha;
  };
  const Case cases[] = {{"c.png", bgr, false}, {"a.png", bgra, true},  {"c.jpg", bgr, false},
                        {"c.bmp", bgr, false}, {"c.tif", bgr, false},  {"a.tif", bgra, true},
                        {"c.ppm", bgr, false}, {"c.webp", bgr, false}, {"a.webp", bgra, true},
                        {"c.pam", bgr, false}, {"a.pam", bgra, true},  {"c.ras", bgr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cv::imwrite(dir.file(c.name), c.image));
    const std::optional<ImageHeader> header = read_image_header(dir.file(c.name));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, 37);
    EXPECT_EQ(header->height, 23);
    EXPECT_EQ(header->may_have_alpha, c.alpha);
  }
}

TEST(ReadImage, RefusesTooManyPixelsFromTheHeaderBeforeDecoding) {
  const test::TempDir dir;
  // None of these files holds decodable data: a refusal that names the size
  // can only come from the header.
  const std::string limit = " pixels exceed the limit of 50000000 pixels";
  const std::string huge = write(dir, "huge.png", png(40000, 40000, 2));
  EXPECT_EQ(read_error(huge), "Cannot read image: " + huge + ": 40000 x 40000" + limit);
  // 10001 * 5000 is 50005000, just over the limit. The message gives the height first, hence "5000
  // x 10001".
  const std::string wide = write(dir, "wide.jpg", jpeg(10001, 5000));
  EXPECT_EQ(read_error(wide), "Cannot read image: " + wide + ": 5000 x 10001" + limit);
  const std::string tall = write(dir, "tall.tif", tiff(true, 1, 50000001, 3));
  EXPECT_EQ(read_error(tall), "Cannot read image: " + tall + ": 50000001 x 1" + limit);
  // Exactly at the limit the header passes, and the undecodable data is
  // reported as an unreadable image.
  const std::string at_limit = write(dir, "at_limit.png", png(10000, 5000, 2));
  // 10000 * 5000 is exactly 50000000, so the limit itself is allowed. The message without a size
  // shows that the refusal came from decoding.
  EXPECT_EQ(read_error(at_limit), "Cannot read image: " + at_limit);
}

TEST(ReadImage, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  const test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);  // opening it would wait for a writer
  // A directory and an endless device join the pipe; reading /dev/zero to its end would not
  // finish.
  for (const std::string& path : {dir.file("fifo.png"), dir.path().string(), std::string("/dev/zero")}) {
    EXPECT_EQ(read_error(path), "Cannot read image: " + path);
  }
}

TEST(ReadImage, ComposesTransparentPixelsOverWhite) {
  const test::TempDir dir;
  // Black text on a transparent black background: opaque black inside the
  // bar, alpha 0 around it, and one half-transparent pixel.
  cv::Mat bgra(20, 40, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  bgra(cv::Rect(5, 5, 30, 10)).setTo(cv::Scalar(0, 0, 0, 255));
  bgra.at<cv::Vec4b>(0, 0) = cv::Vec4b(0, 0, 0, 128);
  bgra.at<cv::Vec4b>(0, 1) = cv::Vec4b(100, 200, 50, 51);
  ASSERT_TRUE(cv::imwrite(dir.file("text.png"), bgra));
  cv::Mat wide;
  // 255 * 257 is 65535 and 128 * 257 is 32896, so the proportions of colour and alpha are the same
  // as in 8 bits and both files must give the same result.
  bgra.convertTo(wide, CV_16U, 257.0);  // the same picture in 16 bits per channel
  ASSERT_TRUE(cv::imwrite(dir.file("text16.png"), wide));

  for (const char* name : {"text.png", "text16.png"}) {
    SCOPED_TRACE(name);
    // Both files must come back as three channels of 8 bits, whatever depth and alpha they were
    // stored with.
    const cv::Mat image = read_image(dir.file(name));
    ASSERT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.at<cv::Vec3b>(10, 20), cv::Vec3b(0, 0, 0));        // the opaque text stays black
    EXPECT_EQ(image.at<cv::Vec3b>(18, 38), cv::Vec3b(255, 255, 255));  // the transparent ground is white
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(127, 127, 127));    // 255 * (1 - 128/255) = 127
    // v * 0.2 + 255 * 0.8: 224, 244, 214.
    EXPECT_EQ(image.at<cv::Vec3b>(0, 1), cv::Vec3b(224, 244, 214));
  }
}

TEST(ReadImage, OpaqueImagesReadExactlyAsTheColourReaderReadsThem) {
  const test::TempDir dir;
  cv::Mat noise(31, 47, CV_8UC4);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  // The random alpha is overwritten with 255, so the file has an alpha channel but no transparent
  // pixel.
  noise.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  cv::Mat bgr;
  cv::cvtColor(noise, bgr, cv::COLOR_BGRA2BGR);
  ASSERT_TRUE(cv::imwrite(dir.file("opaque.png"), noise));
  ASSERT_TRUE(cv::imwrite(dir.file("opaque.tif"), noise));
  ASSERT_TRUE(cv::imwrite(dir.file("plain.png"), bgr));
  ASSERT_TRUE(cv::imwrite(dir.file("plain.jpg"), bgr));
  for (const char* name : {"opaque.png", "opaque.tif", "plain.png", "plain.jpg"}) {
    SCOPED_TRACE(name);
    // The expectation is decoded from the same file, so JPEG loss affects both sides alike and an
    // exact match can be required.
    const cv::Mat expected = cv::imread(dir.file(name), cv::IMREAD_COLOR);
    const cv::Mat image = read_image(dir.file(name));
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
  }
}

TEST(ComposeOverWhite, BlendsOnlyWhatIsNotOpaque) {
  struct Case {
    uchar value, alpha, expected;
  };
  // Expected: value * a / 255 + 255 * (1 - a / 255), rounded.
  const Case cases[] = {{0, 0, 255}, {200, 0, 255}, {0, 255, 0}, {200, 255, 200}, {0, 128, 127},
                        {100, 51, 224}, {255, 1, 255}, {0, 254, 1}};
  for (const Case& c : cases) {
    cv::Mat image(1, 1, CV_8UC3, cv::Scalar::all(c.value));
    compose_over_white(image, cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.alpha)));
    // The casts make the message print numbers; a uchar would be printed as a character.
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b::all(c.expected)) << int(c.value) << " at alpha " << int(c.alpha);
  }
}

TEST(SwapRedBlue, SwapsTheOuterChannelsInPlace) {
  cv::Mat image(2, 3, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat expected;
  cv::cvtColor(image, expected, cv::COLOR_BGR2RGB);
  const uchar* data = image.data;
  swap_red_blue(image);
  // The same data pointer shows that the pixels were changed in the existing buffer and not in a
  // new one.
  EXPECT_EQ(image.data, data);
  EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace ozmi

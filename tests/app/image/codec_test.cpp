// Decoding files the reference library wrote, in every variant it can write, and round
// trips through our own encoders; damaged, foreign and oversized files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "app/common/error.h"
#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::DecodeOptions;
using app::image::Format;
using app::image::Image;

struct Variant {
  const char* what;
  nlohmann::json job;  // "save" job: convert, format, params, ref_mode
  int channels;        // what our decoder yields
  int tolerance;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"png rgb", {{"format", "PNG"}}, 3, 0},
      {"png rgba", {{"format", "PNG"}, {"alpha_src", true}}, 4, 0},
      {"png grey", {{"format", "PNG"}, {"convert", "L"}}, 1, 0},
      {"png grey+alpha", {{"format", "PNG"}, {"convert", "LA"}, {"ref_mode", "RGBA"}}, 4, 0},
      {"png 1-bit", {{"format", "PNG"}, {"convert", "1"}, {"ref_mode", "L"}}, 1, 0},
      {"png palette",
       {{"format", "PNG"},
        {"convert", "P"},
        {"convert_params", {{"palette", 1}, {"colors", 16}}},
        {"ref_mode", "RGB"}},
       3,
       0},
      {"png palette with transparency",
       {{"format", "PNG"},
        {"convert", "P"},
        {"params", {{"transparency", 3}}},
        {"ref_mode", "RGBA"}},
       4,
       0},
      {"png 16-bit grey",
       {{"format", "PNG"}, {"convert", "L"}, {"sixteen", true}, {"ref_mode", "L"}},
       1,
       0},
      {"jpeg rgb", {{"format", "JPEG"}, {"params", {{"quality", 90}}}}, 3, 0},
      {"jpeg progressive", {{"format", "JPEG"}, {"params", {{"progressive", true}}}}, 3, 0},
      {"jpeg grey", {{"format", "JPEG"}, {"convert", "L"}}, 1, 0},
      {"jpeg cmyk (adobe)", {{"format", "JPEG"}, {"convert", "CMYK"}, {"ref_mode", "RGB"}}, 3, 1},
      {"webp lossless", {{"format", "WEBP"}, {"params", {{"lossless", true}}}}, 3, 0},
      {"webp lossy", {{"format", "WEBP"}, {"params", {{"quality", 80}}}}, 3, 1},
      {"webp alpha",
       {{"format", "WEBP"}, {"alpha_src", true}, {"params", {{"lossless", true}}}},
       4,
       0},
      {"tiff rgb", {{"format", "TIFF"}}, 3, 0},
      {"tiff rgba", {{"format", "TIFF"}, {"alpha_src", true}}, 4, 0},
      {"tiff grey lzw",
       {{"format", "TIFF"}, {"convert", "L"}, {"params", {{"compression", "tiff_lzw"}}}},
       1,
       0},
      {"tiff deflate",
       {{"format", "TIFF"}, {"params", {{"compression", "tiff_adobe_deflate"}}}},
       3,
       0},
      {"tiff palette", {{"format", "TIFF"}, {"convert", "P"}, {"ref_mode", "RGB"}}, 3, 0},
      {"tiff 16-bit grey",
       {{"format", "TIFF"}, {"convert", "L"}, {"sixteen", true}, {"ref_mode", "L"}},
       1,
       0},
      {"tiff cmyk", {{"format", "TIFF"}, {"convert", "CMYK"}, {"ref_mode", "RGB"}}, 3, 1},
      {"bmp rgb", {{"format", "BMP"}}, 3, 0},
      {"bmp 8-bit palette", {{"format", "BMP"}, {"convert", "P"}, {"ref_mode", "RGB"}}, 3, 0},
      {"bmp grey", {{"format", "BMP"}, {"convert", "L"}, {"ref_mode", "RGB"}}, 3, 0},
      {"bmp 1-bit", {{"format", "BMP"}, {"convert", "1"}, {"ref_mode", "RGB"}}, 3, 0},
      {"gif", {{"format", "GIF"}, {"convert", "P"}, {"ref_mode", "RGB"}}, 3, 0},
      {"gif transparency",
       {{"format", "GIF"},
        {"convert", "P"},
        {"convert_params", {{"palette", 1}, {"colors", 16}}},
        {"params", {{"transparency", 3}}},
        {"ref_mode", "RGBA"}},
       4,
       0},
  };
  return v;
}

TEST(Codec, DecodesEveryVariantTheReferenceWrites) {
  imagetest::Oracle oracle;
  const Image src = imagetest::test_image(61, 37, 3, 21);
  const Image src_alpha = imagetest::test_image(61, 37, 4, 22);
  for (const Variant& v : variants()) {
    nlohmann::json job = v.job;
    job["op"] = "save";
    oracle.add(job, {v.job.value("alpha_src", false) ? &src_alpha : &src});
  }
  oracle.run();
  for (size_t i = 0; i < variants().size(); ++i) {
    const Variant& v = variants()[i];
    const std::string file = oracle.saved_file(i);
    Image want = oracle.image(i);
    if (v.job.value("sixteen", false)) want = app::image::to_grey(src);  // high bytes
    const Image got = app::image::decode(file);
    EXPECT_EQ(got.channels, v.channels) << v.what;
    const int d = imagetest::max_abs_diff(got, want);
    EXPECT_GE(d, 0) << v.what;
    EXPECT_LE(d, v.tolerance) << v.what;
    const app::image::ImageInfo info = app::image::probe(file);
    EXPECT_EQ(info.width, 61) << v.what;
    EXPECT_EQ(info.height, 37) << v.what;
    EXPECT_EQ(info.has_alpha, v.channels == 4) << v.what;
  }
}

double psnr(const Image& a, const Image& b) {
  double se = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - b.pixels[i];
    se += d * d;
  }
  const double mse = se / double(a.pixels.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A smooth photo-like picture (JPEG is judged on content it is made for).
Image smooth_image(int w, int h) {
  Image img(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.at(x, y, 0) = uint8_t(128 + 100 * std::sin(x * 0.05));
      img.at(x, y, 1) = uint8_t(128 + 100 * std::cos(y * 0.07));
      img.at(x, y, 2) = uint8_t((x + y) % 256);
    }
  }
  return img;
}

TEST(Codec, PngRoundTripsAreExactAtEveryLevel) {
  for (const int channels : {1, 3, 4}) {
    const Image img = imagetest::test_image(45, 31, channels, 4);
    for (const app::image::PngOptions o :
         {app::image::PngOptions{0, false}, app::image::PngOptions{6, false},
          app::image::PngOptions{9, true}, app::image::PngOptions{1, false, 1, true}}) {
      const std::string bytes = app::image::encode_png(img, o);
      EXPECT_EQ(app::image::detect_format(bytes), Format::kPng);
      const Image back = app::image::decode(bytes);
      EXPECT_EQ(back.channels, channels);
      EXPECT_EQ(back.pixels, img.pixels) << "level " << o.level;
    }
  }
  const Image img = smooth_image(200, 100);
  EXPECT_LT(app::image::encode_png(img, {9, true}).size(),
            app::image::encode_png(img, {0, false}).size());
}

TEST(Codec, LevelZeroPngOnSeveralThreadsReadsBackExactly) {
  // Rows longer than one stored block (20000 RGBA pixels = 80001 bytes), fewer rows than
  // threads, and ordinary sizes; libpng and the reference library must both read them.
  struct Case {
    int w, h, channels, threads;
  } cases[] = {{45, 31, 1, 4}, {45, 31, 3, 7}, {300, 97, 4, 8}, {20000, 5, 4, 3}, {7, 2, 3, 8}};
  imagetest::Oracle oracle;
  std::vector<Image> sources;
  for (const Case& c : cases) {
    sources.push_back(imagetest::test_image(c.w, c.h, c.channels, unsigned(c.w)));
    app::image::PngOptions o;
    o.level = 0;
    o.threads = c.threads;
    const std::string bytes = app::image::encode_png(sources.back(), o);
    const Image back = app::image::decode(bytes);
    EXPECT_EQ(back.channels, c.channels);
    EXPECT_EQ(back.pixels, sources.back().pixels) << c.w << "x" << c.h << " threads " << c.threads;
    oracle.add_file({{"op", "open"}}, bytes);
  }
  oracle.run();
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(imagetest::max_abs_diff(oracle.image(i), sources[i]), 0) << i;
  }
}

TEST(Codec, JpegRoundTripKeepsQuality) {
  const Image img = smooth_image(128, 96);
  for (const bool progressive : {false, true}) {
    const std::string q95 = app::image::encode_jpeg(img, {95, progressive});
    const std::string q30 = app::image::encode_jpeg(img, {30, progressive});
    EXPECT_LT(q30.size(), q95.size());
    const Image back = app::image::decode(q95);
    ASSERT_EQ(back.width, 128);
    EXPECT_GT(psnr(back, img), 35.0) << progressive;
    EXPECT_GT(psnr(app::image::decode(q30), img), 28.0) << progressive;
  }
  // Alpha is dropped; grey stays grey.
  EXPECT_EQ(app::image::decode(app::image::encode_jpeg(app::image::to_rgba(img))).channels, 3);
  EXPECT_EQ(app::image::decode(app::image::encode_jpeg(app::image::to_grey(img))).channels, 1);
}

void expect_error(const std::string& bytes, const std::string& text, const char* what) {
  try {
    app::image::decode(bytes);
    ADD_FAILURE() << what << ": decoded";
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput) << what;
    EXPECT_EQ(e.user_text(), text) << what << ": " << e.detail();
  }
  EXPECT_THROW(app::image::probe(bytes.substr(0, 10)), app::AppError) << what;
}

TEST(Codec, DamagedAndForeignFilesGiveClearErrors) {
  const Image img = smooth_image(64, 48);
  const std::string png = app::image::encode_png(img);
  const std::string jpeg = app::image::encode_jpeg(img);
  expect_error("hello, this is plain text and not a picture", "无法识别的图片格式", "text");
  expect_error("", "无法识别的图片格式", "empty");
  expect_error(png.substr(0, png.size() / 2), "图片文件已损坏或不完整", "truncated png");
  expect_error(jpeg.substr(0, jpeg.size() / 2), "图片文件已损坏或不完整", "truncated jpeg");
  expect_error(jpeg.substr(0, 200), "图片文件已损坏或不完整", "jpeg header only");
  // Cut inside the scan and closed with an end-of-image marker, so the data runs into a
  // marker instead of ending: still a file that ends before its last scan.
  expect_error(jpeg.substr(0, jpeg.size() / 2) + "\xFF\xD9", "图片文件已损坏或不完整",
               "truncated jpeg closed with FF D9");
  const std::string progressive = app::image::encode_jpeg(img, {.progressive = true});
  expect_error(progressive.substr(0, progressive.size() - 40) + "\xFF\xD9",
               "图片文件已损坏或不完整", "progressive jpeg cut in its last scan");
  std::string bad_crc = png;
  bad_crc[40] ^= 0x55;  // inside the image data
  expect_error(bad_crc, "图片文件已损坏或不完整", "png with a damaged chunk");
}

// One small file per format, written by the reference library.
std::map<std::string, std::string> files_of_every_format() {
  imagetest::Oracle oracle;
  const Image src = imagetest::test_image(40, 30, 3, 41);
  const std::vector<std::pair<std::string, nlohmann::json>> jobs = {
      {"png", {{"format", "PNG"}}},
      {"jpeg", {{"format", "JPEG"}}},
      {"webp", {{"format", "WEBP"}, {"params", {{"lossless", true}}}}},
      {"bmp", {{"format", "BMP"}}},
      {"tiff", {{"format", "TIFF"}}},
      {"gif", {{"format", "GIF"}, {"convert", "P"}}},
  };
  for (const auto& [name, job] : jobs) {
    nlohmann::json j = job;
    j["op"] = "save";
    oracle.add(j, {&src});
  }
  oracle.run();
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < jobs.size(); ++i) out[jobs[i].first] = oracle.saved_file(i);
  return out;
}

void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
void put_le(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = char(v >> (8 * i));
}

// Sets the width and height tags of a little-endian TIFF's first directory.
void set_tiff_size(std::string& s, uint32_t w, uint32_t h) {
  auto u16 = [&](size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8;
  };
  const size_t ifd = u16(4) | u16(6) << 16;
  for (size_t i = 0, n = u16(ifd); i < n; ++i) {
    const size_t e = ifd + 2 + i * 12;
    const uint32_t tag = u16(e), type = u16(e + 2);
    if (tag == 256 || tag == 257) put_le(s, e + 8, tag == 256 ? w : h, type == 3 ? 2 : 4);
  }
}

TEST(Codec, DeclaredSizesOverTheCapAreRefusedBeforeDecoding) {
  auto files = files_of_every_format();
  std::map<std::string, std::string> huge = files;
  {
    std::string& png = huge["png"];
    put_be32(png, 16, 100000);
    put_be32(png, 20, 100000);
    put_be32(png, 29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  }
  {
    std::string& jpeg = huge["jpeg"];
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = jpeg[sof + 7] = '\xFE';  // 65000 x 65000
    jpeg[sof + 6] = jpeg[sof + 8] = '\x00';
  }
  put_le(huge["webp"], 21, 0x0FFFFFFF, 4);  // lossless header: 16384 x 16384
  put_le(huge["bmp"], 18, 60000, 4);
  put_le(huge["bmp"], 22, 60000, 4);
  set_tiff_size(huge["tiff"], 70000, 70000);
  put_le(huge["gif"], 6, 0xFFFF, 2);
  put_le(huge["gif"], 8, 0xFFFF, 2);
  for (const auto& [name, bytes] : huge) {
    try {
      app::image::decode(bytes);
      ADD_FAILURE() << name << ": decoded";
    } catch (const app::AppError& e) {
      EXPECT_EQ(e.user_text(), "图片尺寸过大") << name << ": " << e.detail();
    }
    EXPECT_GT(int64_t(app::image::probe(bytes).width) * app::image::probe(bytes).height,
              200'000'000)
        << name;
  }
  // The cap is the caller's to choose.
  for (const auto& [name, bytes] : files) {
    EXPECT_THROW(app::image::decode(bytes, DecodeOptions{.max_pixels = 1000}), app::AppError)
        << name;
    EXPECT_EQ(app::image::decode(bytes, DecodeOptions{.max_pixels = 1200}).width, 40) << name;
  }
}

TEST(Codec, TruncatedFilesOfEveryFormatAreRefused) {
  for (const auto& [name, bytes] : files_of_every_format()) {
    EXPECT_EQ(app::image::detect_format(bytes), app::image::detect_format(bytes.substr(0, 32)))
        << name;
    for (const size_t keep : {bytes.size() / 2, size_t(30)}) {
      try {
        app::image::decode(bytes.substr(0, keep));
        ADD_FAILURE() << name << " cut to " << keep << ": decoded";
      } catch (const app::AppError& e) {
        EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput) << name;
        EXPECT_EQ(e.user_text(), "图片文件已损坏或不完整") << name << ": " << e.detail();
      }
    }
  }
}

TEST(Codec, WebpRoundTripsLosslessExactlyAndLossyClosely) {
  const Image rgba = imagetest::test_image(33, 21, 4, 51);  // includes zero-alpha pixels
  EXPECT_EQ(app::image::decode(app::image::encode_webp(rgba, {100, true})).pixels, rgba.pixels);
  const Image rgb = smooth_image(96, 64);
  EXPECT_EQ(app::image::decode(app::image::encode_webp(rgb, {100, true})).pixels, rgb.pixels);
  const Image lossy = app::image::decode(app::image::encode_webp(rgb, {90, false}));
  EXPECT_EQ(lossy.channels, 3);
  EXPECT_GT(psnr(lossy, rgb), 30.0);
}

}  // namespace

namespace {

TEST(SelfCheck, CodecsAndResamplerWork) { EXPECT_NO_THROW(app::image::self_check()); }

TEST(ReadImage, ReadsFilesAndNamesMissingOnes) {
  testsupport::TempDir dir;
  const Image img = imagetest::test_image(12, 9, 3);
  const std::string path = dir.path() + "/picture.dat";  // the name says nothing
  std::ofstream(path, std::ios::binary) << app::image::encode_png(img);
  EXPECT_EQ(app::image::read_image(path).pixels, img.pixels);
  try {
    app::image::read_image(dir.path() + "/missing.png");
    ADD_FAILURE() << "read a missing file";
  } catch (const app::AppError& e) {
    std::string named = dir.path() + "/missing.png";
#ifdef _WIN32
    std::replace(named.begin(), named.end(), '/', '\\');  // a drive path reads as Explorer shows it
#endif
    EXPECT_EQ(e.user_text(), "无法读取图片文件：文件不存在：" + named);
  }
}

}  // namespace

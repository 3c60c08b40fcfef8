// EXIF orientation in every container that carries it, against the reference library's
// exif_transpose; damaged metadata leaves the image as decoded.
#include <gtest/gtest.h>

#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::DecodeOptions;
using app::image::Image;

TEST(Orientation, AllEightValuesInEveryContainerMatchReference) {
  imagetest::Oracle oracle;
  const Image src = imagetest::test_image(13, 7, 3, 31);
  struct Case {
    std::string format;
    int orientation;
  };
  std::vector<Case> cases;
  for (const char* format : {"JPEG", "PNG", "WEBP", "TIFF"}) {
    for (int o = 1; o <= 8; ++o) {
      nlohmann::json job = {
          {"op", "save"}, {"format", format}, {"orientation", o}, {"transpose", true}};
      if (std::string(format) == "WEBP") job["params"] = {{"lossless", true}};
      oracle.add(job, {&src});
      cases.push_back({format, o});
    }
  }
  oracle.run();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string label =
        cases[i].format + " orientation " + std::to_string(cases[i].orientation);
    const std::string file = oracle.saved_file(i);
    EXPECT_EQ(app::image::probe(file).orientation, cases[i].orientation) << label;
    const Image stored = app::image::decode(file);
    EXPECT_EQ(stored.width, 13) << label;
    const Image upright = app::image::decode(file, DecodeOptions{.apply_exif_orientation = true});
    EXPECT_EQ(imagetest::max_abs_diff(upright, oracle.image(i)), 0) << label;
  }
}

// A JPEG with an APP1 "Exif" segment holding `payload`, inserted after SOI.
std::string jpeg_with_exif(const std::string& payload) {
  const std::string jpeg = app::image::encode_jpeg(imagetest::test_image(8, 4, 3));
  const std::string body = std::string("Exif\0\0", 6) + payload;
  const size_t len = body.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += char(len >> 8);
  seg += char(len & 0xFF);
  return jpeg.substr(0, 2) + seg + body + jpeg.substr(2);
}

TEST(Orientation, DamagedExifLeavesTheImageAsDecoded) {
  // Orientation 6 as a well-formed little-endian block, then broken variants of it.
  const std::string good("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  EXPECT_EQ(app::image::probe(jpeg_with_exif(good)).orientation, 6);
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"first directory beyond the block", std::string("II*\0\xF0\0\0\0", 8)},
      {"entry count beyond the block", std::string("II*\0\x08\0\0\0\xFF\x00", 10)},
      {"value out of range",
       [&] {
         std::string s = good;
         s[18] = 9;
         return s;
       }()},
      {"wrong type",
       [&] {
         std::string s = good;
         s[12] = 4;
         return s;
       }()},
      {"not TIFF at all", "garbage!"},
      {"cut short", good.substr(0, 15)},
  };
  for (const auto& [what, payload] : broken) {
    const std::string file = jpeg_with_exif(payload);
    EXPECT_EQ(app::image::probe(file).orientation, 1) << what;
    const Image img = app::image::decode(file, DecodeOptions{.apply_exif_orientation = true});
    EXPECT_EQ(img.width, 8) << what;
    EXPECT_EQ(img.height, 4) << what;
  }
}

TEST(Orientation, ApplyOrientationTurnsAndMirrors) {
  Image img(3, 2, 1);
  img.pixels = {1, 2, 3, 4, 5, 6};
  const std::vector<std::pair<int, app::image::PixelBuffer>> table = {
      {1, {1, 2, 3, 4, 5, 6}}, {2, {3, 2, 1, 6, 5, 4}}, {3, {6, 5, 4, 3, 2, 1}},
      {4, {4, 5, 6, 1, 2, 3}}, {5, {1, 4, 2, 5, 3, 6}}, {6, {4, 1, 5, 2, 6, 3}},
      {7, {6, 3, 5, 2, 4, 1}}, {8, {3, 6, 2, 5, 1, 4}}, {0, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& [o, want] : table) {
    const Image out = app::image::apply_orientation(img, o);
    EXPECT_EQ(out.pixels, want) << o;
    EXPECT_EQ(out.width, o >= 5 ? 2 : 3) << o;
  }
}

}  // namespace

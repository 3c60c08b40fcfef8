#include "app/generation/reference_encoding.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "support/process.h"

namespace app::generation {
namespace {

namespace img = app::image;

// Smooth gradients with a little noise: compresses like a photo, not like random bytes.
img::Image photo(int w, int h, int channels) {
  img::Image out(w, h, channels);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int noise = static_cast<int>((seed >> 24) % 24);
      out.at(x, y, 0) = static_cast<uint8_t>((x * 255 / w + noise) & 0xFF);
      out.at(x, y, 1) = static_cast<uint8_t>((y * 255 / h + noise) & 0xFF);
      out.at(x, y, 2) = static_cast<uint8_t>(((x + y) * 127 / (w + h) + noise) & 0xFF);
      if (channels == 4) out.at(x, y, 3) = x < w / 2 ? 0 : 255;  // left half transparent
    }
  }
  return out;
}

class ReferenceEncodingTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(ReferenceEncodingTest, SmallTransparentPngIsFlattenedToJpegButMaskStaysAsIs) {
  std::string png = img::encode_png(photo(64, 48, 4));
  std::string path = write("cut.png", png);

  auto ref = shrink_reference(path, 16000000, true);
  EXPECT_EQ(ref.content_type, "image/jpeg");
  auto decoded = img::decode(ref.bytes);
  EXPECT_EQ(decoded.width, 64);
  EXPECT_EQ(decoded.height, 48);
  EXPECT_EQ(decoded.channels, 3);
  EXPECT_GE(decoded.at(5, 20, 0), 245) << "transparent pixels become white";
  EXPECT_GE(decoded.at(5, 20, 2), 245);

  auto mask = shrink_reference(path, 16000000, false);
  EXPECT_EQ(mask.content_type, "image/png");
  EXPECT_EQ(mask.bytes, png);
  EXPECT_EQ(read_file_bytes(path), png) << "the local file is never changed";
}

TEST_F(ReferenceEncodingTest, FileWithinBudgetIsSentUnchanged) {
  std::string jpeg = img::encode_jpeg(photo(200, 100, 3), {95, false});
  std::string path = write("photo.jpg", jpeg);
  EXPECT_EQ(encode_reference(path, jpeg.size()), "data:image/jpeg;base64," + base64_encode(jpeg));
}

TEST_F(ReferenceEncodingTest, OversizedPhotoTakesFirstLadderStepThatFits) {
  std::string path = write("big.jpg", img::encode_jpeg(photo(3000, 2000, 3), {98, false}));
  // The sizes each step would produce on its own from the decoded file.
  img::Image source = img::decode(read_file_bytes(path));
  struct Step {
    int edge, quality;
  };
  const Step ladder[] = {{4096, 88}, {1600, 84}, {1280, 80}, {1024, 76}, {768, 72}, {512, 68}};
  std::vector<size_t> sizes;
  for (auto s : ladder) {
    img::Image copy = source;
    if (std::max(copy.width, copy.height) > s.edge) {
      copy =
          img::resize(source, s.edge, source.height * s.edge / source.width, img::Filter::kLanczos);
    }
    sizes.push_back(img::encode_jpeg(copy, {s.quality, true}).size());
  }
  ASSERT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));

  auto ref = shrink_reference(path, static_cast<int64_t>(sizes[2]));  // exactly at the budget
  EXPECT_EQ(ref.content_type, "image/jpeg");
  auto info = img::probe(ref.bytes);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 853);
  EXPECT_EQ(ref.bytes.size(), sizes[2]);

  // Nothing fits: the smallest candidate (512 px at quality 68) is sent anyway.
  auto smallest = shrink_reference(path, 0);
  EXPECT_EQ(img::probe(smallest.bytes).width, 512);
  EXPECT_EQ(smallest.bytes.size(), sizes[5]);
}

TEST_F(ReferenceEncodingTest, AlphaKeptThroughPngLadderWhenNotFlattened) {
  std::string png = img::encode_png(photo(2000, 1000, 4), {0, false});
  std::string path = write("layer.png", png);
  auto ref = shrink_reference(path, static_cast<int64_t>(png.size() / 3), false);
  EXPECT_EQ(ref.content_type, "image/png");
  auto info = img::probe(ref.bytes);
  EXPECT_TRUE(info.has_alpha);
  EXPECT_LE(ref.bytes.size(), png.size() / 3);
  EXPECT_LE(std::max(info.width, info.height), 2000);
}

TEST_F(ReferenceEncodingTest, ConcurrentCallsGiveTheSameBytes) {
  // Each call runs its own ladder threads; job threads may shrink references at once.
  std::string path = write("shared.png", img::encode_png(photo(600, 400, 4)));
  const auto expected = shrink_reference(path, 0, false);
  std::vector<EncodedReference> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = shrink_reference(path, 0, false); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.content_type, expected.content_type);
    EXPECT_EQ(r.bytes, expected.bytes);
  }
}

// `png` with a tRNS chunk after IHDR making the RGB colour `key` transparent.
std::string with_colour_key(const std::string& png, uint8_t key) {
  std::string chunk = std::string("\0\0\0\x06tRNS\0", 9) + static_cast<char>(key) + '\0' +
                      static_cast<char>(key) + '\0' + static_cast<char>(key);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 4; i < chunk.size(); ++i) {
    crc ^= static_cast<uint8_t>(chunk[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((crc >> shift) & 0xFF);
  const size_t after_ihdr = 8 + 8 + 13 + 4;
  return png.substr(0, after_ihdr) + chunk + png.substr(after_ihdr);
}

TEST_F(ReferenceEncodingTest, ColourKeyedRgbPngDoesNotCountAsTransparent) {
  img::Image rgb = photo(200, 150, 3);  // noisy: its PNG is larger than a JPEG of it
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      for (int c = 0; c < 3; ++c) rgb.at(x, y, c) = 7;  // the keyed colour
    }
  }
  std::string png = with_colour_key(img::encode_png(rgb), 7);
  ASSERT_EQ(img::decode(png).channels, 4) << "the decoder reads the key as alpha";
  std::string path = write("keyed.png", png);

  auto within = shrink_reference(path, 16000000, true);
  EXPECT_EQ(within.content_type, "image/png");
  EXPECT_EQ(within.bytes, png) << "no alpha to flatten: sent as it is";

  auto over = shrink_reference(path, 1, false);
  EXPECT_EQ(over.content_type, "image/jpeg") << "no PNG ladder without alpha";
  EXPECT_LT(img::decode(over.bytes).at(16, 16, 0), 40) << "keyed pixels keep their colour";
}

// A JPEG whose EXIF block says "rotate 90° clockwise to view" (orientation 6).
std::string with_exif_orientation_6(const std::string& jpeg) {
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  size_t length = payload.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

TEST_F(ReferenceEncodingTest, ReencodedReferencesAreTurnedUpright) {
  std::string jpeg = with_exif_orientation_6(img::encode_jpeg(photo(300, 200, 3), {95, false}));
  ASSERT_EQ(img::probe(jpeg).orientation, 6);
  std::string path = write("rotated.jpg", jpeg);
  auto shrunk = shrink_reference(path, static_cast<int64_t>(jpeg.size() - 1));
  auto info = img::probe(shrunk.bytes);
  EXPECT_EQ(info.width, 200);
  EXPECT_EQ(info.height, 300);
  EXPECT_EQ(shrink_reference(path, static_cast<int64_t>(jpeg.size())).bytes, jpeg)
      << "within the budget the file goes as it is, orientation tag included";
}

TEST_F(ReferenceEncodingTest, UndecodableAndUnreadableFiles) {
  std::string garbage(300000, 'x');
  EXPECT_EQ(shrink_reference(write("broken.png", garbage), 1000).content_type, "image/png");
  auto other = shrink_reference(write("broken.dat", garbage), 1000);
  EXPECT_EQ(other.content_type, "application/octet-stream");
  EXPECT_EQ(other.bytes, garbage);
  try {
    shrink_reference(dir_.path() + "/missing.png");
    FAIL() << "a missing file must fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kInvalidInput);
    EXPECT_EQ(e.user_text(), "有参考图不存在，请重新选择");
  }
  try {
    shrink_reference(dir_.path());
    FAIL() << "a folder must fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.user_text().rfind("参考图无法读取：", 0), 0u) << e.user_text();
  }
}

TEST(ContentType, SignaturesBeforeNames) {
  EXPECT_EQ(detect_content_type("\x89PNG\r\n\x1a\nrest", "a.jpg"), "image/png");
  EXPECT_EQ(detect_content_type("\xFF\xD8\xFF\xE0", "a.png"), "image/jpeg");
  EXPECT_EQ(detect_content_type("GIF89a...", "a"), "image/gif");
  EXPECT_EQ(detect_content_type(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "a"), "image/webp");
  EXPECT_EQ(detect_content_type(std::string("RIFF\0\0\0\0WAVE", 12), "a.wav"),
            "application/octet-stream");
  EXPECT_EQ(detect_content_type("??", "photo.JPEG"), "image/jpeg");
  EXPECT_EQ(detect_content_type("??", "noext"), "application/octet-stream");
}

TEST(DataUrl, DecodingRules) {
  auto ok = data_url_to_bytes("data:Image/PNG;base64," + base64_encode("abc"));
  EXPECT_EQ(ok.bytes, "abc");
  EXPECT_EQ(ok.content_type, "image/png");
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"image/png;base64,QUJD", "参考图数据格式无效"},
      {"data:image/png,QUJD", "参考图数据格式无效"},
      {"data:;base64,QUJD", "参考图数据格式无效"},
      {"data:image/png;x=1;base64,QUJD", "参考图数据格式无效"},
      {"data:image/png;base64,QU JD", "参考图数据格式无效"},
      {"data:image/png\r\nX-Injected: 1;base64,QUJD", "参考图数据格式无效"},
      {"data:image/p ng;base64,QUJD", "参考图数据格式无效"},
      {"data:image/png;base64,", "参考图数据格式无效"},
      {"data:image/png;base64,QUJ", "参考图数据无法解码"},
      {"data:image/png;base64,QU=D", "参考图数据无法解码"},
      {"data:image/png;base64,====", "参考图数据无法解码"},
  };
  for (const auto& c : cases) {
    try {
      data_url_to_bytes(c.text);
      ADD_FAILURE() << c.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.user_text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace app::generation

#include "app/generation/multipart.h"

#include <regex>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/generation/reference_encoding.h"
#include "support/error_text.h"

namespace app::generation {
namespace {

using testsupport::invalid_input_text;

// A tiny PNG: signature and the IHDR chunk of a 1×1 image.
const std::string kTinyPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);

TEST(Multipart, GoldenBody) {
  nlohmann::json request = {
      {"model", "gpt-image-2.5-vantor"},
      {"prompt", "把 @图1 换成蓝色"},
      {"size", "1024x1536"},
      {"quality", "auto"},
      {"n", 2},
      {"transparent_background", true},
      {"output_format", "png"},
      {"background", ""},            // empty: left out
      {"response_format", nullptr},  // null: left out
      {"image",
       {"data:image/png;base64," + base64_encode(kTinyPng),
        "data:IMAGE/JPEG;base64," + base64_encode("\xFF\xD8\xFFjpeg")}},
      {"mask", "data:image/png;base64," + base64_encode("MASK")},
  };
  auto built = build_reference_multipart(request, "b0undary.'()+_,-/:=?");
  const std::string b = "--b0undary.'()+_,-/:=?";
  EXPECT_EQ(built.content_type, "multipart/form-data; boundary=b0undary.'()+_,-/:=?");
  EXPECT_EQ(
      built.body,
      b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-image-2.5-vantor\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n把 @图1 换成蓝色\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"size\"\r\n\r\n1024x1536\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"quality\"\r\n\r\nauto\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n2\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"transparent_background\"\r\n\r\ntrue\r\n" +
          b + "\r\nContent-Disposition: form-data; name=\"output_format\"\r\n\r\npng\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"reference-1.png\"\r\n"
          "Content-Type: image/png\r\n\r\n" +
          kTinyPng + "\r\n" + b +
          "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"reference-2.jpg\"\r\n"
          "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFFjpeg\r\n" +
          b +
          "\r\nContent-Disposition: form-data; name=\"mask\"; filename=\"mask.png\"\r\n"
          "Content-Type: image/png\r\n\r\nMASK\r\n" +
          b + "--\r\n");
}

TEST(Multipart, GeneratedBoundary) {
  nlohmann::json request = {{"transparent_background", false},
                            {"image", {"data:image/webp;base64," + base64_encode("RIFF")}}};
  auto built = build_reference_multipart(request);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(built.content_type, m,
                               std::regex("multipart/form-data; boundary=(zelvor-[0-9a-f]{32})")))
      << built.content_type;
  EXPECT_EQ(built.body.rfind("--" + m[1].str() + "\r\n", 0), 0u);
  EXPECT_NE(built.body.find("filename=\"reference-1.webp\""), std::string::npos);
  EXPECT_NE(built.body.find("name=\"transparent_background\"\r\n\r\nfalse\r\n"), std::string::npos)
      << "a false yes/no value is sent";
  EXPECT_NE(build_reference_multipart(request).content_type, built.content_type);
}

TEST(Multipart, Refusals) {
  nlohmann::json with_image = {{"image", {"data:image/png;base64,QUJD"}}};
  EXPECT_EQ(invalid_input_text([&] { build_reference_multipart(with_image, "has space"); }),
            "multipart 边界值无效");
  EXPECT_EQ(invalid_input_text([&] { build_reference_multipart(with_image, "semi;colon"); }),
            "multipart 边界值无效");
  nlohmann::json quoting = {{"prompt", "写上 --abc 字样"},
                            {"image", {"data:image/png;base64,QUJD"}}};
  EXPECT_EQ(invalid_input_text([&] { build_reference_multipart(quoting, "abc"); }),
            "multipart 边界值无效");
  EXPECT_EQ(invalid_input_text([] {
              build_reference_multipart({{"model", "m"}});
            }),
            "参考生图至少需要一张参考图");
  EXPECT_EQ(invalid_input_text([] {
              build_reference_multipart({{"image", nlohmann::json::array()}});
            }),
            "参考生图至少需要一张参考图");
  EXPECT_EQ(invalid_input_text([] {
              build_reference_multipart({{"image", {"not a data url"}}});
            }),
            "参考图数据格式无效");
}

TEST(Multipart, ExtensionOfContentType) {
  EXPECT_EQ(extension_for_content_type("image/jpeg"), ".jpg");
  EXPECT_EQ(extension_for_content_type("image/gif"), ".gif");
  EXPECT_EQ(extension_for_content_type("application/octet-stream"), ".bin");
  EXPECT_EQ(extension_for_content_type("image/x-unknown"), ".bin");
}

}  // namespace
}  // namespace app::generation

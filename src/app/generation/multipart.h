// The multipart/form-data body of a reference generation request: text fields in a fixed
// order, one file part per reference image and an optional mask part, CRLF line ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::generation {

struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=…"
};

// Builds the body of `request` (a build_generation_request() record). The boundary is
// `boundary` when given and not empty, else "zelvor-" and 32 random hex digits; it may
// hold only letters, digits and ' ( ) + _ , - . / : = ? and must not occur in the content.
// Throws AppError(kInvalidInput): "参考生图至少需要一张参考图" without images,
// "multipart 边界值无效" for a bad boundary,
// and the texts of data_url_to_bytes() for a bad image or mask.
MultipartBody build_reference_multipart(const nlohmann::json& request,
                                        std::optional<std::string_view> boundary = std::nullopt);

// File name extension of a content type: ".png", ".jpg", ".webp", ".gif", ".bmp", ".tiff",
// ".bin" for anything else.
std::string extension_for_content_type(std::string_view content_type);

}  // namespace app::generation

// Reference images as the gateway takes them: a file shrunk to a byte budget through a
// fixed ladder of sizes and JPEG qualities (transparent sources flattened onto white
// unless asked not to) and carried as a Base64 data URL. The local file is never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/base64.h"
#include "app/generation/reference_cards.h"

namespace app::generation {

struct EncodedReference {
  std::string bytes;
  std::string content_type;  // e.g. "image/jpeg"
};

// The content type from the leading bytes (PNG, JPEG, GIF, WebP signatures), else from
// the file name's extension, else "application/octet-stream".
std::string detect_content_type(std::string_view bytes, const std::filesystem::path& name);

// The bytes to send for a reference file under `max_bytes` (below 1 taken as 1):
//  - with `flatten_alpha` and an image with alpha, it is composited over white and always
//    re-encoded; otherwise a file within the budget is sent as it is;
//  - images with alpha (still) go through the PNG ladder, then every image through the
//    JPEG ladder (4096/88, 1600/84, 1280/80, 1024/76, 768/72, 512/68 largest edge/quality),
//    each step shrinking a copy of the upright image with Lanczos; the first candidate
//    that fits wins, else the smallest one;
//  - a file that cannot be decoded or encoded is sent unchanged with its detected type.
// Throws AppError(kInvalidInput) when the file is missing ("有参考图不存在，请重新选择")
// or cannot be read ("参考图无法读取：{file name}").
EncodedReference shrink_reference(const std::filesystem::path& path,
                                  int64_t max_bytes = REFERENCE_TOTAL_RAW_BYTES,
                                  bool flatten_alpha = true);

// "data:{type};base64,{Base64}" of shrink_reference().
std::string encode_reference(const std::filesystem::path& path,
                             int64_t max_bytes = REFERENCE_TOTAL_RAW_BYTES,
                             bool flatten_alpha = true);

// The bytes and lower-cased content type of a "data:{type};base64,{data}" text. Throws
// AppError(kInvalidInput): "参考图数据格式无效" (not that form), "参考图数据无法解码"
// (not strict Base64), "参考图内容为空" (nothing decoded).
EncodedReference data_url_to_bytes(std::string_view text);

}  // namespace app::generation

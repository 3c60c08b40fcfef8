// Format detection, dispatch to the per-format readers, probing and shared failures.
#include <string>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/image/detail/codec.h"
#include "app/image/image.h"

namespace app::image {
namespace detail {

void fail_damaged(Format f, std::string_view why) {
  throw AppError(ErrorCode::kInvalidInput, "图片文件已损坏或不完整", nlohmann::json::object(),
                 std::string(format_name(f)) + ": " + std::string(why));
}

void check_dimensions(Format f, int64_t width, int64_t height, int64_t max_pixels) {
  if (width <= 0 || height <= 0) {
    throw AppError(ErrorCode::kInvalidInput, "图片尺寸无效", nlohmann::json::object(),
                   std::string(format_name(f)) + ": declared size " + std::to_string(width) + "x" +
                       std::to_string(height));
  }
  if (width > (1 << 24) || height > (1 << 24) || width * height > max_pixels) {
    throw AppError(ErrorCode::kInvalidInput, "图片尺寸过大", nlohmann::json::object(),
                   std::string(format_name(f)) + ": declared size " + std::to_string(width) + "x" +
                       std::to_string(height) + " over the cap of " + std::to_string(max_pixels) +
                       " pixels");
  }
}

void fail_encode(Format f, std::string_view why) {
  throw AppError(ErrorCode::kInternal, "图片编码失败", nlohmann::json::object(),
                 std::string(format_name(f)) + ": " + std::string(why));
}

}  // namespace detail

std::string_view format_name(Format f) {
  switch (f) {
    case Format::kPng:
      return "png";
    case Format::kJpeg:
      return "jpeg";
    case Format::kWebp:
      return "webp";
    case Format::kBmp:
      return "bmp";
    case Format::kTiff:
      return "tiff";
    case Format::kGif:
      return "gif";
    case Format::kUnknown:
      break;
  }
  return "unknown";
}

Format detect_format(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::kPng;
  if (starts("\xFF\xD8\xFF")) return Format::kJpeg;
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Format::kWebp;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
    return Format::kTiff;
  }
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGif;
  if (b.size() >= 18 && starts("BM")) return Format::kBmp;
  return Format::kUnknown;
}

namespace {

struct Codec {
  Format format;
  Image (*decode)(std::string_view, int64_t);
  ImageInfo (*probe)(std::string_view);
};

constexpr Codec kCodecs[] = {
    {Format::kPng, detail::decode_png, detail::probe_png},
    {Format::kJpeg, detail::decode_jpeg, detail::probe_jpeg},
    {Format::kWebp, detail::decode_webp, detail::probe_webp},
    {Format::kBmp, detail::decode_bmp, detail::probe_bmp},
    {Format::kTiff, detail::decode_tiff, detail::probe_tiff},
    {Format::kGif, detail::decode_gif, detail::probe_gif},
};

// The reader of the format the bytes start with; throws for anything else.
const Codec& codec_for(std::string_view bytes) {
  const Format f = detect_format(bytes);
  for (const Codec& c : kCodecs) {
    if (c.format == f) return c;
  }
  throw AppError(ErrorCode::kInvalidInput, "无法识别的图片格式", nlohmann::json::object(),
                 "no known signature in " + std::to_string(bytes.size()) + " bytes");
}

}  // namespace

ImageInfo probe(std::string_view bytes) {
  const Codec& codec = codec_for(bytes);
  ImageInfo info = codec.probe(bytes);
  info.format = codec.format;
  info.orientation = detail::exif_orientation(bytes, codec.format);
  return info;
}

Image decode(std::string_view bytes, const DecodeOptions& options) {
  const Codec& codec = codec_for(bytes);
  Image img = codec.decode(bytes, options.max_pixels);
  if (options.apply_exif_orientation) {
    const int o = detail::exif_orientation(bytes, codec.format);
    if (o != 1) img = apply_orientation(img, o);
  }
  return img;
}

Image read_image(const std::filesystem::path& path, const DecodeOptions& options) {
  std::string bytes;
  try {
    bytes = read_file_bytes(path, options.max_file_bytes);
  } catch (const FileReadError& e) {
    throw AppError(ErrorCode::kInvalidInput, "无法读取图片文件：" + e.text(),
                   nlohmann::json::object(), e.text());
  }
  return decode(bytes, options);
}

}  // namespace app::image

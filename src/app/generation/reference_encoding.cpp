#include "app/generation/reference_encoding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/generation/detail/ladder.h"
#include "app/image/image.h"

namespace app::generation {
namespace {

struct LadderStep {
  int edge;
  int quality;
};
constexpr std::array<LadderStep, 6> kLadder = {
    {{REFERENCE_MAX_EDGE, 88}, {1600, 84}, {1280, 80}, {1024, 76}, {768, 72}, {512, 68}}};

std::string type_from_extension(const std::filesystem::path& name) {
  std::string ext = to_lower_ascii(name.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  return "application/octet-stream";
}

// The image shrunk to fit inside edge × edge keeping the ratio (Lanczos); only larger
// images are shrunk, smaller ones are used as they are (no copy).
struct Fitted {
  image::Image resized;
  const image::Image* use;
};
Fitted fit_inside(const image::Image& img, int edge) {
  int long_side = std::max(img.width, img.height);
  if (long_side <= edge) return {{}, &img};
  double scale = static_cast<double>(edge) / long_side;
  int w = img.width >= img.height
              ? edge
              : std::max(1, static_cast<int>(std::nearbyint(img.width * scale)));
  int h = img.height > img.width
              ? edge
              : std::max(1, static_cast<int>(std::nearbyint(img.height * scale)));
  Fitted out{image::resize(img, w, h, image::Filter::kLanczos), nullptr};
  return out;
}
const image::Image& fitted_image(const Fitted& f) { return f.use ? *f.use : f.resized; }

// A grey or RGB PNG (IHDR colour type 0 or 2): a tRNS chunk in it is a colour key, which
// the decoder turns into an alpha channel, but such an image does not count as having
// alpha here: only grey-with-alpha, RGBA and palettes with a transparency entry do.
bool colour_key_png(std::string_view bytes) {
  return image::detect_format(bytes) == image::Format::kPng && bytes.size() > 25 &&
         bytes.substr(12, 4) == "IHDR" && (bytes[25] == 0 || bytes[25] == 2);
}

}  // namespace

std::string detect_content_type(std::string_view bytes, const std::filesystem::path& name) {
  switch (image::detect_format(bytes)) {
    case image::Format::kPng:
      return "image/png";
    case image::Format::kJpeg:
      return "image/jpeg";
    case image::Format::kGif:
      return "image/gif";
    case image::Format::kWebp:
      return "image/webp";
    default:
      // BMP and TIFF go by the extension, as does anything without a known signature.
      return type_from_extension(name);
  }
}

EncodedReference shrink_reference(const std::filesystem::path& path, int64_t max_bytes,
                                  bool flatten_alpha) {
  const size_t budget = static_cast<size_t>(std::max<int64_t>(1, max_bytes));
  std::string raw;
  try {
    raw = read_file_bytes(path, image::kMaxImageFileBytes);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      throw AppError(ErrorCode::kInvalidInput, "有参考图不存在，请重新选择");
    }
    throw AppError(ErrorCode::kInvalidInput, "参考图无法读取：" + path.filename().string(), {},
                   e.what());
  }
  EncodedReference original{raw, detect_content_type(raw, path)};
  if (raw.size() <= budget) {
    // Within the budget only a transparent source that must be flattened changes.
    if (!flatten_alpha) return original;
    try {
      if (!image::probe(raw).has_alpha || colour_key_png(raw)) return original;
    } catch (const std::exception&) {
      return original;
    }
  }

  try {
    image::DecodeOptions options;
    options.apply_exif_orientation = true;
    image::Image img = image::decode(raw, options);
    if (img.channels == 4 && colour_key_png(raw)) img = image::to_rgb(img);
    bool has_alpha = img.channels == 4;
    std::optional<EncodedReference> best;
    if (flatten_alpha && has_alpha) {
      img = image::flatten(img);
      has_alpha = false;
    } else {
      if (raw.size() <= budget) return original;
      best = original;
    }
    // Candidates are judged in ladder order; later steps may be computed ahead.
    bool fitted = false;
    auto consider = [&](std::string&& bytes, const char* type) {
      if (!best || bytes.size() < best->bytes.size())
        best = EncodedReference{std::move(bytes), type};
      fitted = best->bytes.size() <= budget;
      return fitted;
    };
    const int steps = static_cast<int>(kLadder.size());
    const int workers = detail::ladder_workers();
    if (has_alpha) {
      detail::run_ladder(
          steps, workers,
          [&](int i) {
            // Level 9 with adaptive row filters, one pass: the reference library's
            // "optimize" for PNG.
            Fitted shrunk = fit_inside(img, kLadder[i].edge);
            return image::encode_png(fitted_image(shrunk), {9, false});
          },
          [&](int, std::string&& bytes) { return consider(std::move(bytes), "image/png"); });
      if (fitted) return *best;
    }
    detail::run_ladder(
        steps, workers,
        [&](int i) {
          image::JpegOptions jpeg;
          jpeg.quality = kLadder[i].quality;
          jpeg.progressive = true;  // progressive output always carries optimised tables
          Fitted shrunk = fit_inside(img, kLadder[i].edge);
          const image::Image& step = fitted_image(shrunk);
          return step.channels == 3 ? image::encode_jpeg(step, jpeg)
                                    : image::encode_jpeg(image::to_rgb(step), jpeg);
        },
        [&](int, std::string&& bytes) { return consider(std::move(bytes), "image/jpeg"); });
    return best ? *best : original;
  } catch (const std::exception&) {
    // Not an image this build can decode or encode: the gateway gets it as it is.
    return original;
  }
}

std::string encode_reference(const std::filesystem::path& path, int64_t max_bytes,
                             bool flatten_alpha) {
  auto encoded = shrink_reference(path, max_bytes, flatten_alpha);
  return "data:" + encoded.content_type + ";base64," + base64_encode(encoded.bytes);
}

EncodedReference data_url_to_bytes(std::string_view text) {
  const auto invalid = [] { return AppError(ErrorCode::kInvalidInput, "参考图数据格式无效"); };
  static constexpr std::string_view kPrefix = "data:";
  static constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with(kPrefix)) throw invalid();
  size_t marker = text.find(kMarker, kPrefix.size());
  if (marker == std::string_view::npos) throw invalid();
  std::string_view type = text.substr(kPrefix.size(), marker - kPrefix.size());
  std::string_view data = text.substr(marker + kMarker.size());
  if (type.empty() || type.find_first_of(";,") != std::string_view::npos || data.empty()) {
    throw invalid();
  }
  // The type becomes a part header of the multipart body: visible ASCII only, so a line
  // break cannot smuggle in a header of its own.
  for (char c : type) {
    if (c < 0x21 || c > 0x7E) throw invalid();
  }
  for (char c : data) {
    if (c != '=' && !is_base64_letter(c)) throw invalid();
  }
  auto bytes = base64_decode_strict(data);
  if (!bytes) throw AppError(ErrorCode::kInvalidInput, "参考图数据无法解码");
  if (bytes->empty()) throw AppError(ErrorCode::kInvalidInput, "参考图内容为空");
  return {std::move(*bytes), to_lower_ascii(type)};
}

}  // namespace app::generation

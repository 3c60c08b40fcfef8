#include "app/generation/multipart.h"

#include <cctype>

#include "app/common/error.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/generation/reference_encoding.h"

namespace app::generation {
namespace {

constexpr const char* kTextFields[] = {"model",
                                       "prompt",
                                       "size",
                                       "quality",
                                       "n",
                                       "response_format",
                                       "transparent_background",
                                       "output_format",
                                       "background"};

bool valid_boundary(std::string_view b) {
  if (b.empty()) return false;
  static constexpr std::string_view kExtra = "'()+_,-./:=?";
  for (char c : b) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The field's text, or nothing when it is absent, null or empty.
std::optional<std::string> field_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) {
    if (value.get<std::string>().empty()) return std::nullopt;
    return value.get<std::string>();
  }
  return dump_json(value);
}

void add_file_part(std::string& body, const std::string& boundary, const char* name,
                   const std::string& filename, const EncodedReference& file) {
  body += "--" + boundary + "\r\n";
  body += std::string("Content-Disposition: form-data; name=\"") + name + "\"; filename=\"" +
          filename + "\"\r\n";
  body += "Content-Type: " + file.content_type + "\r\n\r\n";
  body += file.bytes;
  body += "\r\n";
}

}  // namespace

std::string extension_for_content_type(std::string_view content_type) {
  std::string type = to_lower_ascii(trim(content_type));
  if (type == "image/png") return ".png";
  if (type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  if (type == "image/gif") return ".gif";
  if (type == "image/bmp") return ".bmp";
  if (type == "image/tiff") return ".tiff";
  return ".bin";
}

MultipartBody build_reference_multipart(const nlohmann::json& request,
                                        std::optional<std::string_view> boundary) {
  auto images = request.is_object() ? request.find("image") : request.end();
  if (!request.is_object() || images == request.end() || !images->is_array() || images->empty()) {
    throw AppError(ErrorCode::kInvalidInput, "参考生图至少需要一张参考图");
  }
  // Decode everything first so a bad image fails before any body is built.
  std::vector<EncodedReference> files;
  for (const auto& item : *images) {
    if (!item.is_string()) throw AppError(ErrorCode::kInvalidInput, "参考图数据格式无效");
    files.push_back(data_url_to_bytes(item.get<std::string>()));
  }
  std::optional<EncodedReference> mask;
  if (auto m = request.find("mask"); m != request.end() && !m->is_null()) {
    if (!m->is_string()) throw AppError(ErrorCode::kInvalidInput, "参考图数据格式无效");
    if (!m->get<std::string>().empty()) mask = data_url_to_bytes(m->get<std::string>());
  }

  std::vector<std::pair<const char*, std::string>> fields;
  for (const char* name : kTextFields) {
    auto it = request.find(name);
    if (it == request.end()) continue;
    if (auto value = field_text(*it)) fields.emplace_back(name, std::move(*value));
  }

  // A delimiter inside a part would cut the body short. A given boundary that occurs in
  // the content is refused; a generated one is drawn again.
  auto occurs = [&](const std::string& b) {
    const std::string delimiter = "--" + b;
    auto in = [&](const std::string& part) { return part.find(delimiter) != std::string::npos; };
    for (const auto& f : fields) {
      if (in(f.second)) return true;
    }
    for (const auto& f : files) {
      if (in(f.bytes)) return true;
    }
    return mask && in(mask->bytes);
  };
  std::string b;
  if (boundary && !boundary->empty()) {
    b = std::string(*boundary);
    if (!valid_boundary(b) || occurs(b)) {
      throw AppError(ErrorCode::kInvalidInput, "multipart 边界值无效");
    }
  } else {
    do {
      b = "zelvor-" + random_hex(32);
    } while (occurs(b));
  }

  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + b + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"") + name + "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  for (size_t i = 0; i < files.size(); ++i) {
    add_file_part(
        body, b, "image",
        "reference-" + std::to_string(i + 1) + extension_for_content_type(files[i].content_type),
        files[i]);
  }
  if (mask) add_file_part(body, b, "mask", "mask.png", *mask);
  body += "--" + b + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + b};
}

}  // namespace app::generation

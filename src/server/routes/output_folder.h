// The output folder a batch-edit request names.
#pragma once

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"

namespace server::routes {

// Member `output_dir` of the body: trimmed, "~" expanded, made absolute and created with
// its parents; it must then be a folder. Empty (absent, null or blank) for the default
// folder. Throws AppError 400 "输出目录不可用：{error}".
inline std::filesystem::path requested_output_dir(const nlohmann::json& body) {
  auto it = body.find("output_dir");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string())
    throw app::AppError(app::ErrorCode::kInvalidInput, "输出目录不可用：不是文字路径");
  const std::string text = app::trim(it->get<std::string>());
  if (text.empty()) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(app::expand_home(text), ec);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    throw app::AppError(app::ErrorCode::kInvalidInput,
                        "输出目录不可用：" + app::system_error_text(ec));
  return dir;
}

}  // namespace server::routes

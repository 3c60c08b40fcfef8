// The "batch-cutout" workflow: validation, one cutout per file into "cutout-results",
// per-file errors, and the result record.
#include <cstdio>
#include <fstream>
#include <regex>
#include <system_error>

#include "app/batch_cutout/batch_cutout.h"
#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/worker_pool.h"
#include "app/image/image.h"
#include "app/platform/paths.h"

namespace app::batch_cutout {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kMaxSide = 8192;

// A setting text trimmed and lower-cased; `fallback` when absent or blank.
std::string option(const json& body, const char* key, const char* fallback) {
  std::string v = to_lower_ascii(trim(text_member(body, key)));
  return v.empty() ? fallback : v;
}

struct OutputSize {
  bool original = true;
  int width = 0;
  int height = 0;
};

OutputSize parse_size(const std::string& size) {
  if (size == "original") return {};
  static const std::regex pattern("^([0-9]{1,4})x([0-9]{1,4})$");
  std::smatch m;
  if (!std::regex_match(size, m, pattern)) throw AppError(ErrorCode::kInvalidInput, "输出尺寸无效");
  OutputSize out{false, std::stoi(m[1]), std::stoi(m[2])};
  if (out.width < 1 || out.width > kMaxSide || out.height < 1 || out.height > kMaxSide) {
    throw AppError(ErrorCode::kInvalidInput, "输出尺寸必须在 1 到 8192 之间");
  }
  return out;
}

std::string error_text(const std::exception& e) {
  if (auto* app_error = dynamic_cast<const AppError*>(&e)) return app_error->user_text();
  return e.what();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw AppError(ErrorCode::kInternal, "无法写入结果文件：" + platform::path_to_utf8(path));
}

std::string result_name(size_t index, const fs::path& source) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%03zu_", index + 1);
  return prefix + source.stem().string() + "_cutout.png";
}

}  // namespace

json batch_cutout(const json& body) {
  const json files_field = body.is_object() ? body.value("files", json::array()) : json::array();
  if (!files_field.is_array()) throw AppError(ErrorCode::kInvalidInput, "图片列表格式无效");
  std::vector<std::string> files;
  for (const json& item : files_field) {
    std::string f = trim(json_text(item));
    if (!f.empty()) files.push_back(f);
  }
  if (files.empty()) throw AppError(ErrorCode::kInvalidInput, "请先添加图片");

  std::error_code ec;
  if (!fs::is_regular_file(model_path(), ec)) {
    throw AppError(ErrorCode::kInternal, "抠图模型尚未安装，请先安装 BiRefNet 模型");
  }
  try {
    load_model();
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kInternal,
                   "当前 ONNX Runtime 无法读取 BiRefNet 模型，请安装支持该模型格式的新版运行时： " +
                       e.user_text());
  }

  const std::string background = option(body, "background", "transparent");
  const OutputSize size = parse_size(option(body, "size", "original"));
  const bool on_white = background == "white" || background == "custom";

  const fs::path out_dir = app_data_dir() / "cutout-results";
  json paths = json::array();
  json image_sizes = json::array();
  json errors = json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path source = expand_home(files[i]);
    // Each file is one item of the batch pool: concurrent requests share its bound on
    // memory (the model already uses every core for one image).
    try {
      run_batch(1, [&](size_t) {
        absolute_user_path(files[i]);
        std::string png = remove_background(source.string(), true);
        if (on_white) {
          png = size.original ? apply_white_background(png)
                              : apply_white_background(png, size.width, size.height);
        } else if (!size.original) {
          png = fit_transparent(png, size.width, size.height);
        }
        fs::create_directories(out_dir, ec);
        const fs::path target = out_dir / platform::path_from_utf8(result_name(i, source));
        write_file(target, png);
        const image::ImageInfo info = image::probe(png);
        paths.push_back(platform::path_to_utf8(target));
        image_sizes.push_back({{"path", platform::path_to_utf8(target)},
                               {"width", info.width},
                               {"height", info.height}});
      });
    } catch (const std::exception& e) {
      errors.push_back(source.filename().string() + ": " + error_text(e));
    }
  }

  if (paths.empty()) {
    std::string lines;
    for (const json& e : errors) lines += (lines.empty() ? "" : "；") + e.get<std::string>();
    throw AppError(ErrorCode::kInternal,
                   "批量抠图失败：" + (lines.empty() ? "没有生成结果" : lines));
  }
  return {{"status", errors.empty() ? "completed" : "completed_with_errors"},
          {"workflow", "batch-cutout"},
          {"count", paths.size()},
          {"paths", paths},
          {"width", image_sizes[0]["width"]},
          {"height", image_sizes[0]["height"]},
          {"image_sizes", image_sizes},
          {"errors", errors}};
}

}  // namespace app::batch_cutout

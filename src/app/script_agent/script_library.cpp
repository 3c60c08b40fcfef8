#include "app/script_agent/script_library.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/platform/encoding.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app::script_agent {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUnnamed = "未命名脚本";

// Characters that may not stand in a file name here or on Windows, plus white space.
// Control characters are included: a NUL would cut the path short, and Windows refuses
// the others.
bool is_separator(std::string_view s, size_t i, size_t step) {
  auto c = static_cast<unsigned char>(s[i]);
  if (step == 1) {
    return c < 0x20 || c == 0x7F || c == ' ' ||
           std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
  }
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                               "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                               "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::string_view ch = s.substr(i, step);
  if (std::find(std::begin(kWide), std::end(kWide), ch) != std::end(kWide)) return true;
  // U+2000..U+200A, the typographic spaces.
  return step == 3 && ch[0] == '\xE2' && ch[1] == '\x80' &&
         static_cast<unsigned char>(ch[2]) >= 0x80 && static_cast<unsigned char>(ch[2]) <= 0x8A;
}

std::string lower_extension(const fs::path& p) { return to_lower_ascii(p.extension().string()); }

}  // namespace

fs::path scripts_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "scripts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) log_line("[server] WARN scripts_dir " + ec.message());
  return dir;
}

json list_scripts(const fs::path& dir) {
  struct Entry {
    std::string name, path;
    long long updated_at;
  };
  std::vector<Entry> entries;
  for (const char* ext : {".jsx", ".js"}) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension().string() == ext) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::optional<int64_t> modified = platform::modification_time(f);
      if (!modified) continue;
      entries.push_back(
          {f.stem().string(), platform::path_to_utf8(f), static_cast<long long>(*modified)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.updated_at > b.updated_at; });
  json out = json::array();
  for (const auto& e : entries) {
    out.push_back({{"name", e.name}, {"path", e.path}, {"updated_at", e.updated_at}});
  }
  return out;
}

std::string script_file_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < name.size();) {
    size_t step = utf8_step(name, i);
    if (is_separator(name, i, step)) {
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out.append(name.substr(i, step));
      in_run = false;
    }
    i += step;
  }
  size_t b = out.find_first_not_of("._");
  if (b == std::string::npos) return kUnnamed;
  size_t e = out.find_last_not_of("._");
  return out.substr(b, e - b + 1);
}

json save_script(const fs::path& dir, std::string_view name, std::string_view code) {
  std::string trimmed = trim(name);
  if (trimmed.empty()) throw AppError(ErrorCode::kInvalidInput, "脚本名称不能为空");
  if (trim(code).empty()) throw AppError(ErrorCode::kInvalidInput, "脚本内容为空");
  std::string file = script_file_name(trimmed);
  // Checked before the disk is touched: the file system counts bytes, and the temporary
  // file of the atomic write adds its own suffix to the name.
  if (file.size() > SCRIPT_NAME_MAX_BYTES) {
    throw AppError(ErrorCode::kInvalidInput,
                   "脚本名称太长：最多 " + std::to_string(SCRIPT_NAME_MAX_BYTES) + " 个字节（约 " +
                       std::to_string(SCRIPT_NAME_MAX_BYTES / 3) + " 个汉字），请缩短名称后再保存");
  }
  fs::path path = dir / platform::path_from_utf8(file + ".jsx");
  try {
    atomic_write_text(path, code);
  } catch (const std::system_error& e) {
    throw AppError(ErrorCode::kInternal, "保存失败：" + system_error_text(e.code()), {}, e.what());
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kInternal, std::string("保存失败：") + e.what());
  }
  return {{"name", file}, {"path", platform::path_to_utf8(path)}};
}

json read_script(std::string_view path_text) {
  std::string trimmed = trim(path_text);
  if (trimmed.empty()) throw AppError(ErrorCode::kInvalidInput, "路径不能为空");
  fs::path path = expand_home(trimmed);
  std::string ext = lower_extension(path);
  if (ext != ".jsx" && ext != ".js") {
    throw AppError(ErrorCode::kInvalidInput, "只支持 .jsx / .js 脚本文件");
  }
  std::error_code ec;
  // A NUL ends the name at the system call: "secret\0.jsx" would open "secret".
  if (path.native().find('\0') != std::string::npos || !fs::is_regular_file(path, ec)) {
    throw AppError(ErrorCode::kNotFound, "文件不存在：" + platform::path_to_utf8(path));
  }
  std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > SCRIPT_READ_LIMIT) {
    throw AppError(ErrorCode::kInvalidInput, "脚本文件超过 2MB，无法载入");
  }
  std::string bytes;
  try {
    bytes = read_file_bytes(path, SCRIPT_READ_LIMIT);
  } catch (const FileReadError& e) {
    if (e.code().value() == EFBIG)
      throw AppError(ErrorCode::kInvalidInput, "脚本文件超过 2MB，无法载入");
    throw AppError(ErrorCode::kInternal, "无法读取脚本文件：" + e.text());
  }
  // The file may have grown since it was measured.
  if (bytes.size() > SCRIPT_READ_LIMIT) {
    throw AppError(ErrorCode::kInvalidInput, "脚本文件超过 2MB，无法载入");
  }
  std::string text;
  if (is_valid_utf8(bytes)) {
    text = std::move(bytes);
  } else if (auto gbk = platform::gbk_to_utf8(bytes)) {
    text = std::move(*gbk);
  } else {
    throw AppError(ErrorCode::kInternal, "无法读取脚本文件：既不是 UTF-8 也不是 GBK 编码的文本");
  }
  return {{"code", text}, {"name", path.stem().string()}};
}

}  // namespace app::script_agent

// JSON state files of the page stores: safe ids, reading with damaged files moved
// aside, whole-file atomic writes, listing a folder in name order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::pages::detail {

// An id as sent: a text, or a whole number as its decimal text; else empty.
std::string id_text(const nlohmann::json& value);
// The trimmed id when it is a text (or a whole number), else empty. Throws AppError(kInvalidInput,
// `invalid_text`) for an id that is not a plain file-name stem: path separators, ":",
// control characters, "." or "..", invalid UTF-8, more than 200 bytes.
std::string checked_json_id(const nlohmann::json& value, const char* invalid_text);
std::string checked_id(std::string_view text, const char* invalid_text);

// Largest store file written or read back: far above any real project or style card (a
// few KB to a few hundred KB). A larger file is left alone and skipped by the listings.
inline constexpr uint64_t kMaxStoreFileBytes = uint64_t{16} << 20;

enum class ReadStatus { kOk, kMissing, kDamaged, kUnreadable };

struct JsonFile {
  ReadStatus status = ReadStatus::kMissing;
  nlohmann::json value;  // an object when kOk
  std::string error;     // the parser's or the system's message otherwise
};

// Reads a JSON object. Text that does not parse, is empty, holds a zero byte or is not
// an object is damaged: the file is quarantined and "[server] WARN page_file_quarantined"
// logged. Other read failures leave the file alone.
JsonFile read_json_object(const std::filesystem::path& path);

struct NamedFile {
  std::string stem;
  nlohmann::json value;
};

// Every readable "{prefix}*.json" of the folder (regular files), in name order; damaged
// ones are quarantined and skipped. A missing folder gives an empty list.
std::vector<NamedFile> read_folder(const std::filesystem::path& folder, std::string_view prefix);

// Indented by 2, non-ASCII kept, replaced atomically. Throws AppError(kInvalidInput)
// "内容过大：保存的文件最多 16 MiB（本次 {n} 字节）" when the text would pass
// kMaxStoreFileBytes (measured before it is made), else AppError(kInternal) on failure.
void write_json(const std::filesystem::path& path, const nlohmann::json& value);

// A whole number of milliseconds from a stored field; 0 when it is not a number.
int64_t whole_number(const nlohmann::json& value);
// A text field, trimmed; empty when absent or not a text.
std::string text_field(const nlohmann::json& object, const char* key);

// The newest `updatedAt` first, equal ones in their current order.
void sort_newest_first(std::vector<nlohmann::json>& summaries);

}  // namespace app::pages::detail

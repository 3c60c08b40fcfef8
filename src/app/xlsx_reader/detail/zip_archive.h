// Read-only access to the entries of a ZIP file through libzip, opened on first use:
// linking it would map libzip, libbz2 and a second (shared) libcrypto into every start of
// the back end, which reads spreadsheets only on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace app::xlsx::detail {

// Any failure to read the archive; the text says what went wrong, in Chinese.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads libzip now (it is otherwise loaded by the first archive opened); throws
// AppError(kUnavailable) when it cannot be loaded.
void load_zip_library();

class ZipArchive {
 public:
  // Opens `path` read-only when it is a regular file of at most `max_file_bytes`. Throws
  // ZipError (not a regular file, too large, not a ZIP file, damaged or cut short), or
  // AppError(kUnavailable) when libzip cannot be loaded.
  ZipArchive(const std::filesystem::path& path, uint64_t max_file_bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Inflates the entry `name` (looked up without regard to letter case). Missing
  // entry: nullopt. The limit is enforced while inflating, whatever the archive
  // declares: at most `limit` bytes are ever held, and `*over_limit` tells whether the
  // entry has more (null: more is a ZipError). Damaged data (CRC, inflate errors) and
  // encrypted entries throw ZipError.
  std::optional<std::string> read(const std::string& name, size_t limit,
                                  bool* over_limit = nullptr);

 private:
  void* archive_ = nullptr;
};

}  // namespace app::xlsx::detail

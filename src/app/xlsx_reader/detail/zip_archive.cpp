#include "app/xlsx_reader/detail/zip_archive.h"

#include <zip.h>

#include <mutex>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/platform/dynamic_library.h"
#include "app/platform/files.h"

namespace app::xlsx::detail {
namespace {

#if defined(_WIN32)
inline constexpr const char* kZipLibraryName = "libzip.dll";
#elif defined(__APPLE__)
inline constexpr const char* kZipLibraryName = "libzip.5.dylib";
#else
inline constexpr const char* kZipLibraryName = "libzip.so.4";
#endif

struct ZipApi {
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
};

template <typename F>
void resolve(const platform::DynamicLibrary& lib, const char* name, F& out) {
  std::string why;
  out = reinterpret_cast<F>(lib.symbol(name, why));
  if (!out)
    throw AppError(ErrorCode::kUnavailable,
                   std::string("解压库 ") + kZipLibraryName + " 缺少函数 " + name);
}

const ZipApi& zip_api() {
  static std::mutex mutex;
  static ZipApi api;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (loaded) return api;
  std::string why;
  std::unique_ptr<platform::DynamicLibrary> lib =
      platform::DynamicLibrary::open(kZipLibraryName, why);
  if (!lib) {
    throw AppError(ErrorCode::kUnavailable, std::string("无法加载解压库 ") + kZipLibraryName +
                                                "：" + (why.empty() ? "未知原因" : why));
  }
  ZipApi next;
  resolve(*lib, "zip_fdopen", next.fdopen);
  resolve(*lib, "zip_discard", next.discard);
  resolve(*lib, "zip_name_locate", next.name_locate);
  resolve(*lib, "zip_fopen_index", next.fopen_index);
  resolve(*lib, "zip_fread", next.fread);
  resolve(*lib, "zip_fclose", next.fclose);
  resolve(*lib, "zip_file_strerror", next.file_strerror);
  resolve(*lib, "zip_error_init_with_code", next.error_init_with_code);
  resolve(*lib, "zip_error_strerror", next.error_strerror);
  resolve(*lib, "zip_error_fini", next.error_fini);
  lib->keep_loaded();
  api = next;
  loaded = true;
  return api;
}

std::string open_error_text(const ZipApi& api, int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return "不是 ZIP 格式的文件";
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      return "文件结构不完整（可能已损坏或没有下载完整）";
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
      return "无法读取文件";
    case ZIP_ER_MULTIDISK:
      return "不支持分卷压缩文件";
    default:
      break;
  }
  zip_error_t error;
  api.error_init_with_code(&error, code);
  std::string text = api.error_strerror(&error);
  api.error_fini(&error);
  return text;
}

zip_t* as_zip(void* p) { return static_cast<zip_t*>(p); }

}  // namespace

void load_zip_library() { zip_api(); }

ZipArchive::ZipArchive(const std::filesystem::path& path, uint64_t max_file_bytes) {
  const ZipApi& api = zip_api();
  // Opened here, never by libzip: a FIFO or device under the name would block or never end.
  OpenedFile opened;
  try {
    opened = open_file_for_reading(path, max_file_bytes);
  } catch (const FileReadError& e) {
    throw ZipError(e.text());
  }
  int code = 0;
  // ZIP_CHECKCONS compares the central directory with the local headers, which
  // catches archives cut short or spliced together. The archive owns the descriptor
  // once it is open; libzip shares the C runtime's descriptors with this program.
  const int descriptor = platform::take_c_descriptor(opened.file);
  if (descriptor < 0) throw ZipError(open_error_text(api, ZIP_ER_OPEN));
  archive_ = api.fdopen(descriptor, ZIP_CHECKCONS, &code);
  if (!archive_) {
    platform::close_c_descriptor(descriptor);
    throw ZipError(open_error_text(api, code));
  }
}

ZipArchive::~ZipArchive() {
  if (archive_) zip_api().discard(as_zip(archive_));
}

std::optional<std::string> ZipArchive::read(const std::string& name, size_t limit,
                                            bool* over_limit) {
  const ZipApi& api = zip_api();
  if (over_limit) *over_limit = false;
  const zip_int64_t index = api.name_locate(as_zip(archive_), name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  zip_file_t* file = api.fopen_index(as_zip(archive_), static_cast<zip_uint64_t>(index), 0);
  if (!file) throw ZipError("无法解压 " + name + "（文件损坏或已加密）");
  std::string out;
  constexpr size_t kChunk = 256 * 1024;
  try {
    for (;;) {
      // Ask for one byte past the limit so an entry of exactly `limit` bytes passes.
      const size_t room = limit + 1 - out.size();
      const size_t want = room < kChunk ? room : kChunk;
      const size_t old = out.size();
      out.resize(old + want);
      const zip_int64_t got = api.fread(file, out.data() + old, want);
      if (got < 0) throw ZipError("解压 " + name + " 失败：" + api.file_strerror(file));
      out.resize(old + static_cast<size_t>(got));
      if (got == 0) break;
      if (out.size() > limit) {
        out.resize(limit);
        if (!over_limit)
          throw ZipError(name + " 解压后超过 " + std::to_string(limit >> 20) +
                         "MB，文件异常（可能是压缩炸弹）");
        *over_limit = true;
        break;
      }
    }
  } catch (...) {
    api.fclose(file);
    throw;
  }
  // A cut entry is closed early: its CRC cannot be checked and needs not be.
  const int closed = api.fclose(file);
  if (closed != 0 && !(over_limit && *over_limit))
    throw ZipError("解压 " + name + " 失败（校验错误，文件可能已损坏）");
  return out;
}

}  // namespace app::xlsx::detail

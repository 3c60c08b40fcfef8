#include "app/platform/files.h"

// clang-format off
#include "app/platform/windows/win_util.h"
#include <aclapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/platform/paths.h"

namespace app::platform {
namespace fs = std::filesystem;
using windows::last_error;
using windows::wide;

namespace {

// Readers and writers elsewhere (a sync client, an editor) may keep their handles: the
// file may still be renamed or deleted under them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[noreturn]] void throw_for(const fs::path& path) {
  throw std::system_error(last_error(), path_to_utf8(path));
}

// Security attributes granting the current user alone access (nothing if the system
// cannot build them: the file then keeps its folder's inherited access list).
class OwnerOnly {
 public:
  OwnerOnly() : descriptor_(windows::owner_only_descriptor()) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!descriptor_ || !::GetSecurityDescriptorDacl(descriptor_, &present, &acl, &defaulted))
      return nullptr;
    return present ? acl : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

void File::close() {
  if (native_ != kInvalid) ::CloseHandle(native_);
  native_ = kInvalid;
}

int take_c_descriptor(File& file) {
  if (!file.is_open()) return -1;
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(file.native()), _O_RDONLY | _O_BINARY);
  if (descriptor >= 0) file.release();  // closing the descriptor closes the handle
  return descriptor;
}

void close_c_descriptor(int descriptor) {
  if (descriptor >= 0) ::_close(descriptor);
}

std::FILE* open_c_stream(const fs::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), wide(mode).c_str());
}

bool sync_c_stream(std::FILE* stream) {
  return std::fflush(stream) == 0 && ::_commit(_fileno(stream)) == 0;
}

std::error_code write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.native(), bytes.data(), piece, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

std::error_code sync_file(const File& file) {
  return ::FlushFileBuffers(file.native()) ? std::error_code() : last_error();
}

void write_file_synced(const fs::path& path, std::string_view bytes, bool owner_only) {
  OwnerOnly security;
  File file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll,
                          owner_only ? security.attributes() : nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) throw_for(path);
  if (std::error_code e = write_all(file, bytes)) throw std::system_error(e, path_to_utf8(path));
  if (std::error_code e = sync_file(file)) throw std::system_error(e, path_to_utf8(path));
}

void append_to_file(const fs::path& path, std::string_view bytes) {
  OwnerOnly security;
  // FILE_APPEND_DATA alone: every write lands whole at the end, as O_APPEND does.
  File file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, security.attributes(),
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) throw_for(path);
  DWORD written = 0;
  if (!::WriteFile(file.native(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) ||
      written != bytes.size())
    throw_for(path);
}

bool restrict_to_owner(const fs::path& path) {
  OwnerOnly security;
  PACL dacl = security.dacl();
  if (!dacl) return false;
  std::wstring name = path.native();
  return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  // The renamed file keeps its own access list (an owner-only temporary stays so).
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return last_error();
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return last_error();
}

// Windows cannot flush a folder; MOVEFILE_WRITE_THROUGH already waited for the rename.
void sync_folder(const fs::path&) {}

void remove_file_quietly(const fs::path& path) { ::DeleteFileW(path.c_str()); }

std::string read_whole_file(const fs::path& path) {
  File file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) throw_for(path);
  std::string out;
  char buf[65536];
  for (;;) {
    const int64_t n = read_some(file, buf, sizeof buf);
    if (n < 0) throw_for(path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

RegularFile open_regular_file(const fs::path& path) {
  RegularFile r;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so it can be told apart; opening
  // a pipe or a device never waits.
  r.file = File(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!r.file.is_open()) {
    r.error = last_error();
    return r;
  }
  const DWORD type = ::GetFileType(r.file.native());
  BY_HANDLE_FILE_INFORMATION info{};
  if (type == FILE_TYPE_PIPE) {
    r.outcome = OpenOutcome::kNotRegular;
    r.kind = "命名管道";
  } else if (type != FILE_TYPE_DISK) {
    r.outcome = OpenOutcome::kNotRegular;
    r.kind = "设备";
  } else if (!::GetFileInformationByHandle(r.file.native(), &info)) {
    r.error = last_error();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    r.outcome = OpenOutcome::kDirectory;
    r.error = std::make_error_code(std::errc::is_a_directory);
  } else {
    r.outcome = OpenOutcome::kOpened;
    r.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return r;
  }
  r.file.close();
  return r;
}

int64_t read_some(const File& file, char* buffer, size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(file.native(), buffer, want, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

int64_t read_at(const File& file, uint64_t offset, char* buffer, size_t size) {
  OVERLAPPED at{};  // a positioned read on a synchronous handle
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(file.native(), buffer, want, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

void copy_file_times(const fs::path& from, const fs::path& to) {
  File source(::CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  File target(::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME accessed{}, modified{};
  if (source.is_open() && target.is_open() &&
      ::GetFileTime(source.native(), nullptr, &accessed, &modified))
    ::SetFileTime(target.native(), nullptr, &accessed, &modified);
}

std::optional<int64_t> modification_time(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return windows::unix_seconds(data.ftLastWriteTime);
}

}  // namespace app::platform

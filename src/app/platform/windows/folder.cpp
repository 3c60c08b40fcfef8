#include "app/platform/files.h"

// clang-format off
#include "app/platform/windows/win_util.h"
#include <bcrypt.h>
// clang-format on

namespace app::platform {
namespace fs = std::filesystem;
using windows::narrow;
using windows::wide;

namespace {

// A folder that is not a link or junction (a reparse point).
bool is_real_folder(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// Windows has no descriptor-relative calls: each step checks the entry's own attributes
// (a reparse point is never followed), which leaves a short window between check and use.
OpenFolder::OpenFolder(const fs::path& path, bool refuse_link, bool) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  if (refuse_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  path_ = path;
}

OpenFolder::~OpenFolder() = default;

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

bool OpenFolder::is_open() const { return !path_.empty(); }

std::vector<OpenFolder::Entry> OpenFolder::entries() const {
  std::vector<Entry> out;
  if (path_.empty()) return out;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW((path_ / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    Entry e;
    e.name = narrow(name);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      e.kind = Entry::kOther;
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      e.kind = Entry::kFolder;
    } else {
      e.kind = Entry::kFile;
      e.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }
    out.push_back(std::move(e));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return out;
}

OpenFolder OpenFolder::open_child(const std::string& name) const {
  OpenFolder child;
  if (path_.empty()) return child;
  const fs::path sub = path_ / wide(name);
  if (is_real_folder(sub)) child.path_ = sub;
  return child;
}

bool OpenFolder::remove_file(const std::string& name) const {
  return !path_.empty() && ::DeleteFileW((path_ / wide(name)).c_str());
}

void OpenFolder::remove_empty_folder(const std::string& name) const {
  if (!path_.empty()) ::RemoveDirectoryW((path_ / wide(name)).c_str());  // fails unless empty
}

bool is_own_real_folder(const fs::path& path) { return is_real_folder(path); }

fs::path make_temp_folder(const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      break;
    std::string name = prefix;
    for (unsigned char b : random) name += kChars[b % (sizeof kChars - 1)];
    const fs::path candidate = base / wide(name);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  windows::throw_last_error("无法创建临时目录");
}

}  // namespace app::platform

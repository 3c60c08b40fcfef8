#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/platform/files.h"

namespace app::platform {

OpenFolder::OpenFolder(const std::filesystem::path& path, bool refuse_link, bool require_own) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuse_link ? O_NOFOLLOW : 0));
  if (fd_ < 0 || !require_own) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd_);
    fd_ = -1;
  }
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

bool OpenFolder::is_open() const { return fd_ >= 0; }

std::vector<OpenFolder::Entry> OpenFolder::entries() const {
  std::vector<Entry> out;
  if (fd_ < 0) return out;
  // readdir consumes a descriptor of its own, so this one stays usable for *at() calls.
  int copy = ::dup(fd_);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e;
    e.name = std::move(name);
    if (S_ISREG(st.st_mode)) {
      e.kind = Entry::kFile;
      e.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = Entry::kFolder;
    }
    out.push_back(std::move(e));
  }
  return out;
}

OpenFolder OpenFolder::open_child(const std::string& name) const {
  OpenFolder child;
  if (fd_ >= 0)
    child.fd_ = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return child;
}

bool OpenFolder::remove_file(const std::string& name) const {
  return fd_ >= 0 && ::unlinkat(fd_, name.c_str(), 0) == 0;
}

// rmdir never removes a folder that is not empty.
void OpenFolder::remove_empty_folder(const std::string& name) const {
  if (fd_ >= 0) ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
}

std::filesystem::path make_temp_folder(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw std::system_error(errno, std::generic_category(), "无法创建临时目录");
  return tmpl;
}

bool is_own_real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace app::platform

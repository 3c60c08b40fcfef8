#include "server/request_front.h"

namespace server {

std::string request_path(std::string_view target) {
  std::string_view path = app::http::target_path(target);
  // Servers must take the absolute form too (RFC 9112, 3.2.2); its path follows the
  // authority.
  if (auto authority = target_authority(path))
    path.remove_prefix(static_cast<size_t>(authority->data() + authority->size() - path.data()));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace server

#include "server/request_front.h"

#include "app/common/text.h"
#include "app/http/query.h"

namespace server {

std::map<std::string, std::vector<std::string>> parse_query(std::string_view query) {
  return app::http::parse_query(query);
}

std::string request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // Servers must take the absolute form too (RFC 9112, 3.2.2); its path follows the
  // authority.
  if (auto authority = target_authority(path))
    path.remove_prefix(static_cast<size_t>(authority->data() + authority->size() - path.data()));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace server

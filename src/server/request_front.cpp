#include "server/request_front.h"

#include "app/common/text.h"
#include "app/http/query.h"

namespace server {

std::map<std::string, std::vector<std::string>> parse_query(std::string_view query) {
  return app::http::parse_query(query);
}

std::optional<std::string_view> target_authority(std::string_view target) {
  const size_t colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = app::to_lower_ascii(target.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?"));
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

bool host_allowed(std::string_view host) {
  std::string_view name = host, port;
  if (host.substr(0, 1) == "[") {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string lower = app::to_lower_ascii(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

}  // namespace server

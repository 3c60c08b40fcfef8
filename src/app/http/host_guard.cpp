#include "app/http/host_guard.h"

#include "app/common/text.h"

namespace app::http {

std::optional<std::string_view> target_authority(std::string_view target) {
  const size_t colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = app::to_lower_ascii(target.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?"));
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

bool request_host_allowed(const Request& request) {
  if (auto authority = target_authority(request.target); authority && !host_allowed(*authority))
    return false;
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 4 && app::to_lower_ascii(name) == "host" && !value.empty() &&
        !host_allowed(value))
      return false;
  }
  return true;
}

std::optional<std::string> foreign_origin(const Request& request, std::string_view allowed_origin) {
  for (const auto& [name, value] : request.headers)
    if (name.size() == 6 && app::to_lower_ascii(name) == "origin" && value != allowed_origin)
      return value;
  return std::nullopt;
}

}  // namespace app::http

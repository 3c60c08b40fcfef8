#include "app/http/query.h"

#include "app/common/text.h"

namespace app::http {

Query parse_query(std::string_view query) {
  Query out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string value = percent_decode(pair.substr(eq + 1), true);
      if (!value.empty()) out[percent_decode(pair.substr(0, eq), true)].push_back(value);
    }
    pos = amp + 1;
  }
  return out;
}

std::string_view target_query(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string first_value(const Query& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace app::http

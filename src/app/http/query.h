// Query strings as both loopback servers read them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app::http {

using Query = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=x+y" into name → values with per-cent and plus decoding; parameters
// with empty values are dropped.
Query parse_query(std::string_view query);

// The query of a request target ("/p?a=1" → "a=1"), empty without '?'.
std::string_view target_query(std::string_view target);
// The path of a request target, without the query.
std::string_view target_path(std::string_view target);

// First value of a parameter, or empty text.
std::string first_value(const Query& query, const std::string& name);

}  // namespace app::http

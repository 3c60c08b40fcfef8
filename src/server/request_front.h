// The pure rules at the front of every API request: target → path and query, and
// the Host check. Kept apart from the frame so they can be fuzzed on their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Parses a query string into name → values (per-cent and plus decoding); pairs
// without "=" and parameters with empty values are dropped.
std::map<std::string, std::vector<std::string>> parse_query(std::string_view query);

// The authority ("host[:port]") of an absolute-form target such as
// "http://127.0.0.1:18787/api/health" (scheme http or https, any case), or nullopt
// for the usual origin-form "/api/health".
std::optional<std::string_view> target_authority(std::string_view target);

// The path of a request target: the query cut off, the scheme and authority of an
// absolute-form target too, and every trailing "/" removed.
std::string request_path(std::string_view target);

// Whether a Host header value names this machine: 127.0.0.1, localhost or [::1],
// with or without a port. Anything else may be a rebound name of a foreign site.
bool host_allowed(std::string_view host);

}  // namespace server

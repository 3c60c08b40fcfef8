// The pure rules at the front of every API request: target → path and query, and
// the Host check (shared with the bridge). Kept apart from the frame so they can be fuzzed on their
// own.
#pragma once

#include <string>
#include <string_view>

#include "app/http/host_guard.h"
#include "app/http/query.h"

namespace server {

// Query parsing, target_authority and host_allowed are shared with the bridge's HTTP
// endpoint.
using app::http::host_allowed;
using app::http::parse_query;
using app::http::target_authority;

// The path of a request target: the query cut off, the scheme and authority of an
// absolute-form target too, and every trailing "/" removed.
std::string request_path(std::string_view target);

}  // namespace server

// The Host and Origin rules both loopback servers apply: a request must name this machine, so a
// page on a foreign site whose name was rebound to 127.0.0.1 cannot read the answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/http/http_server.h"

namespace app::http {

// The authority ("host[:port]") of an absolute-form target such as
// "http://127.0.0.1:18787/api/health" (scheme http or https, any case), or nullopt
// for the usual origin-form "/api/health".
std::optional<std::string_view> target_authority(std::string_view target);

// Whether a Host value names this machine: 127.0.0.1, localhost or [::1], with or
// without a port. Anything else may be a rebound name of a foreign site.
bool host_allowed(std::string_view host);

// Whether every Host header (an empty one or none passes) and an absolute-form
// target's authority name this machine.
bool request_host_allowed(const Request& request);

// The Origin rule of the local API and both bridge endpoints: every Origin header
// present, an empty one too, must be exactly `allowed_origin` (none passes). Returns the
// first value that breaks it.
std::optional<std::string> foreign_origin(const Request& request, std::string_view allowed_origin);

}  // namespace app::http

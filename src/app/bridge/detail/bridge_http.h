// The bridge HTTP endpoint's routes and answers, apart from the socket server.
#pragma once

#include <string>

#include "app/bridge/bridge_state.h"
#include "app/http/http_server.h"

namespace app::bridge::detail {

struct BridgeHttpConfig {
  std::string allowed_origin;
  std::string workbench_version;
};

// Answers one request of the bridge endpoint (never throws).
http::Response handle_bridge_request(BridgeState& state, const BridgeHttpConfig& config,
                                     http::Request& request);

// Answer to a request that could not be read (over-long body, malformed, timed out).
http::Response bridge_fault_response(const BridgeHttpConfig& config, http::RequestFault fault,
                                     const std::string& text);

// Content type guessed from a file name's extension; application/octet-stream
// when there is no guess.
std::string guess_content_type(const std::string& file_name);

}  // namespace app::bridge::detail

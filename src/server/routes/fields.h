// Reading request-body fields the way the account and settings routes take them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace server::routes {

// The text of body field `key`; empty when it is missing or not a string.
inline std::string text_field(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace server::routes

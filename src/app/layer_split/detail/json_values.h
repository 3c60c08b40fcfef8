// Reading the loosely typed fields of front-end bodies and gateway answers.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/text.h"

namespace app::layer_split::detail {

// A finite number given as a JSON number or as a text holding only one (booleans are not
// numbers); nothing otherwise.
inline std::optional<double> number_value(const nlohmann::json& value) {
  double d = 0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    size_t used = 0;
    try {
      d = std::stod(text, &used);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (used != text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || std::fabs(d) > 1e12) return std::nullopt;
  return d;
}

// number_value rounded to a whole number, halves to even.
inline std::optional<long long> rounded_value(const nlohmann::json& value) {
  const auto d = number_value(value);
  if (!d) return std::nullopt;
  return static_cast<long long>(std::nearbyint(*d));
}

}  // namespace app::layer_split::detail

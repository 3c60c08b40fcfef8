// Reading the loosely typed fields of front-end bodies and gateway answers.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/json.h"

namespace app::layer_split::detail {

// Numbers of layer records and answers: json_number up to 1e12 in magnitude, so that every
// value converts to long long and stays exact in a double.
inline constexpr double kMaxLayerValue = 1e12;
inline std::optional<double> number_value(const nlohmann::json& value) {
  return json_number(value, kMaxLayerValue);
}

// number_value rounded to a whole number, halves to even.
inline std::optional<long long> rounded_value(const nlohmann::json& value) {
  const auto d = number_value(value);
  if (!d) return std::nullopt;
  return static_cast<long long>(std::nearbyint(*d));
}

}  // namespace app::layer_split::detail

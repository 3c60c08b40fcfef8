// The helpers the image client's files share: header replacement, answer excerpts for
// messages, the PNG signature and the two failures a call throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/providers/https.h"

namespace app::generation::detail {

inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Sets a header, replacing an earlier one of the same name (any case) in its place, so
// the bearer token of the auth headers and of the credential never go out twice.
inline void set_header(providers::HeaderList& headers, const std::string& name,
                       const std::string& value) {
  const std::string lower = to_lower_ascii(name);
  for (auto& [n, v] : headers) {
    if (to_lower_ascii(n) == lower) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

inline std::string decoded_prefix(std::string_view body, size_t chars) {
  return app::utf8_prefix(app::utf8_replace_invalid(body), chars);
}

[[noreturn]] inline void upstream(std::string text) {
  throw AppError(ErrorCode::kUpstream, std::move(text));
}
[[noreturn]] inline void timed_out(std::string text) {
  throw AppError(ErrorCode::kTimeout, std::move(text));
}

}  // namespace app::generation::detail

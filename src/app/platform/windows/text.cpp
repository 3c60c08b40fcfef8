#include "app/platform/encoding.h"
#include "app/platform/windows/win_util.h"

namespace app::platform {

std::optional<std::string> gbk_to_utf8(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  constexpr UINT kGbk = 936;
  const int n = ::MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring text(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        text.data(), n);
  return windows::narrow(text);
}

}  // namespace app::platform

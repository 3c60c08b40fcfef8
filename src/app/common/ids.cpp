#include "app/common/ids.h"

#include <vector>

#include "app/common/error.h"
#include "app/platform/crypto.h"

namespace app {

std::string random_hex(int digits) {
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (!platform::random_bytes(bytes.data(), bytes.size()))
    throw AppError(ErrorCode::kInternal, "随机数生成失败");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  out.resize(digits);
  return out;
}

}  // namespace app

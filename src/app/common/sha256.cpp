#include "app/common/sha256.h"

#include "app/platform/crypto.h"

namespace app {

struct Sha256::State {
  platform::Sha256Digest digest;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { state_->digest.update(bytes); }

std::string Sha256::hex_digest() {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : state_->digest.finish()) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace app

// Random bytes and digests from the system: OpenSSL's libcrypto on POSIX, the
// Cryptography API (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace app::platform {

// Fills `out` with `size` cryptographically strong random bytes; false when the
// system's generator failed.
bool random_bytes(unsigned char* out, size_t size);

// The SHA-1 digest of `bytes` (the WebSocket handshake needs no more).
std::array<unsigned char, 20> sha1(std::string_view bytes);

// A SHA-256 digest fed piece by piece. Throws std::runtime_error when the system's
// digest cannot be started or fed.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; ends the digest.
  std::array<unsigned char, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app::platform

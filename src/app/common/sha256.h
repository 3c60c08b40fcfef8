// SHA-256 digests (the system's, through app/platform), whole or fed piece by piece
// while a file streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace app {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hex digits of everything fed so far; ends the digest.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace app

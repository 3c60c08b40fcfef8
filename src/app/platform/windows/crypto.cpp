#include "app/platform/crypto.h"

// clang-format off
#include "app/platform/windows/win_util.h"
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

namespace app::platform {
namespace {

// One provider per algorithm for the process; BCrypt providers may be shared by threads.
BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
    return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE sha1_provider() {
  static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA1_ALGORITHM);
  return handle;
}

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA256_ALGORITHM);
  return handle;
}

PUCHAR bytes_of(std::string_view s) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

}  // namespace

bool random_bytes(unsigned char* out, size_t size) {
  return size == 0 || BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::array<unsigned char, 20> sha1(std::string_view bytes) {
  std::array<unsigned char, 20> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (sha1_provider() &&
      BCRYPT_SUCCESS(::BCryptCreateHash(sha1_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    ::BCryptHashData(hash, bytes_of(bytes), static_cast<ULONG>(bytes.size()), 0);
    ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    ::BCryptDestroyHash(hash);
  }
  return digest;
}

struct Sha256Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  if (!sha256_provider() || !BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &state_->hash,
                                                               nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("SHA-256 初始化失败");
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes_of(bytes), piece, 0)))
      throw std::runtime_error("SHA-256 计算失败");
    bytes.remove_prefix(piece);
  }
}

std::array<unsigned char, 32> Sha256Digest::finish() {
  std::array<unsigned char, 32> digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(), 32, 0)))
    throw std::runtime_error("SHA-256 计算失败");
  return digest;
}

}  // namespace app::platform

// Identifiers from a CSPRNG (OpenSSL RAND_bytes).
#pragma once

#include <string>

namespace app {

// `digits` lower-case hex digits (32 for bridge commands and batch jobs, 12 for templates).
// Throws AppError(kInternal) if the random generator fails.
std::string random_hex(int digits = 32);

}  // namespace app

// The request front: raw bytes through the HTTP parser, then the target's path,
// query and the Host check. Checks the invariants the frame relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/http/request_reader.h"
#include "server/request_front.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Pure rules on the bytes taken as a target.
  const std::string path = server::request_path(bytes);
  if (!path.empty() && path.back() == '/') std::abort();
  if (path.find('?') != std::string::npos) std::abort();
  if (server::request_path(path) != path) std::abort();  // idempotent
  for (const auto& [name, values] : server::parse_query(bytes))
    for (const auto& v : values)
      if (v.empty()) std::abort();
  (void)server::host_allowed(bytes);
  if (auto authority = server::target_authority(bytes)) (void)server::host_allowed(*authority);

  // The same through the HTTP parser, as the server sees a request.
  std::string error;
  auto request = app::http::detail::parse_request(bytes, 1 << 20, &error);
  if (!request) {
    if (error.empty()) std::abort();
    return 0;
  }
  const auto q = request->target.find('?');
  if (q != std::string::npos) server::parse_query(std::string_view(request->target).substr(q + 1));
  server::request_path(request->target);
  if (auto authority = server::target_authority(request->target))
    (void)server::host_allowed(*authority);
  if (const std::string* host = request->header("Host")) server::host_allowed(*host);
  return 0;
}

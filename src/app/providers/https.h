// Outbound HTTP(S) for every call the back end makes to an outside service (model
// providers, the remote gateway, downloads). Certificate and host-name verification are
// always on; the trust store is chosen by ca_bundle_path(). Blocking; safe to call from
// any number of threads at once (one transfer per call, nothing shared).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::providers {

// Header lines in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Environment variable naming a CA bundle that replaces every other trust store.
inline constexpr const char* CA_BUNDLE_ENV = "ZELVOR_CA_BUNDLE";
// File name of the CA bundle installed beside the executable.
inline constexpr const char* CA_BUNDLE_FILE_NAME = "cacert.pem";

// The CA bundle every TLS connection verifies against: the file named by
// ZELVOR_CA_BUNDLE when that is set and not empty (even when the file is missing, so a
// wrong setting fails closed), else "cacert.pem" beside the executable when it exists,
// else nothing, which means the platform's default trust store.
std::optional<std::filesystem::path> ca_bundle_path();

// The TLS set-up of every outbound call. Verification of the peer's certificate and host
// name is always on and cannot be switched off; only the trust store varies.
struct TlsContext {
  std::optional<std::filesystem::path> ca_bundle;  // nothing: the platform's trust store
};
TlsContext ssl_context();

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HeaderList headers;
  std::string body;                    // sent when not empty, or always for POST/PUT
  double timeout_seconds = 30;         // whole transfer; at least 1 ms
  double connect_timeout_seconds = 0;  // 0: same as timeout_seconds
  bool bypass_proxy = false;           // ignore proxies configured in the environment
  bool follow_redirects = false;       // at most 5, http/https only
  // When set, the body is handed over in pieces instead of being kept; returning false
  // aborts the transfer (TransportError kind kAborted).
  std::function<bool(std::string_view chunk)> on_body;
  // When set, called once with the final response's status and headers (names
  // lower-cased) before its first body byte is handed over, or after the transfer when
  // the body is empty; returning false aborts it (TransportError kind kAborted).
  std::function<bool(int status, const HeaderList& headers)> on_response;
  // Fails with kTimeout when no body byte arrives for this long (0: off); for long
  // downloads, where timeout_seconds bounds the whole transfer.
  double idle_timeout_seconds = 0;
};

struct HttpsResponse {
  int status = 0;
  HeaderList headers;  // names lower-cased, as received (last response after redirects)
  std::string body;    // empty when on_body was given
  // The last value of header `name` (lower-case), empty when absent.
  std::string header(std::string_view name) const;
};

enum class TransportErrorKind {
  kTls,      // handshake, certificate or CA bundle failure
  kTimeout,  // the time-out passed
  kNetwork,  // name resolution, connection, send or receive failure
  kAborted,  // on_body asked to stop
  kSetup,    // the request could not be set up (bad URL, unsupported scheme)
};

// A request that got no HTTP answer. what() is the transport's own reason (English),
// never containing header values.
class TransportError : public std::runtime_error {
 public:
  TransportError(TransportErrorKind kind, std::string reason, bool connected)
      : std::runtime_error(std::move(reason)), kind_(kind), connected_(connected) {}
  TransportErrorKind kind() const { return kind_; }
  // True when a connection to the server had been made, so the request may have arrived.
  bool connected() const { return connected_; }

 private:
  TransportErrorKind kind_;
  bool connected_;
};

// The TLS library behind outbound calls (e.g. "OpenSSL/3.0.11"); empty when none is built in.
std::string tls_backend_version();

// Performs one request. Any HTTP status (also 4xx/5xx) is returned as a response;
// everything else throws TransportError.
HttpsResponse https_request(const HttpsRequest& request);

}  // namespace app::providers
